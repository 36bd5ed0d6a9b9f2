// The replaced global operator new and delete behind alloc_counter.hpp. Blocks come from
// malloc, or posix_memalign for over-aligned types, so malloc_usable_size can size each one
// again when it is freed.

#include "alloc_counter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Bytes held now: the usable size of every live block from take, less what give_back has released.
constinit std::atomic<std::uint64_t> held{0};
// The highest value held has reached since the last reset. It only rises, except through
// reset_peak.
constinit std::atomic<std::uint64_t> highest{0};

// On failure compare_exchange_weak reloads seen, so the loop ends once highest is at least now,
// whether this thread stored it or another did.
void raise_peak(std::uint64_t now) {
    std::uint64_t seen = highest.load(std::memory_order_relaxed);
    while (seen < now && !highest.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

void* take(std::size_t size, std::size_t alignment) {
    // A request of zero bytes asks for one byte, so each call still returns its own block.
    if (size == 0) size = 1;  // every new returns a distinct block
    while (true) {
        void* block = nullptr;
        // Default alignment uses malloc. Larger alignments use posix_memalign, whose nonzero
        // result means failure and leaves block unspecified, so it is reset to null.
        if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            block = std::malloc(size);
        } else if (posix_memalign(&block, alignment, size) != 0) {
            block = nullptr;
        }
        if (block) {
            // The allocator's rounding counts too: a 1-byte request adds whatever
            // malloc_usable_size reports.
            const std::uint64_t bytes = malloc_usable_size(block);
            // fetch_add returns the old total, so adding bytes gives the new total for the peak.
            raise_peak(held.fetch_add(bytes, std::memory_order_relaxed) + bytes);
            return block;
        }
        // As the standard operator new does: the handler frees memory or throws.
        const std::new_handler handler = std::get_new_handler();
        // With no handler the request fails with bad_alloc; otherwise the handler runs and the
        // loop tries again.
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

// Turns bad_alloc, or anything a handler throws, into nullptr for the nothrow forms.
void* take_or_null(std::size_t size, std::size_t alignment) noexcept {
    try {
        return take(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

void give_back(void* block) noexcept {
    // Deleting null changes no count.
    if (!block) return;
    // Measured with malloc_usable_size, the same way as in take, so each block adds and removes
    // the same amount. It must run before free.
    held.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
    std::free(block);
}

constexpr std::size_t kPlain = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

std::size_t as_size(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

namespace vantrell::test::alloc_counter {

std::uint64_t current() { return held.load(std::memory_order_relaxed); }

std::uint64_t peak() { return highest.load(std::memory_order_relaxed); }

// The peak drops to the bytes held now.
void reset_peak() { highest.store(held.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace vantrell::test::alloc_counter

// Every form of new goes through take, and the nothrow forms through take_or_null.
void* operator new(std::size_t size) { return take(size, kPlain); }
void* operator new[](std::size_t size) { return take(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return take_or_null(size, kPlain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return take_or_null(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t alignment) { return take(size, as_size(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return take(size, as_size(alignment)); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return take_or_null(size, as_size(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return take_or_null(size, as_size(alignment));
}

// Every delete form ignores its size and alignment arguments: give_back measures the block itself,
// and free releases both malloc and posix_memalign blocks.
void operator delete(void* block) noexcept { give_back(block); }
void operator delete[](void* block) noexcept { give_back(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { give_back(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { give_back(block); }
void operator delete(void* block, std::size_t) noexcept { give_back(block); }
void operator delete[](void* block, std::size_t) noexcept { give_back(block); }
void operator delete(void* block, std::align_val_t) noexcept { give_back(block); }
void operator delete[](void* block, std::align_val_t) noexcept { give_back(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { give_back(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { give_back(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { give_back(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { give_back(block); }
