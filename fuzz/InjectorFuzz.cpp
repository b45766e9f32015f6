// The injector over any sequence of table operations, frames, clears, releases and re-creations,
// against the simulated system with all of its checks on, with scripted refusals, failed
// hand-overs, a paused pool and changes of the desktop mixed in.
//
// Input: the first byte chooses the desktop the run starts on; then one operation after another,
// each an operation byte and its arguments (an identifier byte, and positions of two bytes, or of
// four when the operation byte has bit 5). Bit 4 of the operation byte is the hover flag. Missing
// bytes read as zero. The low four bits choose the operation (fuzz/seeds.py writes the same
// codes): 0, 1 add_touch; 2, 15 update_touch; 3 update_touch_abs; 4 remove_touch; 5, 14
// inject_touches; 6 let the deliveries finish and move to another desktop; 7 clear_touches; 8 wait
// for the deliveries and check them; 9 pause or resume the pool; 10 Release; 11 destroy and
// create anew (bit 6: the system refuses the initialisation); 12 script the system's answer to a
// later call; 13 the pool refuses the next hand-over.
//
// Two models of our own predict what must happen. The table model follows the contact table's
// rules and gives every result, every touch-down trace line, and what each frame handed over asks
// of each contact (touching, hovering or gone, at its position clamped to the desktop). The system
// model keeps what the system holds of each pointer and derives, frame by frame, the records the
// delivery must send: only transitions the system allows, an UP at the position of the pointer's
// last frame, every held pointer in every frame, contacts started afresh after a refusal or a
// restart. Each system call is matched to that, and its answer must be the one scripted, or
// acceptance: a frame the system refuses by its own checks is a finding, and so is a pointer
// still held once Release or destruction has returned (unless the closing frame itself met a
// scripted not-ready burst). Whether a hand-over with an empty table reaches the queue depends on
// how far the deliveries have got, so such a frame may or may not be there; the matching tries
// both.
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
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

constexpr POINTER_FLAGS pendingDown = 0x10006;
constexpr POINTER_FLAGS inContact = 0x20006;
constexpr POINTER_FLAGS hovering = 0x20002;
constexpr POINTER_FLAGS liftedInRange = 0x40002;
constexpr POINTER_FLAGS lifted = 0x40000;
constexpr POINTER_FLAGS hoverEnding = 0x20000;
constexpr POINTER_FLAGS inRangeBit = 0x2;
constexpr POINTER_FLAGS inContactBit = 0x4;
constexpr POINTER_FLAGS downBit = 0x10000;
constexpr POINTER_FLAGS updateBit = 0x20000;

constexpr size_t mostContacts = 20;
// A frame the system was not ready for goes out again, three times at most.
constexpr int mostAttempts = 4;

constexpr const char* injectFunction = "orvo::pc::tavik::TouchInjectorWin8::inject_touches";
constexpr const char* factoryFunction =
    "orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector";
constexpr const char* deliveryFunction = "orvo::pc::tavik::TouchInjectorWin8::DequeInjectionEvent";

// The desktops a run visits, each at most once: the run starts on one and moves on to the next.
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

LONG Clamped(LONG value, LONG low, LONG high) {
    if (value < low)
        return low;
    return value > high ? high : value;
}

// One pixel in from the desktop's edges.
POINT ClampedTo(const Desktop& d, LONG x, LONG y) {
    return POINT{Clamped(x, d.left + 1, d.left + d.width - 1),
                 Clamped(y, d.top + 1, d.top + d.height - 1)};
}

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

// The lines of the two members whose lines follow from the caller's actions alone, one by one;
// the delivery's lines counted by level, line and message.
struct Line {
    int line;
    std::wstring message;
};
std::mutex linesLock;
std::vector<Line> lines;
std::map<std::wstring, int> deliveryLines;

std::wstring DeliveryKey(LogLevel level, int line, const std::wstring& message) {
    return std::to_wstring(static_cast<int>(level)) + L":" + std::to_wstring(line) + L":" + message;
}

std::vector<Line> TakeLines() {
    std::lock_guard<std::mutex> guard(linesLock);
    std::vector<Line> taken;
    taken.swap(lines);
    return taken;
}

std::map<std::wstring, int> DeliveryLines() {
    std::lock_guard<std::mutex> guard(linesLock);
    return deliveryLines;
}

