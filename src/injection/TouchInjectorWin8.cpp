// The injector over the system's touch injection: contact table, frames, the delivery queue,
// clearing, the factory and release.
#include "tavik/TouchInjectorWin8.h"

#include <array>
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

// Frames are clamped one pixel in from the desktop's edges.
constexpr LONG edgeInset = 1;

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

// Windows asks for the same frame again when it is not ready; it is ready again shortly after.
constexpr int notReadyRetries = 3;
constexpr LONGLONG notReadyPauseMicroseconds = 100;
// After a time-out and its restart the same frame goes out once more, started afresh.
constexpr int restartResends = 1;

// The log lines of a delivery: its line number, level and message. The unhandled error's message
// is followed by the error's code.
struct DeliveryText {
    int line;
    model::LogLevel level;
    const wchar_t* message;
};

constexpr int lineNotInitialized = 82;
constexpr int lineNotReady = 95;
constexpr int lineRestarting = 102;
constexpr int lineRestartFailed = 104;
constexpr int lineUnhandled = 107;
constexpr int lineSkipping = 108;

constexpr DeliveryText deliveryTexts[] = {
    {lineNotInitialized, model::LogLevel::Error,
     L"The InjectTouchInput function wasn't initialized"},
    {lineNotReady, model::LogLevel::Warn, L"Windows wasn't ready for a input, we will retry again"},
    {lineRestarting, model::LogLevel::Warn, L"Restarting touch injector"},
    {lineRestartFailed, model::LogLevel::Error, L"Couldn't restart the touch injector"},
    {lineUnhandled, model::LogLevel::Warn, L"Unhandled error occured inside touch injector: "},
    {lineSkipping, model::LogLevel::Warn, L"The system will skip events until complete recovery"},
};

bool Touching(const POINTER_TOUCH_INFO& contact) {
    return (contact.pointerInfo.pointerFlags & POINTER_FLAG_INCONTACT) != 0;
}

// What the host asked of a contact since the last frame, from its table flags.
enum class Wanted { Contact, Hover, Gone };

Wanted WantedOf(POINTER_FLAGS flags) {
    if ((flags & POINTER_FLAG_INCONTACT) != 0)
        return Wanted::Contact;
    if ((flags & POINTER_FLAG_INRANGE) != 0)
        return Wanted::Hover;
    return Wanted::Gone;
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

// The desktop as the system reports it now: the virtual screen, every monitor.
struct DesktopBounds {
    LONG left, top, width, height;

    static DesktopBounds Now(TouchInjectorWin8::GetSystemMetricsFunction metrics) {
        return DesktopBounds{metrics(SM_XVIRTUALSCREEN), metrics(SM_YVIRTUALSCREEN),
                             metrics(SM_CXVIRTUALSCREEN), metrics(SM_CYVIRTUALSCREEN)};
    }

    // The desktop's last pixel is left + width - 1; a degenerate desktop clamps to its origin.
    POINT Clamped(POINT point) const {
        const LONG lowX = left + edgeInset;
        const LONG lowY = top + edgeInset;
        const LONG highX = width > edgeInset ? left + width - edgeInset : lowX;
        const LONG highY = height > edgeInset ? top + height - edgeInset : lowY;
        return POINT{Clamp(point.x, lowX, highX), Clamp(point.y, lowY, highY)};
    }
};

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

POINTER_TOUCH_INFO Record(UINT32 pointerId, POINTER_FLAGS flags, POINT position) {
    POINTER_TOUCH_INFO record{};
    record.pointerInfo.pointerType = PT_TOUCH;
    record.pointerInfo.pointerId = pointerId;
    record.pointerInfo.pointerFlags = flags;
    record.pointerInfo.ptPixelLocation = position;
    return record;
}

// GetProcAddress hands every export out as FARPROC; the generic function pointer in between
// keeps the compiler from judging the two shapes against each other.
template <typename Function> Function Bind(FARPROC address) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

// Waits by the performance counter, yielding meanwhile: the pause Windows asks for is far below
// a Sleep tick.
void PauseMicroseconds(LONGLONG microseconds) {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER start{};
    if (!QueryPerformanceFrequency(&frequency) || !QueryPerformanceCounter(&start))
        return;
    const LONGLONG ticks = frequency.QuadPart * microseconds / 1000000;
    LARGE_INTEGER now = start;
    while (now.QuadPart - start.QuadPart < ticks) {
        SwitchToThread();
        if (!QueryPerformanceCounter(&now))
            return;
    }
}

} // namespace

