#pragma once

#include "main/cli.hpp"

namespace vantrell {

// What both programs' main() does: makes sure the standard streams are open, sets the memory
// policy and runs process_entry with the given way to open the desktop window.
[[nodiscard]] int program_main(int argc, char** argv, DesktopRunner desktop);

}  // namespace vantrell