void CaptureLog() {
    static const bool installed = [] {
        auto& logger = orvo::pc::log::MarbleLogger::getInstance();
        logger.SetThreshold(LogLevel::Trace);
        logger.SetSink([](const orvo::pc::log::LogRecord& record) {
            const std::string function = record.function != nullptr ? record.function : "";
            std::lock_guard<std::mutex> guard(linesLock);
            if (function == deliveryFunction)
                ++deliveryLines[DeliveryKey(record.level, record.line, record.message)];
            else if (function == injectFunction || function == factoryFunction)
                lines.push_back(Line{record.line, record.message});
        });
        return true;
    }();
    (void)installed;
    TakeLines();
    std::lock_guard<std::mutex> guard(linesLock);
    deliveryLines.clear();
}

// What a frame asks of one contact.
enum class Wanted { Contact, Hover, Gone };

struct Wish {
    UINT32 id;
    Wanted wanted;
    LONG x, y; // clamped to the desktop of the hand-over
};

struct HandedOver {
    std::vector<Wish> wishes;
    // False for a hand-over with an empty table, which queues a frame only while the injector
    // believes the system holds pointers.
    bool certain;
    // The closing frame of a clear, Release or destruction.
    bool closes;
};

struct Record {
    UINT32 id;
    POINTER_FLAGS flags;
    LONG x, y;
};

struct Held {
    UINT32 id;
    bool contact; // else hovering
    LONG x, y;
};

// A scripted answer, for the first call from `fromCall` on (the machine takes them in order).
struct Scripted {
    BOOL result;
    DWORD error;
    size_t fromCall;
};

// A disagreement between the calls the system saw and what the model derives.
struct Mismatch {
    std::string what;
};

// What the system holds and what is still to come, as the delivery must see it.
struct SystemModel {
    std::vector<Held> held; // in the order the pointers came
    bool restartPending = false;
    bool closingDropped = false;
    std::deque<Scripted> injectScript;
    std::deque<Scripted> initializeScript;
    size_t call = 0; // system calls matched so far
    std::map<std::wstring, int> lines;
};

class Matcher {
public:
    Matcher(const std::vector<TouchInjectionCall>& seen, const Desktop& now)
        : calls(seen), desktop(now) {}

    // Plays `frames` from `index` on `model`; the model left is the one that matched every call.
    void Replay(SystemModel& model, const std::vector<HandedOver>& frames, size_t index,
                bool closing) const {
        if (index == frames.size()) {
            Finish(model, closing);
            return;
        }
        const HandedOver& frame = frames[index];
        // A frame that derives nothing changes nothing, whether it was queued or not.
        const bool noOp = !model.restartPending && Derive(model, frame, true).empty();
        if (frame.certain || noOp) {
            Deliver(model, frame);
            Replay(model, frames, index + 1, closing);
            return;
        }
        SystemModel taken = model;
        try {
            Deliver(taken, frame);
            Replay(taken, frames, index + 1, closing);
            model = taken;
            return;
        } catch (const Mismatch& first) {
            try {
                Replay(model, frames, index + 1, closing);
            } catch (const Mismatch& second) {
                throw Mismatch{first.what + "; or, were frame " + std::to_string(index) +
                               " not queued: " + second.what};
            }
        }
    }

    // The factory's initialisation; false when the system refuses it.
    bool Initialize(SystemModel& model) const {
        const TouchInjectionCall& call = Next(model);
        if (call.kind != TouchInjectionCall::Kind::Initialize || call.maxCount != mostContacts ||
            call.mode != TOUCH_FEEDBACK_DEFAULT)
            throw Mismatch{"the system's touch injection is initialised for 20 contacts, mode 1"};
        const BOOL expected = Take(model.initializeScript, model.call - 1).result;
        if ((call.result != FALSE) != (expected != FALSE))
            throw Mismatch{"an initialisation is answered as scripted"};
        return expected != FALSE;
    }

private:
    enum class Sent { Accepted, NotReady, Refused };

    // The answer scripted for call `index`, or acceptance.
    static Scripted Take(std::deque<Scripted>& script, size_t index) {
        if (script.empty() || script.front().fromCall > index)
            return Scripted{TRUE, ERROR_SUCCESS, 0};
        const Scripted taken = script.front();
        script.pop_front();
        return taken;
    }

    const TouchInjectionCall& Next(SystemModel& model) const {
        if (model.call >= calls.size())
            throw Mismatch{"a call the delivery must make is missing"};
        return calls[model.call++];
    }

    static void Log(SystemModel& model, LogLevel level, int line, const std::wstring& message) {
        ++model.lines[DeliveryKey(level, line, message)];
    }