// The pool's entry into a delivery. It owns one count of pendingDeliveries, given back before it
// logs: from then on the injector may be gone, and a log sink may release or destroy it.
struct DeliveryTask {
    static VOID CALLBACK Run(PTP_CALLBACK_INSTANCE instance, PVOID context) {
        // Our own reference to the library, given back by the pool after the callback: a host may
        // unload the library as soon as its injector is gone, while this code is still running.
        HMODULE self = nullptr;
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                               reinterpret_cast<LPCWSTR>(&DeliveryTask::Run), &self))
            FreeLibraryWhenCallbackReturns(instance, self);
        TouchInjectorWin8* injector = static_cast<TouchInjectorWin8*>(context);
        std::vector<TouchInjectorWin8::DeliveryLine> lines;
        try {
            TouchInjectorWin8::DequeInjectionEvent(injector, lines);
        } catch (...) {
            // A failed delivery ends quietly; the records it took are gone with it.
        }
        {
            std::lock_guard<std::mutex> guard(injector->deliveryLock);
            --injector->pendingDeliveries;
            injector->deliveryFinished.notify_all();
        }
        try {
            for (const TouchInjectorWin8::DeliveryLine& line : lines)
                Write(line);
        } catch (...) {
            // A logger that throws loses the rest of this delivery's lines.
        }
    }

    static void Write(const TouchInjectorWin8::DeliveryLine& line) {
        for (const DeliveryText& text : deliveryTexts) {
            if (text.line != line.line)
                continue;
            if (text.line == lineUnhandled)
                model::Log(text.level, logFile, deliveryFunction, text.line, text.message,
                           line.error);
            else
                model::Log(text.level, logFile, deliveryFunction, text.line, text.message);
            return;
        }
    }
};

TouchInjectorWin8::TouchInjectorWin8()
    : contactLock(), initialized(false), maxContacts(0), contacts(),
      initializeTouchInjection(nullptr), injectTouchInput(nullptr), queueLock(), injectionQueue(),
      injectionFrameSizes(), deliveryActive(false), systemHoldsPointers(false), systemPointers(),
      outgoing(), deliveryRecords(), deliveryFrameSizes(), restartPending(false), desktopLeft(0),
      desktopTop(0), desktopWidth(0), desktopHeight(0), deliveryLock(), deliveryFinished(),
      pendingDeliveries(0), user32(nullptr), getSystemMetrics(nullptr) {}

TouchInjectorWin8::~TouchInjectorWin8() {
    {
        std::lock_guard<std::recursive_mutex> contactGuard(contactLock);
        try {
            clear_touches();
        } catch (...) {
            // Whatever was handed over stays queued; the injector goes all the same.
        }
        WaitForDeliveries();
        std::lock_guard<std::recursive_mutex> queueGuard(queueLock);
        initializeTouchInjection = nullptr;
        injectTouchInput = nullptr;
        initialized = false;
    }
    // A frame handed over after the unbinding (none can be, but a delivery still submitted)
    // finishes before the members go.
    WaitForDeliveries();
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
    injector->getSystemMetrics =
        Bind<GetSystemMetricsFunction>(GetProcAddress(module, "GetSystemMetrics"));
    if (injector->getSystemMetrics == nullptr) {
        injector->initializeTouchInjection = nullptr;
        injector->injectTouchInput = nullptr;
        FreeLibrary(module);
        return nullptr;
    }
    const DesktopBounds desktop = DesktopBounds::Now(injector->getSystemMetrics);
    injector->desktopLeft = desktop.left;
    injector->desktopTop = desktop.top;
    injector->desktopWidth = desktop.width;
    injector->desktopHeight = desktop.height;
    injector->systemPointers.reserve(static_cast<size_t>(contactLimit));
    injector->outgoing.reserve(2 * static_cast<size_t>(contactLimit));
    injector->user32 = module;
    injector->maxContacts = contactLimit;
    injector->initialized = true;
    return injector;
}

