// The forwarding session's steps, in their order (Session.h says what each does).
#include "host/Session.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <utility>

#include "host/InjectionCounts.h"
#include "host/Text.h"
#include "tavik/TavikDeviceReader.h"
#include "tavik/TouchInjectorWin8.h"

#ifndef TAVIK_VERSION
// Used when the build defines no version; it appears in the header of a recording.
#define TAVIK_VERSION "unknown"
#endif

namespace tavik::host {

namespace {

using orvo::pc::tavik::TavikDeviceReader;
using orvo::pc::tavik::TouchInjectorWin8;

// Exit statuses: what was asked cannot be done on this desktop (a monitor that is not there, a
// rectangle outside the desktop, a settings file that breaks a rule), or the session failed.
constexpr int usageStatus = 2;
constexpr int failedStatus = 1;

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#if defined(_WIN32)
    // The Windows function takes the result first and the time second, the reverse of gmtime_r.
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    // The text is 23 characters for a four-digit year, plus the terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Only 1 takes the singular: "0 contacts", "1 contact", "2 contacts".
std::string Plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool SameRect(const TargetRect& a, const TargetRect& b) {
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

// Numbers the monitors from 1, as in "1 1920x1080 at 0,0 primary NAME; 2 ...", where NAME is the
// monitor's device.
std::string MonitorLine(const std::vector<Monitor>& monitors) {
    std::string text;
    for (size_t i = 0; i < monitors.size(); ++i)
        text += (i == 0 ? "" : "; ") + std::to_string(i + 1) + " " + FormatRect(monitors[i].rect) +
                (monitors[i].primary ? " primary " : " ") + monitors[i].device;
    return text.empty() ? "none listed" : text;
}

} // namespace

// The order matters. The pump stops first, so that it feeds no new touches; the forwarder then
// ends its contacts while the injector can still send that; and the reader is closed once the pump
// no longer uses it. The pump's result is handed back for Finish to judge.
int StopForwarding(PumpThread& pump, Forwarder& forwarder, ITouchInjector& injector,
                   ITouchDeviceReader& reader) {
    const int pumpResult = pump.Stop();
    forwarder.EndAll();
    injector.Release();
    reader.Close();
    return pumpResult;
}

// The plan and the parts are taken over, but the streams are only referred to: they must outlive
// the session, whose destructor may still run Stop.
Session::Session(SessionPlan chosen, SessionParts given, std::ostream& lines,
                 std::ostream& problemLines)
    : plan(std::move(chosen)), parts(std::move(given)), out(lines), err(problemLines) {}

// A session dropped without Finish still ends its contacts and closes the reader, but gives no
// summary and saves no calibration or picture.
Session::~Session() {
    if (!stopped)
        Stop();
}

// Returns false in every case, so that a step can report and leave in one statement. The problem
// is printed at once and also joins the list that WriteOutputs and Finish go by.
bool Session::Fail(const std::string& problem, int status) {
    std::lock_guard<std::mutex> guard(outputLock);
    err << plan.program << ": " << Printable(problem) << "\n" << std::flush;
    problems.push_back(problem);
    exitStatus = status;
    return false;
}

void Session::Say(const std::string& line) {
    std::lock_guard<std::mutex> guard(outputLock);
    // A status line ends without a line break, so one is written first; otherwise this line would
    // run on from the status.
    if (statusShown)
        out << "\n";
    statusShown = false;
    out << line << "\n" << std::flush;
}

void Session::ShowStatus() {
    // Taken before the lock, so that outputLock is not held during the calls into the forwarder
    // and the injector.
    const std::string line = StatusLine(Stats());
    std::lock_guard<std::mutex> guard(outputLock);
    // The carriage return goes back to the start of the line, so each status overwrites the one
    // before.
    out << "\r" << line << " " << std::flush;
    statusShown = true;
}

// Prints nothing yet: Finish writes the list out, and a single entry makes the run fail.
void Session::AddProblem(const std::string& problem) {
    // The display watch adds one from its thread while the host may add its own.
    std::lock_guard<std::mutex> guard(outputLock);
    problems.push_back(problem);
}

// This getter and the three after it return copies made under the lock, since the display watch
// may replace the values from its own thread.
ScreenTarget Session::Screen() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return screen;
}

Desktop Session::DesktopNow() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return desktop;
}

