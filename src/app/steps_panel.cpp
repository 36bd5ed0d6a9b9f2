#include "app/steps_panel.hpp"

namespace vantrell {

void show_steps_scroll(bool, App&, const std::shared_ptr<WindowContext>&) {}

}  // namespace vantrell
