#include "app/results_panel.hpp"

namespace vantrell {

void show_results_panel(App&, bool, const std::shared_ptr<WindowContext>&) {}

}  // namespace vantrell
