// The injector over any sequence of table operations, frames, clears, releases and re-creations,
// against the simulated system with all of its checks on, in virtual time, with scripted
// refusals and not-ready storms, failed hand-overs, a paused pool, display changes (of bounds,
// and keeping them), time passing, and the machine's assumptions switched either way.
//
// Input: the first byte chooses the desktop the run starts on (bits 0-1) and the machine's
// readings (bit 2: a refused call changes nothing; bit 3: a call may leave out an active pointer;
// bit 4: the system's own timing rules, the 100 ms expiry and the 0.1 ms not-ready window; bit 5:
// the desktop at 150 % scale). Then one operation after another, each an operation byte and its
// arguments (an identifier byte, and positions of two bytes, or of four when the operation byte
// has bit 5). Bit 4 of the operation byte is the hover flag. Missing bytes read as zero. The low
// four bits choose the operation (fuzz/seeds.py writes the same codes): 0, 1 add_touch; 2
// update_touch; 3 update_touch_abs; 4 remove_touch; 5 inject_touches; 6 let the deliveries finish
// and move to another desktop; 7 clear_touches; 8 let the deliveries finish and check them; 9
// pause or resume the pool; 10 Release; 11 destroy and create anew (bit 6: the system refuses the
// initialisation); 12 script the system's answer to a later call (with bit 4, a storm of
// not-ready answers); 13 the pool refuses the next hand-over; 14 let time pass; 15 a display
// change that keeps the desktop's bounds.
//
// The simulated machine is the oracle of what Windows accepts. Besides the results of the table
// operations (a small model of which identifiers the table holds), the checks are on outcomes:
// the system refuses a call by its own checks only while the injector recovers from an incident
// it could not see (at most two such calls each); every touch the host made (a frame handed over
// with a contact touching that was not touching in the frame before) reaches the system as a
// touch-down, once the deliveries are done; nothing stays active after Release or destruction;
// the injector's counts agree with what the system received; a touch-down's trace line is
// written exactly for each touch-down the system accepted; each incident writes a bounded number
// of lines. The state kept per input is bounded by the input's length, so the target runs for as
// long as the fuzzer likes.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/User32.h>

#include "FuzzHarness.h"
#include "orvo/pc/log/MarbleLogger.h"
#include "tavik/TouchInjectorWin8.h"

