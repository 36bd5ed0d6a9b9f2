#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "base/error.hpp"

namespace vantrell {

// The failure of a pool's work that stopped by an exception instead of returning an error (say,
// memory running out inside a job). The exception's own text follows it as the cause, so the
// command line still tells what happened; the window shows its own sentence for such a stop.
inline constexpr std::string_view kWorkerStopped = "A conversion worker stopped unexpectedly";

// Whether a failure, whatever context was added to it, is a worker that stopped by an exception.
[[nodiscard]] bool is_worker_stop(const Error& error);

// The worker pool of one conversion: exactly `workers` threads, the calling one included. The
// process-wide limit is raised with it, since the library would otherwise cap an arena at the
// machine's processor count.
class WorkerPool {
public:
    [[nodiscard]] static Result<std::unique_ptr<WorkerPool>> start(std::uint64_t workers);

    // Runs the work on the pool's threads and waits for it. An exception thrown inside the work
    // comes back as the stopped worker instead of unwinding through the caller, so everything
    // the conversion holds (its temporary archive included) is released on the ordinary road.
    template <class F>
    [[nodiscard]] Status run(F&& work) {
        try {
            arena_.execute(std::forward<F>(work));
            return {};
        } catch (const std::exception& e) {
            return fail(Error::caused_by(std::string(kWorkerStopped), Error(e.what())));
        } catch (...) {
            return fail(std::string(kWorkerStopped));
        }
    }

    explicit WorkerPool(std::uint64_t workers);

private:
    tbb::global_control limit_;
    tbb::task_arena arena_;
};

}  // namespace vantrell
