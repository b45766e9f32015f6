#include "demo/Demo.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>

#include "host/CommandLine.h"
#include "host/Gesture.h"
#include "host/RefusalLog.h"
#include "host/Session.h"
#include "tavik/TavikDeviceReader.h"
#include "tavik/TouchInjectorWin8.h"

namespace tavik::demo {

namespace {

using namespace host;
using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TavikDeviceReader;
using orvo::pc::tavik::TouchInjectorWin8;

constexpr double tickMs = 10.0;
// After the last report: long enough for the silence release of contacts still in range.
constexpr double tailMs = 300.0;
constexpr double positionEveryMs = 200.0;
// Real time that the reader gets to take one report before the demo gives up on it.
constexpr auto readerPatience = std::chrono::seconds(5);

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

// A sensor as one would find it on a machine: the touch interface of a composite device.
sim::UsbDeviceDescription DemoSensor() {
    sim::UsbDeviceDescription description = sim::TouchSensorDescription(0, L"0215");
    description.hardwareIds = {L"USB\\VID_FFFF&PID_000D&REV_0215&MI_00",
                               L"USB\\VID_FFFF&PID_000D&MI_00"};
    return description;
}

const char* KindWord(ContactEventKind kind) {
    switch (kind) {
    case ContactEventKind::Hover:
        return "hover";
    case ContactEventKind::Down:
        return "down";
    case ContactEventKind::Move:
        return "move";
    case ContactEventKind::Lift:
        return "lift";
    case ContactEventKind::HoverMove:
        return "hover";
    case ContactEventKind::Up:
        return "up";
    case ContactEventKind::Leave:
        return "leave";
    case ContactEventKind::Skip:
        return "skip";
    }
    return "?";
}

const char* ReasonText(EndReason reason) {
    switch (reason) {
    case EndReason::Absent:
        return "  (absent from the frame)";
    case EndReason::Silence:
        return "  (no report for 100 ms)";
    case EndReason::Shutdown:
        return "  (forwarder stopped)";
    case EndReason::None:
        break;
    }
    return "";
}

// The compact trace: every change of a contact's state as it happens, positions now and then.
class Trace {
public:
    Trace(std::ostream& stream, double startMs) : out(stream), start(startMs) {}

    void Event(const ContactEvent& e) {
        if (e.kind == ContactEventKind::Move || e.kind == ContactEventKind::HoverMove)
            return;
        char line[160];
        if (e.kind == ContactEventKind::Skip)
            std::snprintf(line, sizeof line,
                          "%8.0f ms  skip   sensor %3d: every pointer id in use\n",
                          e.timeMs - start, e.sensorId);
        else
            std::snprintf(line, sizeof line,
                          "%8.0f ms  %-5s  sensor %3d -> pointer %2d  (%d, %d)%s\n",
                          e.timeMs - start, KindWord(e.kind), e.sensorId, e.pointerId, e.at.x,
                          e.at.y, ReasonText(e.reason));
        Write(line);
    }

    void Positions(double nowMs, const std::vector<ContactView>& contacts) {
        if (contacts.empty())
            return;
        char line[64];
        std::snprintf(line, sizeof line, "%8.0f ms        ", nowMs - start);
        std::string text = line;
        for (const ContactView& c : contacts) {
            std::snprintf(line, sizeof line, "  p%d%s(%d, %d)", c.pointerId,
                          c.touching ? " " : " hover ", c.at.x, c.at.y);
            text += line;
        }
        Write(text + "\n");
    }

private:
    void Write(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        out << text << std::flush;
    }

