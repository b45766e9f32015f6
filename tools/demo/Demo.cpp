#include "demo/Demo.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/Usb.h>
#include <tavik_win32/sim/User32.h>

#include "host/CommandLine.h"
#include "host/Gesture.h"
#include "host/OutputFile.h"
#include "host/Recording.h"
#include "host/InjectionCounts.h"
#include "host/Session.h"
#include "host/Text.h"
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

// Where each pointer was in the last frame the system accepted: what reached the screen.
class SystemPositions {
public:
    explicit SystemPositions(SystemFrameRecord* record) : frames(record) {}

    bool Known() const { return frames != nullptr; }
    // Lets every frame handed over arrive, then reads the new ones.
    void Update() {
        if (frames == nullptr)
            return;
        for (const SystemFrame& frame : frames->NewFrames())
            if (frame.accepted)
                for (const SystemContact& c : frame.contacts)
                    last[c.pointerId] = ScreenPoint{c.x, c.y};
    }
    const ScreenPoint* Of(int pointerId) const {
        const auto found = last.find(static_cast<uint32_t>(pointerId));
        return found == last.end() ? nullptr : &found->second;
    }

private:
    SystemFrameRecord* frames;
    std::map<uint32_t, ScreenPoint> last;
};

// The compact trace: every change of a contact's state, positions now and then. With the system's
// frames at hand, a line is written once the frame carrying the change has arrived, with the
// position the system received, and the one the forwarder asked for after it when they differ.
class Trace {
public:
    Trace(std::ostream& stream, double startMs, SystemPositions& system)
        : out(stream), start(startMs), positions(system) {}

    // Under the forwarder's lock, before the frame goes out: kept for Flush.
    void Event(const ContactEvent& e) {
        if (e.kind == ContactEventKind::Move || e.kind == ContactEventKind::HoverMove)
            return;
        std::lock_guard<std::mutex> guard(lock);
        pending.push_back(e);
    }

    void Flush() {
        std::vector<ContactEvent> events;
        {
            std::lock_guard<std::mutex> guard(lock);
            events.swap(pending);
        }
        if (events.empty())
            return;
        positions.Update();
        char line[200];
        for (const ContactEvent& e : events) {
            if (e.kind == ContactEventKind::Skip) {
                std::snprintf(line, sizeof line,
                              "%8.0f ms  skip   sensor %3d: every pointer id in use\n",
                              e.timeMs - start, e.sensorId);
            } else {
                std::snprintf(line, sizeof line,
                              "%8.0f ms  %-5s  sensor %3d -> pointer %2d  %s%s\n", e.timeMs - start,
                              KindWord(e.kind), e.sensorId, e.pointerId,
                              Where(e.pointerId, e.at).c_str(), ReasonText(e.reason));
            }
            out << line;
        }
        out << std::flush;
    }

    void Positions(double nowMs, const std::vector<ContactView>& contacts) {
        Flush();
        if (contacts.empty())
            return;
        positions.Update();
        char line[64];
        std::snprintf(line, sizeof line, "%8.0f ms        ", nowMs - start);
        std::string text = line;
        for (const ContactView& c : contacts)
            text += std::string("  p") + std::to_string(c.pointerId) +
                    (c.touching ? " " : " hover ") + Where(c.pointerId, c.at);
        out << text << "\n" << std::flush;
    }

    // Positions traced that the system received elsewhere than the forwarder asked for.
    size_t Misplaced() const { return misplaced; }
    const std::string& FirstMisplaced() const { return firstMisplaced; }

private:
    std::string Where(int pointerId, const ScreenPoint& asked) {
        const std::string forwarder =
            "(" + std::to_string(asked.x) + ", " + std::to_string(asked.y) + ")";
        if (!positions.Known())
            return forwarder;
        const ScreenPoint* received = positions.Of(pointerId);
        if (received == nullptr)
            return forwarder + " not received";
        const std::string system =
            "(" + std::to_string(received->x) + ", " + std::to_string(received->y) + ")";
        if (*received == asked)
            return system;
        // The injector keeps points one pixel in from the desktop's first column and row: a
        // pixel's difference is that, not a point gone astray.
        if (std::abs(received->x - asked.x) > 1 || std::abs(received->y - asked.y) > 1) {
            if (misplaced++ == 0)
                firstMisplaced = system + " for " + forwarder;
        }
        return system + " asked " + forwarder;
    }