namespace {

using orvo::pc::log::LogLevel;
using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::sim::TouchInjectionCall;

constexpr size_t mostContacts = 20;
constexpr POINTER_FLAGS touchDown = 0x10006;

constexpr const char* injectFunction = "orvo::pc::tavik::TouchInjectorWin8::inject_touches";
constexpr const char* factoryFunction =
    "orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector";
constexpr const char* deliveryFunction = "orvo::pc::tavik::TouchInjectorWin8::DequeInjectionEvent";

// The desktops a run visits: it starts on one and moves on to the next.
struct Desktop {
    LONG left, top, width, height, primaryWidth, primaryHeight;
};
constexpr Desktop desktops[] = {
    {0, 0, 1920, 1080, 1920, 1080},
    {0, 0, 1920, 2000, 1920, 2000},
    {-1920, -200, 3840, 1280, 1920, 1080}, // a second monitor left of the primary, higher up
    {0, 0, 3840, 2160, 3840, 2160},
};
constexpr size_t desktopCount = sizeof desktops / sizeof desktops[0];

class Input {
public:
    Input(const uint8_t* bytes, size_t count) : data(bytes), size(count) {}
    bool Done() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    int32_t Int16() {
        const uint16_t low = Byte();
        return static_cast<int16_t>(static_cast<uint16_t>(low | (Byte() << 8)));
    }
    int32_t Int32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(Byte()) << (8 * i);
        int32_t result;
        std::memcpy(&result, &value, sizeof result);
        return result;
    }
    // A small range, so that operations meet the same contacts, wide enough to pass the
    // system's 20; and the two extremes.
    int Id() {
        const uint8_t b = Byte();
        if (b == 0xFF)
            return INT_MIN;
        if (b == 0xFE)
            return INT_MAX;
        return static_cast<int>(b % 32) - 4;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// The library's lines, counted by member and line.
struct Lines {
    std::mutex lock;
    std::map<std::pair<std::string, int>, uint64_t> counts;

    uint64_t Of(const char* function, int line) {
        std::lock_guard<std::mutex> guard(lock);
        const auto found = counts.find({function, line});
        return found == counts.end() ? 0 : found->second;
    }
    uint64_t Delivery() {
        std::lock_guard<std::mutex> guard(lock);
        uint64_t total = 0;
        for (const auto& entry : counts)
            if (entry.first.first == deliveryFunction)
                total += entry.second;
        return total;
    }
};
Lines lines;

void CaptureLog() {
    static const bool installed = [] {
        auto& logger = orvo::pc::log::MarbleLogger::getInstance();
        logger.SetThreshold(LogLevel::Trace);
        logger.SetSink([](const orvo::pc::log::LogRecord& record) {
            std::lock_guard<std::mutex> guard(lines.lock);
            ++lines.counts[{record.function != nullptr ? record.function : "", record.line}];
        });
        return true;
    }();
    (void)installed;
    std::lock_guard<std::mutex> guard(lines.lock);
    lines.counts.clear();
}

enum class Wanted { Touching, Hovering, Gone };

// What the host asked of a contact: the table's rule for results and states, nothing of how the
// injector reaches the system.
struct Slot {
    UINT32 id;
    Wanted wanted;
};

class Run {
public:
    Run(Input& input, size_t firstDesktop) : in(input), desktopIndex(firstDesktop) {}

    void Start() {
        Create(false);
        while (!in.Done())
            Step();
        Settle();
        Check(false);
        Destroy();
        // What every injector of the run met, against what the system received.
        const tavik::sim::TouchInjectionCounts c = tavik::sim::TouchInjectionCounters();
        FUZZ_CHECK(c.injectAccepted == callsAccepted, "the injectors count every call accepted");
        FUZZ_CHECK(c.injectCalls == callsAccepted + refusals, "the injectors count every refusal");
        FUZZ_CHECK(c.initializeCalls == factories + restarts,
                   "every initialisation is a factory's or a restart");
        // Scripted answers that met no call are subtracted too: then this bound is the looser.
        const uint64_t refusedWith = c.refusedInvalidParameter + c.refusedAccessDenied;
        const uint64_t scripted = scriptedInvalidParameter + scriptedAccessDenied;
        const uint64_t byChecks = refusedWith > scripted ? refusedWith - scripted : 0;
        FUZZ_CHECK(byChecks <= 2 * unseenIncidents,
                   "the system refuses by its own checks only while the injector recovers from "
                   "an incident it could not see");
        // An incident runs from a refused call to the next accepted one, and writes each of its
        // five kinds of line once at most. Incidents are each injector's own: one that meets a
        // storm its predecessor met too writes its lines again. An initialisation, a factory's or
        // a restart, therefore ends a run of refusals here (the bound is the looser for it).
        uint64_t runs = 0;
        bool refusing = false;
        for (const TouchInjectionCall& call : tavik::sim::TouchInjectionCalls()) {
            if (call.kind != TouchInjectionCall::Kind::Inject) {
                refusing = false;
                continue;
            }
            runs += !call.result && !refusing ? 1 : 0;
            refusing = !call.result;
        }
        FUZZ_CHECK(lines.Delivery() <= 5 * runs, "each incident writes a bounded number of lines");
    }

private:
    const Desktop& Now() const { return desktops[desktopIndex % desktopCount]; }

    void Step() {
        const uint8_t op = in.Byte();
        const bool hover = (op & 0x10) != 0;
        const bool wide = (op & 0x20) != 0;
        switch (op & 0x0F) {
        case 0:
        case 1: {
            const int id = in.Id();
            const int32_t x = Position(wide);
            const int32_t y = Position(wide);
            Add(id, x, y, hover);
            break;
        }
        case 2:
        case 3: {
            const int id = in.Id();
            const int32_t x = Position(wide);
            const int32_t y = Position(wide);
            Update(id, x, y, hover, (op & 0x0F) == 3);
            break;
        }
        case 4:
            Remove(in.Id());
            break;
        case 5:
            Inject();
            break;
        case 6:
            ChangeDesktop();
            break;
        case 7:
            Clear();
            break;
        case 8:
            Settle();
            Check(false);
            break;
        case 9:
            if (paused)
                tavik::sim::ResumeThreadPool();
            else
                tavik::sim::PauseThreadPool();
            paused = !paused;
            break;
        case 10:
            Release();
            break;
        case 11:
            Destroy();
            Create((op & 0x40) != 0);
            break;
        case 12:
            Script(in.Byte(), hover);
            break;
        case 13:
            failNextHandOver = true;
            break;
        case 14:
            Wait(in.Byte());
            break;
        case 15:
            SameBoundsDisplayChange();
            break;
        }
    }

    int32_t Position(bool wide) { return wide ? in.Int32() : in.Int16(); }

    Slot* Find(int id) {
        for (Slot& s : table)
            if (s.id == static_cast<UINT32>(id))
                return &s;
        return nullptr;
    }

    void Add(int id, int32_t x, int32_t y, bool hover) {
        if (!injector)
            return;
        const bool expected = live && Find(id) == nullptr && table.size() < mostContacts;
        FUZZ_CHECK(injector->add_touch(id, x, y, hover) == expected,
                   "add_touch succeeds exactly for a new identifier while fewer than 20 are held");
        if (expected)
            table.push_back(Slot{static_cast<UINT32>(id), hover ? Wanted::Hovering : Wanted::Touching});
    }

    void Update(int id, int32_t a, int32_t b, bool hover, bool absolute) {
        if (!injector)
            return;
        Slot* s = live ? Find(id) : nullptr;
        const bool result = absolute ? injector->update_touch_abs(id, a, b, hover)
                                     : injector->update_touch(id, a, b, hover);
        FUZZ_CHECK(result == (s != nullptr), "an update succeeds exactly for a present identifier");
        if (s != nullptr)
            s->wanted = hover ? Wanted::Hovering : Wanted::Touching;
    }

    void Remove(int id) {
        if (!injector)
            return;
        Slot* s = live ? Find(id) : nullptr;
        FUZZ_CHECK(injector->remove_touch(id) == (s != nullptr),
                   "remove_touch succeeds exactly for a present identifier");
        if (s != nullptr)
            s->wanted = Wanted::Gone;
    }

    // A frame handed over: a contact touching now that was not in the frame before starts a
    // touch the system must see go down; ended contacts leave the table.
    void Published() {
        std::map<UINT32, Wanted> now;
        for (const Slot& s : table) {
            now[s.id] = s.wanted;
            const auto before = published.find(s.id);
            if (s.wanted == Wanted::Touching &&
                (before == published.end() || before->second != Wanted::Touching))
                ++touches[s.id];
        }
        published.swap(now);
        table.erase(std::remove_if(table.begin(), table.end(),
                                   [](const Slot& s) { return s.wanted == Wanted::Gone; }),
                    table.end());
    }

    // Runs a hand-over with the pool refusing work when that was asked for: the injector does
    // not throw, and the frame goes out all the same.
    template <typename Operation> void HandOver(Operation operation) {
        const bool failing = failNextHandOver;
        failNextHandOver = false;
        if (failing)
            tavik::sim::FailThreadPoolSubmissions(ERROR_NOT_ENOUGH_MEMORY);
        operation();
        if (failing)
            tavik::sim::FailThreadPoolSubmissions(0);
    }

    void Inject() {
        if (!injector)
            return;
        const uint64_t refusedBefore = lines.Of(injectFunction, 130);
        bool result = false;
        HandOver([&] { result = injector->inject_touches(); });
        FUZZ_CHECK(result == live, "inject_touches succeeds exactly on a ready injector");
        FUZZ_CHECK(lines.Of(injectFunction, 130) == refusedBefore + (live ? 0 : 1),
                   "a released injector logs one error line for a refused frame");
        if (live && !table.empty())
            Published();
    }

    void EndAll() {
        for (Slot& s : table)
            s.wanted = Wanted::Gone;
    }

    void Clear() {
        if (!injector)
            return;
        bool result = false;
        HandOver([&] { result = injector->clear_touches(); });
        FUZZ_CHECK(result == live, "clear_touches succeeds exactly on a ready injector");
        if (!live || table.empty())
            return;
        EndAll();
        Published();
    }

    // Runs `operation` (Release, destruction) on a thread of its own while a paused pool is
    // resumed from here, as a host's other threads would let the pool go on.
    template <typename Operation> void Waiting(Operation operation) {
        if (!paused) {
            operation();
            return;
        }
        std::thread waiter(operation);
        tavik::sim::ResumeThreadPool();
        paused = false;
        waiter.join();
    }

    void Close() {
        if (live && !table.empty()) {
            EndAll();
            Published();
        }
        live = false;
        table.clear();
    }

    void Release() {
        if (!injector)
            return;
        bool result = false;
        const double before = tavik::sim::NowMs();
        Waiting([&] { result = injector->Release(); });
        FUZZ_CHECK(result, "Release succeeds");
        gaveUp = Bounded(before);
        Close();
        Settle();
        Check(true);
    }

    void Destroy() {
        if (!injector)
            return;
        // No delivery under way between the injector's counts and the system's (a paused pool
        // lets the callbacks that run finish).
        tavik::sim::WaitForThreadPoolIdle();
        Count(*injector);
        // What the destructor's own Release sends is counted by the injector that goes with it:
        // taken from the system instead.
        const tavik::sim::TouchInjectionCounts before = tavik::sim::TouchInjectionCounters();
        std::shared_ptr<ITouchInjector> going = std::move(injector);
        const double startedAt = tavik::sim::NowMs();
        Waiting([&] { going.reset(); });
        gaveUp = Bounded(startedAt);
        const tavik::sim::TouchInjectionCounts after = tavik::sim::TouchInjectionCounters();
        callsAccepted += after.injectAccepted - before.injectAccepted;
        refusals += (after.injectCalls - after.injectAccepted) -
                    (before.injectCalls - before.injectAccepted);
        restarts += after.initializeCalls - before.initializeCalls;
        Close();
        Settle();
        Check(true);
    }

    // Whether Release (or destruction) ran into its bound, which lets it leave the closing frame
    // undelivered: its wait is 250 ms of the machine's clock (or of real time).
    static bool Bounded(double startedAt) { return tavik::sim::NowMs() - startedAt >= 200.0; }

    void Count(const ITouchInjector& counted) {
        const auto& library = static_cast<const TouchInjectorWin8&>(counted);
        callsAccepted += library.CallsAccepted();
        refusals += library.Refusals();
        restarts += library.Restarts();
        dropped += library.FramesDropped();
    }

    void Create(bool refused) {
        if (refused)
            tavik::sim::ScriptInitializeTouchInjection(FALSE, ERROR_ACCESS_DENIED);
        const uint64_t before = lines.Of(factoryFunction, 63);
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        ++factories;
        // The system's answer to the factory's initialisation (a refusal scripted earlier and
        // not used by a restart counts too).
        const std::vector<TouchInjectionCall> calls = tavik::sim::TouchInjectionCalls();
        FUZZ_CHECK(!calls.empty() && calls.back().kind == TouchInjectionCall::Kind::Initialize,
                   "the factory initialises the system's injection");
        const bool accepted = calls.back().result != FALSE;
        FUZZ_CHECK(!refused || !accepted, "a refusal scripted for the factory meets it");
        FUZZ_CHECK((injector != nullptr) == accepted,
                   "the factory fails exactly when the system refuses");
        FUZZ_CHECK(lines.Of(factoryFunction, 63) == before + (accepted ? 0 : 1),
                   "a refused initialisation logs one error line");
        live = injector != nullptr;
        table.clear();
        published.clear();
    }

    // The answer of a later call. Whatever was handed over is delivered first, so that the script
    // meets only calls made from now on; a paused pool is paused again.
    void Script(uint8_t choice, bool storm) {
        const bool wasPaused = paused;
        Settle();
        if (storm) {
            // Longer than one delivery's retries: the frame waits for the pool timer.
            const int length = 4 + choice % 16;
            stormAnswers += static_cast<uint64_t>(length);
            // Enough of them in one input.
            for (int i = 0; i < length && stormAnswers <= 512; ++i)
                tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
        } else {
            switch (choice % 8) {
            case 0:
            case 5:
                tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_NOT_READY);
                break;
            case 1:
                tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_TIMEOUT);
                break;
            case 2:
                tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_INVALID_PARAMETER);
                ++scriptedInvalidParameter;
                ++othersSinceCheck;
                ++unseenIncidents;
                break;
            case 4:
                // The next initialisation, a restart or the factory's, is refused.
                tavik::sim::ScriptInitializeTouchInjection(FALSE, ERROR_ACCESS_DENIED);
                break;
            case 6:
                tavik::sim::ScriptInjectTouchInput(FALSE, ERROR_ACCESS_DENIED);
                ++scriptedAccessDenied;
                ++othersSinceCheck;
                ++unseenIncidents;
                break;
            default:
                tavik::sim::ScriptInjectTouchInput(TRUE, ERROR_SUCCESS);
                break;
            }
        }
        if (wasPaused) {
            tavik::sim::PauseThreadPool();
            paused = true;
        }
    }

    // Time passes with the host quiet: keep-alives, retries and, past the keep-alive window, the
    // system's expiry.
    void Wait(uint8_t amount) {
        const bool wasPaused = paused;
        Settle();
        tavik::sim::AdvanceMs(static_cast<double>(amount % 64) * 12.0 + 1.0);
        if (wasPaused) {
            tavik::sim::PauseThreadPool();
            paused = true;
        }
    }

    // Once what can be delivered has been, the display changes: the system cancels every
    // pointer, and the next frame finds a desktop of another size.
    void ChangeDesktop() {
        if (desktopChanges + 1 >= desktopCount)
            return;
        Settle();
        ++desktopChanges;
        ++desktopIndex;
        const Desktop& d = Now();
        tavik::sim::SetDesktop(d.left, d.top, d.width, d.height, d.primaryWidth, d.primaryHeight);
    }

    // A change the injector cannot see: the system cancels every contact, the bounds stay.
    void SameBoundsDisplayChange() {
        Settle();
        const Desktop& d = Now();
        tavik::sim::SetDesktop(d.left, d.top, d.width, d.height, d.primaryWidth, d.primaryHeight);
        ++unseenIncidents;
    }

    // Lets every frame handed over be delivered: the pool runs, and the clock moves while the
    // injector still holds frames (its retries come on its timer).
    void Settle() {
        if (paused) {
            tavik::sim::ResumeThreadPool();
            paused = false;
        }
        FUZZ_CHECK(tavik::sim::WaitForThreadPoolIdle(), "deliveries finish");
        // Retries back off to 32 ms; a storm's scripted answers are used up in the end.
        for (int step = 0; injector && live && Queued() > 0 && step < 2000; ++step) {
            tavik::sim::AdvanceMs(step < 64 ? 1.0 : 16.0);
            FUZZ_CHECK(tavik::sim::WaitForThreadPoolIdle(), "deliveries finish");
        }
    }

    uint64_t Queued() const {
        const auto& library = static_cast<const TouchInjectorWin8&>(*injector);
        return library.FramesHandedOver() - library.FramesAccepted() - library.FramesDropped();
    }

    // Once everything handed over is delivered: every touch the host made went down in the
    // system, every touch-down the system took was traced, and, once closed, nothing is left.
    void Check(bool closed) {
        uint64_t droppedNow = dropped;
        if (injector) {
            const auto& library = static_cast<const TouchInjectorWin8&>(*injector);
            droppedNow += library.FramesDropped();
            FUZZ_CHECK(!live || Queued() == 0, "every frame handed over is delivered in the end");
        }
        std::map<UINT32, uint64_t> downs;
        uint64_t allDowns = 0;
        for (const TouchInjectionCall& call : tavik::sim::TouchInjectionCalls()) {
            if (call.kind != TouchInjectionCall::Kind::Inject || !call.result)
                continue;
            for (const POINTER_TOUCH_INFO& r : call.contacts)
                if (r.pointerInfo.pointerFlags == touchDown) {
                    ++downs[r.pointerInfo.pointerId];
                    ++allDowns;
                }
        }
        // A delivery on the pool timer's thread (when the pool took no work) leaves its lines
        // for the next one, Release or destruction.
        const uint64_t traced = lines.Of(injectFunction, 218);
        FUZZ_CHECK(closed ? traced == allDowns : traced <= allDowns,
                   "a trace line for each touch-down the system accepted, and no other");
        gaveUpOnce = gaveUpOnce || gaveUp;
        if (droppedNow == 0 && !gaveUpOnce)
            for (const auto& touch : touches)
                FUZZ_CHECK(downs[touch.first] >= touch.second,
                           "every touch the host made reaches the system as a touch-down");
        // The one case no call can decide: a frame that only ends contacts, refused twice in a
        // row by a system that changes nothing on a refusal. The injector then takes the second
        // reading (every contact cancelled) and doubts it; a later frame with the pointer settles
        // it, and otherwise Windows' own expiry ends the contact 100 ms on.
        const bool undecidable = refusalChangesNothing && othersSinceCheck >= 2;
        const bool left = closed && (droppedNow != 0 || gaveUp || undecidable);
        if (closed && !left)
            FUZZ_CHECK(tavik::sim::ActiveTouchPointers().empty(),
                       "no pointer is left active after Release or destruction");
        // Release gave up within its bound (a storm longer than it): Windows expires what its
        // closing frame would have ended.
        if (left)
            tavik::sim::ForgetActiveTouchPointers();
        gaveUp = false;
        // Answers scripted for this injector and left unused meet the next one's calls.
        if (closed && tavik::sim::ScriptedInjectTouchInputLeft() == 0)
            othersSinceCheck = 0;
    }

    Input& in;
    size_t desktopIndex;
    size_t desktopChanges = 0;
    std::shared_ptr<ITouchInjector> injector;
    bool live = false;
    std::vector<Slot> table;
    // What the last frame handed over asked of each contact.
    std::map<UINT32, Wanted> published;
    // Touches the host made, by pointer id, over the whole run.
    std::map<UINT32, uint64_t> touches;
    bool paused = false;
    bool failNextHandOver = false;
    uint64_t factories = 0;
    uint64_t callsAccepted = 0;
    uint64_t refusals = 0;
    uint64_t restarts = 0;
    uint64_t unseenIncidents = 0;
    uint64_t scriptedAccessDenied = 0;
    uint64_t scriptedInvalidParameter = 0;
    uint64_t dropped = 0; // by the injectors already counted
    uint64_t stormAnswers = 0;
    bool gaveUp = false;     // the last Release or destruction ran into its bound
    bool gaveUpOnce = false; // one did in this run
    // Other refusals scripted since the last close that left no scripted answer unused.
    uint64_t othersSinceCheck = 0;

