// The injector over the system's touch injection: contact table, frames, the delivery queue,
// clearing, the factory and release.
#include "tavik/TouchInjectorWin8.h"

namespace orvo::pc::tavik {

TouchInjectorWin8::TouchInjectorWin8()
    : contactLock(), initialized(false), maxContacts(0), contacts(),
      initializeTouchInjection(nullptr), injectTouchInput(nullptr), queueLock(),
      injectionQueue() {}

TouchInjectorWin8::~TouchInjectorWin8() = default;

// Binding the system's touch injection is not built yet: no injector becomes ready, and every
// operation answers as on an uninitialised injector.
std::shared_ptr<ITouchInjector> TouchInjectorWin8::InitializeWin8TouchInjector() { return {}; }

bool TouchInjectorWin8::Release() { return true; }
bool TouchInjectorWin8::add_touch(int, int, int, bool) { return false; }
bool TouchInjectorWin8::update_touch(int, int, int, bool) { return false; }
bool TouchInjectorWin8::update_touch_abs(int, int, int, bool) { return false; }
bool TouchInjectorWin8::remove_touch(int) { return false; }
bool TouchInjectorWin8::inject_touches() { return false; }
bool TouchInjectorWin8::clear_touches() { return false; }

int TouchInjectorWin8::InternalInjectTouchInput(const std::vector<POINTER_TOUCH_INFO>&) {
    return 0;
}

void TouchInjectorWin8::DequeInjectionEvent(TouchInjectorWin8*) {}

} // namespace orvo::pc::tavik
