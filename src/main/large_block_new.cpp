// The program's operator new and delete: large blocks (see platform/large_blocks.hpp) are mapped
// by the program, everything else comes from malloc. Only the executables link this file; the
// tests keep operator new for the counter they read. Under a sanitizer the sanitizer's own
// allocator stays, so it sees every block.
#include "platform/large_blocks.hpp"

#if !defined(VANTRELL_SANITIZER_ALLOCATOR)

#include <cstdlib>
#include <new>

namespace {

// Null when no block of the size can be had, rounded up to the alignment included.
void* allocate(std::size_t size, std::size_t alignment) noexcept {
    if (size >= vantrell::kLargeBlockBytes) {
        // Blocks start on a 2 MiB boundary, which serves any smaller alignment.
        if (alignment <= (std::size_t{2} << 20)) {
            if (void* p = vantrell::allocate_large_block(size)) return p;
        }
    }
    if (size == 0) size = 1;
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::malloc(size);
    // aligned_alloc takes whole multiples of the alignment.
    std::size_t rounded = 0;
    if (__builtin_add_overflow(size, alignment - 1, &rounded)) return nullptr;
    return std::aligned_alloc(alignment, rounded / alignment * alignment);
}

// While nothing can be had, the new_handler is called to make room and the allocation is tried
// again; without a handler the allocation fails with std::bad_alloc.
void* allocate_or_throw(std::size_t size, std::size_t alignment = 0) {
    while (true) {
        if (void* p = allocate(size, alignment)) return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

// Null where the throwing form would throw; a handler may only throw std::bad_alloc.
void* allocate_or_null(std::size_t size, std::size_t alignment = 0) noexcept {
    try {
        return allocate_or_throw(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void release(void* p) noexcept {
    if (!vantrell::release_large_block(p)) std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_or_throw(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_or_throw(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_or_null(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_or_null(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

#endif
