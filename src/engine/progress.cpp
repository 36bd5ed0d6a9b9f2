#include "engine/progress.hpp"

#include <utility>

namespace vantrell {

void Progress::set_stage(std::string_view text, std::uint64_t total_units) {
    std::string copy(text);
    {
        std::lock_guard lock(mutex_);
        stage_.swap(copy);
    }
    // `copy` now holds the old text; it is released outside the lock.
    done.store(0, std::memory_order_relaxed);
    total.store(total_units, std::memory_order_relaxed);
}

std::string Progress::stage() const {
    std::lock_guard lock(mutex_);
    return stage_;
}

}  // namespace vantrell
