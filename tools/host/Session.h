// One forwarding session, assembled once for both host programs: tavik_forward on the system,
// and the demo on the simulated machine. Each step is here, in its order:
//   Prepare  the desktop and its monitors read, the screen chosen (a monitor, a rectangle, the
//            primary one), every output checked and made before anything runs (the recording
//            in place, the picture beside its place), the settings saved (--save);
//   Start    the injector (none while calibrating), the reader with the recording as its report
//            observer, the consumers (smoothing, then the forwarder; or the calibration), the
//            pump thread, which waits for the sensor and follows it when it goes and comes
//            back, and the watch on display changes;
//   Tick     every 10 ms or so from the host's main thread: the forwarder's keep-alive and
//            silence release (or the calibration's time), the recording to the disk;
//   Stop     in the library's order: pumping status 0, wait for PumpData, clear_touches,
//            Release, Close; then the counts of the injector and of the reader;
//   Finish   the summary, the problems, the outputs kept or left as they were, the calibration
//            saved, and the exit status: 0 when every frame handed over was accepted (after
//            retries or not) and nothing was lost, refused or skipped.
// The host drives the steps and keeps what is its own: the main loop and the status line
// (tavik_forward), the virtual-time loop, the trace and the system's own account (the demo).
//
// Lines go to `out` and problems to `err`, each whole, from whichever thread has one (the pump's
// for the sensor's comings and goings, the watch's for display changes).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/CalibrationStage.h"
#include "host/DisplayWatch.h"
#include "host/Forwarder.h"
#include "host/Monitors.h"
#include "host/OutputFile.h"
#include "host/PumpThread.h"
#include "host/ReaderCounts.h"
#include "host/Recording.h"
#include "host/ScreenMapping.h"
#include "host/SessionPlan.h"
#include "host/Settings.h"
#include "host/Smoothing.h"
#include "host/Trajectories.h"
#include "tavik/ITouchDeviceReader.h"
#include "tavik/ITouchInjector.h"

namespace tavik::host {

// What the host gives a session instead of the defaults.
struct SessionParts {
    // Milliseconds; every decision of the session and its recording's times run on it.
    std::function<double()> clock;
    // Empty: the library's factory.
    std::function<std::shared_ptr<ITouchInjector>()> makeInjector;
    // Empty: the library's TavikDeviceReader.
    std::function<std::unique_ptr<ITouchDeviceReader>()> makeReader;
};

class Session {
public:
    Session(SessionPlan plan, SessionParts parts, std::ostream& out, std::ostream& err);
    // Stops what still runs.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The steps, as above. Prepare and Start say why in a line and return false when the session
    // cannot go on (ExitStatus then says with what).
    bool Prepare();
    bool Start();
    void Tick();
    // The pump ended by itself (the sensor failed, or did not come back in time), or the
    // calibration has finished.
    bool Finished() const;
    // The pump ended by itself (the sensor failed, or did not come back in time).
    bool PumpEnded() const { return pump && pump->Finished(); }
    void Stop();
    // Returns the exit status.
    int Finish();

    // Before Start: called for every contact event, besides the session's own picture.
    void SetContactObserver(std::function<void(const ContactEvent&)> observer);
    // A problem of the host's own, for Finish to count and say.
    void AddProblem(const std::string& problem);
    // A line to `out`, whole, from any thread.
    void Say(const std::string& line);
    // The status line, in place (on a terminal), until the next line.
    void ShowStatus();

    const SessionPlan& Plan() const { return plan; }
    ScreenTarget Screen() const;
    Desktop DesktopNow() const;
    std::vector<Monitor> MonitorsNow() const;
    std::string Firmware() const;
    // Live: the forwarder's, with the injector's counts and the latency since the last call.
    ForwarderStats Stats();
    // The forwarder's contacts now (none while calibrating).
    std::vector<ContactView> Contacts() const;
    // After Stop.
    const ForwarderStats& FinalStats() const { return finalStats; }
    const ReaderCounts& FinalReaderCounts() const { return finalReader; }
    int PumpResult() const { return pumpResult; }
    const std::vector<std::string>& Problems() const { return problems; }
    int ExitStatus() const { return exitStatus; }
    // The picture that Finish writes, drawn from the forwarder's account after Stop; the host
    // may change it before Finish (the demo draws what the system received).
    Picture& PictureToDraw() { return picture; }
    // The session's start on its clock (the trace's and the picture's origin).
    double StartMs() const { return startMs; }
    ITouchDeviceReader* Reader() { return reader.get(); }
    CalibrationStage* Calibration() { return calibration.get(); }
    double NowMs() const { return parts.clock(); }
    // Display changes followed so far (each once its new mapping is in force).
    uint64_t DisplayChanges() const { return displayChanges.load(); }

private:
    bool Fail(const std::string& problem, int status);
    void OnOpened(bool again);
    void OnLost();
    void OnDisplayChange();
    std::vector<std::string> RecordingHeader() const;
    void ShowCalibration();
    void FinishCalibration();
    void WriteOutputs();

    SessionPlan plan;
    SessionParts parts;
    std::ostream& out;
    std::ostream& err;

    mutable std::mutex stateLock; // guards what the watch and the pump threads change below
    Desktop desktop;
    std::vector<Monitor> monitors;
    ScreenTarget screen;
    TouchMapping mapping;
    std::string firmware;

    std::mutex outputLock; // one line at a time
    bool statusShown = false;

    ReportRecording recording;
    bool recordingFailed = false;
    OutputFile svgFile;

    std::shared_ptr<ITouchInjector> injector;
    std::unique_ptr<ITouchDeviceReader> reader;
    std::unique_ptr<Forwarder> forwarder;
    std::unique_ptr<SmoothingStage> smoothing;
    std::unique_ptr<CalibrationStage> calibration;
    std::function<void(const ContactEvent&)> hostObserver;
    TrajectoryRecorder trajectories;
    std::unique_ptr<PumpThread> pump;
    std::unique_ptr<DisplayWatch> watch;
    CalibrationScreen shownCalibration;
    std::atomic<uint64_t> displayChanges{0};

    double startMs = 0.0;
    bool stopped = false;
    bool endedByItself = false;
    int pumpResult = 0;
    ForwarderStats finalStats;
    ReaderCounts finalReader;
    Picture picture;
    std::vector<std::string> problems; // outputLock while the watch runs (it is gone by Finish)
    int exitStatus = 1;
};

// The order a host must keep: status 0, wait for PumpData, clear_touches (the forwarder's
// contacts forgotten with it), Release, Close. Returns PumpData's result.
int StopForwarding(PumpThread& pump, Forwarder& forwarder, ITouchInjector& injector,
                   ITouchDeviceReader& reader);

} // namespace tavik::host
