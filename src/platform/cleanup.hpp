#pragma once

// Files to remove when the process is interrupted. A Ctrl-C (SIGINT), SIGTERM, a closed terminal
// (SIGHUP) or a Ctrl-\ (SIGQUIT) must not leave half-written temporary files behind, yet the
// destructors that normally remove them never run when a signal ends the process. Temporary files therefore register their paths here while
// they exist, and the interrupt handler unlinks every registered path before the process ends.
//
// The registry is a fixed table of slots with atomic states, so the handler touches no lock and
// no allocation; registering and unregistering may happen on any thread.

#include <cstddef>
#include <filesystem>

#include "base/error.hpp"

namespace vantrell {

// The slot a path was registered in; kNoCleanupSlot when it could not be (table full, or a
// path too long for a slot): such a file is then only removed by its holder.
using CleanupSlot = int;
inline constexpr CleanupSlot kNoCleanupSlot = -1;

inline constexpr std::size_t kCleanupSlots = 32;
inline constexpr std::size_t kCleanupPathBytes = 4096;  // PATH_MAX, the terminating NUL included

// Registers a path (as given: relative paths resolve against the working directory when the
// signal arrives) for removal on an interrupt.
[[nodiscard]] CleanupSlot register_cleanup_path(const std::filesystem::path& path) noexcept;

// Forgets a registration; kNoCleanupSlot is ignored. Call it after the file was removed or moved
// away, so that an interrupt in between still finds the path.
void unregister_cleanup_path(CleanupSlot slot) noexcept;

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT unlink every registered path and end the
// process with exit code 128 + the signal number (130, 143, 129, 131); a signal that was ignored
// when the process started (under nohup, in a background job) stays ignored. Safe to call more
// than once.
[[nodiscard]] Status install_interrupt_cleanup();

}  // namespace vantrell
