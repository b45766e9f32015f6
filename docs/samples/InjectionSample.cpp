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
    injector->remove_touch(0);
    injector->inject_touches(); // the lift
    // Returns once every frame handed over has been delivered, the lift included, or after
    // 250 ms at most; a contact still down would be ended by one closing frame.
    injector->Release();
    return 0;
}
