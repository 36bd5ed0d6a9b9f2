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
// huge-page boundary. A freed one is kept while what is allowed leaves room for it: what the
// decode budget has free, and the reserve it adds (see engine/budget.hpp), so that a job whose
// share fills the budget still finds pages to reuse. A kept block larger than the size asked is
// split, its tail kept for the next block; one smaller is grown by moving its pages, so only the
// part past them is new. Measured with Release builds run alternately (medians), against the
// design before (kept blocks only within what the budget had free, cut to each size asked) and
// the heap alone before that, wall and CPU time:
// - six BXML documents of 8,000,000 renamed texts, one worker: 0.92 and 0.92 of the design
//   before; 1.15 and 1.15 of the heap's (4.0 s of system time against 0.8). The budget holds
//   each document's change records to the end, so every job's share fills what is left and only
//   the reserve is left for kept blocks: the 612 MiB block of each document's changes, and most
//   of the 1.2 GiB its rewrite maps, are mapped anew for the next one. Run after itself rather
//   than after the heap, the program spends 2.0 s of system time there;
// - 64 zstd frames whose windows are 2^27 bytes, default workers: 1.10 of the heap's wall time,
//   0.77 of its CPU time (the heap peaks past the bound there, at 2187 MiB);
// - 40 fragments of 200 and 34 MiB in turn, one worker: 0.86 and 0.87 of the heap's;
// - 128 fragments of 60 MiB, 3 workers: 0.97 and 0.98 of the design before (0.6 s of system
//   time against 3.8);
// - 24 fragments of 80 MiB: 0.96 and 1.00; the 1 GiB bench archive: 0.96 and 0.92; 40 meshes of
//   12 MiB: 1.01 and 1.02; BXML documents of 39 MiB between fragments of 64 MiB, 8 workers: 0.98
//   and 0.97 of the design before, 1.07 and 1.04 of the heap's.
// At 64 workers the peaks stayed within the bound: 1511 to 1514 MiB on the 60 MiB fragments,
// 1576 to 1583 on the six documents, 1310 to 1312 on the windows, 1575 to 1619 on the
// alternating sizes (under a bound of 2048 to 2118).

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
// while what is allowed leaves room for them, so a later block is served from pages that are
// already there. A tail too small to serve a block is unmapped; one that cannot be unmapped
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
        // Its pages cannot be moved: they make room for new ones, or stay kept if they cannot go.
        if (!forget(*below)) {
            keep(*below);
            below = nullptr;
        }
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