std::vector<Monitor> Session::MonitorsNow() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return monitors;
}

std::string Session::Firmware() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return firmware;
}

// Settles the screen and the mapping and checks every output before Start touches the sensor or
// the injector. Must come before Start, which relies on the mapping and on the recording opened
// here.
bool Session::Prepare() {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        desktop = CurrentDesktop();
        monitors = CurrentMonitors();
    }
    std::string error;
    // Reads the members without the lock, which holds only because the display watch is not
    // created until Start.
    const std::optional<ScreenTarget> chosen = ChooseScreen(plan.settings, monitors, desktop, error);
    if (!chosen)
        return Fail(error, usageStatus);
    {
        std::lock_guard<std::mutex> guard(stateLock);
        screen = *chosen;
        mapping.target = chosen->rect;
        mapping.orientation = plan.settings.orientation;
        // A calibration is made on the plain mapping, never on the one it replaces.
        if (plan.settings.calibration && !plan.calibrate)
            mapping.calibration = plan.settings.calibration->map;
    }
    // With both options given and no path, the message names --save.
    if ((plan.save || plan.calibrate) && plan.settingsPath.empty())
        return Fail(std::string(plan.save ? "--save" : "--calibrate") +
                        " needs a settings file, and there is no per-user one here; give one "
                        "with --config FILE",
                    usageStatus);
    // Where the results go is checked before the run, so that a run is not wasted on them.
    if (!plan.recordPath.empty() &&
        !recording.Open(plan.recordPath, plan.replaceRecording, error))
        return Fail(error, failedStatus);
    if (!plan.svgPath.empty() && !svgFile.Open(plan.svgPath, error))
        return Fail(error, failedStatus);
    // The settings file is written only by FinishCalibration, at the very end, so a target that
    // cannot be written is found here, before the person has touched all the points.
    if (plan.calibrate) {
        const std::string problem = OutputTargetProblem(plan.settingsPath);
        if (!problem.empty())
            return Fail("cannot write " + plan.settingsPath + ": " + problem, failedStatus);
    }
    // Comes after the other checks, so a run they turn down does not write the settings.
    if (plan.save) {
        if (!SaveSettings(plan.settingsPath, plan.settings, error))
            return Fail(error, failedStatus);
        Say("settings saved to " + Printable(plan.settingsPath));
    }
    return true;
}

// The observer is read without a lock when the forwarder reports a contact, so set it before
// Start.
void Session::SetContactObserver(std::function<void(const ContactEvent&)> observer) {
    hostObserver = std::move(observer);
}