    void Deliver(SystemModel& model, const HandedOver& frame) const {
        if (model.restartPending) {
            if (!Initialize(model)) {
                Log(model, LogLevel::Error, 104, L"Couldn't restart the touch injector");
                return;
            }
            model.restartPending = false;
            model.held.clear();
        }
        // Ends of pointers held and new contacts together may exceed what the system takes:
        // the ends go first.
        Sent sent = Sent::Accepted;
        if (Derive(model, frame, true).size() > mostContacts)
            sent = SendDerived(model, frame, false);
        if (sent == Sent::Accepted)
            sent = SendDerived(model, frame, true);
        if (frame.closes)
            model.closingDropped = sent == Sent::NotReady && !model.held.empty();
    }

    Sent SendDerived(SystemModel& model, const HandedOver& frame, bool admitNew) const {
        for (int resends = 0;; ++resends) {
            const std::vector<Record> records = Derive(model, frame, admitNew);
            if (records.empty())
                return Sent::Accepted;
            const DWORD error = Send(model, records);
            if (error == ERROR_SUCCESS)
                return Sent::Accepted;
            if (error == ERROR_NOT_READY)
                return Sent::NotReady;
            model.held.clear();
            if (error != ERROR_TIMEOUT) {
                Log(model, LogLevel::Warn, 107,
                    L"Unhandled error occured inside touch injector: " + std::to_wstring(error));
                Log(model, LogLevel::Warn, 108,
                    L"The system will skip events until complete recovery");
                return Sent::Refused;
            }
            Log(model, LogLevel::Warn, 102, L"Restarting touch injector");
            if (!Initialize(model)) {
                Log(model, LogLevel::Error, 104, L"Couldn't restart the touch injector");
                model.restartPending = true;
                return Sent::Refused;
            }
            // Once more after the restart, started afresh; not twice.
            if (resends == 1)
                return Sent::Refused;
        }
    }

    // The records that take the system from what it holds to what the frame asks.
    std::vector<Record> Derive(const SystemModel& model, const HandedOver& frame,
                               bool admitNew) const {
        std::vector<Record> records;
        for (const Wish& wish : frame.wishes) {
            const POINT at = ClampedTo(desktop, wish.x, wish.y);
            const Held* held = nullptr;
            for (const Held& h : model.held)
                if (h.id == wish.id)
                    held = &h;
            if (held == nullptr) {
                if (admitNew && wish.wanted != Wanted::Gone)
                    records.push_back(
                        Record{wish.id, wish.wanted == Wanted::Contact ? pendingDown : hovering,
                               at.x, at.y});
            } else if (!held->contact) {
                const POINTER_FLAGS flags = wish.wanted == Wanted::Contact ? pendingDown
                                            : wish.wanted == Wanted::Hover ? hovering
                                                                           : hoverEnding;
                records.push_back(Record{wish.id, flags, at.x, at.y});
            } else if (wish.wanted == Wanted::Contact) {
                records.push_back(Record{wish.id, inContact, at.x, at.y});
            } else {
                // Lifted where the system last saw it.
                records.push_back(Record{wish.id,
                                         wish.wanted == Wanted::Hover ? liftedInRange : lifted,
                                         held->x, held->y});
            }
        }
        for (const Held& h : model.held) {
            bool carried = false;
            for (const Wish& wish : frame.wishes)
                carried = carried || wish.id == h.id;
            if (!carried)
                records.push_back(Record{h.id, h.contact ? lifted : hoverEnding, h.x, h.y});
        }
        return records;
    }

    // One frame, with its not-ready retries; the error of the last answer.
    DWORD Send(SystemModel& model, const std::vector<Record>& records) const {
        for (int attempt = 1;; ++attempt) {
            const TouchInjectionCall& call = Next(model);
            Matches(call, records);
            const Scripted expected = Take(model.injectScript, model.call - 1);
            if (!call.result && expected.result)
                throw Mismatch{"the system refused a frame by its own checks (error " +
                               std::to_string(call.error) + ")"};
            if ((call.result != FALSE) != (expected.result != FALSE) ||
                (!call.result && call.error != expected.error))
                throw Mismatch{"call " + std::to_string(model.call - 1) +
                               " is answered as scripted (error " + std::to_string(call.error) +
                               ", scripted " + std::to_string(expected.error) + ")"};
            if (call.result) {
                Accept(model, records);
                return ERROR_SUCCESS;
            }
            if (call.error != ERROR_NOT_READY)
                return call.error;
            Log(model, LogLevel::Warn, 95,
                L"Windows wasn't ready for a input, we will retry again");
            if (attempt == mostAttempts)
                return ERROR_NOT_READY;
        }
    }

