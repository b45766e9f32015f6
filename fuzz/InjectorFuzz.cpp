// The injector over any sequence of table operations, frames, clears, releases and re-creations,
// against the simulated system, with refusals and failed hand-overs mixed in.
//
// Input: the first byte chooses whether the simulated system checks the calls (bit 0); then one
// operation after another, each an operation byte and its arguments (an identifier byte, and
// positions of two bytes, or of four when the operation byte has bit 5). Bit 4 of the operation
// byte is the hover flag. Missing bytes read as zero. The low four bits choose the operation
// (fuzz/seeds.py writes the same codes): 0, 1 add_touch; 2, 15 update_touch; 3 update_touch_abs;
// 4 remove_touch; 5, 6, 14 inject_touches; 7 clear_touches; 8 wait for the deliveries and check
// them; 9 pause or resume the pool; 10 Release; 11 destroy and create anew (bit 6: the system
// refuses the initialisation); 12 script the system's answer to a later frame; 13 the pool
// refuses the next hand-over.
//
// A shadow of the table, kept by the rules of its state machine, predicts every result, every
// frame handed over (records, flags, clamped positions, in table order) and every touch-down
// trace line. Each system call is then matched to the frames in the order they were handed over.
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <tavik_win32.h>
#include <tavik_win32/sim/Machine.h>
#include <tavik_win32/sim/ThreadPool.h>
#include <tavik_win32/sim/User32.h>

#include "FuzzHarness.h"
#include "orvo/pc/log/MarbleLogger.h"
#include "tavik/TouchInjectorWin8.h"

namespace {

using orvo::pc::tavik::ITouchInjector;
using orvo::pc::tavik::TouchInjectorWin8;
using tavik::sim::TouchInjectionCall;

constexpr POINTER_FLAGS pendingDown = 0x10006;
constexpr POINTER_FLAGS inContact = 0x20006;
constexpr POINTER_FLAGS hovering = 0x20002;
constexpr POINTER_FLAGS liftedInRange = 0x40002;
constexpr POINTER_FLAGS lifted = 0x40000;
constexpr POINTER_FLAGS hoverEnding = 0x20000;
constexpr POINTER_FLAGS cancelled = 0x28000;
constexpr POINTER_FLAGS inRangeBit = 0x2;
constexpr POINTER_FLAGS inContactBit = 0x4;
constexpr POINTER_FLAGS downBit = 0x10000;
constexpr POINTER_FLAGS updateBit = 0x20000;

// A frame the system was not ready for is offered again, a bounded number of times.
constexpr int mostAttempts = 4;

constexpr const char* injectFunction = "orvo::pc::tavik::TouchInjectorWin8::inject_touches";
constexpr const char* factoryFunction =
    "orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector";

struct Record {
    UINT32 id;
    POINTER_FLAGS flags;
    LONG x;
    LONG y;
};
using Frame = std::vector<Record>;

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

int32_t Wrapped(int32_t value, int32_t offset) {
    const uint32_t sum = static_cast<uint32_t>(value) + static_cast<uint32_t>(offset);
    int32_t result;
    std::memcpy(&result, &sum, sizeof result);
    return result;
}

LONG Clamped(LONG value, LONG low, LONG high) {
    if (value < low)
        return low;
    return value > high ? high : value;
}

// The log lines of the two members whose lines follow from the caller's actions alone.
struct Line {
    int line;
    std::wstring message;
};
std::mutex linesLock;
std::vector<Line> lines;

std::vector<Line> TakeLines() {
    std::lock_guard<std::mutex> guard(linesLock);
    std::vector<Line> taken;
    taken.swap(lines);
    return taken;
}

void CaptureLog() {
    static const bool installed = [] {
        auto& logger = orvo::pc::log::MarbleLogger::getInstance();
        logger.SetThreshold(orvo::pc::log::LogLevel::Trace);
        logger.SetSink([](const orvo::pc::log::LogRecord& record) {
            const std::string function = record.function != nullptr ? record.function : "";
            if (function != injectFunction && function != factoryFunction)
                return;
            std::lock_guard<std::mutex> guard(linesLock);
            lines.push_back(Line{record.line, record.message});
        });
        return true;
    }();
    (void)installed;
    TakeLines();
}

class Run {
public:
    explicit Run(Input& input) : in(input) {}

