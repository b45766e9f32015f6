// The injector over the system's touch injection: the contact table, frames handed over,
// clearing, the factory and release; then the delivery: the queue, the one delivery at a time,
// retries, keep-alive and recovery.
#include "tavik/TouchInjectorWin8.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <utility>

#include "injection/Delivery.h"
#include "injection/InjectionFrames.h"
#include "model/Services.h"
#include "orvo/pc/platform/ErrorHelper.h"

namespace orvo::pc::tavik {

namespace {

// Every line of the injector, by the file and member it is written for.
constexpr const char* logFile = "TouchInjectorWin8";
constexpr const char* factoryFunction =
    "orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector";
constexpr const char* injectFunction = "orvo::pc::tavik::TouchInjectorWin8::inject_touches";
constexpr const char* deliveryFunction = "orvo::pc::tavik::TouchInjectorWin8::DequeInjectionEvent";

constexpr int lineAnotherInjector = 59;
constexpr int lineInitializeFailed = 63;
constexpr int lineNoTimer = 66;
constexpr int lineNotReady = 95;
constexpr int lineRestarting = 102;
constexpr int lineRestartFailed = 104;
constexpr int lineUnhandled = 107;
constexpr int lineSkipping = 108;
constexpr int lineNotInitialized = 130;
constexpr int lineTouchDown = 218;

// The delivery's lines: number, level and message (line 107's is followed by the error's code).
struct DeliveryText {
    int line;
    model::LogLevel level;
    const wchar_t* message;
};

constexpr DeliveryText deliveryTexts[] = {
    {lineNotReady, model::LogLevel::Warn, L"Windows wasn't ready for a input, we will retry again"},
    {lineRestarting, model::LogLevel::Warn, L"Restarting touch injector"},
    {lineRestartFailed, model::LogLevel::Error, L"Couldn't restart the touch injector"},
    {lineUnhandled, model::LogLevel::Warn, L"Unhandled error occured inside touch injector: "},
    {lineSkipping, model::LogLevel::Warn, L"The system will skip events until complete recovery"},
};

using injection::Contact;
using injection::Wanted;

constexpr int32_t contactLimit = static_cast<int32_t>(injection::contactLimit);

// The bounds the header states are the ones the delivery keeps.
static_assert(TouchInjectorWin8::contactLimit == contactLimit);
static_assert(TouchInjectorWin8::queueCapacity == injection::queueCapacity);
static_assert(TouchInjectorWin8::notReadyRetries == injection::notReadyRetries);
static_assert(TouchInjectorWin8::notReadyPauseMicroseconds ==
              injection::notReadyPauseMicroseconds);
static_assert(TouchInjectorWin8::firstRetryMilliseconds == injection::firstRetryMilliseconds);
static_assert(TouchInjectorWin8::longestRetryMilliseconds ==
              injection::longestRetryMilliseconds);
static_assert(TouchInjectorWin8::keepAliveMilliseconds == injection::keepAliveMilliseconds);
static_assert(TouchInjectorWin8::keepAliveWindowMilliseconds ==
              injection::keepAliveWindowMilliseconds);
static_assert(TouchInjectorWin8::releaseBoundMilliseconds ==
              injection::releaseBoundMilliseconds);

// The injector of this process that initialised the system's injection and is not yet released:
// Windows keeps one injection context per process.
std::atomic<const TouchInjectorWin8*> liveInjector{nullptr};

void GiveUpClaim(const TouchInjectorWin8* injector) {
    const TouchInjectorWin8* expected = injector;
    liveInjector.compare_exchange_strong(expected, nullptr);
}

// 32-bit two's-complement addition, without the undefined behaviour of signed overflow.
LONG AddWrapping(LONG value, int offset) {
    const uint32_t sum = static_cast<uint32_t>(value) + static_cast<uint32_t>(offset);
    if (sum <= static_cast<uint32_t>(INT32_MAX))
        return static_cast<LONG>(sum);
    return static_cast<LONG>(-static_cast<int32_t>(~sum)) - 1;
}

Contact* Find(std::vector<Contact>& contacts, int id) {
    const UINT32 pointerId = static_cast<UINT32>(id);
    for (Contact& contact : contacts)
        if (contact.id == pointerId)
            return &contact;
    return nullptr;
}

// The host ends a contact's touch here: the system must see it lift where it was then.
void Lift(Contact& contact) {
    contact.lifted = true;
    contact.liftedAt = contact.position;
}

void Want(Contact& contact, Wanted wanted) {
    if (contact.wanted != wanted)
        contact.transition = true;
    contact.wanted = wanted;
}

// The state change shared by both updates; `move` changes the position where one is taken.
template <typename Move> bool Update(std::vector<Contact>& contacts, int id, bool hover, Move move) {
    Contact* contact = Find(contacts, id);
    if (contact == nullptr)
        return false;
    if (hover && contact->wanted == Wanted::Touching) {
        // Lifted where it is: the position given is not taken.
        Lift(*contact);
        Want(*contact, Wanted::Hovering);
        return true;
    }
    move(contact->position);
    if (hover) {
        Want(*contact, Wanted::Hovering);
    } else {
        // A lift and a touch again between two frames is no lift the system needs to see.
        contact->lifted = false;
        Want(*contact, Wanted::Touching);
    }
    return true;
}

// GetProcAddress hands every export out as FARPROC; the generic function pointer in between
// keeps the compiler from judging the two shapes against each other.
template <typename Function> Function Bind(FARPROC address) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

} // namespace

TouchInjectorWin8::TouchInjectorWin8()
    : contactLock(), initialized(false), maxContacts(0), contacts(), delivery(nullptr) {}

TouchInjectorWin8::~TouchInjectorWin8() {
    Release();
    if (delivery != nullptr) {
        delivery->CloseTimer();
        delivery->ReleaseReference();
    }
}

std::shared_ptr<ITouchInjector> TouchInjectorWin8::InitializeWin8TouchInjector() {
    std::shared_ptr<TouchInjectorWin8> injector = std::make_shared<TouchInjectorWin8>();
    const TouchInjectorWin8* none = nullptr;
    if (!liveInjector.compare_exchange_strong(none, injector.get())) {
        // Initialising again would reset the other injector's contacts under it.
        model::Log(model::LogLevel::Error, logFile, factoryFunction, lineAnotherInjector,
                   L"Touch injection is already initialized by another TouchInjectorWin8 of "
                   L"this process; release it first");
        return nullptr;
    }
    struct Claim {
        const TouchInjectorWin8* injector;
        bool kept = false;
        ~Claim() {
            if (!kept)
                GiveUpClaim(injector);
        }
    } claim{injector.get()};
    // From the system directory only: a user32.dll beside the host is never the system's.
    HMODULE module = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr)
        return nullptr;
    injection::Delivery::Bindings bindings{};
    bindings.user32 = module;
    bindings.maxContacts = contactLimit;
    bindings.initializeTouchInjection =
        Bind<InitializeTouchInjectionFunction>(GetProcAddress(module, "InitializeTouchInjection"));
    bindings.injectTouchInput =
        Bind<InjectTouchInputFunction>(GetProcAddress(module, "InjectTouchInput"));
    if (bindings.initializeTouchInjection == nullptr || bindings.injectTouchInput == nullptr) {
        FreeLibrary(module);
        return nullptr;
    }
    if (!bindings.initializeTouchInjection(static_cast<UINT32>(contactLimit),
                                           TOUCH_FEEDBACK_DEFAULT)) {
        const DWORD error = GetLastError();
        // The module and the claim go back first, so that a logger that throws keeps neither.
        FreeLibrary(module);
        GiveUpClaim(injector.get());
        claim.kept = true;
        model::Log(model::LogLevel::Error, logFile, factoryFunction, lineInitializeFailed,
                   L"InitializeTouchInjection with max_num_fingers = ", contactLimit,
                   L" failed with error: ", platform::ErrorHelper::FormatSystemError(error));
        return nullptr;
    }
    // The desktop's bounds, read at the desktop's own scale where Windows can (1607 on); bound
    // with the entry points, so that the library does not load user32 into a host that only
    // reads the sensor.
    bindings.getSystemMetrics =
        Bind<GetSystemMetricsFunction>(GetProcAddress(module, "GetSystemMetrics"));
    bindings.setThreadDpiAwarenessContext = Bind<SetThreadDpiAwarenessContextFunction>(
        GetProcAddress(module, "SetThreadDpiAwarenessContext"));
    if (bindings.getSystemMetrics == nullptr) {
        FreeLibrary(module);
        return nullptr;
    }
    DWORD error = ERROR_SUCCESS;
    injection::Delivery* made = injection::Delivery::Create(bindings, error);
    if (made == nullptr) {
        GiveUpClaim(injector.get());
        claim.kept = true;
        model::Log(model::LogLevel::Error, logFile, factoryFunction, lineNoTimer,
                   L"Couldn't create the thread-pool timer of the touch injector: ",
                   platform::ErrorHelper::FormatSystemError(error));
        return nullptr;
    }
    injector->delivery = made;
    injector->contacts.reserve(injection::contactLimit);
    injector->maxContacts = contactLimit;
    injector->initialized = true;
    claim.kept = true;
    return injector;
}

