#include <tavik/TouchInjectorWin8.h>

#include <cstdio>

using namespace orvo::pc::tavik;

int main() {
    std::shared_ptr<ITouchInjector> injector = TouchInjectorWin8::InitializeWin8TouchInjector();
    if (!injector) { // the system lacks touch injection
        std::puts("no touch injection");
        return 1;
    }
    injector->add_touch(0, 400, 300, false); // touch down at screen pixel (400, 300)
    injector->inject_touches();              // one frame, delivered asynchronously
    injector->update_touch_abs(0, 420, 310, false);
    injector->inject_touches();
    // The lift: Release ends every contact still down with one closing frame and returns once
    // it has been delivered. A frame handed over just before Release may be discarded, so the
    // last contacts are left to it rather than removed first.
    injector->Release();
    return 0;
}