// Builds the parts in the order in which they depend on each other: injector, reader, consumer,
// pump, then display watch. After a failure part of them may exist, which is why Stop tests each
// one.
bool Session::Start() {
    startMs = parts.clock();
    // A calibration injects nothing and so has neither injector nor forwarder; the other methods
    // test these pointers for that reason.
    if (!plan.calibrate) {
        injector = parts.makeInjector ? parts.makeInjector()
                                      : TouchInjectorWin8::InitializeWin8TouchInjector();
        if (!injector)
            return Fail("touch injection is unavailable: the injector could not be initialised "
                        "(it needs Windows 8 or later; a log line above says why when the "
                        "library knows)",
                        failedStatus);
    }
    reader = parts.makeReader ? parts.makeReader() : std::make_unique<TavikDeviceReader>();
    if (recording.IsOpen()) {
        // Reports can be observed only on the library's reader, so recording from another one is
        // refused instead of leaving an empty file. The reader is given the address of
        // `recording`, which must stay valid while it delivers.
        auto* library = dynamic_cast<TavikDeviceReader*>(reader.get());
        if (library == nullptr || !library->SetReportObserver(&ReportRecording::Observe, &recording))
            return Fail("--record: this reader gives no reports to record", failedStatus);
    }

    // The first stage the pump feeds: the calibration itself, or the smoothing, which passes
    // touches on to the forwarder and so to the injector.
    ITouchQueueInteraction* consumer = nullptr;
    if (plan.calibrate) {
        CalibrationFlowSettings flowSettings;
        flowSettings.monitor = Screen().rect;
        flowSettings.orientation = plan.settings.orientation;
        calibration = std::make_unique<CalibrationStage>(flowSettings, parts.clock);
        consumer = calibration.get();
        shownCalibration = calibration->Screen();
        Say(shownCalibration.headline);
    } else {
        TrackerSettings tracker;
        {
            std::lock_guard<std::mutex> guard(stateLock);
            // Assigns only the TouchMapping part of the settings; the tracker's other fields keep
            // their defaults, apart from the silence time set next.
            static_cast<TouchMapping&>(tracker) = mapping;
        }
        tracker.silenceMs = plan.settings.releaseAfterMs;
        forwarder = std::make_unique<Forwarder>(*injector, tracker, parts.clock);
        // The picture's recorder gets each event before the host's observer does.
        forwarder->SetObserver([this](const ContactEvent& e) {
            trajectories.Add(e);
            if (hostObserver)
                hostObserver(e);
        });
        smoothing = std::make_unique<SmoothingStage>(*forwarder, plan.settings.smoothing,
                                                     parts.clock);
        consumer = smoothing.get();
    }

    // These callbacks hold `this`, so the pump has to be stopped before the session's members go;
    // Stop sees to that, from the destructor at the latest.
    SensorFollowing following;
    following.wait.seconds = plan.waitSeconds;
    following.wait.clockMs = parts.clock;
    following.wait.say = [this](const std::string& line) { Say(line); };
    following.opened = [this](bool again) { OnOpened(again); };
    following.lost = [this] { OnLost(); };
    pump = std::make_unique<PumpThread>(*reader, *consumer, std::move(following));

    // Created last, because its callback may run at once on another thread and uses the forwarder
    // or the calibration. A watch that cannot work is only mentioned, and the session goes on
    // without it.
    if (plan.followDisplay) {
        watch = std::make_unique<DisplayWatch>([this] { OnDisplayChange(); });
        if (!watch->Watching())
            Say("display changes are not followed: " + watch->Problem());
    }
    return true;
}

// Runs each time the sensor opens; `again` is true when it returns after a loss. The recording
// starts at the first opening only and carries on across later ones.
void Session::OnOpened(bool again) {
    std::wstring version;
    const std::string text =
        reader->GetFirmwareVersion(&version) == 1 ? PrintableAscii(version) : "unknown";
    {
        std::lock_guard<std::mutex> guard(stateLock);
        firmware = text;
    }
    if (again) {
        Say("the touch sensor is back (firmware " + text + ")");
        return;
    }
    Say("firmware: " + text);
    // RecordingHeader takes stateLock itself and reads the firmware stored above, so this must
    // follow that block and stay outside it.
    recording.Start(RecordingHeader(), parts.clock);
}

void Session::OnLost() {
    // Ends the contacts now, as no report of their lifting can arrive while the sensor is away.
    // During a calibration there is no forwarder.
    if (forwarder)
        forwarder->EndAll();
    Say("the touch sensor went away; its contacts are ended, and the sensor is waited for");
}