bool TouchInjectorWin8::Release() {
    try {
        {
            std::lock_guard<std::recursive_mutex> guard(contactLock);
            if (!initialized)
                return true;
            // Delivered below, on this thread unless a delivery is under way.
            HandOverClosingFrame(false);
            // From here on every operation refuses; no host call waits for what follows.
            initialized = false;
        }
        std::vector<injection::DeliveryLine> lines;
        delivery->Close(lines);
        GiveUpClaim(this);
        // The last thing done: a log sink may release or destroy this injector.
        injection::Delivery::WriteLines(lines);
    } catch (...) {
        // A lock that fails or exhausted memory: the injector is disabled all the same.
        GiveUpClaim(this);
    }
    return true;
}

bool TouchInjectorWin8::add_touch(int id, int x, int y, bool hover) {
    std::lock_guard<std::recursive_mutex> guard(contactLock);
    if (!initialized)
        return false;
    // The system refuses every frame with more contacts than it was initialised for.
    if (contacts.size() >= static_cast<size_t>(maxContacts) || Find(contacts, id) != nullptr)
        return false;
    contacts.push_back(Contact{static_cast<UINT32>(id), hover ? Wanted::Hovering : Wanted::Touching,
                               false, true, POINT{x, y}, POINT{0, 0}});
    return true;
}

