// The injector over the operating system's touch injection (user32's InitializeTouchInjection
// and InjectTouchInput, bound at run time).
//
// Obtain a working one from InitializeWin8TouchInjector; a default-constructed injector is never
// initialised and refuses every operation. Windows keeps one injection context per process, so
// while one injector of the process is initialised (not yet released), the factory returns an
// empty pointer and logs one Error line (line 59) instead of re-initialising it under the first
// one. Owned through the shared pointer the factory returns. Not copyable.
//
// The table keeps what the host wants of each contact (touching, hovering or gone, where);
// inject_touches hands that over as one frame and returns at once. A thread of the system's pool
// delivers the frames in order; each system call carries the allowed transition of every contact
// from what the system holds towards what the host wants, so that every touch the host made
// reaches the system as a touch-down and, when it ends, a lift, in order, even when the system
// falters. Nothing is lost to the system's refusals, only late:
// - ERROR_NOT_READY: the call again after 0.1 ms, three times; then the frame waits and the
//   delivery tries again on a pool timer, from 1 ms on, doubling up to 32 ms (always within the
//   system's 100 ms expiry), however quiet the host is meanwhile.
// - ERROR_TIMEOUT: the system's injection is restarted and the frame goes out with every contact
//   started afresh.
// - Any other refusal: the frame goes out again at once as if the system had changed nothing;
//   if that is refused too, with every contact started afresh (as if the system had cancelled
//   them all). What afresh leaves out (the contacts the frame ends) may still be held: a frame
//   the system refuses for them goes out as if it held the latest of them, ending them first,
//   and a call the system accepts with those pointers settles them (else the system's 100 ms
//   expiry does). While refusals go on, each call takes the reading refused least; a try sends
//   each once and then waits as a stalled frame does.
// One incident (from the first refusal to the next accepted call) writes at most one line of each
// kind. Frames waiting for a slow system merge where nothing is lost (consecutive moves join;
// touch-downs, lifts and ends are kept); up to 256 wait, in storage allocated once (about 250 KB),
// so a hand-over never allocates, backlog or not. A host that hands over more changes of state
// than that while the system refuses has each further frame folded into the last one waiting,
// which can lose a change of state in between (a short tap, a lift and touch again), counted as
// a frame dropped; what the system ends up holding is still what the host wants.
//
// Keep-alive: while the system holds contacts and no frame has gone out for 50 ms, the delivery
// sends the last frame again (as updates where the contacts are), for up to 500 ms after the last
// frame the host handed over; after that the system expires the contacts (100 ms later) as it
// does for a host that hangs. A host holding contacts should inject at least every 50 ms: it then
// never sees a frame of the injector's own.
//
// Positions are screen pixels of the desktop (the virtual screen) in physical pixels, clamped one
// pixel in from its edges. The desktop is read as a per-monitor-aware thread reads it, whatever
// the host's own awareness (where Windows lacks SetThreadDpiAwarenessContext, before Windows 10
// 1607, it is read in the host's awareness). Hosts should be per-monitor DPI aware, so that the
// positions they compute are physical pixels too.
//
// Release and the destructor end every contact and wait for that closing frame at most 250 ms in
// all (by the performance counter; past the system's 100 ms expiry the system has cancelled the
// contacts anyway), delivering it on the calling thread when no delivery is under way; then they
// unbind and return. A system call already under way when the bound passes finishes after it.
// Neither throws, and neither waits while holding a lock that a host's call needs.
//
// Threads: every operation may be called from any thread; none waits for the system. The logger
// is never called with a lock of the injector held, so a log sink may call back into the
// injector, Release and destruction included.
//
// Locks, in the order they are taken: contactLock (here) guards the table and `initialized`;
// the delivery's timer lock, then its queue lock (src/injection), guard the timer's setting and
// the queue. A delivery never takes contactLock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <tavik_win32.h>

#include "tavik/Export.h"
#include "tavik/ITouchInjector.h"

namespace orvo::pc::tavik {

namespace injection {
struct Contact;
class Delivery;
} // namespace injection

TAVIK_SUPPRESS_DLL_INTERFACE_WARNING

class TAVIK_API TouchInjectorWin8 : public ITouchInjector {
public:
    typedef BOOL(WINAPI* InitializeTouchInjectionFunction)(UINT32 maxCount, DWORD dwMode);
    typedef BOOL(WINAPI* InjectTouchInputFunction)(UINT32 count,
                                                   const POINTER_TOUCH_INFO* contacts);
    typedef int(WINAPI* GetSystemMetricsFunction)(int index);
    typedef DPI_AWARENESS_CONTEXT(WINAPI* SetThreadDpiAwarenessContextFunction)(
        DPI_AWARENESS_CONTEXT context);

