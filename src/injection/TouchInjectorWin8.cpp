// The injector over the system's touch injection: contact table, frames, the delivery queue,
// clearing, the factory and release.
#include "tavik/TouchInjectorWin8.h"

#include <system_error>

#include "model/Services.h"
#include "orvo/pc/platform/ErrorHelper.h"

namespace orvo::pc::tavik {

namespace {

constexpr const char* logFile = "TouchInjectorWin8";
constexpr const char* factoryFunction =
    "orvo::pc::tavik::TouchInjectorWin8::InitializeWin8TouchInjector";
constexpr const char* injectFunction = "orvo::pc::tavik::TouchInjectorWin8::inject_touches";
constexpr const char* deliveryFunction = "orvo::pc::tavik::TouchInjectorWin8::DequeInjectionEvent";

constexpr int32_t contactLimit = 20;

// The screen rectangle that frames are clamped to.
constexpr LONG minX = 1;
constexpr LONG maxX = 1919;
constexpr LONG minY = 1;
constexpr LONG maxY = 1999;

// The system's flag values are plain ints on some toolchains; these are the field's type.
constexpr POINTER_FLAGS down = POINTER_FLAG_DOWN;
constexpr POINTER_FLAGS pendingDown =
    POINTER_FLAG_DOWN | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT;
constexpr POINTER_FLAGS inContact =
    POINTER_FLAG_UPDATE | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT;
constexpr POINTER_FLAGS hovering = POINTER_FLAG_UPDATE | POINTER_FLAG_INRANGE;
constexpr POINTER_FLAGS liftedInRange = POINTER_FLAG_UP | POINTER_FLAG_INRANGE;
constexpr POINTER_FLAGS lifted = POINTER_FLAG_UP;
constexpr POINTER_FLAGS hoverEnding = POINTER_FLAG_UPDATE;
constexpr POINTER_FLAGS cancelled = POINTER_FLAG_CANCELED | POINTER_FLAG_UPDATE;

// Windows asks for a frame again when frames come too close together; a few short pauses let it
// catch up without holding the queue for long.
constexpr int notReadyRetries = 3;
constexpr DWORD notReadyPauseMs = 1;

bool Touching(const POINTER_TOUCH_INFO& contact) {
    return (contact.pointerInfo.pointerFlags & POINTER_FLAG_INCONTACT) != 0;
}

// 32-bit two's-complement addition, without the undefined behaviour of signed overflow.
LONG AddWrapping(LONG value, int offset) {
    const uint32_t sum = static_cast<uint32_t>(value) + static_cast<uint32_t>(offset);
    if (sum <= static_cast<uint32_t>(INT32_MAX))
        return static_cast<LONG>(sum);
    return static_cast<LONG>(-static_cast<int32_t>(~sum)) - 1;
}

LONG Clamp(LONG value, LONG low, LONG high) {
    return value < low ? low : (value > high ? high : value);
}

// The state change shared by both updates; `move` changes the position where one is taken.
template <typename Move>
bool Update(std::vector<POINTER_TOUCH_INFO>& contacts, int id, bool hover, Move move) {
    const UINT32 pointerId = static_cast<UINT32>(id);
    for (POINTER_TOUCH_INFO& contact : contacts) {
        POINTER_INFO& info = contact.pointerInfo;
        if (info.pointerId != pointerId)
            continue;
        const bool touching = Touching(contact);
        if (hover && touching) {
            // Lifted where it is: the position given is not taken.
            info.pointerFlags = liftedInRange;
            return true;
        }
        move(info.ptPixelLocation);
        info.pointerFlags = hover ? hovering : (touching ? inContact : pendingDown);
        return true;
    }
    return false;
}

// GetProcAddress hands every export out as FARPROC; the generic function pointer in between
// keeps the compiler from judging the two shapes against each other.
template <typename Function> Function Bind(FARPROC address) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

} // namespace

// The pool's entry into a delivery. It owns one count of pendingDeliveries, given back last: from
// then on the injector may be gone.
struct DeliveryTask {
    static VOID CALLBACK Run(PTP_CALLBACK_INSTANCE, PVOID context) {
        TouchInjectorWin8* injector = static_cast<TouchInjectorWin8*>(context);
        try {
            TouchInjectorWin8::DequeInjectionEvent(injector);
        } catch (...) {
            // A failed delivery ends quietly; the records it took are gone with it.
        }
        std::lock_guard<std::mutex> guard(injector->deliveryLock);
        --injector->pendingDeliveries;
        injector->deliveryFinished.notify_all();
    }
};

TouchInjectorWin8::TouchInjectorWin8()
    : contactLock(), initialized(false), maxContacts(0), contacts(),
      initializeTouchInjection(nullptr), injectTouchInput(nullptr), queueLock(), injectionQueue(),
      injectionFrameSizes(), deliveryLock(), deliveryFinished(), pendingDeliveries(0),
      user32(nullptr) {}

TouchInjectorWin8::~TouchInjectorWin8() {
    {
        std::lock_guard<std::recursive_mutex> contactGuard(contactLock);
        try {
            clear_touches();
        } catch (...) {
            // Whatever was handed over stays queued; the injector goes all the same.
        }
        std::lock_guard<std::recursive_mutex> queueGuard(queueLock);
        initializeTouchInjection = nullptr;
        injectTouchInput = nullptr;
        initialized = false;
    }
    {
        std::unique_lock<std::mutex> guard(deliveryLock);
        deliveryFinished.wait(guard, [this] { return pendingDeliveries == 0; });
    }
    if (user32 != nullptr)
        FreeLibrary(user32);
}

std::shared_ptr<ITouchInjector> TouchInjectorWin8::InitializeWin8TouchInjector() {
    std::shared_ptr<TouchInjectorWin8> injector = std::make_shared<TouchInjectorWin8>();
    // From the system directory only: a user32.dll beside the host is never the system's.
    HMODULE module = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr)
        return nullptr;
    injector->initializeTouchInjection =
        Bind<InitializeTouchInjectionFunction>(GetProcAddress(module, "InitializeTouchInjection"));
    if (injector->initializeTouchInjection == nullptr) {
        FreeLibrary(module);
        return nullptr;
    }
    injector->injectTouchInput =
        Bind<InjectTouchInputFunction>(GetProcAddress(module, "InjectTouchInput"));
    if (injector->injectTouchInput == nullptr) {
        injector->initializeTouchInjection = nullptr;
        FreeLibrary(module);
        return nullptr;
    }
    if (!injector->initializeTouchInjection(static_cast<UINT32>(contactLimit),
                                            TOUCH_FEEDBACK_DEFAULT)) {
        const DWORD error = GetLastError();
        // The module goes back first, so that a logger that throws cannot keep it loaded.
        injector->initializeTouchInjection = nullptr;
        injector->injectTouchInput = nullptr;
        FreeLibrary(module);
        model::Log(model::LogLevel::Error, logFile, factoryFunction, 63,
                   L"InitializeTouchInjection with max_num_fingers = ", contactLimit,
                   L" failed with error: ", platform::ErrorHelper::FormatSystemError(error));
        return nullptr;
    }
    injector->user32 = module;
    injector->maxContacts = contactLimit;
    injector->initialized = true;
    return injector;
}