bool TouchInjectorWin8::update_touch(int id, int dx, int dy, bool hover) {
    std::lock_guard<std::recursive_mutex> guard(contactLock);
    return initialized && Update(contacts, id, hover, [dx, dy](POINT& location) {
               location.x = AddWrapping(location.x, dx);
               location.y = AddWrapping(location.y, dy);
           });
}

bool TouchInjectorWin8::update_touch_abs(int id, int x, int y, bool hover) {
    std::lock_guard<std::recursive_mutex> guard(contactLock);
    return initialized && Update(contacts, id, hover, [x, y](POINT& location) {
               location.x = x;
               location.y = y;
           });
}

bool TouchInjectorWin8::remove_touch(int id) {
    std::lock_guard<std::recursive_mutex> guard(contactLock);
    if (!initialized)
        return false;
    Contact* contact = Find(contacts, id);
    if (contact == nullptr)
        return false;
    if (contact->wanted == Wanted::Touching)
        Lift(*contact);
    Want(*contact, Wanted::Gone);
    return true;
}

bool TouchInjectorWin8::inject_touches() {
    {
        std::lock_guard<std::recursive_mutex> guard(contactLock);
        if (initialized) {
            if (!contacts.empty())
                InternalInjectTouchInput(true);
            return true;
        }
    }
    // Logged once contactLock is let go: a log sink may call us.
    model::Log(model::LogLevel::Error, logFile, injectFunction, lineNotInitialized,
               L"Inject: failed as TouchInjectorWin8 is NOT initialized");
    return false;
}

bool TouchInjectorWin8::clear_touches() {
    std::lock_guard<std::recursive_mutex> guard(contactLock);
    if (!initialized)
        return false;
    HandOverClosingFrame(true);
    return true;
}

bool TouchInjectorWin8::HandOverClosingFrame(bool deliverSoon) {
    if (contacts.empty())
        return false;
    for (Contact& contact : contacts) {
        if (contact.wanted == Wanted::Touching)
            Lift(contact);
        Want(contact, Wanted::Gone);
    }
    InternalInjectTouchInput(deliverSoon);
    return true;
}

void TouchInjectorWin8::InternalInjectTouchInput(bool deliverSoon) {
    injection::Frame frame;
    frame.count = 0;
    frame.handOvers = 1;
    for (const Contact& contact : contacts)
        frame.contacts[frame.count++] = contact;
    delivery->HandOver(frame, deliverSoon);
    // What the frame ended leaves the table; the rest now stand as the frame said.
    size_t kept = 0;
    for (Contact& contact : contacts) {
        if (contact.wanted == Wanted::Gone)
            continue;
        contact.lifted = false;
        contact.transition = false;
        contacts[kept++] = contact;
    }
    contacts.erase(contacts.begin() + static_cast<std::ptrdiff_t>(kept), contacts.end());
}

#define TAVIK_INJECTOR_COUNT(Name, field)                                                          \
    uint64_t TouchInjectorWin8::Name() const noexcept {                                           \
        return delivery == nullptr ? 0 : delivery->counts.field.load(std::memory_order_relaxed);   \
    }

TAVIK_INJECTOR_COUNT(FramesHandedOver, handedOver)
TAVIK_INJECTOR_COUNT(FramesAccepted, accepted)
TAVIK_INJECTOR_COUNT(FramesAcceptedAfterRetry, acceptedAfterRetry)
TAVIK_INJECTOR_COUNT(FramesDropped, dropped)
TAVIK_INJECTOR_COUNT(Restarts, restarts)
TAVIK_INJECTOR_COUNT(RestartsRefused, restartsRefused)
TAVIK_INJECTOR_COUNT(RefusalsNotReady, refusedNotReady)
TAVIK_INJECTOR_COUNT(RefusalsTimeout, refusedTimeout)
TAVIK_INJECTOR_COUNT(RefusalsInvalidParameter, refusedInvalidParameter)
TAVIK_INJECTOR_COUNT(RefusalsOther, refusedOther)
TAVIK_INJECTOR_COUNT(KeepAliveFrames, keepAlives)
TAVIK_INJECTOR_COUNT(CallsAccepted, callsAccepted)