bool TouchInjectorWin8::Release() {
    std::lock_guard<std::recursive_mutex> contactGuard(contactLock);
    clear_touches();
    // The closing frame reaches the system before the entry points go. Deliveries take no lock
    // of ours while they call the system or the logger, so waiting here cannot block them.
    WaitForDeliveries();
    std::lock_guard<std::recursive_mutex> queueGuard(queueLock);
    initializeTouchInjection = nullptr;
    injectTouchInput = nullptr;
    initialized = false;
    return true;
}

void TouchInjectorWin8::WaitForDeliveries() {
    std::unique_lock<std::mutex> guard(deliveryLock);
    deliveryFinished.wait(guard, [this] { return pendingDeliveries == 0; });
}

bool TouchInjectorWin8::add_touch(int id, int x, int y, bool hover) {
    std::lock_guard<std::recursive_mutex> guard(contactLock);
    if (!initialized)
        return false;
    // The system refuses every frame with more contacts than it was initialised for.
    if (contacts.size() >= static_cast<size_t>(maxContacts))
        return false;
    const UINT32 pointerId = static_cast<UINT32>(id);
    for (const POINTER_TOUCH_INFO& contact : contacts)
        if (contact.pointerInfo.pointerId == pointerId)
            return false;
    contacts.push_back(Record(pointerId, hover ? hovering : pendingDown, POINT{x, y}));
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
    // The touch-downs of this frame, logged once contactLock is let go (a log sink may call us).
    struct TouchDown {
        UINT32 id;
        POINT position;
    };
    std::array<TouchDown, contactLimit> touchDowns;
    size_t touchDownCount = 0;
    {
        std::unique_lock<std::recursive_mutex> guard(contactLock);
        if (!initialized) {
            guard.unlock();
            model::Log(model::LogLevel::Error, logFile, injectFunction, 130,
                       L"Inject: failed as TouchInjectorWin8 is NOT initialized");
            return false;
        }
        if (contacts.empty()) {
            // Pointers the system still holds (an end it refused) are ended by an empty frame.
            if (SystemMayHoldPointers())
                InternalInjectTouchInput(contacts);
            return true;
        }
        InternalInjectTouchInput(contacts);
        for (auto contact = contacts.begin(); contact != contacts.end();) {
            POINTER_INFO& info = contact->pointerInfo;
            if ((info.pointerFlags & POINTER_FLAG_DOWN) != 0) {
                if (touchDownCount < touchDowns.size())
                    touchDowns[touchDownCount++] = TouchDown{info.pointerId, info.ptPixelLocation};
                info.pointerFlags = (info.pointerFlags & ~down) | POINTER_FLAG_UPDATE;
            }
            // A lift to hover is sent once, as a touch-down is: the contact hovers afterwards.
            if (info.pointerFlags == liftedInRange)
                info.pointerFlags = hovering;
            if ((info.pointerFlags & POINTER_FLAG_INRANGE) != 0)
                ++contact;
            else
                contact = contacts.erase(contact);
        }
        // The positions as the frame was clamped; the desktop is read only for a touch-down.
        if (touchDownCount > 0) {
            const DesktopBounds desktop = DesktopBounds::Now(getSystemMetrics);
            for (size_t i = 0; i < touchDownCount; ++i)
                touchDowns[i].position = desktop.Clamped(touchDowns[i].position);
        }
    }
    for (size_t i = 0; i < touchDownCount; ++i)
        model::Log(model::LogLevel::Trace, logFile, injectFunction, 218,
                   L"Suceed to inject touch down at {", touchDowns[i].id, L": ",
                   touchDowns[i].position.x, L", ", touchDowns[i].position.y, L"}");
    return true;
}

