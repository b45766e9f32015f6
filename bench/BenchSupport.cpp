#include "BenchSupport.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sched.h>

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
thread_local double classificationNs = 0;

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
        const auto start = tavik::bench::Clock::now();
        if (InsideSimulatedMachine())
            ++threadSimulatedAllocations;
        classificationNs += tavik::bench::Nanoseconds(start, tavik::bench::Clock::now());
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
double tavik::bench::ThreadClassificationNs() {
    return classificationNs;
}
void tavik::bench::ClassifyThreadAllocations(bool on) {
    static thread_local bool walked = false;
    if (on && !walked) {
        // The first walk on a thread loads what it needs: before counting starts.
        walked = true;
        inClassification = true;
        InsideSimulatedMachine();
        inClassification = false;
    }
    classifying = on;
}

void tavik::bench::PinThisThread(int cpu) {
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

namespace {
// Each processor's idle time so far (the fourth and fifth fields of its /proc/stat line: idle and
// waiting for I/O), by number.
std::map<int, unsigned long long> IdleTimes() {
    std::map<int, unsigned long long> idle;
    std::FILE* stat = std::fopen("/proc/stat", "r");
    if (stat == nullptr)
        return idle;
    char line[512];
    while (std::fgets(line, sizeof line, stat) != nullptr) {
        int cpu = 0;
        unsigned long long user = 0, nice = 0, system = 0, idleTime = 0, ioWait = 0;
        if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system,
                        &idleTime, &ioWait) == 6)
            idle[cpu] = idleTime + ioWait;
    }
    std::fclose(stat);
    return idle;
}
} // namespace

int tavik::bench::IdlestCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return -1;
    const std::map<int, unsigned long long> before = IdleTimes();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::map<int, unsigned long long> after = IdleTimes();
    int idlest = -1;
    unsigned long long most = 0;
    for (const auto& [cpu, idle] : after) {
        const auto was = before.find(cpu);
        if (was == before.end() || !CPU_ISSET(static_cast<size_t>(cpu), &set))
            continue;
        if (idlest < 0 || idle - was->second > most) {
            idlest = cpu;
            most = idle - was->second;
        }
    }
    return idlest;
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
