#include "platform/cleanup.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os_error.hpp"

namespace vantrell {

namespace {

// A slot moves free -> filling -> ready on registration and ready -> free on unregistration.
// The handler takes ready slots to claimed before it reads their path, so a registration never
// rewrites bytes the handler is reading; a claimed slot is never reused (the process is ending).
enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2, kClaimed = 3 };

struct Slot {
    std::atomic<int> state{kFree};
    char path[kCleanupPathBytes];
};

static_assert(std::atomic<int>::is_always_lock_free, "the interrupt handler needs lock-free atomics");

Slot g_slots[kCleanupSlots];

// Every signal whose default action ends the process and that a user or a session sends to stop
// a run: an interrupt, a polite termination, the terminal going away, a quit from the keyboard.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void remove_registered_and_exit(int signo) {
    for (Slot& slot : g_slots) {
        int expected = kReady;
        if (slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) {
            (void)::unlink(slot.path);
        }
    }
    ::_exit(128 + signo);
}

}  // namespace

CleanupSlot register_cleanup_path(const std::filesystem::path& path) noexcept {
    const std::string& bytes = path.native();
    if (bytes.empty() || bytes.size() >= kCleanupPathBytes) return kNoCleanupSlot;
    for (std::size_t i = 0; i < kCleanupSlots; ++i) {
        Slot& slot = g_slots[i];
        int expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) continue;
        std::memcpy(slot.path, bytes.c_str(), bytes.size() + 1);
        slot.state.store(kReady, std::memory_order_release);
        return static_cast<CleanupSlot>(i);
    }
    return kNoCleanupSlot;
}

void unregister_cleanup_path(CleanupSlot slot) noexcept {
    if (slot < 0 || static_cast<std::size_t>(slot) >= kCleanupSlots) return;
    int expected = kReady;
    // Failing means the handler claimed the slot and is about to end the process.
    (void)g_slots[slot].state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel);
}

Status install_interrupt_cleanup() {
    struct sigaction action {};
    action.sa_handler = remove_registered_and_exit;
    sigemptyset(&action.sa_mask);
    // Any of them arriving while another is handled waits: one cleanup pass is enough.
    for (const int signo : kCleanupSignals) sigaddset(&action.sa_mask, signo);
    for (const int signo : kCleanupSignals) {
        // A signal ignored since start stays ignored: `nohup` ignores SIGHUP, and a shell ignores
        // SIGINT and SIGQUIT for a background job, so that those runs outlive the terminal.
        struct sigaction current {};
        if (::sigaction(signo, nullptr, &current) != 0) return os_error(errno);
        if (current.sa_handler == SIG_IGN) continue;
        if (::sigaction(signo, &action, nullptr) != 0) return os_error(errno);
    }
    return {};
}

}  // namespace vantrell
