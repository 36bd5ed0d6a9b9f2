#include "platform/large_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace vantrell {

// Why the program maps these blocks itself. In glibc's one heap, the holes that large payloads
// left between the others lifted 64 workers on 128 fragments of 60 MiB up to 500 MiB above what
// the jobs held. Mapped by glibc one by one, every block's pages were faulted in and cleared
// again, 4 KiB at a time: at 3 workers on those fragments 13.2 s of system time against 0.4 s in
// the heap. And glibc only maps a block when its heap has to grow: once enough lay free there, it
// carved large blocks from the heap after all. Here every block is whole huge pages on a
// huge-page boundary, and a freed one is kept, cut or grown to the next size asked, while a
// decode budget leaves room for it. Measured with Release builds run alternately on a busy
// 8-core machine (load 3 to 19), medians, against the heap alone where the heap was used before:
// - 128 fragments of 60 MiB, 3 workers: 0.95 of the wall time, 0.98 of the CPU time (3.7 s of
//   system time against 0.9), 438 against 766 MiB; at 64 workers 1508 to 1517 MiB over 10 runs,
//   against 1560 to 1749 with every block mapped by glibc, under a bound of 2049;
// - 24 fragments of 80 MiB, zstd, stored and zlib: 1.02 of the wall time, 0.99 of the CPU time;
// - the 1 GiB bench archive: 0.99 of the wall time, 0.99 of the CPU time.
// Measured again on a quieter machine (load 2 to 4): 1.01 and 1.03 on the 80 MiB fragments, 1.00
// and 1.03 on the bench archive, 1.00 and 1.01 on 40 meshes of 12 MiB (no block that large),
// 0.99 and 1.02 on the 60 MiB fragments at 3 workers. What it costs: six BXML documents of
// 8,000,000 renamed texts on one worker take 1.10 of the heap's wall and CPU time (4.2 s of
// system time against 1.6), though 0.84 of glibc's own mapping (3.1 against 5.2): each job's
// share fills most of the budget, so it leaves no room for kept blocks and nearly every block is
// mapped anew. Keeping blocks beyond what the budget has free would win that back at the cost
// of the bound.

