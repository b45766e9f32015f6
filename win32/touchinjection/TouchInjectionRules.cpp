// Windows' touch-injection contract: the facility's state, each pointer's state, the documented
// refusals, the timing rules, the desktop and its scale.
#include <tavik_win32/touchinjection/TouchInjectionRules.h>

namespace tavik::touchinjection {

namespace {

// Windows: the generated input expires more than 100 ms after the previous frame.
constexpr double timeoutMs = 100.0;
// Windows: frames within one 0.1 ms window answer ERROR_NOT_READY.
constexpr double notReadyMs = 0.1;

constexpr LONG_PTR unawareContext = -1;
constexpr LONG_PTR unawareGdiScaledContext = -5;

constexpr POINTER_FLAGS documentedBits = POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT |
                                         POINTER_FLAG_CANCELED | POINTER_FLAG_DOWN |
                                         POINTER_FLAG_UPDATE | POINTER_FLAG_UP;

bool SamePosition(const POINT& a, const POINT& b) {
    return a.x == b.x && a.y == b.y;
}

bool OnDesktop(const Desktop& desktop, const POINT& point) {
    return point.x >= desktop.left && point.y >= desktop.top &&
           point.x - desktop.left < desktop.width && point.y - desktop.top < desktop.height;
}

// Assumed: scaled metrics round to the nearest pixel.
LONG Scaled(LONG value, double scale) {
    const double scaled = static_cast<double>(value) / scale;
    return static_cast<LONG>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
}

// Windows documents the only transitions: INRANGE|UPDATE starts or moves a hover;
// INRANGE|INCONTACT|DOWN puts a hovering or new pointer down; INRANGE|INCONTACT|UPDATE moves a
// contact; INRANGE|UP lifts a contact back to hover; UPDATE ends a hover; UP ends a contact;
// CANCELED with UP or UPDATE cancels a pointer. False for any other; else the pointer's next
// state.
bool Advance(bool& present, bool& inContact, POINT& position, POINTER_FLAGS flags,
             const POINT& location) {
    const bool hovering = present && !inContact;
    const bool touching = present && inContact;
    switch (flags) {
    case POINTER_FLAG_INRANGE | POINTER_FLAG_UPDATE:
        // From contact to hover only through INRANGE|UP.
        if (touching)
            return false;
        present = true;
        inContact = false;
        position = location;
        return true;
    case POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_DOWN:
        if (touching)
            return false;
        present = true;
        inContact = true;
        position = location;
        return true;
    case POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_UPDATE:
        // From hover to contact only through DOWN.
        if (!touching)
            return false;
        position = location;
        return true;
    case POINTER_FLAG_INRANGE | POINTER_FLAG_UP:
        if (!touching)
            return false;
        inContact = false;
        return true;
    case POINTER_FLAG_UPDATE:
        if (!hovering)
            return false;
        present = false;
        return true;
    case POINTER_FLAG_UP:
    case POINTER_FLAG_UP | POINTER_FLAG_CANCELED:
        if (!touching)
            return false;
        present = false;
        return true;
    case POINTER_FLAG_UPDATE | POINTER_FLAG_CANCELED:
        if (!present)
            return false;
        present = false;
        return true;
    default:
        return false;
    }
}

} // namespace

bool KnownDpiContext(LONG_PTR context) {
    return context <= unawareContext && context >= unawareGdiScaledContext;
}

bool ReadsScaledMetrics(LONG_PTR context) {
    return context == unawareContext || context == unawareGdiScaledContext;
}

void TouchInjectionRules::Reset() {
    *this = TouchInjectionRules();
}

void TouchInjectionRules::SetDesktop(const Desktop& bounds) {
    desktop = bounds;
    Cancel();
}

void TouchInjectionRules::SetScale(double factor) {
    scale = factor > 0.0 ? factor : 1.0;
    Cancel();
}

Desktop TouchInjectionRules::View(bool scaledCaller) const {
    if (scale == 1.0 || !scaledCaller)
        return desktop;
    return Desktop{Scaled(desktop.left, scale),         Scaled(desktop.top, scale),
                   Scaled(desktop.width, scale),        Scaled(desktop.height, scale),
                   Scaled(desktop.primaryWidth, scale), Scaled(desktop.primaryHeight, scale)};
}

LONG TouchInjectionRules::ForCaller(LONG physical, bool scaledCaller) const {
    return scale == 1.0 || !scaledCaller ? physical : Scaled(physical, scale);
}

int TouchInjectionRules::Metric(int index, bool scaledCaller) const {
    const Desktop view = View(scaledCaller);
    switch (index) {
    case SM_CXSCREEN:
        return view.primaryWidth;
    case SM_CYSCREEN:
        return view.primaryHeight;
    case SM_XVIRTUALSCREEN:
        return view.left;
    case SM_YVIRTUALSCREEN:
        return view.top;
    case SM_CXVIRTUALSCREEN:
        return view.width;
    case SM_CYVIRTUALSCREEN:
        return view.height;
    default:
        return 0;
    }
}

Answer TouchInjectionRules::Initialize(UINT32 count, DWORD mode, Script& script) {
    const bool knownMode = mode == TOUCH_FEEDBACK_DEFAULT || mode == TOUCH_FEEDBACK_INDIRECT ||
                           mode == TOUCH_FEEDBACK_NONE;
    if (checks && (count < 1 || count > MAX_TOUCH_COUNT || !knownMode))
        return Answer{FALSE, ERROR_INVALID_PARAMETER};
    Answer scripted{};
    // A refused restart changes nothing.
    if (script.Next(scripted) && !scripted.result)
        return scripted;
    initialized = true;
    maxCount = count;
    anyFrame = false;
    Cancel();
    return Answer{TRUE, ERROR_SUCCESS};
}

void TouchInjectionRules::Expire(double nowMs, bool timed) {
    if (!timed || !checks || !timeoutRule || !anyFrame || activeCount == 0 ||
        nowMs - lastFrameMs <= timeoutMs)
        return;
    Cancel();
    expired = true;
}

size_t TouchInjectionRules::Find(UINT32 pointerId) const {
    size_t low = 0;
    size_t high = activeCount;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (active[middle].pointerId < pointerId)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

TouchInjectionRules::Verdict TouchInjectionRules::Stage(const POINTER_INFO& info) {
    Staged* pointer = nullptr;
    for (size_t i = 0; i < stagedCount; ++i)
        if (staged[i].pointerId == info.pointerId)
            pointer = &staged[i];
    if (pointer != nullptr) {
        // Assumed: one record per pointer.
        if (assumptions.duplicateIdRefused)
            return Verdict::Refused;
    } else {
        pointer = &staged[stagedCount++];
        const size_t at = Find(info.pointerId);
        const bool found = at < activeCount && active[at].pointerId == info.pointerId;
        *pointer = found ? Staged{info.pointerId, true, active[at].inContact, active[at].position}
                         : Staged{info.pointerId, false, false, POINT{0, 0}};
    }
    // Assumed: bits beyond the documented combinations are refused (or, switched off, ignored).
    const POINTER_FLAGS flags =
        assumptions.onlyDocumentedFlags ? info.pointerFlags : (info.pointerFlags & documentedBits);
    // Windows: with POINTER_FLAG_UP, ptPixelLocation must be that of the pointer's previous frame,
    // or the call fails with ERROR_INVALID_PARAMETER and every active contact is cancelled.
    if ((flags & POINTER_FLAG_UP) != 0 && pointer->present && pointer->inContact &&
        !SamePosition(pointer->position, info.ptPixelLocation))
        return Verdict::MisplacedUp;
    return Advance(pointer->present, pointer->inContact, pointer->position, flags,
                   info.ptPixelLocation)
               ? Verdict::Accepted
               : Verdict::Refused;
}

// Checks one frame against the pointers the facility holds, staging their state after it.
TouchInjectionRules::Verdict TouchInjectionRules::Check(UINT32 count,
                                                        const POINTER_TOUCH_INFO* contacts,
                                                        const Desktop& bounds) {
    stagedCount = 0;
    // Windows: at most maxCount records.
    if (count > maxCount)
        return Verdict::Refused;
    if (count == 0 || contacts == nullptr) {
        // Assumed: a call without records is refused.
        if (assumptions.emptyCallRefused)
            return Verdict::Refused;
        count = 0;
    }
    for (UINT32 i = 0; i < count; ++i) {
        const POINTER_INFO& info = contacts[i].pointerInfo;
        // Windows: the screen coordinates of each contact must be within the desktop.
        if (!OnDesktop(bounds, info.ptPixelLocation))
            return Verdict::Refused;
        const Verdict verdict = Stage(info);
        if (verdict != Verdict::Accepted)
            return verdict;
    }
    // Windows: the records represent all contacts on the desktop. Assumed, our reading of it: a
    // frame that leaves out a pointer still active is refused.
    if (assumptions.everyActivePointerInEveryCall) {
        for (size_t a = 0; a < activeCount; ++a) {
            bool named = false;
            for (size_t s = 0; s < stagedCount && !named; ++s)
                named = staged[s].pointerId == active[a].pointerId;
            if (!named)
                return Verdict::Refused;
        }
    }
    // Windows: maxCount is the most contacts there are at once.
    size_t after = activeCount;
    for (size_t s = 0; s < stagedCount; ++s) {
        const size_t at = Find(staged[s].pointerId);
        const bool wasActive = at < activeCount && active[at].pointerId == staged[s].pointerId;
        if (wasActive && !staged[s].present)
            --after;
        else if (!wasActive && staged[s].present)
            ++after;
    }
    return after <= maxCount ? Verdict::Accepted : Verdict::Refused;
}

void TouchInjectionRules::Commit() {
    for (size_t s = 0; s < stagedCount; ++s) {
        const Staged& pointer = staged[s];
        const size_t at = Find(pointer.pointerId);
        const bool wasActive = at < activeCount && active[at].pointerId == pointer.pointerId;
        if (pointer.present) {
            if (!wasActive) {
                for (size_t i = activeCount; i > at; --i)
                    active[i] = active[i - 1];
                ++activeCount;
            }
            active[at] = ActivePointer{pointer.pointerId, pointer.inContact, pointer.position};
        } else if (wasActive) {
            for (size_t i = at; i + 1 < activeCount; ++i)
                active[i] = active[i + 1];
            --activeCount;
        }
    }
    stagedCount = 0;
}

Answer TouchInjectionRules::Inject(UINT32 count, const POINTER_TOUCH_INFO* contacts, double nowMs,
                                   bool timed, bool scaledCaller, Script& script) {
    Answer scripted{};
    if (!checks)
        return script.Next(scripted) ? scripted : Answer{TRUE, ERROR_SUCCESS};
    if (!initialized)
        return Answer{FALSE, ERROR_ACCESS_DENIED};
    Expire(nowMs, timed);
    if (expired) {
        // Windows: the generated input is in an expired state (more than 100 ms since the last
        // frame); the contacts have been cancelled.
        expired = false;
        return Answer{FALSE, ERROR_TIMEOUT};
    }
    if (timed && notReadyRule && anyFrame && nowMs - lastFrameMs < notReadyMs)
        return Answer{FALSE, ERROR_NOT_READY};
    // Assumed, switchable: injection takes physical pixels whatever the caller's awareness.
    const Verdict verdict = Check(
        count, contacts, assumptions.positionsInPhysicalPixels ? desktop : View(scaledCaller));
    if (verdict != Verdict::Accepted) {
        // Windows documents the cancelling for a misplaced UP; assumed (switchable) for the
        // other refusals.
        if (verdict == Verdict::MisplacedUp || assumptions.refusalCancelsContacts)
            Cancel();
        return Answer{FALSE, ERROR_INVALID_PARAMETER};
    }
    if (script.Next(scripted) && !scripted.result) {
        // Windows: after ERROR_NOT_READY the same frame is to be sent again, so nothing changed;
        // after ERROR_TIMEOUT the system has cancelled the contacts; any other refusal as the
        // assumption says.
        if (scripted.error == ERROR_TIMEOUT ||
            (scripted.error != ERROR_NOT_READY && assumptions.refusalCancelsContacts))
            Cancel();
        return scripted;
    }
    Commit();
    anyFrame = true;
    lastFrameMs = nowMs;
    return Answer{TRUE, ERROR_SUCCESS};
}

} // namespace tavik::touchinjection
