#include "BenchSupport.h"

#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> allocations{0};
thread_local uint64_t threadAllocations = 0;

void Count() {
    allocations.fetch_add(1, std::memory_order_relaxed);
    ++threadAllocations;
}
} // namespace

uint64_t tavik::bench::Allocations() {
    return allocations.load(std::memory_order_relaxed);
}
uint64_t tavik::bench::ThreadAllocations() {
    return threadAllocations;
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
