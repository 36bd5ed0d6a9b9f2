#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "base/error.hpp"

namespace vantrell {

// The worker pool of one conversion: exactly `workers` threads, the calling one included. The
// process-wide limit is raised with it, since the library would otherwise cap an arena at the
// machine's processor count.
class WorkerPool {
public:
    [[nodiscard]] static Result<std::unique_ptr<WorkerPool>> start(std::uint64_t workers);

    // Runs the work on the pool's threads and waits for it. A library exception (say, memory
    // running out inside a job) comes back as an error instead of unwinding through the caller.
    template <class F>
    [[nodiscard]] Status run(F&& work) {
        try {
            arena_.execute(std::forward<F>(work));
            return {};
        } catch (const std::exception& e) {
            return fail(std::string(e.what()));
        }
    }

    explicit WorkerPool(std::uint64_t workers);

private:
    tbb::global_control limit_;
    tbb::task_arena arena_;
};

}  // namespace vantrell
