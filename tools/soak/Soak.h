// The soak: the touch forwarder on the simulated machine, in real time, at the rate of a 64-byte
// interrupt endpoint at USB high speed (8,000 reports a second), with faults along the way:
// reads that fail, the system refusing frames (not ready, timed out, another error, a failed
// restart), the sensor unplugged and plugged in again, and the injector released while its
// deliveries are pending, then replaced by a new one from the factory.
//
// Every frame is accounted for from the injector's counts (handed over, accepted, dropped) and
// the simulated user32's (every call it received and how it answered), which must agree call for
// call and refusal for refusal with what the soak scripted. A frame is lost when it was handed over
// and never accepted; none may be, and none may be dropped. The sensor sends at its own pace and
// its buffer drops what no read takes in time; every report sent is accounted for by the reader's
// counts and the reports the sensor dropped. The run ends with one line,
//   soak: R reports (D dropped by the sensor), H frames handed over, A accepted, L lost, peak
//   queue Q, memory S->E KiB
// and fails when a frame was lost, the resident size grew beyond noise, an account does not
// balance, or the machine saw a violation or was left holding anything.
#pragma once

#include <ostream>

namespace tavik::soak {

struct SoakOptions {
    double seconds = 30.0;
    // Run, faults included, before the first memory figure, so that the allocator, the pool's
    // threads and the machine's tables have reached their working size.
    double warmupSeconds = 1.5;
    double reportsPerSecond = 8000.0;
    // Growth of the resident size from the start to the end figure that still counts as noise.
    // The simulated machine keeps one byte per read posted (about 8 KiB a second, up to twice
    // that in vector capacity) and the allocator keeps freed memory in its arenas; a frame or a
    // report kept by mistake would cost far more (30 s are some 240,000 of each).
    double memoryNoiseKiB = 1024.0;
};

// 0 when nothing was lost and everything balanced; 1 otherwise (the reasons go to `err`).
int RunSoak(const SoakOptions& options, std::ostream& out, std::ostream& err);

} // namespace tavik::soak
