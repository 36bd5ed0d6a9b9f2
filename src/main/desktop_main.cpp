#include "main/desktop.hpp"
#include "main/entry.hpp"

// The desktop program: the same entry as `vantrell`, with the window run in this process.
int main(int argc, char** argv) { return vantrell::program_main(argc, argv, vantrell::run_desktop_app); }