// Takes stateLock for the whole text, so that desktop, monitors, screen and mapping belong
// together; the caller must not hold it.
std::vector<std::string> Session::RecordingHeader() const {
    std::lock_guard<std::mutex> guard(stateLock);
    char release[64];
    std::snprintf(release, sizeof release, "release after %g ms", plan.settings.releaseAfterMs);
    return {
        "program: " + plan.program + " " + TAVIK_VERSION,
        "read from: " + plan.source + ", firmware " + firmware,
        "started: " + UtcNow(),
        "desktop: " + FormatRect(desktop.virtualScreen) + "; monitors: " + MonitorLine(monitors),
        "screen: " + screen.name + ", " + FormatRect(screen.rect),
        "mapping: " +
            DescribeMapping(mapping, plan.settings.calibration && !plan.calibrate
                                         ? plan.settings.calibration->residualPx
                                         : 0.0) +
            "; smoothing " + (plan.settings.smoothing.enabled ? "on" : "off") + "; " + release +
            (plan.calibrate ? "; calibrating" : ""),
    };
}

// Runs on the display watch's thread. It asks the system before taking the lock, swaps all the
// screen state in one go, and calls the forwarder only with the lock released.
void Session::OnDisplayChange() {
    const Desktop nowDesktop = CurrentDesktop();
    const std::vector<Monitor> nowMonitors = CurrentMonitors();
    std::string note;
    TouchMapping next;
    ScreenTarget target;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        target = FollowScreen(screen, nowMonitors, nowDesktop, note);
        desktop = nowDesktop;
        monitors = nowMonitors;
        screen = target;
        mapping.target = target.rect;
        // A copy, so that ChangeMapping below needs neither the lock nor the shared mapping.
        next = mapping;
    }
    std::string ended;
    if (forwarder) {
        const size_t contacts = forwarder->ChangeMapping(next);
        if (contacts > 0)
            ended = "; " + Plural(contacts, "contact", "contacts") +
                    " ended (the system cancelled them)";
    }
    // Touches gathered so far belong to the old display layout, so the calibration is cancelled,
    // and the added problem makes Finish report failure.
    if (calibration && calibration->Outcome() == CalibrationOutcome::Going) {
        calibration->Cancel();
        AddProblem("the display changed during the calibration; calibrate again");
    }
    Say("display changed: " + target.name + " is " + FormatRect(target.rect) + ended +
        (note.empty() ? "" : "; " + note));
    // Counted last, so that a change shows in the count only once it has been fully dealt with.
    displayChanges.fetch_add(1);
}

// Called on every tick, but speaks only when a text has changed. The detail comes before the new
// headline, since it tells how the previous step went; a detail that became empty is not said.
void Session::ShowCalibration() {
    const CalibrationScreen now = calibration->Screen();
    if (now.headline == shownCalibration.headline && now.detail == shownCalibration.detail)
        return;
    if (now.detail != shownCalibration.detail && !now.detail.empty())
        Say("  " + now.detail);
    if (now.headline != shownCalibration.headline)
        Say(now.headline);
    shownCalibration = now;
}

// To be called regularly by the host: it moves on the calibration or the forwarder, whichever
// exists, and then writes out the recording.
void Session::Tick() {
    if (calibration) {
        calibration->Tick();
        ShowCalibration();
    } else if (forwarder) {
        forwarder->Tick();
    }
    std::string error;
    // The flag is tested first, so after one failure the recording is neither drained nor reported
    // again, while forwarding continues.
    if (!recordingFailed && !recording.Drain(error)) {
        recordingFailed = true;
        Say("the recording stopped: " + error);
        AddProblem("the recording could not be written on: " + error);
    }
}

// A calibration that is done, failed or cancelled ends the session, even though the pump still
// runs.
bool Session::Finished() const {
    if (calibration && calibration->Outcome() != CalibrationOutcome::Going)
        return true;
    return PumpEnded();
}

