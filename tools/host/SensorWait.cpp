/*
 * Opens the touch sensor in repeated rounds and puts a failed open into words. In each round
 * WaitForSensor asks whether to stop, tries Open, compares the time passed with the time allowed,
 * and may say a line or pause before the next one. OpenFailure supplies the reason in those lines.
 * The work is done on the calling thread, with the clock and the line output taken from
 * SensorWait.
 */
#include "host/SensorWait.h"

#include <cmath>

#include <tavik_win32.h>

#include "tavik/TavikDeviceReader.h"

namespace tavik::host {

namespace {

using orvo::pc::tavik::TavikDeviceReader;

// A round shorter than this (a reader that fails at once) is followed by a pause, so that the
// wait never spins.
constexpr double shortestRoundMs = 250.0;

std::string WithError(const std::string& text, DWORD error) {
    return error == 0 ? text : text + " (system error " + std::to_string(error) + ")";
}

// Rounds down, so 2999 ms reads "2 s". An infinite time must not get here, as it cannot be cast;
// the wait checks for it first.
std::string Seconds(double ms) {
    return std::to_string(static_cast<long long>(std::floor(ms / 1000.0))) + " s";
}

} // namespace

std::string OpenFailure(const orvo::pc::tavik::ITouchDeviceReader& reader) {
    // Only the library's own reader keeps an open error to ask for; another implementation of the
    // interface gets the general sentence.
    const auto* library = dynamic_cast<const TavikDeviceReader*>(&reader);
    if (library == nullptr)
        return "the reader did not open";
    const DWORD error = library->LastOpenSystemError();
    switch (library->LastOpenError()) {
    case TavikDeviceReader::OpenError::None:
        return "the sensor is open";
    case TavikDeviceReader::OpenError::NoSensor:
        return "no touch sensor found";
    case TavikDeviceReader::OpenError::InUse:
        return "the touch sensor is in use by another program (one program at a time may read "
               "it)";
    case TavikDeviceReader::OpenError::WinUsbFailed:
        return WithError("the touch sensor is there, but WinUSB could not be started on it",
                         error);
    case TavikDeviceReader::OpenError::CannotOpen:
        return WithError("the touch sensor is there, but it could not be opened", error);
    case TavikDeviceReader::OpenError::SearchFailed:
        return WithError("the system could not list its devices", error);
    case TavikDeviceReader::OpenError::Cancelled:
        return "the search for the sensor was cancelled";
    }
    return "the reader did not open";
}

WaitOutcome WaitForSensor(orvo::pc::tavik::ITouchDeviceReader& reader, const SensorWait& wait,
                          const std::function<bool()>& stopping) {
    const auto say = [&wait](const std::string& line) {
        if (wait.say)
            wait.say(line);
    };
    // With this constant clock every time difference is 0, so the repeated line never falls due.
    const std::function<double()> clock =
        wait.clockMs ? wait.clockMs : std::function<double()>([] { return 0.0; });
    const double startMs = clock();
    double lineMs = startMs;
    for (bool first = true;; first = false) {
        if (stopping())
            return WaitOutcome::Stopped;
        const double roundMs = clock();
        if (reader.Open() == 1) {
            if (!first)
                say("the touch sensor is there (after " + Seconds(clock() - startMs) +
                    ")");
            return WaitOutcome::Opened;
        }
        // Read after Open, which may itself take long, so that its time counts against the limit.
        const double nowMs = clock();
        if (first)
            say("waiting for the touch sensor: " + OpenFailure(reader) +
                (std::isinf(wait.seconds) ? "" : " (for " + Seconds(wait.seconds * 1000) + ")"));
        // Checked after the first attempt, so 0 seconds still gives one Open and one line. With an
        // infinite limit the comparison is never true.
        if (wait.clockMs && nowMs - startMs >= wait.seconds * 1000.0)
            return WaitOutcome::GaveUp;
        if (nowMs - lineMs >= waitLineEveryMs) {
            say("still waiting for the touch sensor after " + Seconds(nowMs - startMs) + ": " +
                OpenFailure(reader));
            // Counted from the line just said, so a long round delays the next line instead of
            // bringing several at once.
            lineMs = nowMs;
        }
        // A round that failed after 5 ms is followed by the full 250 ms. Asking `stopping` again
        // spares a host that is ending this delay.
        if (wait.clockMs && nowMs - roundMs < shortestRoundMs && !stopping())
            Sleep(static_cast<DWORD>(shortestRoundMs));
    }
}

} // namespace tavik::host
