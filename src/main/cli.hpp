#pragma once

namespace vantrell {

// Parses the command line, runs the chosen runner and returns the process exit code.
int process_entry(int argc, char** argv);

}  // namespace vantrell
