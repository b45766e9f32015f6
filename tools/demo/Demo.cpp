#include "demo/Demo.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>

#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>
#include <tavik_win32/sim/User32.h>

#include "demo/CalibrationScript.h"
#include "host/Gesture.h"
#include "host/OutputFile.h"
#include "host/Session.h"
#include "host/Text.h"
#include "tavik/TavikDeviceReader.h"

namespace tavik::demo {

namespace {

using namespace host;

constexpr double tickMs = 10.0;
// After the last report: long enough for the release of contacts still in range.
constexpr double tailMs = 300.0;
constexpr double positionEveryMs = 200.0;
// Real time that the reader gets to take one report, and the session to follow a display
// change, before the demo gives up on it.
constexpr auto patience = std::chrono::seconds(5);

// A sensor as one would find it on a machine: the touch interface of a composite device.
sim::UsbDeviceDescription DemoSensor() {
    sim::UsbDeviceDescription description = sim::TouchSensorDescription(0, L"0215");
    description.hardwareIds = {L"USB\\VID_FFFF&PID_000D&REV_0215&MI_00",
                               L"USB\\VID_FFFF&PID_000D&MI_00"};
    return description;
}

void SetSimulatedDesktop(const Desktop& d) {
    sim::SetDesktop(d.virtualScreen.left, d.virtualScreen.top, d.virtualScreen.width,
                    d.virtualScreen.height, d.primaryWidth, d.primaryHeight);
}

// The demo reads no per-user settings, so that it runs the same for everyone: only --config's.
const char* NoEnvironment(const char*) {
    return nullptr;
}

// Waits in real time until `done`, or until the session's pump ended by itself; false when it
// did not come.
template <typename Done> bool WaitFor(const Session& session, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline || session.PumpEnded())
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// The gesture to play: the file's or the built-in one. Nothing (the lines said) when the file
// has errors.
std::optional<Gesture> LoadDemoGesture(const DemoOptions& options, std::ostream& err) {
    if (options.replayPath.empty())
        return BuiltInGesture();
    std::vector<std::string> messages;
    ParsedGesture parsed = LoadGesture(options.replayPath, messages);
    for (const std::string& message : messages)
        err << message << "\n";
    if (parsed.Failed())
        return std::nullopt;
    if (parsed.cutShort)
        err << Printable(options.replayPath)
            << ": the recording's last line was cut short while it was written; it is left "
               "out\n";
    return std::move(parsed.gesture);
}

// What the virtual-time loop counted.
struct Played {
    size_t reports = 0;
    size_t read = 0;
    size_t empty = 0; // zero-length reports among those played: they form no frame
    double startMs = 0.0;
};

// The loop: at each report's time the report is queued and the clock waits for the reader to
// take it; between reports the session ticks every 10 ms; at a display change's time the desktop
// changes and the clock waits for the session to follow.
// `readsBefore`: the reads posted before the session started, which posts its first at once.
Played PlayOnSimulatedSensor(const Gesture& gesture, const DemoOptions& options,
                             sim::UsbDevice& sensor, size_t readsBefore, Session& session,
                             SystemFrameRecord* systemFrames) {
    Played played;
    const uint8_t pipe = sensor.Description().pipes.front().PipeId;
    // The read after a report is posted once the report has been decoded and its frame has gone
    // through the consumer.
    const auto readsPosted = [&](size_t n) {
        return WaitFor(session, [&] { return sensor.ReadsPosted() >= readsBefore + n; });
    };
    if (!readsPosted(1)) {
        if (!session.PumpEnded())
            session.AddProblem("the reader posted no read on the sensor");
        session.Stop();
        return played;
    }
    played.startMs = sim::NowMs();
    const bool calibrating = session.Calibration() != nullptr;
    std::unique_ptr<Trace> trace;
    if (!calibrating) {
        trace = std::make_unique<Trace>([&session](const std::string& line) { session.Say(line); },
                                        played.startMs, session.Plan().settings.releaseAfterMs,
                                        systemFrames);
        session.SetContactObserver([&trace](const ContactEvent& e) { trace->Event(e); });
    }
    const double endMs = played.startMs + gesture.DurationMs() + tailMs;
    // Ticks counted, not summed, so that their times stay exact multiples.
    uint64_t tick = 1;
    const uint64_t ticksPerPositions = static_cast<uint64_t>(positionEveryMs / tickMs);
    size_t next = 0;
    size_t change = 0;
    // The machine is an idle, infinitely fast one: what a step handed over is delivered before
    // the clock moves on, so that a run gives the same frames every time.
    const auto delivered = [&] {
        if (systemFrames != nullptr)
            systemFrames->Settle();
        if (trace)
            trace->Flush();
    };
    bool going = true;
    while (going && !session.Finished()) {
        const double infinity = std::numeric_limits<double>::infinity();
        const double reportAt =
            next < gesture.reports.size() ? played.startMs + gesture.reports[next].atMs : infinity;
        const double changeAt = change < options.displayChanges.size()
                                    ? played.startMs + options.displayChanges[change].atMs
                                    : infinity;
        const double tickAt = played.startMs + static_cast<double>(tick) * tickMs;
        const double at = std::min({reportAt, changeAt, tickAt});
        if (at == tickAt && at > endMs)
            break;
        const double wait = at - sim::NowMs();
        if (wait > 0) {
            if (!options.fast)
                std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
            sim::AdvanceMs(wait);
        }
        if (at == changeAt) {
            const uint64_t followed = session.DisplayChanges();
            SetSimulatedDesktop(options.displayChanges[change++].desktop);
            if (!WaitFor(session, [&] { return session.DisplayChanges() > followed; })) {
                session.AddProblem("the session did not follow the display change within 5 s");
                going = false;
            }
            delivered();
        } else if (at == reportAt) {
            const std::vector<uint8_t>& bytes = gesture.reports[next].bytes;
            sensor.QueueReport(pipe, bytes);
            played.empty += bytes.empty() ? size_t{1} : size_t{0};
            played.reports = ++next;
            if (!readsPosted(1 + next)) {
                session.AddProblem("the reader did not take report " + std::to_string(next) +
                                   " within 5 s");
                going = false;
            } else {
                played.read = next;
            }
            delivered();
        } else {
            session.Tick();
            delivered();
            if (trace && tick % ticksPerPositions == 0)
                trace->Positions(at, session.Contacts());
            ++tick;
        }
    }
    // Every frame the forwarder injected reaches the system before Release unbinds the entry
    // points; otherwise the last one may find them gone and be counted as refused.
    if (systemFrames != nullptr)
        systemFrames->Settle();
    session.Stop();
    if (trace)
        trace->Flush();
    return played;
}

// What the demo holds the session against, beyond the session's own counts: what the system
// received and what the machine saw, and that every report played reached a frame.
void CheckAgainstTheMachine(const Played& played, Session& session, SystemFrameRecord* systemFrames,
                            const std::string& gestureName) {
    Picture& picture = session.PictureToDraw();
    picture.title = gestureName + ": injected trajectories, as the forwarder asked for them";
    picture.originMs = played.startMs; // the trace's
    if (systemFrames != nullptr && session.Calibration() == nullptr) {
        systemFrames->Settle();
        const std::vector<SystemFrame> frames = systemFrames->Frames();
        size_t refused = 0;
        for (const SystemFrame& frame : frames)
            refused += frame.accepted ? 0 : 1;
        if (refused > 0)
            session.AddProblem("the system refused " + std::to_string(refused) + " of " +
                               std::to_string(frames.size()) + " frames");
        const std::vector<Stroke> asked = picture.strokes;
        picture.strokes = StrokesFromSystemFrames(frames);
        NameBySensor(picture.strokes, asked);
        picture.title = gestureName + ": injected trajectories, as the system received them";
    } else if (session.Calibration() == nullptr) {
        session.Say("system:   frames as received are not recorded here; the picture shows what "
                    "the forwarder sent");
    }
    for (const std::string& violation : sim::TakeViolations())
        session.AddProblem("simulated machine: " + violation);
    // The injector's last frames go out on a pool thread after Release has returned: give the
    // machine a moment to become quiet before what it still holds counts as left behind.
    std::vector<std::string> leaks = sim::Leaks();
    const auto quietBy = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!leaks.empty() && std::chrono::steady_clock::now() < quietBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        leaks = sim::Leaks();
    }
    for (const std::string& leak : leaks)
        session.AddProblem("simulated machine at the end: " + leak);
    if (session.Calibration() != nullptr)
        return;
    // Reports are counted on the forwarder's side from the frames it was given: every report
    // played that can form a frame must have arrived in one.
    const uint64_t forwarded = session.FinalStats().counters.reports;
    const size_t expected = played.reports - played.empty;
    if (played.read != played.reports || forwarded != expected)
        session.AddProblem("reports played " + std::to_string(played.reports) + ", read " +
                           std::to_string(played.read) + ", forwarded " +
                           std::to_string(forwarded) +
                           (forwarded < expected && played.read == played.reports
                                ? ": " + std::to_string(expected - forwarded) +
                                      " formed no complete frame"
                                : std::string()));
}

} // namespace

