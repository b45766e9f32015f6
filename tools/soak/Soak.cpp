#include "soak/Soak.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/Usb.h>
#include <tavik_win32/sim/User32.h>

#include "host/Forwarder.h"
#include "host/PumpThread.h"
#include "orvo/pc/log/MarbleLogger.h"
#include "host/InjectionCounts.h"
#include "soak/SensorStream.h"
#include "tavik/TavikDeviceReader.h"
#include "tavik/TouchInjectorWin8.h"

namespace tavik::soak {

namespace {

using Clock = std::chrono::steady_clock;
using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TavikDeviceReader;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::host::Forwarder;
using tavik::host::PumpThread;
using tavik::host::TrackerCounters;
using tavik::host::TrackerSettings;

constexpr uint8_t sensorPipe = 0x81;
constexpr auto tickEvery = std::chrono::milliseconds(10);
constexpr auto feedPause = std::chrono::microseconds(50);
// Real time that the machinery gets for what should take a moment.
constexpr auto patience = std::chrono::seconds(10);

// The library's log lines, by the source line they carry.
constexpr int lineNotReady = 95;
constexpr int lineRestarting = 102;
constexpr int lineRestartFailed = 104;
constexpr int lineUnhandled = 107;
constexpr int lineSkipping = 108;

const std::wstring libraryComponent = L"ORVO.PC.TAVIK";

// The sanitizers' allocators hold freed memory back on purpose (quarantine, shadow memory), so
// the resident size of such a build says nothing about what the program keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVIK_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVIK_SOAK_SANITIZED 1
#endif
#endif
#if defined(TAVIK_SOAK_SANITIZED)
constexpr bool memoryJudged = false;
#else
constexpr bool memoryJudged = true;
#endif

double ResidentKiB() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return 0.0;
    unsigned long long size = 0;
    unsigned long long resident = 0;
    const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    if (read != 2)
        return 0.0;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// Counts the library's log lines by source line. The sink runs on whichever thread logs, a
// delivery thread included, and only counts; the state is shared so that a late delivery may
// still be inside the sink while the counter goes.
class LineCounter {
public:
    LineCounter() : state(std::make_shared<State>()) {
        std::shared_ptr<State> shared = state;
        orvo::pc::log::MarbleLogger::getInstance().SetSink(
            [shared](const orvo::pc::log::LogRecord& record) {
                if (record.component != libraryComponent)
                    return;
                if (record.line >= 0 && static_cast<size_t>(record.line) < shared->lines.size())
                    shared->lines[static_cast<size_t>(record.line)].fetch_add(1);
                else
                    shared->elsewhere.fetch_add(1);
            });
    }
    ~LineCounter() { orvo::pc::log::MarbleLogger::getInstance().SetSink(nullptr); }
    LineCounter(const LineCounter&) = delete;
    LineCounter& operator=(const LineCounter&) = delete;