// Not const, because it takes the recent latency out of the forwarder. After Stop the injector is
// gone and its counts are found only in finalStats.
ForwarderStats Session::Stats() {
    if (!forwarder)
        return ForwarderStats{};
    ForwarderStats stats = forwarder->Stats();
    stats.recentLatency = forwarder->TakeRecentLatency();
    if (injector)
        stats.injection = CountsOf(*injector);
    return stats;
}

std::vector<ContactView> Session::Contacts() const {
    return forwarder ? forwarder->Contacts() : std::vector<ContactView>();
}

// Safe to repeat: only the first call does the work. The display watch goes first, then the pump,
// and the counts are read once nothing changes them.
void Session::Stop() {
    if (stopped)
        return;
    stopped = true;
    // No display change is followed once the session ends.
    watch.reset();
    // Must be asked before the pump is told to stop; afterwards a pump that ended by itself could
    // not be told from one that was stopped here.
    if (pump)
        endedByItself = pump->Finished();
    if (pump && forwarder) {
        pumpResult = StopForwarding(*pump, *forwarder, *injector, *reader);
    } else {
        // Calibrating (nothing injected), or the session never got to pump.
        if (pump)
            pumpResult = pump->Stop();
        if (injector)
            injector->Release();
        if (reader)
            reader->Close();
    }
    if (reader)
        finalReader = CountsOf(*reader);
    // Replaces the whole structure, so the injection counts have to be filled in after it.
    if (forwarder)
        finalStats = forwarder->Stats();
    // Read once Release is done: every frame it could deliver is counted. Then the injector goes,
    // giving back what it holds of the system (user32, its pool timer).
    if (injector)
        finalStats.injection = CountsOf(*injector);
    injector.reset();

    std::string error;
    // Close stands first in the condition, so the file is closed even after an earlier failure;
    // only a first failure is reported.
    if (!recording.Close(error) && !recordingFailed) {
        recordingFailed = true;
        AddProblem("the recording could not be completed: " + error);
    }

    // The picture of the forwarder's own account; the host may draw another.
    const ScreenTarget last = Screen();
    const Desktop lastDesktop = DesktopNow();
    picture.title = plan.program + ": injected trajectories, as the forwarder asked for them";
    picture.summary = SummaryLine(finalStats);
    picture.area = last.rect;
    picture.screens.clear();
    const std::vector<Monitor> lastMonitors = MonitorsNow();
    for (size_t i = 0; i < lastMonitors.size(); ++i)
        picture.screens.push_back({MonitorName(lastMonitors, i), lastMonitors[i].rect});
    // The desktop's outline is added unless a single monitor fills it exactly, when it would only
    // repeat that monitor's frame.
    if (lastMonitors.size() != 1 || !SameRect(lastMonitors[0].rect, lastDesktop.virtualScreen))
        picture.screens.push_back({"desktop", lastDesktop.virtualScreen});
    picture.originMs = startMs;
    picture.strokes = trajectories.Strokes();
    picture.notes.clear();
    if (trajectories.LeftOut() > 0)
        picture.notes.push_back("the picture's recorder was full; " +
                                std::to_string(trajectories.LeftOut()) + " events left out");
}

void Session::FinishCalibration() {
    const CalibrationOutcome outcome = calibration->Outcome();
    const CalibrationScreen last = calibration->Screen();
    // Still going here means that the session was stopped before the last point was accepted. On
    // this path and the next the settings file is left as it was.
    if (outcome == CalibrationOutcome::Going) {
        AddProblem("the calibration did not finish (" + Plural(calibration->Refusals(), "touch",
                                                                "touches") +
                   " refused so far); nothing was saved");
        return;
    }
    if (outcome != CalibrationOutcome::Done) {
        AddProblem((outcome == CalibrationOutcome::Cancelled ? "the calibration was cancelled"
                                                             : "the calibration failed") +
                   std::string(last.detail.empty() ? "" : ": " + last.detail) +
                   "; nothing was saved");
        return;
    }
    const std::optional<CalibrationFit> fit = calibration->Fit();
    // Starts from the settings of this run, so that only the calibration differs in what is saved.
    ForwarderSettings settings = plan.settings;
    settings.calibration = SavedCalibration{fit->map, fit->rmsPx};
    std::string error;
    if (!SaveSettings(plan.settingsPath, settings, error)) {
        AddProblem(error);
        return;
    }
    char line[200];
    // A long path is cut to fit the 200 characters; this shortens only the message, not the path
    // saved to.
    std::snprintf(line, sizeof line,
                  "calibrated: residual %.1f px (at most %.1f px); saved to %s", fit->rmsPx,
                  fit->maxPx, Printable(plan.settingsPath).c_str());
    Say(line);
}