std::optional<DemoOptions> ParseDemoOptions(const std::vector<std::string>& arguments,
                                            std::string& error) {
    DemoOptions options;
    ArgumentReader args(arguments);
    while (args.Next()) {
        const OptionTaken taken = TakeSessionOption(args, options.session, error);
        if (taken == OptionTaken::Failed)
            return std::nullopt;
        if (taken == OptionTaken::Yes)
            continue;
        std::string value;
        std::string* path = args.Is("--replay")          ? &options.replayPath
                            : args.Is("--write-gesture") ? &options.writeGesturePath
                                                         : nullptr;
        if (args.Current() == "-h") {
            options.help = true;
        } else if (args.Is("--help") || args.Is("--fast")) {
            if (!args.Flag(error))
                return std::nullopt;
            (args.Is("--help") ? options.help : options.fast) = true;
        } else if (path != nullptr) {
            if (!args.FileValue(*path, error))
                return std::nullopt;
        } else if (args.Is("--desktop")) {
            if (!args.Value(value, error))
                return std::nullopt;
            const std::optional<Desktop> desktop = ParseDesktop(value, error);
            if (!desktop) {
                error = "--desktop: " + error;
                return std::nullopt;
            }
            options.desktop = *desktop;
        } else if (args.Is("--display-change")) {
            if (!args.Value(value, error))
                return std::nullopt;
            const size_t colon = value.find(':');
            double atMs = 0;
            const std::optional<Desktop> desktop =
                colon == std::string::npos ? std::nullopt
                                           : ParseDesktop(value.substr(colon + 1), error);
            if (!desktop || !ParseNumber(value.substr(0, colon), 0, maxReportDelayMs, atMs)) {
                error = "--display-change MS:L,T,W,H[,PW,PH]: " +
                        (desktop ? "the time is milliseconds into the gesture, got '" +
                                       value.substr(0, colon) + "'"
                                 : colon == std::string::npos ? "got '" + value + "'" : error);
                return std::nullopt;
            }
            options.displayChanges.push_back({atMs, *desktop});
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
           "The gesture and the machine:\n"
           "  --replay FILE         play the gesture in FILE (one report a line in hex, with an\n"
           "                        optional +DELAY_MS first; '#' comments) instead of the\n"
           "                        built-in one (docs/GESTURES.md; tavik_forward --record\n"
           "                        makes one)\n"
           "  --write-gesture FILE  write the gesture (the built-in one, or --replay's) in\n"
           "                        that form, as a start for your own, and stop\n"
           "  --desktop L,T,W,H[,PW,PH]\n"
           "                        the simulated machine's virtual screen, which contains\n"
           "                        the primary monitor (PW x PH at 0,0; by default up to the\n"
           "                        virtual screen's right and bottom edges) and, where it\n"
           "                        reaches beyond it, one more monitor; default 0,0,1920,1080\n"
           "  --display-change MS:L,T,W,H[,PW,PH]\n"
           "                        the desktop becomes that one MS into the gesture (a\n"
           "                        resolution, a rotation, a monitor added)\n"
           "  --fast                do not wait in real time: the whole run at once\n"
           "  --help                this text\n"
           "As for tavik_forward (only --config's settings file is read):\n" +
           SessionUsage() +
           "  Without --svg the picture goes to tavik-demo.svg; with --calibrate the demo\n"
           "  plays a person touching the five targets, and draws nothing.\n"
           "\n"
           "Exit status: 0 when every report played was read and forwarded in a frame and\n"
           "nothing was refused or skipped; 1 when something failed (a line says what and how\n"
           "many); 2 for bad options, a faulty gesture file, a monitor that is not there or a\n"
           "rectangle outside the desktop.\n";
}

DemoResult RunDemo(const DemoOptions& options, const DemoSeams& seams, std::ostream& out,
                   std::ostream& err) {
    DemoResult result;
    const auto fail = [&](const std::string& problem, int code) {
        err << "tavik demo: " << Printable(problem) << "\n";
        result.problems.push_back(problem);
        result.exitCode = code;
        return result;
    };
    SessionPlan plan;
    std::string error;
    // The picture's default place is an output like any other: no other may be that file.
    SessionChoice choice = options.session;
    if (choice.svgPath.empty() && !choice.calibrate)
        choice.svgPath = defaultDemoPicture;
    if (!PlanSession(choice, &NoEnvironment, plan, error))
        return fail(error, 2);
    std::error_code ignored;
    if (!options.replayPath.empty() && !plan.recordPath.empty() &&
        std::filesystem::equivalent(options.replayPath, plan.recordPath, ignored))
        return fail("--record may not be the file that --replay plays", 2);
    plan.program = "tavik demo";
    plan.waitSeconds = 0.0; // the simulated sensor is there from the start, or not at all

    // The simulated machine's desktop, read back by the session as it reads the system's.
    SetSimulatedDesktop(options.desktop);
    // A person calibrating plays the calibration's own script, made for the screen chosen.
    const bool scripted = plan.calibrate && options.replayPath.empty();
    std::optional<Gesture> gesture;
    if (!scripted && !(gesture = LoadDemoGesture(options, err)))
        return fail("the gesture file has errors; nothing was played", 2);
    if (!options.writeGesturePath.empty()) {
        if (scripted) {
            const std::optional<ScreenTarget> screen =
                ChooseScreen(plan.settings, CurrentMonitors(), CurrentDesktop(), error);
            if (!screen)
                return fail(error, 2);
            gesture = CalibrationGesture(screen->rect, plan.settings.orientation);
        }
        OutputFile file;
        if (!file.Open(options.writeGesturePath, error) ||
            !file.Commit(FormatGesture(*gesture), error))
            return fail(error, 1);
        out << "gesture written to " << Printable(options.writeGesturePath) << "\n";
        result.reportsInGesture = gesture->reports.size();
        result.exitCode = 0;
        return result;
    }

    plan.source = "the simulated sensor playing " +
                  (gesture ? gesture->name : std::string("the calibration's script"));
    SessionParts parts;
    parts.clock = [] { return sim::NowMs(); };
    parts.makeInjector = seams.makeInjector;
    parts.makeReader = seams.makeReader;
    Session session(plan, parts, out, err);
    if (!session.Prepare()) {
        result.exitCode = session.ExitStatus();
        result.problems = session.Problems();
        return result;
    }
    const ScreenTarget screen = session.Screen();
    result.target = screen.rect;
    if (scripted)
        gesture = CalibrationGesture(screen.rect, plan.settings.orientation);
    result.reportsInGesture = gesture->reports.size();

    out << "tavik demo: the touch forwarder on the simulated machine\n";
    sim::UseVirtualTime(true);
    sim::UsbDevice sensor = sim::AttachUsbDevice(DemoSensor());
    out << "sensor:   simulated, " << PrintableAscii(sensor.Description().hardwareIds.front())
        << "\n";
    char line[400];
    std::snprintf(line, sizeof line, "gesture:  %s, %zu reports over %.2f s\n",
                  Printable(gesture->name).c_str(), gesture->reports.size(),
                  gesture->DurationMs() / 1000.0);
    out << line;
    const Desktop desktop = session.DesktopNow();
    out << "desktop:  " << FormatRect(desktop.virtualScreen) << ", primary monitor "
        << FormatRect(desktop.Primary()) << "\n";
    out << "screen:   " << screen.name << ", " << FormatRect(screen.rect) << "\n" << std::flush;

    const size_t readsBefore = sensor.ReadsPosted();
    if (!session.Start()) {
        result.exitCode = session.ExitStatus();
        result.problems = session.Problems();
        return result;
    }
    const Played played = PlayOnSimulatedSensor(*gesture, options, sensor, readsBefore, session,
                                                seams.systemFrames);
    result.reportsPlayed = played.reports;
    result.reportsRead = played.read;
    result.firmware = session.Firmware();
    CheckAgainstTheMachine(played, session, seams.systemFrames, gesture->name);
    result.exitCode = session.Finish();
    result.stats = session.FinalStats();
    result.reader = session.FinalReaderCounts();
    result.problems = session.Problems();
    if (result.exitCode == 0 && !plan.svgPath.empty())
        result.svgPath = std::filesystem::absolute(plan.svgPath, ignored).string();
    return result;
}

} // namespace tavik::demo
