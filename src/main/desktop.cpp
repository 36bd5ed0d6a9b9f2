#include "main/desktop.hpp"

namespace vantrell {

Status run_desktop_app() { return fail("This build does not have the desktop app yet."); }

}  // namespace vantrell