void Session::WriteOutputs() {
    if (recording.IsOpen()) {
        std::string paths;
        for (const std::string& path : recording.Paths())
            paths += (paths.empty() ? "" : ", ") + Printable(path);
        Say("recorded: " + std::to_string(recording.Recorded()) + " reports to " + paths);
        if (recording.Unrecorded() > 0)
            AddProblem(Plural(recording.Unrecorded(), "report", "reports") +
                       " could not be recorded");
    }
    if (!svgFile.IsOpen())
        return;
    // Relies on every earlier step having added its problems, including the unrecorded reports
    // just above.
    if (!problems.empty()) {
        Say("not written, as the run failed: " + Printable(svgFile.Path()));
        return;
    }
    std::string error;
    if (!svgFile.Commit(RenderSvg(picture), error)) {
        AddProblem(error);
        return;
    }
    // With an error code the call does not throw; the absolute path serves only the message.
    std::error_code ignored;
    Say("trajectories: " +
        Printable(std::filesystem::absolute(std::filesystem::path(plan.svgPath), ignored).string()));
}

// Turns the final counts into lines and problems. The calibration comes before WriteOutputs, since
// a problem it adds must hold back the picture, and the exit status comes last, from the complete
// list.
int Session::Finish() {
    if (!stopped)
        Stop();
    if (forwarder) {
        Say(SummaryLine(finalStats));
        const std::string losses = ForwardingProblems(finalStats);
        if (!losses.empty())
            AddProblem(losses);
    }
    // Notes are only said, while losses count as a problem and make the run fail.
    const std::string readerNotes = ReaderNotes(finalReader);
    if (!readerNotes.empty())
        Say("reader: " + readerNotes);
    const std::string lost = ReaderLosses(finalReader);
    if (!lost.empty())
        AddProblem("touch data lost on the way in: " + lost);
    // OnOpened stores the firmware text, "unknown" if need be, so an empty one is taken to mean
    // that the sensor never opened.
    if (pump && Firmware().empty() && !endedByItself)
        AddProblem("nothing was read: the session stopped while it waited for the touch sensor");
    // Set only when a pump exists, so `pump` can be used here without a test.
    if (endedByItself) {
        // Earlier losses tell a sensor that went away and stayed away from one that was never
        // found.
        if (pump->GaveUp())
            AddProblem(std::string(pump->Losses() > 0 ? "the touch sensor did not come back"
                                                      : "no touch sensor") +
                       " within the time allowed (--wait): " + OpenFailure(*reader));
        else if (pumpResult != TavikDeviceReader::PumpStopped)
            AddProblem("the sensor stopped delivering (PumpData returned " +
                       std::to_string(pumpResult) + ")");
    }
    if (calibration)
        FinishCalibration();
    // A recording is kept whatever the outcome; the picture only after a run that succeeded.
    WriteOutputs();
    for (const std::string& problem : problems) {
        std::lock_guard<std::mutex> guard(outputLock);
        err << plan.program << ": " << Printable(problem) << "\n" << std::flush;
    }
    exitStatus = problems.empty() ? 0 : failedStatus;
    return exitStatus;
}

} // namespace tavik::host