namespace {

// Blocks are mapped in whole huge pages on huge-page boundaries, so the kernel can back all of
// them with huge pages: one fault and one clearing per 2 MiB instead of per 4 KiB.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Live and kept blocks at once. Every one holds at least 32 MiB, so the table fills only past
// 32 GiB of them; a block that finds it full comes from elsewhere, and a tail that finds it full
// is unmapped.
constexpr std::size_t kMaxBlocks = 1024;

struct Block {
    std::uintptr_t start = 0;  // 0: the slot is unused
    std::size_t size = 0;
    bool kept = false;  // freed, and kept for reuse
};

struct Blocks {
    std::mutex mutex;
    std::array<Block, kMaxBlocks> table{};
    std::uint64_t kept = 0;     // the bytes of the kept blocks
    // What the callers allow: the sum of the changes they hand on, which may arrive out of order
    // (a budget hands its change on once its own lock is released), so it can dip below 0 for a
    // moment. Cut to 0 there, a change taken away before the one it was counted against would be
    // lost, and the sum would allow more than the budgets have free.
    std::int64_t allowed = 0;
};

constinit Blocks blocks;

std::size_t whole_pages(std::size_t size) { return (size + kHugePage - 1) / kHugePage * kHugePage; }

std::uintptr_t aligned_up(std::uintptr_t p) { return (p + kHugePage - 1) / kHugePage * kHugePage; }

void* address(std::uintptr_t p) { return reinterpret_cast<void*>(p); }

// Address space for `size` bytes on a huge-page boundary, mapped as `protection`.
void* map_aligned(std::size_t size, int protection) {
    void* raw = mmap(nullptr, size + kHugePage, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = aligned_up(start);
    // What is left of the slack if a cut fails holds no pages: it is never touched.
    if (aligned > start) (void)munmap(raw, aligned - start);
    if (const std::size_t after = start + kHugePage - aligned; after > 0) (void)munmap(address(aligned + size), after);
    return address(aligned);
}

void ask_for_huge_pages(void* p, std::size_t size) { (void)madvise(p, size, MADV_HUGEPAGE); }

// Gives back the range reserved for a block that mremap failed to move there. The kernel unmaps
// that range before some of the checks that can still fail, and another thread may have mapped
// into it since: only a range that can be mapped again as a whole is known to be free, and so
// ours to unmap. One that cannot is left as it is: either it is still the reservation, which
// holds address space but no memory, or something else lies there that is not ours to unmap.
void give_back_reservation(void* target, std::size_t size) {
    void* again = mmap(target, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint and may map elsewhere.
    if (again != MAP_FAILED) (void)munmap(again, size);
}

// Unmaps a block and frees its slot; a block whose pages the system would not take back stays
// in the table as it was, so the table always tells what is mapped.
bool forget(Block& b) {
    if (munmap(address(b.start), b.size) != 0) return false;
    if (b.kept) blocks.kept -= b.size;
    b = Block{};
    return true;
}

// Unmaps kept blocks, the largest first, until they fit in what is allowed. A block that cannot
// be unmapped is passed over.
void trim_locked() {
    const auto allowed = static_cast<std::uint64_t>(std::max<std::int64_t>(blocks.allowed, 0));
    std::array<bool, kMaxBlocks> stuck{};
    while (blocks.kept > allowed) {
        std::size_t largest = kMaxBlocks;
        for (std::size_t i = 0; i < kMaxBlocks; ++i) {
            const Block& b = blocks.table[i];
            if (b.kept && !stuck[i] && (largest == kMaxBlocks || b.size > blocks.table[largest].size)) largest = i;
        }
        if (largest == kMaxBlocks) break;
        if (!forget(blocks.table[largest])) stuck[largest] = true;
    }
}

void keep(Block& b) {
    b.kept = true;
    blocks.kept += b.size;
}

// Takes a kept block out of the kept ones, for reuse.
void reuse(Block& b) {
    b.kept = false;
    blocks.kept -= b.size;
}

Block* unused_slot() {
    for (Block& b : blocks.table) {
        if (b.start == 0) return &b;
    }
    return nullptr;
}

// Fits a kept block to `bytes`: the pages past them stay mapped as a kept block of their own,
// while what is allowed leaves room for them, so the next larger block is served from pages that
// are already there. A tail too small to serve a block is unmapped; one that cannot be unmapped
// stays part of the block.
void fit_to(Block& b, std::size_t bytes) {
    reuse(b);
    if (b.size == bytes) return;
    const Block tail{b.start + bytes, b.size - bytes, false};
    Block* slot = tail.size >= kLargeBlockBytes ? unused_slot() : nullptr;
    if (slot) {
        *slot = tail;
        b.size = bytes;
        keep(*slot);
        trim_locked();
    } else if (munmap(address(tail.start), tail.size) == 0) {
        b.size = bytes;
    }
}

// Grows a kept block to `bytes` by moving its pages to a larger range, so only the part past
// them is new; false, with the block as it was, when they cannot be moved.
bool grow(Block& b, std::size_t bytes) {
    void* target = map_aligned(bytes, PROT_NONE);
    if (!target) return false;
    void* moved = mremap(address(b.start), b.size, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (moved == MAP_FAILED) {
        give_back_reservation(target, bytes);
        return false;
    }
    ask_for_huge_pages(moved, bytes);
    b.start = reinterpret_cast<std::uintptr_t>(moved);
    b.size = bytes;
    return true;
}

}  // namespace

void* allocate_large_block(std::size_t size) noexcept {
    if (size < kLargeBlockBytes || size > (std::size_t{1} << 46)) return nullptr;
    const std::size_t bytes = whole_pages(size);
    std::lock_guard lock(blocks.mutex);
    // The kept block closest above the size, fitted to it.
    Block* fit = nullptr;
    Block* below = nullptr;  // the largest one below the size, to grow
    for (Block& b : blocks.table) {
        if (!b.kept) continue;
        if (b.size >= bytes) {
            if (!fit || b.size < fit->size) fit = &b;
        } else if (!below || b.size > below->size) {
            below = &b;
        }
    }
    if (fit) {
        fit_to(*fit, bytes);
        return address(fit->start);
    }
    if (below) {
        reuse(*below);
        if (grow(*below, bytes)) return address(below->start);
        keep(*below);
        // Its pages cannot be moved: they make room for new ones.
        if (!forget(*below)) below = nullptr;
    }
    Block* slot = below ? below : unused_slot();
    if (!slot) return nullptr;
    void* p = map_aligned(bytes, PROT_READ | PROT_WRITE);
    if (!p) return nullptr;
    ask_for_huge_pages(p, bytes);
    *slot = Block{reinterpret_cast<std::uintptr_t>(p), bytes, false};
    return p;
}

bool release_large_block(void* p) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    // Every block starts on a huge-page boundary; other pointers rarely do, and need no lock.
    if (start == 0 || start % kHugePage != 0) return false;
    std::lock_guard lock(blocks.mutex);
    for (Block& b : blocks.table) {
        if (b.start != start || b.kept) continue;
        keep(b);
        trim_locked();
        return true;
    }
    return false;
}

void allow_kept_blocks(std::uint64_t bytes) noexcept {
    std::lock_guard lock(blocks.mutex);
    blocks.allowed += static_cast<std::int64_t>(bytes);
}

void disallow_kept_blocks(std::uint64_t bytes) noexcept {
    std::lock_guard lock(blocks.mutex);
    blocks.allowed -= static_cast<std::int64_t>(bytes);
    trim_locked();
}

std::uint64_t kept_block_bytes() noexcept {
    std::lock_guard lock(blocks.mutex);
    return blocks.kept;
}

}  // namespace vantrell