#undef TAVIK_INJECTOR_COUNT

uint64_t TouchInjectorWin8::Refusals() const noexcept {
    return RefusalsNotReady() + RefusalsTimeout() + RefusalsInvalidParameter() + RefusalsOther();
}

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the counts are read without a lock");

} // namespace orvo::pc::tavik

// --- the delivery ---

namespace orvo::pc::tavik::injection {

namespace {

LONGLONG Counter() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

void CopyFrame(Frame& to, const Frame& from) {
    to.count = from.count;
    to.handOvers = from.handOvers;
    std::copy(from.contacts, from.contacts + from.count, to.contacts);
}

void Add(std::atomic<uint64_t>& count, uint64_t by = 1) {
    count.fetch_add(by, std::memory_order_relaxed);
}

// The delivery whose lines this thread's pool callback is writing.
thread_local const Delivery* writingLinesOf = nullptr;

} // namespace

Delivery::Delivery(const Bindings& bindings)
    : user32(bindings.user32), getSystemMetrics(bindings.getSystemMetrics),
      setThreadDpiAwarenessContext(bindings.setThreadDpiAwarenessContext),
      maxContacts(bindings.maxContacts), ticksPerMillisecond(1), timer(nullptr),
      initializeTouchInjection(bindings.initializeTouchInjection),
      injectTouchInput(bindings.injectTouchInput) {
    LARGE_INTEGER frequency{};
    if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart >= 1000)
        ticksPerMillisecond = frequency.QuadPart / 1000;
    working.count = 0;
    lastDelivered.count = 0;
}

Delivery::~Delivery() {
    if (user32 != nullptr)
        FreeLibrary(user32);
}

Delivery* Delivery::Create(const Bindings& bindings, DWORD& error) {
    Delivery* delivery = new (std::nothrow) Delivery(bindings);
    if (delivery == nullptr) {
        FreeLibrary(bindings.user32);
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    delivery->timer = CreateThreadpoolTimer(&Delivery::TimerFired, delivery, nullptr);
    if (delivery->timer == nullptr) {
        error = GetLastError();
        delivery->ReleaseReference();
        return nullptr;
    }
    return delivery;
}

void Delivery::AddReference() {
    std::lock_guard<std::mutex> guard(queueLock);
    ++references;
}

void Delivery::ReleaseReference() {
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        last = --references == 0;
        // Close waits for the callbacks' references to go.
        if (!last)
            queueChanged.notify_all();
    }
    if (last)
        delete this;
}

LONGLONG Delivery::Now() const {
    return Counter();
}

void Delivery::HandOver(const Frame& frame, bool deliverSoon) {
    bool submit = false;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        if (closing)
            return;
        Add(counts.handedOver);
        ++handOverSerial;
        Frame* last = queued > 0 ? &frames[(first + queued - 1) % queueCapacity] : nullptr;
        const bool lastInFlight = queued == 1 && inFlight;
        if (last != nullptr && !lastInFlight && CanMerge(*last, frame)) {
            Merge(*last, frame);
        } else if (queued < queueCapacity) {
            CopyFrame(frames[(first + queued) % queueCapacity], frame);
            ++queued;
        } else {
            // Full: the frame joins the last one waiting, and what that loses counts as one
            // frame dropped.
            const uint32_t handOvers = last->handOvers;
            Merge(*last, frame);
            last->handOvers = handOvers;
            Add(counts.dropped);
        }
        // A delivery submitted or running takes this frame; one that stalled waits for its
        // timer.
        if (deliverSoon && !running && !submitted && retryAt == 0) {
            submitted = true;
            submit = true;
            ++references;
        }
    }
    if (!submit || TrySubmitThreadpoolCallback(&Delivery::RunWork, this, nullptr))
        return;
    // The pool takes no work: the timer's callback delivers at once instead.
    {
        std::lock_guard<std::mutex> guard(queueLock);
        submitted = false;
        kick = true;
    }
    ReleaseReference();
    ArmTimer();
}

VOID CALLBACK Delivery::RunWork(PTP_CALLBACK_INSTANCE instance, PVOID context) {
    // Our own reference to the library, given back by the pool after the callback: a host may
    // unload the library as soon as its injector is gone, while this code is still running.
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&Delivery::RunWork), &self))
        FreeLibraryWhenCallbackReturns(instance, self);
    Delivery* delivery = static_cast<Delivery*>(context);
    std::vector<DeliveryLine> out;
    if (delivery->DeliverAsSubmitted(out)) {
        // A log sink may release the injector from here: its Close does not wait for this
        // callback's reference.
        writingLinesOf = delivery;
        WriteLines(out);
        writingLinesOf = nullptr;
    }
    delivery->ReleaseReference();
}

