// The injector's one shape of state, and the pure rules over it.
//
// The table keeps, per contact, what the host wants: touching, hovering or gone, at a position of
// the host's (unclamped), and where a touch that ended since the last frame left the surface. A
// frame handed over is a copy of that per contact. The delivery keeps what the system holds per
// pointer (in contact or hovering, at the position it last accepted). The records of the next
// system call are a pure function of (frame, held, desktop): Derive. Accepting them turns held
// into what they say: Accept. A frame is delivered once the system holds every contact in the
// state the host wants (Settled); a touch that moved and then ended before a frame takes two
// calls, the move and then the end where the system saw the move.
//
// Frames that wait for a slow system merge where nothing is lost (Merge): a frame whose contacts
// changed only in position joins the one before, but a touch-down, a lift or any other change of
// state is never folded into another change of the same contact, and a touch-down's position is
// never moved.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tavik_win32.h>

namespace orvo::pc::tavik::injection {

// The contacts the system was initialised for; the table holds no more.
constexpr size_t contactLimit = 20;
// A merged frame keeps the ends of the contacts the frame before it ended: twice the table.
constexpr size_t frameCapacity = 2 * contactLimit;

// The system's flag values are plain ints on some toolchains; these are the field's type.
constexpr POINTER_FLAGS flagsDown = POINTER_FLAG_DOWN | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT;
constexpr POINTER_FLAGS flagsMove = POINTER_FLAG_UPDATE | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT;
constexpr POINTER_FLAGS flagsHover = POINTER_FLAG_UPDATE | POINTER_FLAG_INRANGE;
constexpr POINTER_FLAGS flagsLiftToHover = POINTER_FLAG_UP | POINTER_FLAG_INRANGE;
constexpr POINTER_FLAGS flagsUp = POINTER_FLAG_UP;
constexpr POINTER_FLAGS flagsHoverEnd = POINTER_FLAG_UPDATE;

enum class Wanted : uint8_t { Touching, Hovering, Gone };

// One contact as the host wants it: a slot of the table, and an entry of a frame.
struct Contact {
    UINT32 id;
    Wanted wanted;
    // A touch of this contact ended since the last frame, at liftedAt.
    bool lifted;
    // In a frame: its state differs from the frame handed over before in more than its position
    // (new, a touch-down, a lift, an end).
    bool transition;
    POINT position;
    POINT liftedAt;
};

struct Frame {
    uint32_t count;
    // Hand-overs this frame stands for: more than one once frames merged.
    uint32_t handOvers;
    Contact contacts[frameCapacity];
};

struct HeldPointer {
    UINT32 id;
    bool inContact; // else hovering
    POINT position;
};

// What the system holds of the injector's pointers, in the order they came.
struct Held {
    size_t count = 0;
    HeldPointer pointers[contactLimit];

    const HeldPointer* Find(UINT32 id) const {
        for (size_t i = 0; i < count; ++i)
            if (pointers[i].id == id)
                return &pointers[i];
        return nullptr;
    }
    void Clear() { count = 0; }
};

inline bool SamePoint(POINT a, POINT b) {
    return a.x == b.x && a.y == b.y;
}

inline LONG Clamp(LONG value, LONG low, LONG high) {
    return value < low ? low : (value > high ? high : value);
}

// The desktop as the system reports it: the virtual screen, every monitor, in physical pixels.
struct Desktop {
    // Positions stay one pixel in from the desktop's edges.
    static constexpr LONG inset = 1;

    LONG left, top, width, height;

