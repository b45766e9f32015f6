// The injector over the operating system's touch injection (user32's InitializeTouchInjection and
// InjectTouchInput, bound at run time).
//
// Obtain a working one from InitializeWin8TouchInjector; a default-constructed injector is never
// initialised and refuses every operation. Operations may be called from any thread; frames are
// delivered to the system on a thread of the process-wide pool, and their outcome reaches only
// the log. Owned through the shared pointer the factory returns. Not copyable.
#pragma once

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
    // Ends all contacts, then destroys the injector.
    ~TouchInjectorWin8() override;
    TouchInjectorWin8(const TouchInjectorWin8&) = delete;
    TouchInjectorWin8& operator=(const TouchInjectorWin8&) = delete;

    bool Release() override;
    bool add_touch(int id, int x, int y, bool hover) override;
    bool update_touch(int id, int dx, int dy, bool hover) override;
    bool update_touch_abs(int id, int x, int y, bool hover) override;
    bool remove_touch(int id) override;
    bool inject_touches() override;
    bool clear_touches() override;

    // A ready injector for 20 contacts, or an empty pointer on any failure.
    static std::shared_ptr<ITouchInjector> InitializeWin8TouchInjector();

private:
    int InternalInjectTouchInput(const std::vector<POINTER_TOUCH_INFO>& frame);
    static void DequeInjectionEvent(TouchInjectorWin8* injector);

    std::recursive_mutex contactLock;
    bool initialized;
    int32_t maxContacts;
    std::vector<POINTER_TOUCH_INFO> contacts;
    InitializeTouchInjectionFunction initializeTouchInjection;
    InjectTouchInputFunction injectTouchInput;
    std::recursive_mutex queueLock;
    std::vector<POINTER_TOUCH_INFO> injectionQueue;
};

} // namespace orvo::pc::tavik
