#pragma once

#include <memory>

#include "app/app.hpp"

namespace vantrell {

// The left panel's contents: a vertical scroll area holding the three steps.
void show_steps_scroll(bool busy, App& app, const std::shared_ptr<WindowContext>& ctx);

}  // namespace vantrell
