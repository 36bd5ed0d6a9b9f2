/*
 * Command-line entry; opening the window hands the process to the desktop program.
 */
#include "main/desktop_handover.hpp"
#include "main/entry.hpp"

int main(int argc, char** argv) { return vantrell::program_main(argc, argv, vantrell::hand_over_to_desktop); }
