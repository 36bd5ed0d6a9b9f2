#pragma once

#include <memory>

#include "app/app.hpp"

namespace vantrell {

// The central panel's contents: summary cards, error and status lines, the log.
void show_results_panel(App& app, bool busy, const std::shared_ptr<WindowContext>& ctx);

}  // namespace vantrell
