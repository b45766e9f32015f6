#include "BenchSupport.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include <tavik_win32/sim/Machine.h>

namespace {
std::atomic<uint64_t> allocations{0};
thread_local uint64_t threadAllocations = 0;
thread_local uint64_t threadSimulatedAllocations = 0;
thread_local bool classifying = false;
thread_local bool inClassification = false;

// The simulated machine's shared object, named by one of its functions.
const char* SimulatedMachineFile() {
    static const char* const file = [] {
        Dl_info info{};
        const void* anchor = reinterpret_cast<const void*>(&tavik::sim::Reset);
        return dladdr(anchor, &info) != 0 ? info.dli_fname : nullptr;
    }();
    return file;
}

// Whether the allocation under way was made inside a call into the simulated machine: a frame of
// its shared object is on the stack.
bool InsideSimulatedMachine() {
    void* frames[64];
    const int depth = backtrace(frames, 64);
    const char* machine = SimulatedMachineFile();
    for (int i = 1; i < depth && machine != nullptr; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr &&
            std::strcmp(info.dli_fname, machine) == 0)
            return true;
    }
    return false;
}

void Count() {
    allocations.fetch_add(1, std::memory_order_relaxed);
    ++threadAllocations;
    // The stack is walked only while a benchmark asks, as it costs microseconds; the walk may
    // allocate itself the first time.
    if (classifying && !inClassification) {
        inClassification = true;
        if (InsideSimulatedMachine())
            ++threadSimulatedAllocations;
        inClassification = false;
    }
}
} // namespace

uint64_t tavik::bench::Allocations() {
    return allocations.load(std::memory_order_relaxed);
}
uint64_t tavik::bench::ThreadAllocations() {
    return threadAllocations;
}
uint64_t tavik::bench::ThreadSimulatedAllocations() {
    return threadSimulatedAllocations;
}
void tavik::bench::ClassifyThreadAllocations(bool on) {
    if (on && !classifying) {
        // The first walk loads what it needs: before counting starts.
        inClassification = true;
        InsideSimulatedMachine();
        inClassification = false;
    }
    classifying = on;
}

void* operator new(std::size_t size) {
    Count();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
    Count();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