    // The bounds stated above, in one place.
    // Contacts the system is initialised for; the table holds no more.
    static constexpr int contactLimit = 20;
    // Frames that may wait at once for a slow system.
    static constexpr int queueCapacity = 256;
    // ERROR_NOT_READY: retries at once, their pause, then the pool timer's first and longest
    // back-off.
    static constexpr int notReadyRetries = 3;
    static constexpr int notReadyPauseMicroseconds = 100;
    static constexpr int firstRetryMilliseconds = 1;
    static constexpr int longestRetryMilliseconds = 32;
    // Keep-alive: after this long without a frame, for this long after the host's last one.
    static constexpr int keepAliveMilliseconds = 50;
    static constexpr int keepAliveWindowMilliseconds = 500;
    // Release's and the destructor's wait for the closing frame, in all.
    static constexpr int releaseBoundMilliseconds = 250;

    // An uninitialised injector.
    TouchInjectorWin8();
    // As Release, then closes the delivery's pool timer and gives back the injector's share of
    // the delivery (which gives back user32 once no callback of the pool holds it).
    ~TouchInjectorWin8() override;
    TouchInjectorWin8(const TouchInjectorWin8&) = delete;
    TouchInjectorWin8& operator=(const TouchInjectorWin8&) = delete;

    // Ends all contacts, waits for that within the bound above, and disables the injector for
    // good; always true, never throws.
    bool Release() override;
    // Adds a contact at (x, y), touching or hovering; false if `id` is present (an ended contact
    // stays until the next frame) or the table already holds the 20 contacts the system was
    // initialised for.
    bool add_touch(int id, int x, int y, bool hover) override;
    // Moves a contact by (dx, dy) (wrapping 32-bit addition); hovering a touching contact lifts
    // it where it is. False if `id` is absent.
    bool update_touch(int id, int dx, int dy, bool hover) override;
    // As update_touch, to (x, y).
    bool update_touch_abs(int id, int x, int y, bool hover) override;
    // Marks a contact to be ended by the next frame; false if `id` is absent.
    bool remove_touch(int id) override;
    // Hands the whole table over as one frame and forgets the contacts it ends; true also for an
    // empty table, which hands nothing over.
    bool inject_touches() override;
    // Hands over one frame that ends every contact, and empties the table.
    bool clear_touches() override;

    // A ready injector for 20 contacts, or an empty pointer on any failure, or while another
    // injector of this process is initialised.
    static std::shared_ptr<ITouchInjector> InitializeWin8TouchInjector();

    // What the delivery did since the factory, for a host to judge its session by. Each is read
    // without a lock (a relaxed atomic load); a default-constructed injector reads 0 throughout.
    // Frames are the host's: one per inject_touches or clear_touches that handed one over, and
    // the closing frame of Release. A frame ends as accepted or dropped; until then it is queued
    // (handed over - accepted - dropped).
    uint64_t FramesHandedOver() const noexcept;
    // Frames whose every change the system has taken (merged frames each count).
    uint64_t FramesAccepted() const noexcept;
    // Of those, the frames that met at least one refusal on the way.
    uint64_t FramesAcceptedAfterRetry() const noexcept;
    // Frames given up: left when Release's bound passed, or lost to a full queue.
    uint64_t FramesDropped() const noexcept;
    // Restarts of the system's injection after ERROR_TIMEOUT, and how many the system refused.
    uint64_t Restarts() const noexcept;
    uint64_t RestartsRefused() const noexcept;
    // InjectTouchInput calls refused, by error code; RefusalsOther counts every other code.
    uint64_t RefusalsNotReady() const noexcept;
    uint64_t RefusalsTimeout() const noexcept;
    uint64_t RefusalsInvalidParameter() const noexcept;
    uint64_t RefusalsOther() const noexcept;
    // Every refusal, whatever its code.
    uint64_t Refusals() const noexcept;
    // Keep-alive frames the system accepted (the last frame again while the host was quiet).
    uint64_t KeepAliveFrames() const noexcept;
    // InjectTouchInput calls the system accepted: the host's frames (a frame may take two, a move
    // and then a lift there), keep-alives and resends. Refusals() + CallsAccepted() is every call.
    uint64_t CallsAccepted() const noexcept;

private:
    // Queues the table as one frame (contactLock held); a delivery takes it from there, soon
    // unless Release delivers it itself.
    void InternalInjectTouchInput(bool deliverSoon);
    // Marks every contact of the table as ending, hands it over and empties the table
    // (contactLock held); false when there was nothing to hand over.
    bool HandOverClosingFrame(bool deliverSoon);

    std::recursive_mutex contactLock;
    // Guarded by contactLock.
    bool initialized;
    int32_t maxContacts;
    std::vector<injection::Contact> contacts;
    // The delivery: its queue, what the system holds, the bound entry points, the pool timer and
    // the counts. Shared with the pool callbacks under way, so that Release and destruction need
    // not wait for them beyond their bound. Set once by the factory.
    injection::Delivery* delivery;
};

} // namespace orvo::pc::tavik
