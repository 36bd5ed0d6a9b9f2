#include "support/alloc_counter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace vantrell::test::alloc_counter {
namespace {

// Signed: a block freed here may have come from before the counting started (a static's).
std::atomic<std::int64_t> held_now{0};
std::atomic<std::int64_t> held_peak{0};

void* counted_allocation(std::size_t size, std::size_t alignment = 0) {
    void* p = alignment ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                        : std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    const auto block = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t now = held_now.fetch_add(block, std::memory_order_relaxed) + block;
    std::int64_t peak = held_peak.load(std::memory_order_relaxed);
    while (now > peak && !held_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}

void counted_release(void* p) noexcept {
    if (!p) return;
    held_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

std::uint64_t positive(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

}  // namespace

std::uint64_t current() { return positive(held_now.load(std::memory_order_relaxed)); }
std::uint64_t peak() { return positive(held_peak.load(std::memory_order_relaxed)); }
void reset_peak() { held_peak.store(held_now.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace vantrell::test::alloc_counter

using vantrell::test::alloc_counter::counted_allocation;
using vantrell::test::alloc_counter::counted_release;

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void* operator new(std::size_t size, std::align_val_t a) { return counted_allocation(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_allocation(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_allocation(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return counted_allocation(size, static_cast<std::size_t>(a));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t& tag) noexcept {
    return operator new(size, a, tag);
}
void operator delete(void* p) noexcept { counted_release(p); }
void operator delete[](void* p) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_release(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_release(p); }
