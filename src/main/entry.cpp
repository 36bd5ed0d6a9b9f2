#include "main/entry.hpp"

#include <cstdio>
#include <string>

#include "platform/memory.hpp"
#include "platform/standard_streams.hpp"

namespace vantrell {

int program_main(int argc, char** argv, DesktopRunner desktop) {
    // Before anything opens a file: no data file may take the place of a closed standard stream.
    if (const Status streams = open_missing_standard_streams(); !streams) {
        const std::string text = streams.error().text() + "\n";
        (void)std::fwrite(text.data(), 1, text.size(), stderr);
        return 1;
    }
    keep_freed_memory();
    return process_entry(argc, argv, desktop);
}

}  // namespace vantrell