    std::mutex lock;
    std::vector<ContactEvent> pending;
    std::ostream& out;
    double start;
    SystemPositions& positions;
    size_t misplaced = 0;
    std::string firstMisplaced;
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

} // namespace

std::optional<DemoOptions> ParseDemoOptions(const std::vector<std::string>& arguments,
                                            std::string& error) {
    DemoOptions options;
    ArgumentReader args(arguments);
    while (args.Next()) {
        std::string value;
        std::string* path = args.Is("--replay")          ? &options.replayPath
                            : args.Is("--svg")           ? &options.svgPath
                            : args.Is("--write-gesture") ? &options.writeGesturePath
                            : args.Is("--record")        ? &options.recordPath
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
        } else if (args.Is("--rect")) {
            if (!args.Value(value, error))
                return std::nullopt;
            options.target = ParseRect(value, error);
            if (!options.target) {
                error = "--rect: " + error;
                return std::nullopt;
            }
        } else if (args.Is("--desktop")) {
            if (!args.Value(value, error))
                return std::nullopt;
            const std::optional<host::Desktop> desktop = ParseDesktop(value, error);
            if (!desktop) {
                error = "--desktop: " + error;
                return std::nullopt;
            }
            options.desktop = *desktop;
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
           "                        (docs/GESTURES.md; tavik_forward --record makes one)\n"
           "  --write-gesture FILE  write the gesture (the built-in one, or --replay's) in\n"
           "                        that form, as a start for your own, and stop\n"
           "  --record FILE         record the reports the reader delivered, as\n"
           "                        tavik_forward --record does\n"
           "  --svg FILE            where the picture of the trajectories goes\n"
           "                        (default tavik-demo.svg)\n"
           "  --desktop L,T,W,H[,PW,PH]\n"
           "                        the simulated machine's virtual screen, which contains\n"
           "                        the primary monitor (PW x PH at 0,0; by default up to the\n"
           "                        virtual screen's right and bottom edges); default\n"
           "                        0,0,1920,1080\n"
           "  --rect L,T,W,H        the screen pixels the sensor maps onto, within the\n"
           "                        desktop (default: the primary monitor)\n"
           "  --fast                do not wait in real time: the whole run at once\n"
           "  --help                this text\n"
           "\n"
           "Exit status: 0 when every report played was read and forwarded in a frame and\n"
           "nothing was refused or skipped; 1 when something failed (a line says what and how\n"
           "many); 2 for bad options, a faulty gesture file or a rectangle outside the\n"
           "desktop.\n";
}

DemoResult RunDemo(const DemoOptions& options, const DemoSeams& seams, std::ostream& out,
                   std::ostream& err) {
    DemoResult result;
    auto fail = [&](const std::string& problem, int code = 1) {
        err << "tavik demo: " << Printable(problem) << "\n";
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
        if (parsed.Failed()) {
            for (const std::string& message : messages)
                err << message << "\n";
            return fail("the gesture file has errors; nothing was played", 2);
        }
        gesture = std::move(parsed.gesture);
    }
    result.reportsInGesture = gesture.reports.size();
    std::string error;
    if (!options.writeGesturePath.empty()) {
        OutputFile file;
        if (!file.Open(options.writeGesturePath, error) ||
            !file.Commit(FormatGesture(gesture), error))
            return fail(error);
        out << "gesture written to " << Printable(options.writeGesturePath) << "\n";
        result.exitCode = 0;
        return result;
    }

    // The simulated machine's desktop, read back as the forwarder reads the system's.
    const host::Desktop& wanted = options.desktop;
    sim::SetDesktop(wanted.virtualScreen.left, wanted.virtualScreen.top, wanted.virtualScreen.width,
                    wanted.virtualScreen.height, wanted.primaryWidth, wanted.primaryHeight);
    const host::Desktop desktop = CurrentDesktop();
    result.target = options.target.value_or(desktop.Primary());
    const std::string outside = OutsideDesktop(result.target, desktop);
    if (!outside.empty())
        return fail("--rect: " + outside, 2);
    // Where the results go is checked before the run, so that a run is not wasted on them.
    OutputFile svgFile;
    OutputFile recordFile;
    if (!svgFile.Open(options.svgPath, error) ||
        (!options.recordPath.empty() && !recordFile.Open(options.recordPath, error)))
        return fail(error);

    out << "tavik demo: the touch forwarder on the simulated machine\n";
    sim::UseVirtualTime(true);
    sim::UsbDevice sensor = sim::AttachUsbDevice(DemoSensor());
    const uint8_t pipe = sensor.Description().pipes.front().PipeId;
    out << "sensor:   simulated, " << PrintableAscii(sensor.Description().hardwareIds.front())
        << "\n";
    char line[400];
    std::snprintf(line, sizeof line, "gesture:  %s, %zu reports over %.2f s\n",
                  Printable(gesture.name).c_str(), gesture.reports.size(),
                  gesture.DurationMs() / 1000.0);
    out << line;
    out << "desktop:  " << FormatRect(desktop.virtualScreen) << ", primary monitor "
        << FormatRect(desktop.Primary()) << "\n";
    out << "screen:   " << FormatRect(result.target) << "\n" << std::flush;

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
    result.firmware =
        reader.GetFirmwareVersion(&version) == 1 ? PrintableAscii(version) : "unknown";
    out << "firmware: " << result.firmware << "\n" << std::flush;

    TrackerSettings settings;
    settings.target = result.target;
    Forwarder forwarder(*injector, settings, [] { return sim::NowMs(); });
    ReportRecorder recorder(forwarder, "recorded by tavik demo from " + gesture.name,
                            [] { return sim::NowMs(); });
    ITouchQueueInteraction& consumer =
        options.recordPath.empty() ? static_cast<ITouchQueueInteraction&>(forwarder) : recorder;
    const double start = sim::NowMs();
    SystemPositions systemPositions(seams.systemFrames);
    Trace trace(out, start, systemPositions);
    TrajectoryRecorder trajectories;
    forwarder.SetObserver([&](const ContactEvent& e) {
        trace.Event(e);
        trajectories.Add(e);
    });

    {
        // Counted before the pump starts, which posts its first read at once.
        const size_t readsBefore = sensor.ReadsPosted();
        PumpThread pump(reader, consumer);
        if (!WaitForReads(sensor, readsBefore + 1))
            result.problems.push_back("the reader posted no read on the sensor");
        const size_t firstRead = readsBefore + 1;
        const double endMs = start + gesture.DurationMs() + tailMs;
        // Ticks counted, not summed, so that their times stay exact multiples.
        uint64_t tick = 1;
        const uint64_t ticksPerPositions = static_cast<uint64_t>(positionEveryMs / tickMs);
        size_t next = 0;
        // The machine is an idle, infinitely fast one: what a step handed over is delivered
        // before the clock moves on, so that a run gives the same frames every time (frames that
        // wait for a busy delivery merge).
        const auto delivered = [&] {
            if (seams.systemFrames != nullptr)
                seams.systemFrames->Settle();
        };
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
                result.reportsPlayed = next;
                // The read after a report is posted once the report has been decoded.
                if (!WaitForReads(sensor, firstRead + next))
                    result.problems.push_back("the reader did not take report " +
                                              std::to_string(next) + " within 5 s");
                else
                    result.reportsRead = next;
                delivered();
                trace.Flush();
                continue;
            }
            forwarder.Tick();
            delivered();
            if (tick % ticksPerPositions == 0)
                trace.Positions(at, forwarder.Contacts());
            else
                trace.Flush();
            ++tick;
        }
        // Every frame the forwarder injected reaches the system before Release unbinds the entry
        // points; otherwise the last one may find them gone and be counted as refused.
        if (seams.systemFrames != nullptr)
            seams.systemFrames->Settle();
        const int pumpResult = StopForwarding(pump, forwarder, *injector, reader);
        // The session is judged by the injector's counts, once its Release is done.
        result.stats.injection = CountsOf(*injector);
        trace.Flush();
        if (pumpResult != TavikDeviceReader::PumpStopped)
            result.problems.push_back("PumpData returned " + std::to_string(pumpResult));
    }
    injector.reset();

    std::vector<Stroke> strokes = trajectories.Strokes();
    std::string pictureTitle = "as the forwarder asked for them";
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
        NameBySensor(strokes, trajectories.Strokes());
        pictureTitle = "as the system received them";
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

    const InjectionCounts injection = result.stats.injection;
    result.stats = forwarder.Stats();
    result.stats.injection = injection;
    const std::string summary = SummaryLine(result.stats);
    out << summary << "\n";
    // Reports are counted on the forwarder's side from the frames it was given: every report
    // played must have arrived in one.
    const uint64_t forwarded = result.stats.counters.reports;
    if (result.reportsRead != result.reportsPlayed || forwarded != result.reportsPlayed)
        result.problems.push_back("reports played " + std::to_string(result.reportsPlayed) +
                                  ", read " + std::to_string(result.reportsRead) + ", forwarded " +
                                  std::to_string(forwarded) +
                                  (forwarded < result.reportsRead
                                       ? ": " + std::to_string(result.reportsRead - forwarded) +
                                             " formed no complete frame"
                                       : std::string()));
    if (trace.Misplaced() > 0)
        result.problems.push_back(std::to_string(trace.Misplaced()) +
                                  " traced positions reached the system elsewhere than the "
                                  "forwarder asked, the first " +
                                  trace.FirstMisplaced());
    const std::string problems = ForwardingProblems(result.stats);
    if (!problems.empty())
        result.problems.push_back(problems);

    // A run that failed leaves whatever was at the outputs' places as it was. Both are written
    // out before either is renamed into place.
    if (!result.problems.empty()) {
        for (const OutputFile* file : {&recordFile, &svgFile})
            if (file->IsOpen())
                out << "not written, as the run failed: " << Printable(file->Path()) << "\n";
    } else {
        Picture picture;
        picture.title = gesture.name + ": injected trajectories, " + pictureTitle;
        picture.summary = summary;
        picture.area = result.target;
        picture.screens = {{"primary monitor", desktop.Primary()}};
        const TargetRect primary = desktop.Primary();
        const TargetRect& all = desktop.virtualScreen;
        if (all.left != primary.left || all.top != primary.top || all.width != primary.width ||
            all.height != primary.height)
            picture.screens.push_back({"desktop", all});
        picture.originMs = start; // the trace's
        picture.strokes = std::move(strokes);
        std::string failed;
        const bool written =
            (options.recordPath.empty() || recordFile.Write(recorder.Text(), failed)) &&
            svgFile.Write(RenderSvg(picture), failed);
        if (written && !options.recordPath.empty() && recordFile.Commit(failed))
            out << "recorded: " << recorder.RecordedReports() << " reports to "
                << Printable(options.recordPath) << "\n";
        std::error_code ignored;
        const std::string svgPath =
            std::filesystem::absolute(std::filesystem::path(options.svgPath), ignored).string();
        if (written && failed.empty() && svgFile.Commit(failed)) {
            result.svgPath = svgPath;
            out << "trajectories: " << Printable(svgPath) << "\n";
        }
        if (!failed.empty())
            result.problems.push_back(failed);
    }

    for (const std::string& problem : result.problems)
        err << "tavik demo: " << Printable(problem) << "\n";
    result.exitCode = result.problems.empty() ? 0 : 1;
    return result;
}

} // namespace tavik::demo