    void Start() {
        Create(false);
        while (!in.Done())
            Step();
        // While the injector is ready, every frame whose delivery started must go out.
        Settle();
        Confirm(true);
        Destroy();
    }

private:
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
        case 15: {
            const int id = in.Id();
            const int32_t dx = Position(wide);
            const int32_t dy = Position(wide);
            Update(id, dx, dy, hover, false);
            break;
        }
        case 3: {
            const int id = in.Id();
            const int32_t x = Position(wide);
            const int32_t y = Position(wide);
            Update(id, x, y, hover, true);
            break;
        }
        case 4:
            Remove(in.Id());
            break;
        case 5:
        case 6:
        case 14:
            Inject();
            break;
        case 7:
            Clear();
            break;
        case 8:
            Settle();
            Confirm(true);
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
            Script(in.Byte());
            break;
        case 13:
            failNextHandOver = true;
            break;
        }
    }

    int32_t Position(bool wide) { return wide ? in.Int32() : in.Int16(); }

    Record* Find(int id) {
        for (Record& r : table)
            if (r.id == static_cast<UINT32>(id))
                return &r;
        return nullptr;
    }
    static bool Touching(const Record& r) { return (r.flags & inContactBit) != 0; }

    void Add(int id, int32_t x, int32_t y, bool hover) {
        if (!injector)
            return;
        const bool expected = live && Find(id) == nullptr;
        FUZZ_CHECK(injector->add_touch(id, x, y, hover) == expected,
                   "add_touch succeeds exactly for an identifier not in the table");
        if (expected)
            table.push_back(Record{static_cast<UINT32>(id), hover ? hovering : pendingDown, x, y});
    }

    void Update(int id, int32_t a, int32_t b, bool hover, bool absolute) {
        if (!injector)
            return;
        Record* r = live ? Find(id) : nullptr;
        const bool result = absolute ? injector->update_touch_abs(id, a, b, hover)
                                     : injector->update_touch(id, a, b, hover);
        FUZZ_CHECK(result == (r != nullptr), "an update succeeds exactly for a present identifier");
        if (r == nullptr)
            return;
        const bool touching = Touching(*r);
        if (hover && touching) {
            r->flags = liftedInRange;
            return;
        }
        r->x = absolute ? a : Wrapped(r->x, a);
        r->y = absolute ? b : Wrapped(r->y, b);
        r->flags = hover ? hovering : (touching ? inContact : pendingDown);
    }

    void Remove(int id) {
        if (!injector)
            return;
        Record* r = live ? Find(id) : nullptr;
        FUZZ_CHECK(injector->remove_touch(id) == (r != nullptr),
                   "remove_touch succeeds exactly for a present identifier");
        if (r != nullptr)
            r->flags = Touching(*r) ? lifted : hoverEnding;
    }

    // Runs one hand-over operation with the pool refusing work when that was asked for; true
    // when it threw because of that.
    template <typename Operation> bool HandOver(bool willHandOver, Operation operation) {
        const bool failing = failNextHandOver && willHandOver;
        failNextHandOver = false;
        if (failing)
            tavik::sim::FailThreadPoolSubmissions(ERROR_NOT_ENOUGH_MEMORY);
        bool threw = false;
        try {
            operation();
        } catch (const std::system_error&) {
            threw = true;
        }
        if (failing)
            tavik::sim::FailThreadPoolSubmissions(0);
        FUZZ_CHECK(threw == failing, "a hand-over throws exactly when the pool refuses it");
        return threw;
    }

    void Queued(Frame frame, bool started) {
        pending.push_back(std::move(frame));
        // The delivery started for it takes it, with every frame queued before.
        if (started)
            due = pending.size();
    }

    void Inject() {
        if (!injector)
            return;
        TakeLines();
        Frame frame;
        for (const Record& r : table)
            frame.push_back(Record{r.id, r.flags, Clamped(r.x, 1, 1919), Clamped(r.y, 1, 1999)});
        const bool handsOver = live && !table.empty();
        bool result = false;
        const bool threw = HandOver(handsOver, [&] { result = injector->inject_touches(); });
        const std::vector<Line> logged = TakeLines();
        if (!live) {
            FUZZ_CHECK(!result, "a released injector refuses frames");
            FUZZ_CHECK(logged.size() == 1 && logged[0].line == 130,
                       "a refused frame logs one error line");
            return;
        }
        FUZZ_CHECK(threw || result, "a frame of a ready injector is handed over");
        if (!handsOver) {
            FUZZ_CHECK(logged.empty(), "an empty table logs nothing");
            return;
        }
        Queued(frame, !threw);
        if (threw) {
            // The table keeps its states; only the clamping was done.
            for (size_t i = 0; i < table.size(); ++i) {
                table[i].x = frame[i].x;
                table[i].y = frame[i].y;
            }
            FUZZ_CHECK(logged.empty(), "a failed hand-over logs no touch-down");
            return;
        }
        std::vector<std::wstring> downs;
        for (const Record& r : frame)
            if ((r.flags & downBit) != 0)
                downs.push_back(L"Suceed to inject touch down at {" + std::to_wstring(r.id) +
                                L": " + std::to_wstring(r.x) + L", " + std::to_wstring(r.y) + L"}");
        FUZZ_CHECK(logged.size() == downs.size(), "one trace line per touch-down");
        for (size_t i = 0; i < downs.size(); ++i)
            FUZZ_CHECK(logged[i].line == 218 && logged[i].message == downs[i],
                       "the touch-down trace line names the contact and its clamped position");

        Frame next;
        for (Record r : table) {
            if ((r.flags & downBit) != 0)
                r.flags = (r.flags & ~downBit) | updateBit;
            if (r.flags == liftedInRange)
                r.flags = hovering;
            if ((r.flags & inRangeBit) != 0)
                next.push_back(r);
        }
        table = next;
    }

    // The closing frames of clear_touches: every record three times, positions as stored.
    void Clear() {
        if (!injector)
            return;
        const bool handsOver = live && !table.empty();
        bool result = false;
        const bool threw = HandOver(handsOver, [&] { result = injector->clear_touches(); });
        FUZZ_CHECK(threw || result == live, "clear_touches succeeds exactly on a ready injector");
        if (!handsOver)
            return;
        if (threw) {
            // The first hand-over failed: its frame is queued, the table keeps the lift.
            for (Record& r : table)
                r.flags = lifted;
            Queued(table, false);
            return;
        }
        QueueClosingFrames();
    }

    void QueueClosingFrames() {
        for (const POINTER_FLAGS flags : {lifted, hoverEnding, cancelled}) {
            Frame frame = table;
            for (Record& r : frame)
                r.flags = flags;
            Queued(frame, true);
        }
        table.clear();
    }

    // Release and destruction send the closing frames, then unbind the system's entry points:
    // deliveries that come later send nothing, so only a prefix of what is queued goes out.
    void Release() {
        if (!injector)
            return;
        const bool closes = live && !table.empty();
        FUZZ_CHECK(injector->Release(), "Release succeeds");
        if (closes)
            QueueClosingFrames();
        live = false;
        Settle();
        Confirm(false);
        pending.clear();
        due = 0;
    }

    void Destroy() {
        if (paused) {
            tavik::sim::ResumeThreadPool();
            paused = false;
        }
        if (!injector)
            return;
        if (live && !table.empty())
            QueueClosingFrames();
        injector.reset(); // waits for the deliveries it started
        live = false;
        Settle();
        Confirm(false);
        pending.clear();
        due = 0;
        table.clear();
    }

    void Create(bool refused) {
        TakeLines();
        if (refused)
            tavik::sim::ScriptInitializeTouchInjection(FALSE, ERROR_ACCESS_DENIED);
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        const std::vector<Line> logged = TakeLines();
        const auto calls = tavik::sim::TouchInjectionCalls();
        FUZZ_CHECK(calls.size() == seen + 1 &&
                       calls[seen].kind == TouchInjectionCall::Kind::Initialize &&
                       calls[seen].maxCount == 20 && calls[seen].mode == 1,
                   "the factory initialises the system for 20 contacts");
        ++seen;
        FUZZ_CHECK(!injector == refused, "the factory fails exactly when the system refuses");
        FUZZ_CHECK(logged.size() == (refused ? 1u : 0u) && (!refused || logged[0].line == 63),
                   "a refused initialisation logs one error line");
        live = injector != nullptr;
        table.clear();
    }

    void Script(uint8_t choice) {
        static const DWORD errors[] = {ERROR_NOT_READY, ERROR_TIMEOUT, ERROR_INVALID_PARAMETER};
        if (choice % 4 == 3)
            tavik::sim::ScriptInjectTouchInput(TRUE, ERROR_SUCCESS);
        else
            tavik::sim::ScriptInjectTouchInput(FALSE, errors[choice % 4]);
    }

    void Settle() {
        if (paused) {
            tavik::sim::ResumeThreadPool();
            paused = false;
        }
        FUZZ_CHECK(tavik::sim::WaitForThreadPoolIdle(), "deliveries finish");
    }

    static void Matches(const TouchInjectionCall& call, const Frame& frame) {
        FUZZ_CHECK(call.kind == TouchInjectionCall::Kind::Inject, "a frame is injected");
        FUZZ_CHECK(call.count == frame.size() && call.contacts.size() == frame.size(),
                   "a call carries one whole frame");
        std::set<UINT32> ids;
        for (size_t i = 0; i < frame.size(); ++i) {
            const POINTER_INFO& info = call.contacts[i].pointerInfo;
            FUZZ_CHECK(ids.insert(info.pointerId).second, "no identifier twice in one frame");
            FUZZ_CHECK(info.pointerType == PT_TOUCH, "records are touch records");
            FUZZ_CHECK(info.pointerId == frame[i].id,
                       "the frame holds the table's contacts in order");
            FUZZ_CHECK(info.pointerFlags == frame[i].flags, "each contact carries its state");
            FUZZ_CHECK(info.ptPixelLocation.x == frame[i].x && info.ptPixelLocation.y == frame[i].y,
                       "each contact carries its position");
            FUZZ_CHECK(call.contacts[i].touchMask == 0 && call.contacts[i].touchFlags == 0,
                       "no contact area, orientation or pressure is claimed");
        }
    }

    // Matches the system calls since the last look to the frames handed over, in order. Every
    // frame whose delivery was started must have gone out when `all`; otherwise (after a
    // release) any prefix may have.
    void Confirm(bool all) {
        const auto calls = tavik::sim::TouchInjectionCalls();
        size_t matched = 0;
        while (seen < calls.size()) {
            FUZZ_CHECK(matched < pending.size(), "every call carries a frame that was handed over");
            const Frame& frame = pending[matched];
            for (int attempt = 1;; ++attempt) {
                FUZZ_CHECK(seen < calls.size(), "a frame the system was not ready for is retried");
                const TouchInjectionCall& call = calls[seen++];
                Matches(call, frame);
                if (call.result)
                    break;
                if (call.error == ERROR_NOT_READY && attempt < mostAttempts)
                    continue;
                if (call.error == ERROR_TIMEOUT) {
                    FUZZ_CHECK(seen < calls.size() &&
                                   calls[seen].kind == TouchInjectionCall::Kind::Initialize &&
                                   calls[seen].maxCount == 20 && calls[seen].mode == 1,
                               "a timeout restarts the system's touch injection");
                    ++seen;
                }
                break;
            }
            ++matched;
        }
        if (all)
            FUZZ_CHECK(matched >= due, "every frame whose delivery started went out");
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(matched));
        due = due > matched ? due - matched : 0;
    }

    Input& in;
    std::shared_ptr<ITouchInjector> injector;
    bool live = false;
    Frame table;
    std::deque<Frame> pending; // handed over, not yet seen at the system
    size_t due = 0;            // how many of them a started delivery takes
    size_t seen = 0;           // system calls matched so far
    bool paused = false;
    bool failNextHandOver = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavik::sim::Reset();
    tavik::sim::UseVirtualTime(true);
    CaptureLog();
    Input input(data, size);
    tavik::sim::SetTouchInjectionChecks((input.Byte() & 1) != 0);
    Run(input).Start();
    FUZZ_CHECK(tavik::sim::TakeViolations().empty(), "the simulated machine saw no violation");
    FUZZ_CHECK(tavik::sim::Leaks().empty(), "nothing is left held");
    // What the machine recorded goes within the input that made it, so that the fuzzer's leak
    // check sees a balanced input.
    tavik::sim::Reset();
    return 0;
}