bool TouchInjectorWin8::clear_touches() {
    std::lock_guard<std::recursive_mutex> guard(contactLock);
    if (!initialized)
        return false;
    if (contacts.empty() && !SystemMayHoldPointers())
        return true;
    // One closing frame: every contact ends, and the delivery sends an end for each pointer the
    // system holds (a lift at its last position, a hover end) and nothing for the others.
    for (POINTER_TOUCH_INFO& contact : contacts)
        contact.pointerInfo.pointerFlags = Touching(contact) ? lifted : hoverEnding;
    InternalInjectTouchInput(contacts);
    contacts.clear();
    return true;
}

bool TouchInjectorWin8::SystemMayHoldPointers() {
    // A delivery still under way may yet fail to end what it carries: only once none is active
    // does the delivery's own account say what the system holds.
    if (systemHoldsPointers.load(std::memory_order_acquire))
        return true;
    std::lock_guard<std::recursive_mutex> queueGuard(queueLock);
    return deliveryActive;
}

int TouchInjectorWin8::InternalInjectTouchInput(const std::vector<POINTER_TOUCH_INFO>& frame) {
    const DesktopBounds desktop = DesktopBounds::Now(getSystemMetrics);
    bool submit = false;
    {
        std::lock_guard<std::recursive_mutex> queueGuard(queueLock);
        // Reserved first, so that a frame is either queued with its boundary or not at all.
        injectionFrameSizes.reserve(injectionFrameSizes.size() + 1);
        const size_t first = injectionQueue.size();
        injectionQueue.insert(injectionQueue.end(), frame.begin(), frame.end());
        for (size_t i = first; i < injectionQueue.size(); ++i) {
            POINT& location = injectionQueue[i].pointerInfo.ptPixelLocation;
            location = desktop.Clamped(location);
        }
        injectionFrameSizes.push_back(frame.size());
        // A delivery submitted or running takes this frame before it finds the queue empty.
        if (!deliveryActive) {
            deliveryActive = true;
            submit = true;
        }
    }
    if (!submit)
        return 1;
    // Submitted once queueLock is let go: a worker woken at once would otherwise block on it.
    // The callers' contactLock keeps the frames in hand-over order meanwhile.
    {
        std::lock_guard<std::mutex> guard(deliveryLock);
        ++pendingDeliveries;
    }
    if (!TrySubmitThreadpoolCallback(&DeliveryTask::Run, this, nullptr)) {
        {
            std::lock_guard<std::mutex> guard(deliveryLock);
            --pendingDeliveries;
            deliveryFinished.notify_all();
        }
        {
            std::lock_guard<std::recursive_mutex> queueGuard(queueLock);
            deliveryActive = false;
        }
        // As when no thread can be started for a task: the frame stays queued for the next one.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return 1;
}

void TouchInjectorWin8::DequeInjectionEvent(TouchInjectorWin8* injector,
                                            std::vector<DeliveryLine>& lines) {
    // However the delivery ends, the next hand-over must find no delivery active, or its frame
    // would wait for one that never comes.
    struct EndDelivery {
        TouchInjectorWin8* injector;
        bool ended = false;
        ~EndDelivery() {
            if (ended)
                return;
            std::lock_guard<std::recursive_mutex> queueGuard(injector->queueLock);
            injector->deliveryActive = false;
        }
    } end{injector};
    for (;;) {
        InjectTouchInputFunction bound = nullptr;
        {
            std::lock_guard<std::recursive_mutex> queueGuard(injector->queueLock);
            if (injector->injectionFrameSizes.empty()) {
                injector->deliveryActive = false;
                end.ended = true;
                return;
            }
            bound = injector->injectTouchInput;
            if (bound == nullptr) {
                // Unbound: what is queued stays, and goes with the injector.
                injector->deliveryActive = false;
                end.ended = true;
                lines.push_back(DeliveryLine{lineNotInitialized, ERROR_SUCCESS});
                return;
            }
            // The emptied storage of the last round goes back, so that queueing never allocates.
            injector->deliveryRecords.clear();
            injector->deliveryFrameSizes.clear();
            injector->deliveryRecords.swap(injector->injectionQueue);
            injector->deliveryFrameSizes.swap(injector->injectionFrameSizes);
        }
        // The entry points stay bound until Release has waited for this delivery.
        const POINTER_TOUCH_INFO* frame = injector->deliveryRecords.data();
        for (const size_t frameSize : injector->deliveryFrameSizes) {
            injector->DeliverFrame(frame, frameSize, lines);
            frame += frameSize;
        }
        injector->systemHoldsPointers.store(!injector->systemPointers.empty(),
                                            std::memory_order_release);
    }
}

void TouchInjectorWin8::DeliverFrame(const POINTER_TOUCH_INFO* frame, size_t count,
                                     std::vector<DeliveryLine>& lines) {
    // Windows cancels every active contact when the display changes.
    const DesktopBounds desktop = DesktopBounds::Now(getSystemMetrics);
    if (desktop.left != desktopLeft || desktop.top != desktopTop || desktop.width != desktopWidth ||
        desktop.height != desktopHeight) {
        desktopLeft = desktop.left;
        desktopTop = desktop.top;
        desktopWidth = desktop.width;
        desktopHeight = desktop.height;
        systemPointers.clear();
    }
    if (restartPending) {
        if (!initializeTouchInjection(static_cast<UINT32>(maxContacts), TOUCH_FEEDBACK_DEFAULT)) {
            lines.push_back(DeliveryLine{lineRestartFailed, ERROR_SUCCESS});
            return;
        }
        restartPending = false;
        systemPointers.clear();
    }
    DeriveRecords(frame, count, true);
    if (outgoing.size() > static_cast<size_t>(maxContacts)) {
        // Ends the system still holds besides new contacts: the ends go first, in a frame that
        // carries only the pointers the system holds.
        DeriveRecords(frame, count, false);
        if (!SendDerived(frame, count, false, lines))
            return;
        DeriveRecords(frame, count, true);
    }
    SendDerived(frame, count, true, lines);
}

bool TouchInjectorWin8::SendDerived(const POINTER_TOUCH_INFO* frame, size_t count, bool admitNew,
                                    std::vector<DeliveryLine>& lines) {
    for (int resends = 0;; ++resends) {
        if (outgoing.empty())
            return true;
        DWORD error = ERROR_SUCCESS;
        if (SendOutgoing(lines, error))
            return true;
        if (error == ERROR_NOT_READY)
            return false; // dropped after its retries; the system's state is unchanged
        if (error == ERROR_TIMEOUT) {
            lines.push_back(DeliveryLine{lineRestarting, ERROR_SUCCESS});
            // The system has cancelled every contact.
            systemPointers.clear();
            if (!initializeTouchInjection(static_cast<UINT32>(maxContacts),
                                          TOUCH_FEEDBACK_DEFAULT)) {
                lines.push_back(DeliveryLine{lineRestartFailed, ERROR_SUCCESS});
                restartPending = true;
                return false;
            }
            if (resends == restartResends)
                return false;
            // The same frame once more, every contact started afresh.
            DeriveRecords(frame, count, admitNew);
            continue;
        }
        lines.push_back(DeliveryLine{lineUnhandled, error});
        lines.push_back(DeliveryLine{lineSkipping, ERROR_SUCCESS});
        // Windows cancels the active contacts of a refused frame; the next frame starts them
        // afresh.
        systemPointers.clear();
        return false;
    }
}

void TouchInjectorWin8::DeriveRecords(const POINTER_TOUCH_INFO* frame, size_t count,
                                      bool admitNew) {
    outgoing.clear();
    // Clamped again to the desktop of now, which may have changed since the hand-over.
    const DesktopBounds desktop{desktopLeft, desktopTop, desktopWidth, desktopHeight};
    auto held = [this](UINT32 id) -> SystemPointer* {
        for (SystemPointer& pointer : systemPointers)
            if (pointer.pointerId == id)
                return &pointer;
        return nullptr;
    };
    for (size_t i = 0; i < count; ++i) {
        const POINTER_INFO& info = frame[i].pointerInfo;
        const SystemPointer* pointer = held(info.pointerId);
        const Wanted wanted = WantedOf(info.pointerFlags);
        const POINT position = desktop.Clamped(info.ptPixelLocation);
        if (pointer == nullptr) {
            // New to the system: down or hovering; one that ends is not sent.
            if (!admitNew || wanted == Wanted::Gone)
                continue;
            outgoing.push_back(Record(
                info.pointerId, wanted == Wanted::Contact ? pendingDown : hovering, position));
            continue;
        }
        if (!pointer->inContact) {
            const POINTER_FLAGS flags = wanted == Wanted::Contact ? pendingDown
                                        : wanted == Wanted::Hover ? hovering
                                                                  : hoverEnding;
            outgoing.push_back(Record(info.pointerId, flags, position));
            continue;
        }
        // In contact: a move, or a lift at the last position sent (Windows refuses an UP
        // anywhere else and cancels every contact).
        if (wanted == Wanted::Contact)
            outgoing.push_back(Record(info.pointerId, inContact, position));
        else
            outgoing.push_back(Record(info.pointerId,
                                      wanted == Wanted::Hover ? liftedInRange : lifted,
                                      pointer->position));
    }
    // Every pointer the system holds is in every frame: those the frame leaves out end.
    for (const SystemPointer& pointer : systemPointers) {
        bool carried = false;
        for (size_t i = 0; i < count && !carried; ++i)
            carried = frame[i].pointerInfo.pointerId == pointer.pointerId;
        if (!carried)
            outgoing.push_back(Record(pointer.pointerId, pointer.inContact ? lifted : hoverEnding,
                                      pointer.position));
    }
}

bool TouchInjectorWin8::SendOutgoing(std::vector<DeliveryLine>& lines, DWORD& error) {
    const UINT32 count = static_cast<UINT32>(outgoing.size());
    for (int attempt = 0;; ++attempt) {
        if (injectTouchInput(count, outgoing.data()))
            break;
        error = GetLastError();
        if (error != ERROR_NOT_READY)
            return false;
        lines.push_back(DeliveryLine{lineNotReady, ERROR_SUCCESS});
        if (attempt == notReadyRetries)
            return false;
        PauseMicroseconds(notReadyPauseMicroseconds);
    }
    // Accepted: the system holds what the frame left.
    for (const POINTER_TOUCH_INFO& record : outgoing) {
        const POINTER_INFO& info = record.pointerInfo;
        auto pointer = systemPointers.begin();
        while (pointer != systemPointers.end() && pointer->pointerId != info.pointerId)
            ++pointer;
        const bool ends = (info.pointerFlags & POINTER_FLAG_INRANGE) == 0;
        if (ends) {
            if (pointer != systemPointers.end())
                systemPointers.erase(pointer);
            continue;
        }
        const SystemPointer now{info.pointerId, (info.pointerFlags & POINTER_FLAG_INCONTACT) != 0,
                                info.ptPixelLocation};
        if (pointer == systemPointers.end())
            systemPointers.push_back(now);
        else
            *pointer = now;
    }
    return true;
}

} // namespace orvo::pc::tavik