public:
    bool refusalChangesNothing = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavik::sim::Reset();
    tavik::sim::UseVirtualTime(true);
    CaptureLog();
    Input input(data, size);
    const uint8_t setting = input.Byte();
    const size_t first = setting % desktopCount;
    tavik::sim::TouchInjectionAssumptions readings;
    readings.refusalCancelsContacts = (setting & 0x04) == 0;
    readings.everyActivePointerInEveryCall = (setting & 0x08) == 0;
    tavik::sim::SetTouchInjectionAssumptions(readings);
    if ((setting & 0x10) != 0) {
        tavik::sim::SetTouchInjectionTimeoutRule(true);
        tavik::sim::SetTouchInjectionNotReadyRule(true);
    }
    if ((setting & 0x20) != 0)
        tavik::sim::SetDisplayScale(1.5);
    const Desktop& d = desktops[first];
    tavik::sim::SetDesktop(d.left, d.top, d.width, d.height, d.primaryWidth, d.primaryHeight);
    Run run(input, first);
    run.refusalChangesNothing = !readings.refusalCancelsContacts;
    run.Start();
    FUZZ_CHECK(tavik::sim::TakeViolations().empty(), "the simulated machine saw no violation");
    FUZZ_CHECK(tavik::sim::Leaks().empty(), "nothing is left held");
    // What the machine recorded goes within the input that made it, so that the fuzzer's leak
    // check sees a balanced input.
    tavik::sim::Reset();
    return 0;
}
