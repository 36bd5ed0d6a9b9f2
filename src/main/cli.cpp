#include "main/cli.hpp"

#include <cstdio>

namespace vantrell {

int process_entry(int, char**) {
    std::fputs("This build does not have a command line yet.\n", stderr);
    return 1;
}

}  // namespace vantrell