bool TouchInjectorWin8::Release() {
    std::lock_guard<std::recursive_mutex> contactGuard(contactLock);
    clear_touches();
    // Under queueLock as well, so that no delivery is calling an entry point meanwhile.
    std::lock_guard<std::recursive_mutex> queueGuard(queueLock);
    initializeTouchInjection = nullptr;
    injectTouchInput = nullptr;
    initialized = false;
    return true;
}

bool TouchInjectorWin8::add_touch(int id, int x, int y, bool hover) {
    std::lock_guard<std::recursive_mutex> guard(contactLock);
    if (!initialized)
        return false;
    const UINT32 pointerId = static_cast<UINT32>(id);
    for (const POINTER_TOUCH_INFO& contact : contacts)
        if (contact.pointerInfo.pointerId == pointerId)
            return false;
    POINTER_TOUCH_INFO contact{};
    contact.pointerInfo.pointerType = PT_TOUCH;
    contact.pointerInfo.pointerId = pointerId;
    contact.pointerInfo.ptPixelLocation.x = x;
    contact.pointerInfo.ptPixelLocation.y = y;
    contact.pointerInfo.pointerFlags = hover ? hovering : pendingDown;
    contacts.push_back(contact);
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
    const UINT32 pointerId = static_cast<UINT32>(id);
    for (POINTER_TOUCH_INFO& contact : contacts) {
        if (contact.pointerInfo.pointerId != pointerId)
            continue;
        contact.pointerInfo.pointerFlags = Touching(contact) ? lifted : hoverEnding;
        return true;
    }
    return false;
}

bool TouchInjectorWin8::inject_touches() {
    std::lock_guard<std::recursive_mutex> guard(contactLock);
    if (!initialized) {
        model::Log(model::LogLevel::Error, logFile, injectFunction, 130,
                   L"Inject: failed as TouchInjectorWin8 is NOT initialized");
        return false;
    }
    if (contacts.empty())
        return true;
    // The table keeps the host's positions; only the frame is clamped.
    std::vector<POINT> positions;
    positions.reserve(contacts.size());
    for (POINTER_TOUCH_INFO& contact : contacts) {
        POINT& location = contact.pointerInfo.ptPixelLocation;
        positions.push_back(location);
        location.x = Clamp(location.x, minX, maxX);
        location.y = Clamp(location.y, minY, maxY);
    }
    InternalInjectTouchInput(contacts);
    auto position = positions.begin();
    for (auto contact = contacts.begin(); contact != contacts.end(); ++position) {
        POINTER_INFO& info = contact->pointerInfo;
        if ((info.pointerFlags & POINTER_FLAG_DOWN) != 0) {
            model::Log(model::LogLevel::Trace, logFile, injectFunction, 218,
                       L"Suceed to inject touch down at {", info.pointerId, L": ",
                       info.ptPixelLocation.x, L", ", info.ptPixelLocation.y, L"}");
            info.pointerFlags = (info.pointerFlags & ~down) | POINTER_FLAG_UPDATE;
        }
        // A lift to hover is sent once, as a touch-down is: the system refuses a second lift of
        // a pointer that is no longer in contact, and with it the whole frame.
        if (info.pointerFlags == liftedInRange)
            info.pointerFlags = hovering;
        if ((info.pointerFlags & POINTER_FLAG_INRANGE) != 0) {
            info.ptPixelLocation = *position;
            ++contact;
        } else {
            contact = contacts.erase(contact);
        }
    }
    return true;
}

