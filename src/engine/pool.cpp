/*
 * Builds a worker pool from a global_control raising the process-wide parallelism limit to the
 * worker count and a task arena of that size; start turns a constructor exception into a failure.
 */
#include "engine/pool.hpp"

#include <algorithm>

namespace vantrell {

bool is_worker_stop(const Error& error) {
    return std::ranges::find(error.chain(), kWorkerStopped) != error.chain().end();
}

WorkerPool::WorkerPool(std::uint64_t workers)
    : limit_(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(workers)),
      arena_(static_cast<int>(workers)) {
    arena_.initialize();
}

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(std::uint64_t workers) {
    try {
        return std::make_unique<WorkerPool>(workers);
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

}  // namespace vantrell
