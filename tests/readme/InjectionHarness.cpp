// The injection sample on the simulated machine, whose user32 checks every frame as Windows
// does: each of the sample's frames is accepted, and the contact ends up lifted, none left down.
#include <tavik_win32/sim/User32.h>

#include "SampleOutput.h"

int main() {
    const tavik::readme::SampleRun run = tavik::readme::RunSample();
    bool passed = run.status == 0;
    bool lifted = false;
    size_t frames = 0;
    for (const tavik::sim::TouchInjectionCall& call : tavik::sim::TouchInjectionCalls()) {
        if (call.kind != tavik::sim::TouchInjectionCall::Kind::Inject)
            continue;
        ++frames;
        if (!call.result) {
            std::printf("harness: the system refused frame %zu (error %lu)\n", frames,
                        static_cast<unsigned long>(call.error));
            passed = false;
        }
        for (const POINTER_TOUCH_INFO& contact : call.contacts)
            lifted =
                lifted || (call.result && (contact.pointerInfo.pointerFlags & POINTER_FLAG_UP));
    }
    if (frames < 3 || !lifted) {
        std::printf("harness: %zu frames; the lift %s the system\n", frames,
                    lifted ? "reached" : "never reached");
        passed = false;
    }
    passed = tavik::readme::MachineIsClean() && passed;
    std::puts(passed ? "harness: passed" : "harness: FAILED");
    return passed ? 0 : 1;
}