    // The desktop's last pixel is left + width - 1; a degenerate desktop clamps to its origin.
    POINT Clamped(POINT point) const {
        const LONG lowX = left + inset;
        const LONG lowY = top + inset;
        const LONG highX = width > inset ? left + width - inset : lowX;
        const LONG highY = height > inset ? top + height - inset : lowY;
        return POINT{Clamp(point.x, lowX, highX), Clamp(point.y, lowY, highY)};
    }
    bool operator==(const Desktop& other) const {
        return left == other.left && top == other.top && width == other.width &&
               height == other.height;
    }
    bool operator!=(const Desktop& other) const { return !(*this == other); }
};

// The records of one system call: every contact of the frame the system must hear of and every
// pointer it holds, at most once each.
struct Derivation {
    size_t count = 0;
    POINTER_TOUCH_INFO records[frameCapacity + contactLimit];
};

inline POINTER_TOUCH_INFO Record(UINT32 id, POINTER_FLAGS flags, POINT position) {
    POINTER_TOUCH_INFO record{};
    record.pointerInfo.pointerType = PT_TOUCH;
    record.pointerInfo.pointerId = id;
    record.pointerInfo.pointerFlags = flags;
    record.pointerInfo.ptPixelLocation = position;
    return record;
}

// The next call's records that take the system from `held` towards `frame`, each an allowed
// transition: a touch-down (from nothing or hover), a move, a lift where the system saw the
// contact last (after a move there first when the host moved it before lifting), a hover, a hover
// end; pointers the frame does not carry are ended. Without `admitNew`, contacts the system does
// not hold are left for a later call (the ends go first when both would not fit).
inline void Derive(const Frame& frame, const Held& held, const Desktop& desktop, bool admitNew,
                   Derivation& out) {
    out.count = 0;
    auto add = [&out](UINT32 id, POINTER_FLAGS flags, POINT at) {
        out.records[out.count++] = Record(id, flags, at);
    };
    for (uint32_t i = 0; i < frame.count; ++i) {
        const Contact& c = frame.contacts[i];
        const POINT at = desktop.Clamped(c.position);
        const HeldPointer* h = held.Find(c.id);
        if (h == nullptr) {
            if (!admitNew || c.wanted == Wanted::Gone)
                continue;
            add(c.id, c.wanted == Wanted::Touching ? flagsDown : flagsHover, at);
            continue;
        }
        if (!h->inContact) {
            add(c.id,
                c.wanted == Wanted::Touching   ? flagsDown
                : c.wanted == Wanted::Hovering ? flagsHover
                                               : flagsHoverEnd,
                at);
            continue;
        }
        if (c.wanted == Wanted::Touching) {
            add(c.id, flagsMove, at);
            continue;
        }
        // Windows takes an UP only where the pointer was last: a lift the host made elsewhere is
        // a move there first.
        const POINT liftAt = desktop.Clamped(c.lifted ? c.liftedAt : c.position);
        if (!SamePoint(liftAt, h->position))
            add(c.id, flagsMove, liftAt);
        else
            add(c.id, c.wanted == Wanted::Hovering ? flagsLiftToHover : flagsUp, h->position);
    }
    for (size_t i = 0; i < held.count; ++i) {
        const HeldPointer& h = held.pointers[i];
        bool carried = false;
        for (uint32_t j = 0; j < frame.count && !carried; ++j)
            carried = frame.contacts[j].id == h.id;
        if (!carried)
            add(h.id, h.inContact ? flagsUp : flagsHoverEnd, h.position);
    }
}

// What the system holds once it has accepted `derivation`.
inline void Accept(const Derivation& derivation, Held& held) {
    for (size_t r = 0; r < derivation.count; ++r) {
        const POINTER_INFO& info = derivation.records[r].pointerInfo;
        size_t at = 0;
        while (at < held.count && held.pointers[at].id != info.pointerId)
            ++at;
        if ((info.pointerFlags & POINTER_FLAG_INRANGE) == 0) {
            if (at < held.count) {
                for (size_t k = at + 1; k < held.count; ++k)
                    held.pointers[k - 1] = held.pointers[k];
                --held.count;
            }
            continue;
        }
        const HeldPointer now{info.pointerId, (info.pointerFlags & POINTER_FLAG_INCONTACT) != 0,
                              info.ptPixelLocation};
        if (at < held.count)
            held.pointers[at] = now;
        else if (held.count < contactLimit)
            held.pointers[held.count++] = now;
    }
}

// Pointers the system may hold although what it is known to hold says it does not, in the
// order the system last confirmed them, each with the refusal that doubted it. Every accepted
// call carries every held pointer, so the pointers one refusal doubted were confirmed by one
// call: a cancel of the system ended all of them or none, and what it left standing is the
// pointers of the latest refusals.
struct Doubted {
    Held pointers;
    uint32_t refusal[contactLimit] = {};
    uint32_t refusals = 0;
    // The refusals before the last call the system accepted: that call did not carry the
    // pointers they doubted (it would have settled them).
    uint32_t followed = 0;