    static void Accept(SystemModel& model, const std::vector<Record>& records) {
        for (const Record& r : records) {
            auto h = model.held.begin();
            while (h != model.held.end() && h->id != r.id)
                ++h;
            if ((r.flags & inRangeBit) == 0) {
                if (h != model.held.end())
                    model.held.erase(h);
                continue;
            }
            const Held now{r.id, (r.flags & inContactBit) != 0, r.x, r.y};
            if (h == model.held.end())
                model.held.push_back(now);
            else
                *h = now;
        }
    }

    static void Matches(const TouchInjectionCall& call, const std::vector<Record>& records) {
        if (call.kind != TouchInjectionCall::Kind::Inject)
            throw Mismatch{"a frame goes out where the model expects one"};
        if (call.count != records.size() || call.contacts.size() != records.size())
            throw Mismatch{"a call carries the records the frame needs"};
        for (size_t i = 0; i < records.size(); ++i) {
            const POINTER_TOUCH_INFO& sent = call.contacts[i];
            const POINTER_INFO& info = sent.pointerInfo;
            if (info.pointerType != PT_TOUCH || sent.touchMask != 0 || sent.touchFlags != 0)
                throw Mismatch{"records are plain touch records"};
            if (info.pointerId != records[i].id || info.pointerFlags != records[i].flags ||
                info.ptPixelLocation.x != records[i].x || info.ptPixelLocation.y != records[i].y)
                throw Mismatch{"each record is the transition the system allows, in order"};
        }
    }

    void Finish(const SystemModel& model, bool closing) const {
        if (model.call != calls.size())
            throw Mismatch{"every call carries a frame that was handed over"};
        if (DeliveryLines() != model.lines)
            throw Mismatch{"the delivery logs each refusal, restart and retry once"};
        const auto active = tavik::sim::ActiveTouchPointers();
        bool same = active.size() == model.held.size();
        for (const Held& h : model.held) {
            bool found = false;
            for (const auto& a : active)
                found = found || (a.pointerId == h.id && a.inContact == h.contact &&
                                  a.position.x == h.x && a.position.y == h.y);
            same = same && found;
        }
        if (!same)
            throw Mismatch{"the system holds what the delivery believes it holds"};
        if (closing && !model.held.empty() && !model.closingDropped)
            throw Mismatch{"no pointer is left active after a clear, Release or destruction"};
    }

    const std::vector<TouchInjectionCall>& calls;
    const Desktop& desktop;
};

class Run {
public:
    Run(Input& input, size_t firstDesktop) : in(input), desktopIndex(firstDesktop) {}

