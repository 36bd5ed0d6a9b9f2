#include "main/cli.hpp"

int main(int argc, char** argv) { return vantrell::process_entry(argc, argv); }