bool Delivery::DeliverAsSubmitted(std::vector<DeliveryLine>& out) {
    {
        std::lock_guard<std::mutex> guard(queueLock);
        submitted = false;
        if (running || closing)
            return false;
        running = true;
    }
    do {
        try {
            DeliverAvailable(Mode::Pool, 0);
        } catch (...) {
            // A delivery that fails ends quietly; its frame stays queued for the next one.
        }
    } while (!GiveBackRole(lines, out));
    return true;
}

VOID CALLBACK Delivery::TimerFired(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
    Delivery* delivery = static_cast<Delivery*>(context);
    {
        std::lock_guard<std::mutex> timerGuard(delivery->timerLock);
        delivery->armedAt = 0;
    }
    {
        std::lock_guard<std::mutex> guard(delivery->queueLock);
        delivery->kick = false;
        // A delivery under way or coming sets the timer again as it ends.
        if (delivery->running || delivery->submitted || delivery->closing)
            return;
        delivery->submitted = true;
        ++delivery->references;
    }
    // The delivery itself runs as work of its own, which may write lines; this callback never
    // calls into a host, so that closing the timer may always wait for it.
    if (TrySubmitThreadpoolCallback(&Delivery::RunWork, delivery, nullptr))
        return;
    // Its lines are written by the next delivery that may call a host.
    delivery->DeliverAsSubmitted(delivery->owedLines);
    delivery->ReleaseReference();
}

// For the length of a delivery, the thread is per-monitor DPI aware: it reads the desktop and
// injects in physical pixels, whatever the host's own awareness and whichever way Windows takes
// the positions of an unaware caller. The thread's own awareness is put back afterwards.
class Delivery::PhysicalPixels {
public:
    explicit PhysicalPixels(TouchInjectorWin8::SetThreadDpiAwarenessContextFunction set)
        : setContext(set) {
        if (setContext == nullptr)
            return;
        // Version 2 where Windows has it (1703 on), the first version before.
        previous = setContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
        if (previous == nullptr)
            previous = setContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
    }
    ~PhysicalPixels() {
        if (previous != nullptr)
            setContext(previous);
    }
    PhysicalPixels(const PhysicalPixels&) = delete;
    PhysicalPixels& operator=(const PhysicalPixels&) = delete;

private:
    TouchInjectorWin8::SetThreadDpiAwarenessContextFunction setContext;
    DPI_AWARENESS_CONTEXT previous = nullptr;
};

void Delivery::DeliverAvailable(Mode mode, LONGLONG deadline) {
    const PhysicalPixels physical(setThreadDpiAwarenessContext);
    // One turn of the queue lock a frame: the last frame's outcome, then the next frame taken.
    bool delivered = false;
    for (;;) {
        const LONGLONG now = Counter();
        bool newHostFrame = false;
        {
            std::lock_guard<std::mutex> guard(queueLock);
            if (delivered) {
                inFlight = false;
                const uint32_t handOvers = frames[first].handOvers;
                Add(counts.accepted, handOvers);
                if (metRefusal)
                    Add(counts.acceptedAfterRetry, handOvers);
                metRefusal = false;
                CopyFrame(lastDelivered, working);
                first = (first + 1) % queueCapacity;
                --queued;
                retryAt = 0;
                retryMilliseconds = firstRetryMilliseconds;
                if (queued == 0)
                    queueChanged.notify_all();
            }
            kick = false;
            inject = injectTouchInput;
            initialize = initializeTouchInjection;
            if (abandon.load() || inject == nullptr)
                return;
            if (queued == 0)
                break;
            if (mode == Mode::Pool && retryAt != 0 && now < retryAt)
                return; // backing off: the timer comes
            CopyFrame(working, frames[first]);
            inFlight = true;
            if (seenHandOverSerial != handOverSerial) {
                seenHandOverSerial = handOverSerial;
                newHostFrame = true;
            }
        }
        if (newHostFrame)
            lastHostFrameAt = now;
        delivered = DeliverFrame(working) == Outcome::Delivered;
        if (delivered)
            continue;
        const LONGLONG wait = retryMilliseconds * ticksPerMillisecond;
        retryMilliseconds = std::min(2 * retryMilliseconds, longestRetryMilliseconds);
        {
            std::lock_guard<std::mutex> guard(queueLock);
            inFlight = false;
            if (mode == Mode::Pool) {
                retryAt = Counter() + wait;
                return;
            }
        }
        PauseUntil(Counter() + wait, deadline);
        if (Counter() >= deadline)
            return;
    }
    if (mode != Mode::Pool || held.count == 0)
        return;
    const LONGLONG now = Counter();
    if (now - lastAcceptedAt >= keepAliveMilliseconds * ticksPerMillisecond &&
        now >= keepAliveRetryAt &&
        now - lastHostFrameAt < keepAliveWindowMilliseconds * ticksPerMillisecond) {
        if (DeliverFrame(lastDelivered) == Outcome::Delivered) {
            Add(counts.keepAlives);
            retryMilliseconds = firstRetryMilliseconds;
        } else {
            keepAliveRetryAt = Counter() + retryMilliseconds * ticksPerMillisecond;
            retryMilliseconds = std::min(2 * retryMilliseconds, longestRetryMilliseconds);
        }
        metRefusal = false;
    }
}

