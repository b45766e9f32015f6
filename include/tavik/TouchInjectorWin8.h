// The injector over the operating system's touch injection (user32's InitializeTouchInjection and
// InjectTouchInput, bound at run time).
//
// Obtain a working one from InitializeWin8TouchInjector; a default-constructed injector is never
// initialised and refuses every operation. Operations may be called from any thread and never
// wait for the system: frames are delivered on a thread of the process-wide pool, one system call
// per frame in the order they were handed over, and their outcome reaches only the log. Every
// frame is one the system accepts whatever the host did since the last one: the delivery knows
// which pointers the system holds and sends each contact's allowed transition towards what the
// host asked (a touch-down, a move, a lift at the last position sent, an end), and after a
// refusal or a time-out it starts the contacts afresh. Release and destruction end every pointer
// the system holds and wait until that closing frame has been delivered. Owned through the shared
// pointer the factory returns. Not copyable.
//
// Locks: contactLock (recursive) guards the table, the state and the entry points for every
// public operation; queueLock guards the queue and is held only to hand a frame over or take the
// queue. contactLock is always taken before queueLock; a delivery takes only queueLock, and never
// holds either while it calls the system or the logger. The logger is never called with a lock
// of the injector held, so a log sink may call back into the injector.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <tavik_win32.h>

#include "tavik/Export.h"
#include "tavik/ITouchInjector.h"

namespace orvo::pc::tavik {

TAVIK_SUPPRESS_DLL_INTERFACE_WARNING

class TAVIK_API TouchInjectorWin8 : public ITouchInjector {
public:
    typedef BOOL(WINAPI* InitializeTouchInjectionFunction)(UINT32 maxCount, DWORD dwMode);
    typedef BOOL(WINAPI* InjectTouchInputFunction)(UINT32 count,
                                                   const POINTER_TOUCH_INFO* contacts);
    typedef int(WINAPI* GetSystemMetricsFunction)(int index);

    // An uninitialised injector.
    TouchInjectorWin8();
    // Ends all contacts, waits until that has been delivered, unbinds the entry points, then
    // gives back its reference to user32.
    ~TouchInjectorWin8() override;
    TouchInjectorWin8(const TouchInjectorWin8&) = delete;
    TouchInjectorWin8& operator=(const TouchInjectorWin8&) = delete;

    // Ends all contacts, waits until that has been delivered, and disables the injector for
    // good; always true.
    bool Release() override;
    // Adds a contact at (x, y), touching or hovering; false if `id` is present or the table
    // already holds the 20 contacts the system was initialised for.
    bool add_touch(int id, int x, int y, bool hover) override;
    // Moves a contact by (dx, dy) (wrapping 32-bit addition); hovering a touching contact lifts
    // it where it is. False if `id` is absent.
    bool update_touch(int id, int dx, int dy, bool hover) override;
    // As update_touch, to (x, y).
    bool update_touch_abs(int id, int x, int y, bool hover) override;
    // Marks a contact to be ended by the next frame; false if `id` is absent.
    bool remove_touch(int id) override;
    // Hands the whole table over as one frame (positions clamped to the desktop, one pixel in
    // from its edges) and advances every contact; true also for an empty table, which hands
    // nothing over unless the system still holds a pointer to end.
    bool inject_touches() override;
    // Hands over one closing frame that ends every pointer the system holds (a lift at its last
    // position, a hover end) and empties the table.
    bool clear_touches() override;

    // A ready injector for 20 contacts, or an empty pointer on any failure.
    static std::shared_ptr<ITouchInjector> InitializeWin8TouchInjector();

private:
    // What the system holds of one pointer, as the delivery last saw it accepted.
    struct SystemPointer {
        UINT32 pointerId;
        bool inContact; // else hovering
        POINT position;
    };
    // A line a delivery logs once it has let go of the injector.
    struct DeliveryLine {
        int line;
        DWORD error;
    };

    // Queues a copy of `frame` as one frame, its positions clamped to the desktop, and makes sure
    // a delivery will take it; always 1.
    int InternalInjectTouchInput(const std::vector<POINTER_TOUCH_INFO>& frame);
    // One delivery: sends every frame queued, one system call each, in order, until the queue is
    // empty; the lines to log are added to `lines`.
    static void DequeInjectionEvent(TouchInjectorWin8* injector, std::vector<DeliveryLine>& lines);
    // Sends one queued frame as the transitions the system allows.
    void DeliverFrame(const POINTER_TOUCH_INFO* frame, size_t count,
                      std::vector<DeliveryLine>& lines);
    // Sends `outgoing`, derived from `frame`, and meets a refusal: a time-out restarts the
    // system's injection and sends the frame once more afresh; any other refusal leaves the system
    // holding nothing. False when the frame did not go out.
    bool SendDerived(const POINTER_TOUCH_INFO* frame, size_t count, bool admitNew,
                     std::vector<DeliveryLine>& lines);
    // Fills `outgoing` with the records that take the system from what it holds to `frame`;
    // without `admitNew`, pointers the system does not hold are left out.
    void DeriveRecords(const POINTER_TOUCH_INFO* frame, size_t count, bool admitNew);
    // One frame of `outgoing` to the system, with the not-ready retries; the system's state is
    // updated when it is accepted. False with the last refusal's code otherwise.
    bool SendOutgoing(std::vector<DeliveryLine>& lines, DWORD& error);
    // Whether the system may still hold a pointer of ours: it held one after the last delivery,
    // or a delivery is under way.
    bool SystemMayHoldPointers();
    // Waits until every frame handed over so far has been delivered.
    void WaitForDeliveries();

    std::recursive_mutex contactLock;
    bool initialized;
    int32_t maxContacts;
    std::vector<POINTER_TOUCH_INFO> contacts;
    InitializeTouchInjectionFunction initializeTouchInjection;
    InjectTouchInputFunction injectTouchInput;
    std::recursive_mutex queueLock;
    std::vector<POINTER_TOUCH_INFO> injectionQueue;

    // The record count of each frame in injectionQueue, in order (under queueLock).
    std::vector<size_t> injectionFrameSizes;
    // A delivery is submitted or running (under queueLock): it takes every frame queued before
    // it finds the queue empty, so one at a time keeps the frames in order.
    bool deliveryActive;
    // Whether the system holds any pointer of this injector, so that an empty table still ends
    // them; written by the delivery.
    std::atomic<bool> systemHoldsPointers;

    // The delivery's own state, touched only by the one delivery running.
    std::vector<SystemPointer> systemPointers;
    std::vector<POINTER_TOUCH_INFO> outgoing;
    std::vector<POINTER_TOUCH_INFO> deliveryRecords;
    std::vector<size_t> deliveryFrameSizes;
    // The last restart was refused: the next delivery tries it first.
    bool restartPending;
    // The desktop the delivery last saw; a change means the system cancelled every contact.
    LONG desktopLeft, desktopTop, desktopWidth, desktopHeight;

    // Deliveries submitted and not yet finished; Release and the destructor wait for none to
    // remain.
    std::mutex deliveryLock;
    std::condition_variable deliveryFinished;
    size_t pendingDeliveries;
    // The factory's reference to user32, kept while the entry points may be called.
    HMODULE user32;
    // user32's GetSystemMetrics, for the desktop's bounds: bound with the entry points, so that
    // the library does not load user32 into a host that only reads the sensor.
    GetSystemMetricsFunction getSystemMetrics;

    friend struct DeliveryTask;
};

} // namespace orvo::pc::tavik