    std::mutex lock;
    std::ostream& out;
    double start;
};

// Waits in real time for the pump to have posted `count` reads: the read after a report is
// posted once the report was decoded and its frame forwarded.
bool WaitForReads(const sim::UsbDevice& device, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + readerPatience;
    while (device.ReadsPosted() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    return static_cast<bool>(file.flush());
}

} // namespace

std::optional<DemoOptions> ParseDemoOptions(const std::vector<std::string>& arguments,
                                            std::string& error) {
    DemoOptions options;
    ArgumentReader args(arguments);
    while (args.Next()) {
        std::string value;
        if (args.Is("--help") || args.Current() == "-h") {
            options.help = true;
        } else if (args.Is("--fast")) {
            options.fast = true;
        } else if (args.Is("--replay") || args.Is("--svg") || args.Is("--write-gesture")) {
            const std::string name = args.Current().substr(0, args.Current().find('='));
            if (!args.Value(value, error))
                return std::nullopt;
            if (value.empty()) {
                error = name + " needs a file name";
                return std::nullopt;
            }
            (name == "--replay" ? options.replayPath
             : name == "--svg"  ? options.svgPath
                                : options.writeGesturePath) = value;
        } else if (args.Is("--rect")) {
            if (!args.Value(value, error))
                return std::nullopt;
            const std::optional<TargetRect> rect = ParseRect(value, error);
            if (!rect) {
                error = "--rect: " + error;
                return std::nullopt;
            }
            options.target = *rect;
        } else {
            error = "unknown option '" + args.Current() + "' (see --help)";
            return std::nullopt;
        }
    }
    return options;
}

std::string DemoUsage() {
    return "usage: tavik_demo [options]\n"
           "Runs the touch forwarder on the simulated machine: a simulated sensor plays a\n"
           "gesture, the library reads and injects it, the demo traces it and draws it.\n"
           "\n"
           "  --replay FILE         play the gesture in FILE (one report a line in hex, with an\n"
           "                        optional +DELAY_MS first; '#' comments) instead of the\n"
           "                        built-in one\n"
           "  --write-gesture FILE  write the built-in gesture in that form, as a start for\n"
           "                        your own, and stop\n"
           "  --svg FILE            where the picture of the trajectories goes\n"
           "                        (default tavik-demo.svg)\n"
           "  --rect L,T,W,H        the screen pixels the sensor maps onto (default\n"
           "                        0,0,1920,1080)\n"
           "  --fast                do not wait in real time: the whole run at once\n"
           "  --help                this text\n"
           "\n"
           "Exit status: 0 when every report was forwarded and nothing was refused, 1 when\n"
           "something failed (it says what), 2 for bad options or a faulty gesture file.\n";
}

DemoResult RunDemo(const DemoOptions& options, const DemoSeams& seams, std::ostream& out,
                   std::ostream& err) {
    DemoResult result;
    auto fail = [&](const std::string& problem, int code = 1) {
        err << "tavik demo: " << problem << "\n";
        result.problems.push_back(problem);
        result.exitCode = code;
        return result;
    };

    Gesture gesture;
    if (options.replayPath.empty()) {
        gesture = BuiltInGesture();
    } else {
        std::vector<std::string> messages;
        ParsedGesture parsed = LoadGesture(options.replayPath, messages);
        if (!parsed.errors.empty()) {
            for (const std::string& message : messages)
                err << message << "\n";
            return fail("the gesture file has errors; nothing was played", 2);
        }
        gesture = std::move(parsed.gesture);
    }
    result.reportsInGesture = gesture.reports.size();
    if (!options.writeGesturePath.empty()) {
        if (!WriteFile(options.writeGesturePath, FormatGesture(gesture)))
            return fail("cannot write " + options.writeGesturePath);
        out << "gesture written to " << options.writeGesturePath << "\n";
        result.exitCode = 0;
        return result;
    }

    out << "tavik demo: the touch forwarder on the simulated machine\n";
    sim::UseVirtualTime(true);
    sim::UsbDevice sensor = sim::AttachUsbDevice(DemoSensor());
    const uint8_t pipe = sensor.Description().pipes.front().PipeId;
    out << "sensor:   simulated, " << Narrow(sensor.Description().hardwareIds.front()) << "\n";
    char line[160];
    std::snprintf(line, sizeof line, "gesture:  %s, %zu reports over %.2f s\n",
                  gesture.name.c_str(), gesture.reports.size(), gesture.DurationMs() / 1000.0);
    out << line;
    out << "screen:   " << FormatRect(options.target) << "\n" << std::flush;

    RefusalLog refusals(stderr);
    std::shared_ptr<ITouchInjector> injector =
        seams.makeInjector ? seams.makeInjector()
                           : TouchInjectorWin8::InitializeWin8TouchInjector();
    if (!injector)
        return fail(
            "touch injection is unavailable: TouchInjectorWin8::InitializeWin8TouchInjector "
            "returned no injector, so nothing can be forwarded");

    std::unique_ptr<orvo::pc::tavik::ITouchDeviceReader> madeReader =
        seams.makeReader ? seams.makeReader() : std::make_unique<TavikDeviceReader>();
    orvo::pc::tavik::ITouchDeviceReader& reader = *madeReader;
    if (reader.Open() != 1) {
        injector->Release();
        return fail("the reader did not open the simulated sensor (TavikDeviceReader::Open "
                    "failed)");
    }
    std::wstring version;
    result.firmware = reader.GetFirmwareVersion(&version) == 1 ? Narrow(version) : "unknown";
    out << "firmware: " << result.firmware << "\n" << std::flush;

    TrackerSettings settings;
    settings.target = options.target;
    Forwarder forwarder(*injector, settings, [] { return sim::NowMs(); });
    const double start = sim::NowMs();
    Trace trace(out, start);
    TrajectoryRecorder recorder;
    forwarder.SetObserver([&](const ContactEvent& e) {
        trace.Event(e);
        recorder.Add(e);
    });

    {
        // Counted before the pump starts, which posts its first read at once.
        const size_t readsBefore = sensor.ReadsPosted();
        PumpThread pump(reader, forwarder);
        if (!WaitForReads(sensor, readsBefore + 1))
            result.problems.push_back("the reader posted no read on the sensor");
        const size_t firstRead = readsBefore + 1;
        const double endMs = start + gesture.DurationMs() + tailMs;
        // Ticks counted, not summed, so that their times stay exact multiples.
        uint64_t tick = 1;
        const uint64_t ticksPerPositions = static_cast<uint64_t>(positionEveryMs / tickMs);
        size_t next = 0;
        while (result.problems.empty()) {
            const double reportAt = next < gesture.reports.size()
                                        ? start + gesture.reports[next].atMs
                                        : std::numeric_limits<double>::infinity();
            const double nextTick = start + static_cast<double>(tick) * tickMs;
            const bool report = reportAt <= nextTick;
            const double at = report ? reportAt : nextTick;
            if (!report && at > endMs)
                break;
            const double wait = at - sim::NowMs();
            if (wait > 0) {
                if (!options.fast)
                    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
                sim::AdvanceMs(wait);
            }
            if (report) {
                sensor.QueueReport(pipe, gesture.reports[next].bytes);
                ++next;
                if (!WaitForReads(sensor, firstRead + next)) {
                    result.problems.push_back("the reader did not take report " +
                                              std::to_string(next) + " within 5 s");
                } else {
                    result.reportsPlayed = next;
                }
                continue;
            }
            forwarder.Tick();
            if (tick % ticksPerPositions == 0)
                trace.Positions(at, forwarder.Contacts());
            ++tick;
        }
        // Every frame the forwarder injected reaches the system before Release unbinds the entry
        // points; otherwise the last one may find them gone and be counted as refused.
        if (seams.systemFrames != nullptr)
            seams.systemFrames->Settle();
        const int pumpResult = StopForwarding(pump, forwarder, *injector, reader);
        if (pumpResult != TavikDeviceReader::PumpStopped)
            result.problems.push_back("PumpData returned " + std::to_string(pumpResult));
    }
    injector.reset();

    std::vector<Stroke> strokes = recorder.Strokes();
    std::string pictureTitle = "injected trajectories, as the forwarder asked for them";
    if (seams.systemFrames != nullptr) {
        seams.systemFrames->Settle();
        const std::vector<SystemFrame> frames = seams.systemFrames->Frames();
        size_t refused = 0;
        for (const SystemFrame& frame : frames)
            refused += frame.accepted ? 0 : 1;
        if (refused > 0)
            result.problems.push_back("the system refused " + std::to_string(refused) + " of " +
                                      std::to_string(frames.size()) + " frames");
        strokes = StrokesFromSystemFrames(frames);
        pictureTitle = "injected trajectories, as the system received them";
    } else {
        out << "system:   frames as received are not recorded here; the picture shows what "
               "the forwarder sent\n";
    }
    for (const std::string& violation : sim::TakeViolations())
        result.problems.push_back("simulated machine: " + violation);
    // The injector's last frames go out on a pool thread after Release has returned: give the
    // machine a moment to become quiet before what it still holds counts as left behind.
    std::vector<std::string> leaks = sim::Leaks();
    const auto quietBy = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!leaks.empty() && std::chrono::steady_clock::now() < quietBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        leaks = sim::Leaks();
    }
    for (const std::string& leak : leaks)
        result.problems.push_back("simulated machine at the end: " + leak);

    result.stats = forwarder.Stats();
    result.stats.refusalLines = refusals.Count();
    out << SummaryLine(result.stats) << "\n";
    if (result.stats.counters.skippedContacts > 0)
        out << "skipped:  " << result.stats.counters.skippedContacts
            << " contacts found every pointer id in use\n";

    std::error_code ignored;
    const std::string svgPath =
        std::filesystem::absolute(std::filesystem::path(options.svgPath), ignored).string();
    if (WriteFile(svgPath,
                  RenderSvg(strokes, options.target, gesture.name + ": " + pictureTitle))) {
        result.svgPath = svgPath;
        out << "trajectories: " << svgPath << "\n";
    } else {
        result.problems.push_back("cannot write " + svgPath);
    }

    if (result.stats.Refused() > 0)
        result.problems.push_back(std::to_string(result.stats.Refused()) + " refused");
    for (const std::string& problem : result.problems)
        err << "tavik demo: " << problem << "\n";
    result.exitCode = result.problems.empty() ? 0 : 1;
    return result;
}

} // namespace tavik::demo