Delivery::Outcome Delivery::DeliverFrame(const Frame& frame) {
    const Desktop desktop = ReadDesktop();
    // Windows cancels every contact when the display changes.
    if (desktop != lastDesktop) {
        lastDesktop = desktop;
        held.Clear();
        doubt.Clear();
        ForgetRefusals();
    }
    if (restartPending && !Restart())
        return Outcome::Stalled;
    Held before = held;
    int restarts = 0;
    // The readings this try has seen refused, a bit each.
    unsigned refusedThisTry = 0;
    // The doubted pointers are ended before anything else of theirs goes out: whatever the
    // host does with their ids now is a touch of its own.
    bool endDoubted = false;
    // The system may refuse the frame for want of room that doubted pointers take.
    bool crowded = false;
    // The state of the system as `reading` takes it.
    const auto take = [&](Reading taken) {
        endDoubted = false;
        switch (taken) {
        case Reading::AsIs:
            held = before;
            break;
        case Reading::Afresh:
            // Until a call tells, the system may still hold what it held before.
            if (!beforeDoubted)
                Doubt(before, doubt);
            beforeDoubted = true;
            held.Clear();
            break;
        case Reading::Adopted:
            endDoubted = AdoptLatest(doubt, frame, before, crowded, held);
            break;
        }
    };
    const auto next = [&] {
        crowded = Crowded(doubt, frame, before, static_cast<size_t>(maxContacts));
        Held scratch;
        reading = NextReading(refusedAs, AdoptLatest(doubt, frame, before, crowded, scratch));
        take(reading);
    };
    // A try goes on from the reading the last one left off at: a call refused as not ready says
    // nothing of the reading it took.
    next();
    // A frame takes one call, two when a contact moved before it ended, one more for the ends
    // first when they do not fit beside new contacts, and one for the end of each refusal's
    // doubted pointers; the rest are refused calls, a bounded number a try.
    for (size_t round = 0; round < 8 + 2 * contactLimit; ++round) {
        const Frame* source = &frame;
        if (endDoubted) {
            Without(frame, doubt, before, endingDoubt);
            source = &endingDoubt;
        }
        Derive(*source, held, desktop, true, derivation);
        if (derivation.count > static_cast<size_t>(maxContacts))
            Derive(*source, held, desktop, false, derivation);
        if (derivation.count == 0) {
            // Nothing to send: the reading taken is what the system is known to hold now.
            ForgetRefusals();
            return Outcome::Delivered;
        }
        const DWORD error = Send();
        if (error == ERROR_SUCCESS) {
            Accept(derivation, held);
            Settle(derivation, doubt);
            doubt.followed = doubt.refusals;
            ForgetRefusals();
            endDoubted = false;
            lastAcceptedAt = Counter();
            loggedNotReady = loggedRestart = loggedRestartFailed = loggedUnhandled = false;
            for (size_t r = 0; r < derivation.count; ++r) {
                const POINTER_INFO& info = derivation.records[r].pointerInfo;
                if (info.pointerFlags == flagsDown)
                    lines.push_back(DeliveryLine{lineTouchDown, ERROR_SUCCESS, info.pointerId,
                                                 info.ptPixelLocation});
            }
            if (Settled(frame, held))
                return Outcome::Delivered;
            before = held;
            next();
            continue;
        }
        if (abandon.load() || error == ERROR_NOT_READY) {
            // The system's state is unchanged: tried again later, from the same reading. A call
            // that was to end the doubted pointers is still owed then, before the frame as the
            // host wants it.
            held = before;
            return Outcome::Stalled;
        }
        metRefusal = true;
        if (error == ERROR_TIMEOUT) {
            // The system has cancelled every contact.
            if (!loggedRestart)
                lines.push_back(DeliveryLine{lineRestarting, ERROR_SUCCESS, 0, POINT{0, 0}});
            loggedRestart = true;
            held.Clear();
            doubt.Clear();
            ForgetRefusals();
            if (++restarts > 2 || !Restart())
                return Outcome::Stalled;
            before = held;
            next();
            continue;
        }
        if (!loggedUnhandled) {
            lines.push_back(DeliveryLine{lineUnhandled, error, 0, POINT{0, 0}});
            lines.push_back(DeliveryLine{lineSkipping, ERROR_SUCCESS, 0, POINT{0, 0}});
        }
        loggedUnhandled = true;
        // Windows documents that a misplaced lift cancels every contact and says nothing of
        // other refusals: the system may have changed nothing, or cancelled every contact, and a
        // refusal may pass. Each accepted call leaves the system as `held` says: a call derived
        // from what the system held before is refused if it cancelled them (a move, a lift or an
        // end needs the contact), what it could take either way (a hover, a touch-down from
        // hover) it takes to the same state, and afresh doubts what was held before.
        ++refusedAs[static_cast<size_t>(reading)];
        refusedThisTry |= 1U << static_cast<unsigned>(reading);
        next();
        // One call of each reading a try (as-is twice at first), then the timer's.
        const bool again = (refusedThisTry & (1U << static_cast<unsigned>(reading))) != 0;
        const bool asIsAgain =
            reading == Reading::AsIs && refusedAs[static_cast<size_t>(Reading::AsIs)] == 1;
        if (again && !asIsAgain) {
            held = before;
            return Outcome::Stalled;
        }
    }
    held = before;
    return Outcome::Stalled;
}