    const HeldPointer* Find(UINT32 id) const { return pointers.Find(id); }
    void Clear() { pointers.Clear(); }
    void Remove(size_t at) {
        for (size_t k = at + 1; k < pointers.count; ++k) {
            pointers.pointers[k - 1] = pointers.pointers[k];
            refusal[k - 1] = refusal[k];
        }
        --pointers.count;
    }
};

// After a refusal Windows says nothing of, what `held` said may still be so: its pointers join
// `doubt` (each once, the latest state kept), after the pointers doubted earlier. When the doubt
// is full the longest doubted give way: the system holds no more pointers than the table, and
// what a cancel left standing is the latest.
inline void Doubt(const Held& held, Doubted& doubt) {
    ++doubt.refusals;
    for (size_t i = 0; i < held.count; ++i) {
        const HeldPointer& h = held.pointers[i];
        size_t at = 0;
        while (at < doubt.pointers.count && doubt.pointers.pointers[at].id != h.id)
            ++at;
        if (at < doubt.pointers.count)
            doubt.Remove(at);
        if (doubt.pointers.count == contactLimit)
            doubt.Remove(0);
        doubt.refusal[doubt.pointers.count] = doubt.refusals;
        doubt.pointers.pointers[doubt.pointers.count++] = h;
    }
}

// A call the system accepted settles the doubt of every pointer it carried.
inline void Settle(const Derivation& derivation, Doubted& doubt) {
    for (size_t r = 0; r < derivation.count; ++r) {
        const UINT32 id = derivation.records[r].pointerInfo.pointerId;
        for (size_t i = 0; i < doubt.pointers.count; ++i) {
            if (doubt.pointers.pointers[i].id == id) {
                doubt.Remove(i);
                break;
            }
        }
    }
}

inline const Contact* FindContact(const Frame& frame, UINT32 id);

// Whether the system's pointers would pass `limit` if it still held every doubted one beside
// what `frame` asks of it: then a doubted pointer may be why it refused the frame, named or not.
inline bool Crowded(const Doubted& doubt, const Frame& frame, const Held& base, size_t limit) {
    size_t count = 0;
    for (uint32_t i = 0; i < frame.count; ++i)
        count += frame.contacts[i].wanted != Wanted::Gone ? 1U : 0U;
    for (size_t i = 0; i < base.count; ++i)
        count += FindContact(frame, base.pointers[i].id) == nullptr ? 1U : 0U;
    for (size_t i = 0; i < doubt.pointers.count; ++i) {
        const UINT32 id = doubt.pointers.pointers[i].id;
        count += base.Find(id) == nullptr && FindContact(frame, id) == nullptr ? 1U : 0U;
    }
    return count > limit;
}

// Whether `frame` may have been refused for the doubted pointer at `i`: `base` (what the system
// is known to hold) lacks it, and no call was accepted since it was doubted, or `frame` carries
// its id, or the system would hold too many with it. A call the system accepted since the doubt
// left the pointer out: if every call must name every active pointer, it is gone; if a call may
// leave one out, a pointer the frame does not name is no reason to refuse the frame but for the
// room it takes.
inline bool MayRefuse(const Doubted& doubt, size_t i, const Frame& frame, const Held& base,
                      bool crowded) {
    const UINT32 id = doubt.pointers.pointers[i].id;
    return base.Find(id) == nullptr && (doubt.refusal[i] > doubt.followed || crowded ||
                                        FindContact(frame, id) != nullptr);
}

// `base` with the pointers of the latest refusal that `frame` may have been refused for, as the
// system may hold them, into `held`; false when there is none (`crowded` as above). What a cancel
// left standing is the latest, and one refusal's pointers were all held or none: if the system
// holds any of them it holds all of these, and a call that ends them is one it takes whatever it
// holds of the others (if a call may leave a pointer out) or the one that tells (if not).
inline bool AdoptLatest(const Doubted& doubt, const Frame& frame, const Held& base, bool crowded,
                        Held& held) {
    held = base;
    uint32_t latest = 0;
    for (size_t i = 0; i < doubt.pointers.count; ++i)
        if (MayRefuse(doubt, i, frame, base, crowded) && doubt.refusal[i] > latest)
            latest = doubt.refusal[i];
    if (latest == 0)
        return false;
    for (size_t i = 0; i < doubt.pointers.count && held.count < contactLimit; ++i)
        if (doubt.refusal[i] == latest && base.Find(doubt.pointers.pointers[i].id) == nullptr)
            held.pointers[held.count++] = doubt.pointers.pointers[i];
    return true;
}

// `frame` without the contacts whose ids `doubt` has and `base` lacks, into `out`: deriving from
// it over the adopted reading ends the adopted pointers (a pointer the frame does not carry is
// ended) and leaves the rest as the frame asks; the host's new contacts of doubted ids wait for
// the next call.
inline void Without(const Frame& frame, const Doubted& doubt, const Held& base, Frame& out) {
    out.count = 0;
    out.handOvers = frame.handOvers;
    for (uint32_t i = 0; i < frame.count; ++i) {
        const UINT32 id = frame.contacts[i].id;
        if (doubt.Find(id) != nullptr && base.Find(id) == nullptr)
            continue;
        out.contacts[out.count++] = frame.contacts[i];
    }
}

// The readings of the system's state after a refusal Windows says nothing of: as the injector
// knows it (as-is), every contact cancelled (afresh), or as known with the latest doubted
// pointers still held (adopted, and ended).
enum class Reading : uint8_t { AsIs, Afresh, Adopted };
constexpr size_t readingCount = 3;

// The reading the next call takes, from how often a call of each was refused since the system
// last accepted one. A passing refusal can meet the right reading, and one the system changes
// nothing on leaves it right, so no reading is given up; the one refused least goes next. As-is
// goes twice first: a single passing refusal must not make afresh, which may leave a pointer
// out, the system's state. On a tie afresh goes first, then adopted, then as-is: a refusal the
// system cancels on makes afresh right, one it changes nothing on leaves the others so. Adopted
// is left out while nothing doubted may be why the frame was refused.
inline Reading NextReading(const uint32_t (&refused)[readingCount], bool canAdopt) {
    const uint32_t asIs = refused[static_cast<size_t>(Reading::AsIs)];
    if (asIs < 2)
        return Reading::AsIs;
    const uint32_t afresh = refused[static_cast<size_t>(Reading::Afresh)];
    const uint32_t adopted = refused[static_cast<size_t>(Reading::Adopted)];
    if (afresh <= asIs - 1 && (!canAdopt || afresh <= adopted))
        return Reading::Afresh;
    if (canAdopt && adopted <= asIs - 1)
        return Reading::Adopted;
    return Reading::AsIs;
}

// Whether the system holds every contact of the frame as the host wants it, and nothing else.
inline bool Settled(const Frame& frame, const Held& held) {
    size_t carried = 0;
    for (uint32_t i = 0; i < frame.count; ++i) {
        const Contact& c = frame.contacts[i];
        const HeldPointer* h = held.Find(c.id);
        if (h != nullptr)
            ++carried;
        const bool as = c.wanted == Wanted::Gone       ? h == nullptr
                        : c.wanted == Wanted::Touching ? h != nullptr && h->inContact
                                                       : h != nullptr && !h->inContact;
        if (!as)
            return false;
    }
    return carried == held.count;
}

inline const Contact* FindContact(const Frame& frame, UINT32 id) {
    for (uint32_t i = 0; i < frame.count; ++i)
        if (frame.contacts[i].id == id)
            return &frame.contacts[i];
    return nullptr;
}

// Whether `next` (the frame handed over after `last`) may join it without a touch being lost: no
// contact changed by `last` (new, down, lifted, ended) changes again in `next`, not even in
// position, and the joined frame fits.
inline bool CanMerge(const Frame& last, const Frame& next) {
    uint32_t kept = next.count;
    for (uint32_t i = 0; i < last.count; ++i) {
        const Contact& before = last.contacts[i];
        const Contact* after = FindContact(next, before.id);
        if (after == nullptr) {
            // Ended in `last` and gone from the table since: its end stays in the joined frame.
            ++kept;
            continue;
        }
        if (before.transition &&
            (after->transition || after->wanted != before.wanted ||
             !SamePoint(after->position, before.position)))
            return false;
    }
    return kept <= frameCapacity;
}

// Joins `next` into `last`: `next`'s contacts with the changes `last` carried, then the ends of
// `last` that `next` no longer carries.
inline void Merge(Frame& last, const Frame& next) {
    Frame joined;
    joined.count = 0;
    joined.handOvers = last.handOvers + next.handOvers;
    for (uint32_t i = 0; i < next.count; ++i) {
        Contact c = next.contacts[i];
        if (const Contact* before = FindContact(last, c.id)) {
            c.transition = c.transition || before->transition;
            if (!c.lifted && before->lifted && c.wanted != Wanted::Touching) {
                c.lifted = true;
                c.liftedAt = before->liftedAt;
            }
        }
        joined.contacts[joined.count++] = c;
    }
    for (uint32_t i = 0; i < last.count && joined.count < frameCapacity; ++i)
        if (FindContact(next, last.contacts[i].id) == nullptr)
            joined.contacts[joined.count++] = last.contacts[i];
    last.count = joined.count;
    last.handOvers = joined.handOvers;
    for (uint32_t i = 0; i < joined.count; ++i)
        last.contacts[i] = joined.contacts[i];
}

} // namespace orvo::pc::tavik::injection