    uint64_t Line(int line) const { return state->lines[static_cast<size_t>(line)].load(); }
    // Lines other than the delivery's and the factory's known ones.
    uint64_t Unexpected() const {
        uint64_t total = state->elsewhere.load();
        for (size_t line = 0; line < state->lines.size(); ++line) {
            const int l = static_cast<int>(line);
            if (l != lineNotReady && l != lineRestarting &&
                l != lineRestartFailed && l != lineUnhandled && l != lineSkipping)
                total += state->lines[line].load();
        }
        return total;
    }

private:
    struct State {
        std::array<std::atomic<uint64_t>, 256> lines{};
        std::atomic<uint64_t> elsewhere{0};
    };
    std::shared_ptr<State> state;
};

enum class Light {
    ReadFailure,
    ReadFailures,
    Stall,
    NotReady1,
    NotReady2,
    NotReady3,
    NotReady4,
    Timeout,
    TimeoutRestartRefused,
    OtherError,
};

// One of each, spread so that refusals of the system alternate with failures of the sensor.
constexpr Light lightFaults[] = {Light::ReadFailure, Light::NotReady1,
                                 Light::Timeout,     Light::ReadFailures,
                                 Light::NotReady2,   Light::OtherError,
                                 Light::Stall,       Light::NotReady3,
                                 Light::NotReady4,   Light::TimeoutRestartRefused};

struct Faults {
    uint64_t readFailures = 0;
    uint64_t notReadyScripted = 0;   // refusals, one per call
    uint64_t notReadyBursts[5] = {}; // by length
    uint64_t timeouts = 0;
    uint64_t restartsRefused = 0;
    uint64_t otherErrors = 0;
    uint64_t stalls = 0;
    uint64_t halts =
        0; // reads failed as a halted endpoint fails them: stalls and ERROR_GEN_FAILURE
    uint64_t unplugs = 0;
    uint64_t unplugsAsWindows10 = 0;
    uint64_t releases = 0;
};

std::string Number(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

class Soak {
public:
    Soak(const SoakOptions& chosen, std::ostream& output, std::ostream& errors)
        : options(chosen), out(output), err(errors),
          slot(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(1.0 / chosen.reportsPerSecond))) {}

    int Run();

private:
    // --- the parts the soak drives ---
    bool Start();
    bool NewForwarding();
    void RetireForwarding();
    std::function<void()> OnSensorLost() {
        return [this] { forwarder->EndAll(); };
    }

    // --- feeding the sensor ---
    uint64_t Backlog() const;
    void Feed(Clock::time_point now);
    void Tick(Clock::time_point now);
    void ResumeFeeding() { feedBase = Clock::now() - slot * static_cast<int64_t>(slotsFed); }
    bool Drain();
    bool FeedToScanStart();

    // --- faults ---
    bool ScriptsUsedUp() const;
    void ApplyLight(Light fault);
    bool Unplug();
    bool ReleaseWhileDelivering();
    bool SystemHoldsTheHostsContacts(const char* when);

    bool RunPhase(double seconds);
    void Stop();

    // --- accounting ---
    // The counts of every injector so far: those retired and the live one's.
    host::InjectionCounts Injection() const;
    void NotePeakQueue();
    bool Problem(const std::string& what) {
        problems.push_back(what);
        return false;
    }
    template <typename Done> bool WaitFor(const char* what, Done done) {
        const auto deadline = Clock::now() + patience;
        while (!done()) {
            if (Clock::now() > deadline)
                return Problem(std::string("gave up waiting: ") + what);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }
    int Report(double startKiB, double endKiB);

    const SoakOptions options;
    std::ostream& out;
    std::ostream& err;
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    LineCounter log;

    sim::UsbDeviceDescription sensorModel = sim::TouchSensorDescription(0, L"0215");
    sim::UsbDevice device;
    uint64_t queuedOnDevice = 0;  // reports and read failures queued on this device
    uint64_t abortedOnDevice = 0; // reads a stopping pump aborted on it
    uint64_t stalledOnDevice = 0; // reads a stall failed on it, which took nothing queued
    TavikDeviceReader reader;
    std::shared_ptr<ITouchInjector> injector;
    std::unique_ptr<Forwarder> forwarder;
    std::unique_ptr<PumpThread> pump;
    uint64_t factories = 0;
    TrackerCounters retiredCounters;
    uint64_t retiredLosses = 0;
    uint64_t retiredReconnections = 0;

    SensorStream stream;
    const Clock::duration slot;
    Clock::time_point feedBase;
    uint64_t slotsFed = 0;
    uint64_t reports = 0;
    Clock::duration feeding{};
    Clock::time_point nextTick;

    Faults faults;
    size_t nextLight = 0;
    uint64_t heavyDone = 0;
    // What the system's counters reach once every scripted outcome has been used.
    uint64_t expectNotReady = 0;
    uint64_t expectTimeouts = 0;
    uint64_t expectOther = 0;
    uint64_t expectRestartsRefused = 0;

    // The counts of injectors already gone, added up.
    host::InjectionCounts retiredInjection;
    // While the soak itself holds the pool, frames wait by design and do not count as queued.
    bool holdingPool = false;
    uint64_t peakQueue = 0;
};

host::InjectionCounts Soak::Injection() const {
    host::InjectionCounts total = retiredInjection;
    if (!injector)
        return total;
    const host::InjectionCounts live = host::CountsOf(*injector);
    total.handedOver += live.handedOver;
    total.accepted += live.accepted;
    total.acceptedAfterRetry += live.acceptedAfterRetry;
    total.dropped += live.dropped;
    total.restarts += live.restarts;
    total.restartsRefused += live.restartsRefused;
    total.refusedNotReady += live.refusedNotReady;
    total.refusedTimeout += live.refusedTimeout;
    total.refusedInvalidParameter += live.refusedInvalidParameter;
    total.refusedOther += live.refusedOther;
    total.keepAlives += live.keepAlives;
    total.callsAccepted += live.callsAccepted;
    return total;
}

// The frames the live injector holds, handed over and not yet accepted or dropped.
void Soak::NotePeakQueue() {
    if (holdingPool || !injector)
        return;
    peakQueue = std::max(peakQueue, host::CountsOf(*injector).Queued());
}

bool Soak::Start() {
    sim::SetTouchInjectionRecording(false);
    device = sim::AttachUsbDevice(sensorModel);
    if (reader.Open() != 1)
        return Problem("the reader did not open the simulated sensor");
    return NewForwarding();
}

bool Soak::NewForwarding() {
    injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    ++factories;
    if (!injector)
        return Problem("the injector's factory returned no injector");
    forwarder =
        std::make_unique<Forwarder>(*injector, TrackerSettings{}, [] { return sim::NowMs(); });
    const uint64_t posted = device.ReadsPosted();
    pump = std::make_unique<PumpThread>(reader, *forwarder, OnSensorLost());
    return WaitFor("the pump's first read",
                   [&] { return device.ReadsPosted() > posted && device.PendingReads() == 1; });
}

void Soak::RetireForwarding() {
    const TrackerCounters c = forwarder->Stats().counters;
    retiredCounters.batches += c.batches;
    retiredCounters.records += c.records;
    retiredCounters.reports += c.reports;
    retiredCounters.frames += c.frames;
    retiredCounters.refusedFrames += c.refusedFrames;
    retiredCounters.keepAlives += c.keepAlives;
    retiredCounters.silenceReleases += c.silenceReleases;
    retiredCounters.skippedContacts += c.skippedContacts;
    retiredCounters.refusedCalls += c.refusedCalls;
    if (pump) {
        retiredLosses += pump->Losses();
        retiredReconnections += pump->Reconnections();
    }
    pump.reset();
    forwarder.reset();
    retiredInjection = Injection();
    injector.reset();
}

// Reports and failures queued on the device and not yet taken by a read. Each pump run posts
// one read of its own and one after every completion it takes; a read it aborted when stopped,
// or one that a stall failed, took nothing; the sensor's buffer dropped the oldest reports that
// found no read in time.
uint64_t Soak::Backlog() const {
    const uint64_t posted = device.ReadsPosted();
    const uint64_t pending = device.PendingReads();
    const uint64_t taken = posted - pending - abortedOnDevice - stalledOnDevice;
    const uint64_t gone = taken + device.ReportsDropped();
    return queuedOnDevice > gone ? queuedOnDevice - gone : 0;
}

// A late host costs reports, as on real hardware: the sensor sends at its own pace, and what its
// buffer cannot keep while no read is pending is dropped there.
void Soak::Feed(Clock::time_point now) {
    const uint64_t due = static_cast<uint64_t>((now - feedBase) / slot);
    while (slotsFed < due) {
        device.QueueReport(sensorPipe, stream.Next());
        ++reports;
        ++queuedOnDevice;
        ++slotsFed;
    }
}

void Soak::Tick(Clock::time_point now) {
    if (now < nextTick)
        return;
    NotePeakQueue();
    forwarder->Tick();
    nextTick = std::max(nextTick + tickEvery, now);
}

// Waits until the pump has taken everything queued and waits for the next report.
bool Soak::Drain() {
    return WaitFor("the pump to take every report queued",
                   [&] { return Backlog() == 0 && device.PendingReads() == 1; });
}

// Goes on feeding until the next report would start a scan, so that nothing cuts a frame.
bool Soak::FeedToScanStart() {
    const auto deadline = Clock::now() + patience;
    while (!stream.AtScanStart()) {
        if (Clock::now() > deadline)
            return Problem("gave up feeding to the end of a scan");
        const auto now = Clock::now();
        Feed(now);
        Tick(now);
        std::this_thread::sleep_for(feedPause);
    }
    return true;
}

bool Soak::ScriptsUsedUp() const {
    const sim::TouchInjectionCounts c = sim::TouchInjectionCounters();
    return c.refusedNotReady >= expectNotReady && c.refusedTimeout >= expectTimeouts &&
           c.refusedOther >= expectOther && c.initializeRefused >= expectRestartsRefused;
}

void Soak::ApplyLight(Light fault) {
    auto notReady = [&](uint32_t length) {
        for (uint32_t i = 0; i < length; ++i)
            sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
        expectNotReady += length;
        faults.notReadyScripted += length;
        ++faults.notReadyBursts[length];
    };
    switch (fault) {
    case Light::ReadFailure:
        device.QueueReadFailure(sensorPipe, ERROR_GEN_FAILURE);
        ++queuedOnDevice;
        ++faults.readFailures;
        ++faults.halts;
        break;
    case Light::ReadFailures:
        for (int i = 0; i < 3; ++i)
            device.QueueReadFailure(sensorPipe, ERROR_SEM_TIMEOUT);
        queuedOnDevice += 3;
        faults.readFailures += 3;
        break;
    case Light::Stall:
        // The endpoint halts: the one read it fails makes the pump reset the pipe, which clears
        // the halt, and the reports queued meanwhile wait for the next read.
        device.StallPipe(sensorPipe);
        ++stalledOnDevice;
        ++faults.stalls;
        ++faults.halts;
        break;
    case Light::NotReady1:
        notReady(1);
        break;
    case Light::NotReady2:
        notReady(2);
        break;
    case Light::NotReady3:
        notReady(3);
        break;
    case Light::NotReady4:
        // The call and its three retries: the frame then waits for the pool timer.
        notReady(4);
        break;
    case Light::TimeoutRestartRefused:
        // Used by the restart that the timeout causes: the soak scripts nothing else meanwhile.
        sim::ScriptInitializeTouchInjection(FALSE, ERROR_ACCESS_DENIED);
        ++expectRestartsRefused;
        ++faults.restartsRefused;
        [[fallthrough]];
    case Light::Timeout:
        sim::ScriptInjectTouchInput(FALSE, ERROR_TIMEOUT);
        ++expectTimeouts;
        ++faults.timeouts;
        break;
    case Light::OtherError:
        sim::ScriptInjectTouchInput(FALSE, ERROR_GEN_FAILURE);
        ++expectOther;
        ++faults.otherErrors;
        break;
    }
}

// The sensor goes at a scan's end with nothing queued, so no report is lost in the cable; the
// forwarder must notice by itself, end its contacts, and find the sensor again.
bool Soak::Unplug() {
    if (!Drain() || !SystemHoldsTheHostsContacts("before an unplug"))
        return false;
    const uint64_t losses = pump->Losses();
    const uint64_t reconnections = pump->Reconnections();
    // Every other removal as Windows 10 reports it, the others as Windows 7 does.
    if (faults.unplugs % 2 == 1) {
        device.Unplug(sim::windows10Removal);
        ++faults.unplugsAsWindows10;
    } else {
        device.Unplug(sim::windows7Removal);
    }
    ++faults.unplugs;
    if (!WaitFor("the forwarder to notice the sensor has gone",
                 [&] { return pump->Losses() > losses; }))
        return false;
    // Away for a moment that differs from one time to the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + (faults.unplugs * 37) % 150));
    device = sim::AttachUsbDevice(sensorModel);
    queuedOnDevice = 0;
    abortedOnDevice = 0;
    stalledOnDevice = 0;
    if (!WaitFor("the forwarder to open the sensor plugged in again", [&] {
            return pump->Reconnections() > reconnections && device.PendingReads() == 1;
        }))
        return false;
    ResumeFeeding();
    return true;
}

// Once the deliveries are done and every scripted refusal used, one more frame of the host's
// table goes out, and the system must then hold exactly the forwarder's contacts (touching or
// hovering): a frame lost on the way, or a refusal the injector did not recover from, leaves a
// pointer down or missing.
bool Soak::SystemHoldsTheHostsContacts(const char* when) {
    // An idle pool does not count the delivery's timer: a frame that met the last not-ready
    // answer of a burst waits for its retry there, a few milliseconds.
    const std::string waiting = std::string("the injector's frames to reach the system ") + when;
    const auto delivered = [&] {
        return sim::WaitForThreadPoolIdle() && host::CountsOf(*injector).Queued() == 0;
    };
    if (!WaitFor(waiting.c_str(), delivered))
        return false;
    const std::vector<host::ContactView> holding = forwarder->Contacts();
    if (!holding.empty()) {
        injector->inject_touches();
        if (!WaitFor(waiting.c_str(), delivered))
            return false;
    }
    const std::vector<sim::ActiveTouchPointer> active = sim::ActiveTouchPointers();
    bool same = active.size() == holding.size();
    for (const sim::ActiveTouchPointer& pointer : active) {
        bool found = false;
        for (const host::ContactView& contact : holding)
            found = found || (static_cast<UINT32>(contact.pointerId) == pointer.pointerId &&
                              contact.touching == pointer.inContact);
        same = same && found;
    }
    if (!same)
        Problem(std::string("the system does not hold the host's contacts ") + when + ": " +
                std::to_string(active.size()) + " pointers against " +
                std::to_string(holding.size()) + " contacts");
    const host::InjectionCounts counts = host::CountsOf(*injector);
    if (counts.Queued() != 0)
        Problem(std::string("frames still queued in the injector ") + when);
    return true;
}

// The pool is held while frames are handed over, so that their deliveries are surely pending
// when the injector is released in the host's order (pump stopped, contacts cleared, Release).
// Release delivers them itself, its closing frame included, on its own thread, and returns
// within its bound: everything reaches the system while the pool is still held, and no pointer
// stays.
bool Soak::ReleaseWhileDelivering() {
    if (!Drain() || !SystemHoldsTheHostsContacts("before a release"))
        return false;
    const host::InjectionCounts before = host::CountsOf(*injector);
    holdingPool = true;
    sim::PauseThreadPool();
    ++faults.releases;

    const uint64_t wanted = 1 + faults.releases % 8;
    const auto until = Clock::now() + std::chrono::milliseconds(30);
    ResumeFeeding();
    while (host::CountsOf(*injector).handedOver - before.handedOver < wanted &&
           Clock::now() < until) {
        const auto now = Clock::now();
        Feed(now);
        Tick(now);
        std::this_thread::sleep_for(feedPause);
    }
    if (!FeedToScanStart() || !Drain())
        return false;
    pump->Stop();
    ++abortedOnDevice;
    forwarder->EndAll();
    injector->Release();
    const host::InjectionCounts after = host::CountsOf(*injector);
    if (after.Queued() != 0 || after.dropped != before.dropped)
        Problem("Release left frames undelivered while the pool was held");
    if (!sim::ActiveTouchPointers().empty())
        Problem("the system still holds pointers after a release");
    sim::ResumeThreadPool();
    holdingPool = false;
    if (!sim::WaitForThreadPoolIdle())
        return Problem("the pool did not become idle after a release");
    RetireForwarding();
    if (!NewForwarding())
        return false;
    ResumeFeeding();
    return true;
}

bool Soak::RunPhase(double seconds) {
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto phase = end - start;
    // Every kind of fault at least once even in a short run.
    const auto lightEvery = std::min<Clock::duration>(std::chrono::milliseconds(100), phase / 30);
    const auto heavyEvery = std::min<Clock::duration>(std::chrono::milliseconds(2000), phase / 3);
    auto nextLightAt = start + lightEvery;
    auto nextHeavyAt = start + heavyEvery;
    ResumeFeeding();
    nextTick = start;
    const auto feedingStart = Clock::now();
    Clock::duration away{};
    for (;;) {
        const auto now = Clock::now();
        Feed(now);
        Tick(now);
        const bool scriptsIdle = ScriptsUsedUp();
        if (now >= end) {
            if (scriptsIdle && stream.AtScanStart())
                break;
            if (now > end + patience)
                return Problem("a scripted refusal was never used");
        } else if (now >= nextHeavyAt) {
            if (scriptsIdle && stream.AtScanStart()) {
                const auto began = Clock::now();
                const bool unplug = heavyDone++ % 2 == 0;
                if (!(unplug ? Unplug() : ReleaseWhileDelivering()))
                    return false;
                away += Clock::now() - began;
                nextHeavyAt = Clock::now() + heavyEvery;
            }
        } else if (now >= nextLightAt) {
            const Light fault = lightFaults[nextLight % std::size(lightFaults)];
            const bool sensorSide = fault == Light::ReadFailure || fault == Light::ReadFailures ||
                                    fault == Light::Stall;
            if (sensorSide || scriptsIdle) {
                ApplyLight(fault);
                ++nextLight;
                nextLightAt += lightEvery;
            }
        }
        std::this_thread::sleep_for(feedPause);
    }
    feeding += Clock::now() - feedingStart - away;
    return Drain() && SystemHoldsTheHostsContacts("at the end of a phase");
}

// The host's order, with one wait: the final clear is delivered before Release, so that the end
// of the run discards nothing by chance. Also the way out of a run that failed half-way.
void Soak::Stop() {
    sim::ResumeThreadPool();
    holdingPool = false;
    if (pump) {
        pump->Stop();
        ++abortedOnDevice;
    }
    if (forwarder)
        forwarder->EndAll();
    if (!sim::WaitForThreadPoolIdle())
        Problem("the pool did not become idle at the end");
    if (injector)
        injector->Release();
    if (forwarder)
        RetireForwarding();
    reader.Close();
    if (!sim::WaitForThreadPoolIdle())
        Problem("the pool did not become idle after the last release");
}

int Soak::Run() {
    char line[256];
    std::snprintf(line, sizeof line,
                  "soak: the touch forwarder on the simulated machine, %.0f reports a second for "
                  "%s s after %s s of warm-up\n",
                  options.reportsPerSecond, Number(options.seconds, 1).c_str(),
                  Number(options.warmupSeconds, 1).c_str());
    out << line << std::flush;

    double startKiB = 0.0;
    double endKiB = 0.0;
    if (Start() && RunPhase(options.warmupSeconds)) {
        startKiB = ResidentKiB();
        if (RunPhase(options.seconds))
            endKiB = ResidentKiB();
    }
    Stop();
    return Report(startKiB, endKiB);
}

int Soak::Report(double startKiB, double endKiB) {
    sim::WaitForThreadPoolIdle();
    const sim::TouchInjectionCounts c = sim::TouchInjectionCounters();
    const host::InjectionCounts i = Injection();
    const uint64_t byChecks = c.refusedInvalidParameter + c.refusedAccessDenied;
    // Every frame handed over is accepted, late or not: none dropped, none left queued.
    const uint64_t lost = i.handedOver - std::min(i.handedOver, i.accepted);
    // After another error the injector sends the frame again as if the system had changed
    // nothing; a system that cancelled the contacts refuses that by its checks, once, and the
    // frame goes out afresh. No other call may fail them.
    if (byChecks > c.refusedOther)
        Problem(std::to_string(byChecks) + " calls refused by the system's checks, more than the " +
                std::to_string(c.refusedOther) + " resends after other errors");

    auto balance = [&](const char* what, uint64_t a, uint64_t b) {
        if (a != b)
            Problem(std::string(what) + ": " + std::to_string(a) + " against " + std::to_string(b));
    };
    auto atMost = [&](const char* what, uint64_t a, uint64_t bound) {
        if (a > bound)
            Problem(std::string(what) + ": " + std::to_string(a) + ", more than " +
                    std::to_string(bound));
    };
    // What the system received, and what the injector says it met.
    balance("calls the system received and the injector made", c.injectCalls,
            i.callsAccepted + i.Refusals());
    balance("calls the system accepted and the injector counted", c.injectAccepted,
            i.callsAccepted);
    balance("not-ready refusals scripted and seen by the system", expectNotReady,
            c.refusedNotReady);
    balance("not-ready refusals seen by the system and counted by the injector",
            c.refusedNotReady, i.refusedNotReady);
    balance("timeouts scripted and seen by the system", expectTimeouts, c.refusedTimeout);
    balance("timeouts seen by the system and counted by the injector", c.refusedTimeout,
            i.refusedTimeout);
    balance("other errors scripted and seen by the system", expectOther, c.refusedOther);
    balance("other refusals seen by the system and counted by the injector",
            c.refusedOther + c.refusedAccessDenied, i.refusedOther);
    balance("refusals by the system's checks and those counted by the injector",
            c.refusedInvalidParameter, i.refusedInvalidParameter);
    balance("initialisations and the factories and restarts", c.initializeCalls,
            factories + i.restarts);
    balance("refused restarts scripted and seen by the system", expectRestartsRefused,
            c.initializeRefused);
    balance("refused restarts seen by the system and counted by the injector",
            c.initializeRefused, i.restartsRefused);
    // One incident writes each kind of line once at most.
    atMost("not-ready lines", log.Line(lineNotReady),
           faults.notReadyBursts[1] + faults.notReadyBursts[2] + faults.notReadyBursts[3] +
               faults.notReadyBursts[4]);
    atMost("restart lines", log.Line(lineRestarting), c.refusedTimeout);
    atMost("refused-restart lines", log.Line(lineRestartFailed), c.initializeRefused);
    atMost("unhandled-error lines", log.Line(lineUnhandled), c.refusedOther + byChecks);
    balance("the unhandled errors' two lines", log.Line(lineUnhandled), log.Line(lineSkipping));
    // Every report the sensor sent was read by the library or dropped by the sensor; every frame
    // the library delivered reached a forwarder; reads failed and pipes reset as scripted (each
    // unplug fails the read pending).
    uint64_t droppedBySensor = 0;
    for (const sim::UsbDevice& sensor : sim::UsbDevices())
        droppedBySensor += sensor.ReportsDropped();
    balance("reports sent, and those the library read and the sensor dropped", reports,
            reader.ReportsRead() + droppedBySensor);
    balance("frames the library delivered and batches the forwarders saw", reader.FramesDelivered(),
            retiredCounters.batches);
    if (droppedBySensor == 0)
        balance("reports sent and reports the forwarders saw", reports, retiredCounters.reports);
    balance("reads failed as scripted and as the library counted them",
            faults.readFailures + faults.stalls + faults.unplugs, reader.FailedReads());
    balance("halted reads and the pipe resets the library counted", faults.halts,
            reader.PipeResets());
    balance("unplugs and the sensor losses the forwarders noticed", faults.unplugs, retiredLosses);
    balance("unplugs and the forwarders' reconnections", faults.unplugs, retiredReconnections);
    uint64_t pipeResets = 0;
    for (const sim::UsbDevice& sensor : sim::UsbDevices())
        pipeResets += sensor.PipeResets();
    balance("halted reads and the pipe resets they caused", faults.halts, pipeResets);
    if (log.Unexpected() != 0)
        Problem(std::to_string(log.Unexpected()) + " unexpected log lines of the library");
    if (retiredCounters.refusedCalls + retiredCounters.refusedFrames +
            retiredCounters.skippedContacts !=
        0)
        Problem("the injector refused the forwarder's calls, or contacts were skipped");
    if (i.dropped != 0)
        Problem(std::to_string(i.dropped) + " frames dropped by the injector");
    if (lost != 0)
        Problem(std::to_string(lost) + " frames handed over and never accepted");
    const double grewKiB = endKiB - startKiB;
    if (grewKiB > options.memoryNoiseKiB) {
        const std::string growth = "the resident size grew by " + Number(grewKiB, 0) +
                                   " KiB (noise: " + Number(options.memoryNoiseKiB, 0) + " KiB)";
        if (memoryJudged)
            Problem(growth);
        else
            notes.push_back(growth + ", not judged in a sanitizer build");
    }
    for (const std::string& violation : sim::TakeViolations())
        Problem("simulated machine: " + violation);
    std::vector<std::string> leaks = sim::Leaks();
    const auto quietBy = Clock::now() + std::chrono::seconds(2);
    while (!leaks.empty() && Clock::now() < quietBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        leaks = sim::Leaks();
    }
    for (const std::string& leak : leaks)
        Problem("simulated machine at the end: " + leak);

    const double feedSeconds = std::chrono::duration<double>(feeding).count();
    char line[512];
    std::snprintf(line, sizeof line,
                  "faults: %llu reads failed, %llu stalls, %llu not-ready refusals in bursts of "
                  "1/2/3/4: %llu/%llu/%llu/%llu, %llu timeouts (%llu restarts refused), %llu other "
                  "errors, %llu unplugged (%llu as Windows 10 reports it), %llu released\n",
                  static_cast<unsigned long long>(faults.readFailures),
                  static_cast<unsigned long long>(faults.stalls),
                  static_cast<unsigned long long>(faults.notReadyScripted),
                  static_cast<unsigned long long>(faults.notReadyBursts[1]),
                  static_cast<unsigned long long>(faults.notReadyBursts[2]),
                  static_cast<unsigned long long>(faults.notReadyBursts[3]),
                  static_cast<unsigned long long>(faults.notReadyBursts[4]),
                  static_cast<unsigned long long>(faults.timeouts),
                  static_cast<unsigned long long>(faults.restartsRefused),
                  static_cast<unsigned long long>(faults.otherErrors),
                  static_cast<unsigned long long>(faults.unplugs),
                  static_cast<unsigned long long>(faults.unplugsAsWindows10),
                  static_cast<unsigned long long>(faults.releases));
    out << line;
    std::snprintf(line, sizeof line,
                  "feed: %llu reports in %.1f s of feeding (%.0f a second); the sensor's buffer "
                  "dropped %llu while no read was pending, which cut %llu frames (%llu further "
                  "reports without their frame)\n",
                  static_cast<unsigned long long>(reports), feedSeconds,
                  feedSeconds > 0 ? static_cast<double>(reports) / feedSeconds : 0.0,
                  static_cast<unsigned long long>(droppedBySensor),
                  static_cast<unsigned long long>(reader.FramesDroppedUnfinished()),
                  static_cast<unsigned long long>(reader.ReportsWithoutFrame()));
    out << line;
    std::snprintf(line, sizeof line,
                  "system: %llu calls, %llu accepted (%llu keep-alives); refused %llu not ready, "
                  "%llu timed out, %llu other, %llu by its checks; %llu restarts (%llu refused); "
                  "%llu frames accepted after a retry\n",
                  static_cast<unsigned long long>(c.injectCalls),
                  static_cast<unsigned long long>(c.injectAccepted),
                  static_cast<unsigned long long>(i.keepAlives),
                  static_cast<unsigned long long>(c.refusedNotReady),
                  static_cast<unsigned long long>(c.refusedTimeout),
                  static_cast<unsigned long long>(c.refusedOther),
                  static_cast<unsigned long long>(byChecks),
                  static_cast<unsigned long long>(i.restarts),
                  static_cast<unsigned long long>(i.restartsRefused),
                  static_cast<unsigned long long>(i.acceptedAfterRetry));
    out << line << std::flush;
    for (const std::string& note : notes)
        err << "soak: " << note << "\n";
    for (const std::string& problem : problems)
        err << "soak: " << problem << "\n";
    err << std::flush;
    std::snprintf(line, sizeof line,
                  "soak: %llu reports (%llu dropped by the sensor), %llu frames handed over, "
                  "%llu accepted, %llu lost, peak queue %llu, memory %.0f->%.0f KiB\n",
                  static_cast<unsigned long long>(reports),
                  static_cast<unsigned long long>(droppedBySensor),
                  static_cast<unsigned long long>(i.handedOver),
                  static_cast<unsigned long long>(i.accepted),
                  static_cast<unsigned long long>(lost),
                  static_cast<unsigned long long>(peakQueue), startKiB, endKiB);
    out << line << std::flush;
    return problems.empty() ? 0 : 1;
}

} // namespace

int RunSoak(const SoakOptions& options, std::ostream& out, std::ostream& err) {
    Soak soak(options, out, err);
    return soak.Run();
}

} // namespace tavik::soak