    void Start() {
        Create(false);
        while (!in.Done())
            Step();
        Settle();
        Confirm(false);
        Destroy();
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
        case 14:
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
            Confirm(false);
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
        const bool expected = live && Find(id) == nullptr && table.size() < mostContacts;
        FUZZ_CHECK(injector->add_touch(id, x, y, hover) == expected,
                   "add_touch succeeds exactly for a new identifier while fewer than 20 are held");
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
    // when it threw because of that. A hand-over submits work only when no delivery is under
    // way, so a refusing pool need not make it throw.
    template <typename Operation> bool HandOver(Operation operation) {
        const bool failing = failNextHandOver;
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
        FUZZ_CHECK(!threw || failing, "a hand-over throws only when the pool refuses it");
        return threw;
    }

    std::vector<Wish> Wishes() const {
        std::vector<Wish> wishes;
        for (const Record& r : table) {
            const Wanted wanted = (r.flags & inContactBit) != 0 ? Wanted::Contact
                                  : (r.flags & inRangeBit) != 0 ? Wanted::Hover
                                                                : Wanted::Gone;
            const POINT at = ClampedTo(Now(), r.x, r.y);
            wishes.push_back(Wish{r.id, wanted, at.x, at.y});
        }
        return wishes;
    }

    // A frame queued. One that threw stays queued, with no delivery to take it, until a later
    // hand-over starts one; every other is taken by the delivery under way or the one it
    // started.
    void Queued(std::vector<Wish> wishes, bool certain, bool threw, bool closes = false) {
        pending.push_back(HandedOver{std::move(wishes), certain || threw, closes});
        if (!threw)
            due = pending.size();
    }

    void Inject() {
        if (!injector)
            return;
        TakeLines();
        const std::vector<Wish> wishes = Wishes();
        bool result = false;
        const bool threw = HandOver([&] { result = injector->inject_touches(); });
        const std::vector<Line> logged = TakeLines();
        if (!live) {
            FUZZ_CHECK(!threw && !result, "a released injector refuses frames");
            FUZZ_CHECK(logged.size() == 1 && logged[0].line == 130,
                       "a refused frame logs one error line");
            return;
        }
        FUZZ_CHECK(threw || result, "a frame of a ready injector is handed over");
        Queued(wishes, !table.empty(), threw);
        if (threw) {
            FUZZ_CHECK(logged.empty(), "a failed hand-over logs no touch-down");
            return;
        }
        std::vector<std::wstring> downs;
        for (size_t i = 0; i < table.size(); ++i)
            if ((table[i].flags & downBit) != 0)
                downs.push_back(L"Suceed to inject touch down at {" + std::to_wstring(table[i].id) +
                                L": " + std::to_wstring(wishes[i].x) + L", " +
                                std::to_wstring(wishes[i].y) + L"}");
        FUZZ_CHECK(logged.size() == downs.size(), "one trace line per touch-down");
        for (size_t i = 0; i < downs.size(); ++i)
            FUZZ_CHECK(logged[i].line == 218 && logged[i].message == downs[i],
                       "the touch-down trace line names the contact and its clamped position");
        std::vector<Record> next;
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

    // Every contact is asked to end; the table empties unless the hand-over failed, in which
    // case the contacts keep their ends for the next frame.
    void EndAll() {
        for (Record& r : table)
            r.flags = Touching(r) ? lifted : hoverEnding;
    }

    void Clear() {
        if (!injector)
            return;
        EndAll();
        const std::vector<Wish> wishes = Wishes();
        bool result = false;
        const bool threw = HandOver([&] { result = injector->clear_touches(); });
        FUZZ_CHECK(threw || result == live, "clear_touches succeeds exactly on a ready injector");
        if (!live)
            return;
        Queued(wishes, !table.empty(), threw, true);
        if (!threw)
            table.clear();
    }

    // Runs `operation` (Release, destruction), which waits for the deliveries, on a thread of
    // its own while the pool is paused, and resumes the pool from here.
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

    // Release and destruction hand over a closing frame and wait until everything queued has
    // been delivered; what a failed hand-over left queued goes out with it, if it goes out.
    void Close(bool wasLive) {
        if (wasLive) {
            EndAll();
            // Frames that a failed hand-over left queued go out only if a closing frame does.
            if (table.empty())
                for (size_t i = due; i < pending.size(); ++i)
                    pending[i].certain = false;
            Queued(Wishes(), !table.empty(), false, true);
        }
        table.clear();
        Settle();
        due = pending.size();
        Confirm(wasLive);
        pending.clear();
        due = 0;
    }

    void Release() {
        if (!injector)
            return;
        const bool wasLive = live;
        bool result = false;
        Waiting([&] { result = injector->Release(); });
        FUZZ_CHECK(result, "Release succeeds");
        live = false;
        Close(wasLive);
    }

    void Destroy() {
        if (!injector) {
            Settle();
            return;
        }
        const bool wasLive = live;
        std::shared_ptr<ITouchInjector> going = std::move(injector);
        Waiting([&] { going.reset(); });
        live = false;
        Close(wasLive);
    }

    void Create(bool refused) {
        TakeLines();
        if (refused) {
            tavik::sim::ScriptInitializeTouchInjection(FALSE, ERROR_ACCESS_DENIED);
            model.initializeScript.push_back(
                Scripted{FALSE, ERROR_ACCESS_DENIED, tavik::sim::TouchInjectionCalls().size()});
        }
        injector = TouchInjectorWin8::InitializeWin8TouchInjector();
        const std::vector<Line> logged = TakeLines();
        bool initialised = false;
        try {
            initialised = Matcher(tavik::sim::TouchInjectionCalls(), Now()).Initialize(model);
        } catch (const Mismatch& m) {
            FUZZ_CHECK(false, m.what.c_str());
        }
        FUZZ_CHECK(!injector != initialised, "the factory fails exactly when the system refuses");
        FUZZ_CHECK(logged.size() == (initialised ? 0u : 1u) &&
                       (initialised || logged[0].line == 63),
                   "a refused initialisation logs one error line");
        live = injector != nullptr;
        model.held.clear();
        model.restartPending = false;
        table.clear();
    }

    // The answer of a later call. Whatever was handed over is delivered first, so that the
    // script meets only calls made from now on; a paused pool is paused again.
    void Script(uint8_t choice) {
        const bool wasPaused = paused;
        Settle();
        const size_t from = tavik::sim::TouchInjectionCalls().size();
        auto inject = [&](BOOL result, DWORD error) {
            tavik::sim::ScriptInjectTouchInput(result, error);
            model.injectScript.push_back(Scripted{result, error, from});
        };
        switch (choice % 8) {
        case 0:
        case 5:
            inject(FALSE, ERROR_NOT_READY);
            break;
        case 1:
            inject(FALSE, ERROR_TIMEOUT);
            break;
        case 2:
            inject(FALSE, ERROR_INVALID_PARAMETER);
            break;
        case 4:
            // The next initialisation, a restart or the factory's, is refused.
            tavik::sim::ScriptInitializeTouchInjection(FALSE, ERROR_ACCESS_DENIED);
            model.initializeScript.push_back(Scripted{FALSE, ERROR_ACCESS_DENIED, from});
            break;
        case 6:
            inject(FALSE, ERROR_ACCESS_DENIED);
            break;
        default:
            inject(TRUE, ERROR_SUCCESS);
            break;
        }
        if (wasPaused) {
            tavik::sim::PauseThreadPool();
            paused = true;
        }
    }

    // Once what can be delivered has been, the display changes: the system cancels every
    // pointer, and the next frame finds a desktop of another size. Each desktop once a run, as
    // the injector sees a change only in a desktop that differs from the one it last saw.
    void ChangeDesktop() {
        if (desktopChanges + 1 >= desktopCount)
            return;
        Settle();
        Confirm(false);
        ++desktopChanges;
        ++desktopIndex;
        const Desktop& d = Now();
        tavik::sim::SetDesktop(d.left, d.top, d.width, d.height, d.primaryWidth, d.primaryHeight);
        model.held.clear();
    }

    void Settle() {
        if (paused) {
            tavik::sim::ResumeThreadPool();
            paused = false;
        }
        FUZZ_CHECK(tavik::sim::WaitForThreadPoolIdle(), "deliveries finish");
    }

    // Matches the system calls since the last look to the frames handed over that must have
    // been delivered by now; those a failed hand-over left queued stay pending.
    void Confirm(bool closing) {
        const std::vector<TouchInjectionCall> calls = tavik::sim::TouchInjectionCalls();
        const std::vector<HandedOver> delivered(pending.begin(),
                                                pending.begin() + static_cast<std::ptrdiff_t>(due));
        // Once a clear, a Release or a destruction was the last frame delivered, the system
        // holds nothing of ours.
        const bool closed = closing || (!delivered.empty() && delivered.back().closes);
        SystemModel played = model;
        try {
            Matcher(calls, Now()).Replay(played, delivered, 0, closed);
        } catch (const Mismatch& m) {
            FUZZ_CHECK(false, m.what.c_str());
        }
        model = played;
        model.closingDropped = false;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(due));
        due = 0;
        if (closing && !model.held.empty()) {
            // The closing frame met a scripted not-ready burst: Windows keeps these down until
            // its injection times out.
            tavik::sim::ForgetActiveTouchPointers();
            model.held.clear();
        }
    }

    Input& in;
    size_t desktopIndex;
    size_t desktopChanges = 0;
    std::shared_ptr<ITouchInjector> injector;
    bool live = false;
    std::vector<Record> table;
    std::vector<HandedOver> pending; // handed over, not yet matched to the system's calls
    size_t due = 0;                  // how many of them a started delivery takes
    SystemModel model;
    bool paused = false;
    bool failNextHandOver = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavik::sim::Reset();
    tavik::sim::UseVirtualTime(true);
    CaptureLog();
    Input input(data, size);
    const size_t first = input.Byte() % desktopCount;
    const Desktop& d = desktops[first];
    tavik::sim::SetDesktop(d.left, d.top, d.width, d.height, d.primaryWidth, d.primaryHeight);
    Run(input, first).Start();
    FUZZ_CHECK(tavik::sim::TakeViolations().empty(), "the simulated machine saw no violation");
    FUZZ_CHECK(tavik::sim::Leaks().empty(), "nothing is left held");
    // What the machine recorded goes within the input that made it, so that the fuzzer's leak
    // check sees a balanced input.
    tavik::sim::Reset();
    return 0;
}