void Delivery::ForgetRefusals() {
    for (uint32_t& count : refusedAs)
        count = 0;
    beforeDoubted = false;
}

DWORD Delivery::Send() {
    const UINT32 count = static_cast<UINT32>(derivation.count);
    for (int attempt = 0;; ++attempt) {
        if (abandon.load())
            return ERROR_OPERATION_ABORTED;
        if (inject(count, derivation.records)) {
            Add(counts.callsAccepted);
            return ERROR_SUCCESS;
        }
        const DWORD error = GetLastError();
        switch (error) {
        case ERROR_NOT_READY:
            Add(counts.refusedNotReady);
            break;
        case ERROR_TIMEOUT:
            Add(counts.refusedTimeout);
            break;
        case ERROR_INVALID_PARAMETER:
            Add(counts.refusedInvalidParameter);
            break;
        default:
            Add(counts.refusedOther);
            break;
        }
        if (error != ERROR_NOT_READY)
            return error;
        metRefusal = true;
        if (!loggedNotReady)
            lines.push_back(DeliveryLine{lineNotReady, ERROR_SUCCESS, 0, POINT{0, 0}});
        loggedNotReady = true;
        if (attempt == notReadyRetries)
            return ERROR_NOT_READY;
        // Windows is ready again shortly after: far below a Sleep tick, so by the counter.
        const LONGLONG until = Counter() + notReadyPauseMicroseconds * ticksPerMillisecond / 1000;
        while (Counter() < until)
            SwitchToThread();
    }
}

bool Delivery::Restart() {
    Add(counts.restarts);
    if (!initialize(static_cast<UINT32>(maxContacts), TOUCH_FEEDBACK_DEFAULT)) {
        Add(counts.restartsRefused);
        if (!loggedRestartFailed)
            lines.push_back(DeliveryLine{lineRestartFailed, ERROR_SUCCESS, 0, POINT{0, 0}});
        loggedRestartFailed = true;
        restartPending = true;
        return false;
    }
    restartPending = false;
    held.Clear();
    doubt.Clear();
    ForgetRefusals();
    return true;
}

Desktop Delivery::ReadDesktop() const {
    return Desktop{getSystemMetrics(SM_XVIRTUALSCREEN), getSystemMetrics(SM_YVIRTUALSCREEN),
                   getSystemMetrics(SM_CXVIRTUALSCREEN), getSystemMetrics(SM_CYVIRTUALSCREEN)};
}

void Delivery::PauseUntil(LONGLONG until, LONGLONG deadline) const {
    const LONGLONG end = std::min(until, deadline);
    for (LONGLONG now = Counter(); now < end; now = Counter()) {
        // A Sleep tick may be 15.6 ms: only where that cannot pass the deadline.
        if (end - now >= 2 * ticksPerMillisecond && deadline - now >= 20 * ticksPerMillisecond)
            Sleep(1);
        else
            SwitchToThread();
    }
}

bool Delivery::GiveBackRole(std::vector<DeliveryLine>& from, std::vector<DeliveryLine>& to) {
    {
        std::lock_guard<std::mutex> guard(queueLock);
        // A frame handed over since the delivery found the queue empty found the role taken and
        // submitted nothing: the role stays and delivers it.
        if (queued > 0 && retryAt == 0 && !closing && !abandon.load())
            return false;
        // The role's lines leave with it, for whoever writes them.
        if (&to != &owedLines && !owedLines.empty()) {
            to.insert(to.end(), owedLines.begin(), owedLines.end());
            owedLines.clear();
        }
        to.insert(to.end(), from.begin(), from.end());
        from.clear();
        // Frames waiting keep the contacts alive themselves, on their retry.
        keepAliveAt = 0;
        if (!closing && queued == 0 && held.count > 0) {
            const LONGLONG due = std::max(
                lastAcceptedAt + keepAliveMilliseconds * ticksPerMillisecond, keepAliveRetryAt);
            if (due < lastHostFrameAt + keepAliveWindowMilliseconds * ticksPerMillisecond)
                keepAliveAt = due;
        }
        running = false;
    }
    queueChanged.notify_all();
    ArmTimer();
    return true;
}

