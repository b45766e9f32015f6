// The injector over the operating system's touch injection (user32's InitializeTouchInjection and
// InjectTouchInput, bound at run time).
//
// Obtain a working one from InitializeWin8TouchInjector; a default-constructed injector is never
// initialised and refuses every operation. Operations may be called from any thread; frames are
// delivered to the system on a thread of the process-wide pool, one system call per frame in the
// order they were handed over, and their outcome reaches only the log. Release and destruction
// hand over the closing frames of every contact first; destruction waits for the deliveries it
// started. Owned through the shared pointer the factory returns. Not copyable.
//
// Locks: contactLock (recursive) guards the table, the state and the entry points for every
// public operation; queueLock (recursive) guards the queue and is held by a delivery for its whole
// run. contactLock is always taken before queueLock; a delivery takes only queueLock.
#pragma once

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

    // An uninitialised injector.
    TouchInjectorWin8();
    // Ends all contacts, unbinds the entry points, waits for the deliveries this injector
    // started, then gives back its reference to user32.
    ~TouchInjectorWin8() override;
    TouchInjectorWin8(const TouchInjectorWin8&) = delete;
    TouchInjectorWin8& operator=(const TouchInjectorWin8&) = delete;

    // Ends all contacts and disables the injector for good; always true.
    bool Release() override;
    // Adds a contact at (x, y), touching or hovering; false if `id` is present.
    bool add_touch(int id, int x, int y, bool hover) override;
    // Moves a contact by (dx, dy) (wrapping 32-bit addition); hovering a touching contact lifts
    // it where it is. False if `id` is absent.
    bool update_touch(int id, int dx, int dy, bool hover) override;
    // As update_touch, to (x, y).
    bool update_touch_abs(int id, int x, int y, bool hover) override;
    // Marks a contact to be ended by the next frame; false if `id` is absent.
    bool remove_touch(int id) override;
    // Hands the whole table over as one frame (positions clamped to the screen rectangle) and
    // advances every contact; true also for an empty table, which hands nothing over.
    bool inject_touches() override;
    // Hands over three closing frames of every contact (lift, hover end, cancel) and empties
    // the table.
    bool clear_touches() override;

    // A ready injector for 20 contacts, or an empty pointer on any failure.
    static std::shared_ptr<ITouchInjector> InitializeWin8TouchInjector();

private:
    // Queues a copy of `frame` as one frame and starts one delivery; always 1.
    int InternalInjectTouchInput(const std::vector<POINTER_TOUCH_INFO>& frame);
    // One delivery: sends every frame queued, one system call each, in order.
    static void DequeInjectionEvent(TouchInjectorWin8* injector);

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
    // Deliveries submitted and not yet finished; the destructor waits for none to remain.
    std::mutex deliveryLock;
    std::condition_variable deliveryFinished;
    size_t pendingDeliveries;
    // The factory's reference to user32, kept while the entry points may be called.
    HMODULE user32;

    friend struct DeliveryTask;
};

} // namespace orvo::pc::tavik