bool TouchInjectorWin8::clear_touches() {
    std::lock_guard<std::recursive_mutex> guard(contactLock);
    if (!initialized)
        return false;
    if (contacts.empty())
        return true;
    for (const POINTER_FLAGS flags : {lifted, hoverEnding, cancelled}) {
        for (POINTER_TOUCH_INFO& contact : contacts)
            contact.pointerInfo.pointerFlags = flags;
        InternalInjectTouchInput(contacts);
    }
    contacts.clear();
    return true;
}

int TouchInjectorWin8::InternalInjectTouchInput(const std::vector<POINTER_TOUCH_INFO>& frame) {
    // The task is started after queueLock is let go: a worker woken at once would otherwise block
    // on it and cost the caller a second wake-up. The callers' contactLock still keeps the frame
    // and its task together, and a delivery that comes in between takes the frame early, which
    // any delivery may.
    if (!frame.empty()) {
        std::lock_guard<std::recursive_mutex> queueGuard(queueLock);
        // Reserved first, so that a frame is either queued with its boundary or not at all.
        injectionFrameSizes.reserve(injectionFrameSizes.size() + 1);
        injectionQueue.insert(injectionQueue.end(), frame.begin(), frame.end());
        injectionFrameSizes.push_back(frame.size());
    }
    {
        std::lock_guard<std::mutex> guard(deliveryLock);
        ++pendingDeliveries;
    }
    if (!TrySubmitThreadpoolCallback(&DeliveryTask::Run, this, nullptr)) {
        {
            std::lock_guard<std::mutex> guard(deliveryLock);
            --pendingDeliveries;
        }
        // As when no thread can be started for a task: the frame stays queued for the next one.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return 1;
}

void TouchInjectorWin8::DequeInjectionEvent(TouchInjectorWin8* injector) {
    std::lock_guard<std::recursive_mutex> queueGuard(injector->queueLock);
    // Earlier deliveries took everything: nothing to send, nothing to say.
    if (injector->injectionQueue.empty())
        return;
    if (injector->injectTouchInput == nullptr) {
        model::Log(model::LogLevel::Error, logFile, deliveryFunction, 82,
                   L"The InjectTouchInput function wasn't initialized");
        return;
    }
    std::vector<POINTER_TOUCH_INFO> records;
    records.swap(injector->injectionQueue);
    std::vector<size_t> frameSizes;
    frameSizes.swap(injector->injectionFrameSizes);
    // The system takes one frame per call: all contacts at one instant, each pointer once.
    const POINTER_TOUCH_INFO* frame = records.data();
    for (const size_t frameSize : frameSizes) {
        const UINT32 count = static_cast<UINT32>(frameSize);
        for (int attempt = 0;; ++attempt) {
            if (injector->injectTouchInput(count, frame))
                break;
            const DWORD error = GetLastError();
            if (error == ERROR_NOT_READY) {
                model::Log(model::LogLevel::Warn, logFile, deliveryFunction, 95,
                           L"Windows wasn't ready for a input, we will retry again");
                if (attempt == notReadyRetries)
                    break;
                Sleep(notReadyPauseMs);
                continue;
            }
            if (error == ERROR_TIMEOUT) {
                model::Log(model::LogLevel::Warn, logFile, deliveryFunction, 102,
                           L"Restarting touch injector");
                if (!injector->initializeTouchInjection(static_cast<UINT32>(injector->maxContacts),
                                                        TOUCH_FEEDBACK_DEFAULT))
                    model::Log(model::LogLevel::Error, logFile, deliveryFunction, 104,
                               L"Couldn't restart the touch injector");
            } else {
                model::Log(model::LogLevel::Warn, logFile, deliveryFunction, 107,
                           L"Unhandled error occured inside touch injector: ", error);
                model::Log(model::LogLevel::Warn, logFile, deliveryFunction, 108,
                           L"The system will skip events until complete recovery");
            }
            break;
        }
        frame += frameSize;
    }
    // The storage goes back, emptied, so that the next frames are queued without allocating
    // (the queue is still empty: this delivery has held queueLock throughout).
    if (injector->injectionQueue.empty() && injector->injectionFrameSizes.empty()) {
        records.clear();
        frameSizes.clear();
        injector->injectionQueue.swap(records);
        injector->injectionFrameSizes.swap(frameSizes);
    }
}

} // namespace orvo::pc::tavik