void Delivery::ArmTimer() {
    std::lock_guard<std::mutex> timerGuard(timerLock);
    LONGLONG at = 0;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        if (closing)
            at = 0;
        else if (kick)
            at = Counter();
        else if (retryAt != 0 && (keepAliveAt == 0 || retryAt < keepAliveAt))
            at = retryAt;
        else
            at = keepAliveAt;
    }
    // An expiry set for no later than needed comes first and decides again: the timer is set
    // at most once per keep-alive period while frames flow.
    if (at != 0 && armedAt != 0 && armedAt <= at)
        return;
    if (at == 0 && armedAt == 0)
        return;
    if (at == 0) {
        SetThreadpoolTimer(timer, nullptr, 0, 0);
    } else {
        // Relative, in 100 ns units, negative; zero expires at once.
        const LONGLONG ticks = std::max<LONGLONG>(0, at - Counter());
        const LONGLONG units = -(ticks * 10000 / ticksPerMillisecond);
        const auto bits = static_cast<unsigned long long>(units);
        FILETIME due{static_cast<DWORD>(bits & 0xFFFFFFFFULL), static_cast<DWORD>(bits >> 32)};
        SetThreadpoolTimer(timer, &due, 0, 0);
    }
    armedAt = at;
}

void Delivery::Close(std::vector<DeliveryLine>& out) {
    const LONGLONG start = Counter();
    const LONGLONG deliverBy =
        start + (releaseBoundMilliseconds - releaseTearDownMilliseconds) * ticksPerMillisecond;
    // The same bound in real time: the counter of a simulated machine in virtual time stands
    // still while this thread waits for the pool.
    const auto realDeliverBy =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(releaseBoundMilliseconds - releaseTearDownMilliseconds);
    const auto past = [&] {
        return Counter() >= deliverBy || std::chrono::steady_clock::now() >= realDeliverBy;
    };
    {
        std::unique_lock<std::mutex> guard(queueLock);
        closing = true;
        for (;;) {
            if (queued == 0 && !running)
                break;
            if (past())
                break;
            if (running) {
                // A delivery of the pool is under way: it ends with its call.
                queueChanged.wait_for(guard, std::chrono::milliseconds(1));
                continue;
            }
            // None under way (or one submitted that the pool holds back): this thread delivers.
            running = true;
            guard.unlock();
            try {
                DeliverAvailable(Mode::Release, deliverBy);
            } catch (...) {
                // What is left is given up below.
            }
            out.insert(out.end(), owedLines.begin(), owedLines.end());
            owedLines.clear();
            out.insert(out.end(), lines.begin(), lines.end());
            lines.clear();
            guard.lock();
            running = false;
            queueChanged.notify_all();
        }
        // Lines a delivery of the timer's own left for the next one (none is under way): this
        // thread writes them.
        if (!running) {
            out.insert(out.end(), owedLines.begin(), owedLines.end());
            owedLines.clear();
        }
        // What the bound did not let through is given up; a delivery still under way stops
        // before its next call.
        abandon.store(true);
        // The pool's callbacks let go of the delivery, so that the injector's reference is the
        // last one and gives back user32 with it; within the bound.
        const uint32_t expected = 1 + (writingLinesOf == this ? 1U : 0U);
        while (references > expected && !past())
            queueChanged.wait_for(guard, std::chrono::milliseconds(1));
        uint64_t given = 0;
        for (size_t i = 0; i < queued; ++i)
            given += frames[(first + i) % queueCapacity].handOvers;
        Add(counts.dropped, given);
        queued = 0;
        injectTouchInput = nullptr;
        initializeTouchInjection = nullptr;
        retryAt = 0;
        keepAliveAt = 0;
        kick = false;
    }
    queueChanged.notify_all();
    ArmTimer();
}

void Delivery::CloseTimer() {
    // The documented order: no new callbacks, the pending ones cancelled and the running one
    // waited for, then closed.
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(timer, TRUE);
    CloseThreadpoolTimer(timer);
    std::vector<DeliveryLine> out;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        if (!running)
            out.swap(owedLines);
    }
    WriteLines(out);
}

void Delivery::WriteLines(std::vector<DeliveryLine>& lines) {
    try {
        for (const DeliveryLine& line : lines) {
            if (line.line == lineTouchDown) {
                model::Log(model::LogLevel::Trace, logFile, injectFunction, lineTouchDown,
                           L"Suceed to inject touch down at {", line.id, L": ", line.at.x, L", ",
                           line.at.y, L"}");
                continue;
            }
            for (const DeliveryText& text : deliveryTexts) {
                if (text.line != line.line)
                    continue;
                if (text.line == lineUnhandled)
                    model::Log(text.level, logFile, deliveryFunction, text.line, text.message,
                               line.error);
                else
                    model::Log(text.level, logFile, deliveryFunction, text.line, text.message);
                break;
            }
        }
    } catch (...) {
        // A logger that throws loses the rest of these lines.
    }
}

} // namespace orvo::pc::tavik::injection
