// The injector over the system's touch injection: the contact table, frames handed over,
// clearing, the factory and release. The delivery is in Delivery.cpp.
#include "tavik/TouchInjectorWin8.h"

#include <atomic>

#include "injection/Delivery.h"
#include "injection/InjectionFrames.h"
#include "model/Services.h"
#include "orvo/pc/platform/ErrorHelper.h"

namespace orvo::pc::tavik {

namespace {

using injection::Contact;
using injection::Wanted;

constexpr const char* logFile = "TouchInjectorWin8";
constexpr const char* factoryFunction =
    "orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector";
constexpr const char* injectFunction = "orvo::pc::tavik::TouchInjectorWin8::inject_touches";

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

constexpr int lineAnotherInjector = 59;
constexpr int lineInitializeFailed = 63;
constexpr int lineNoTimer = 66;
constexpr int lineNotInitialized = 130;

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
