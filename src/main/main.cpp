#include <cstdio>
#include <string>

#include "main/cli.hpp"
#include "main/desktop.hpp"
#include "platform/memory.hpp"
#include "platform/standard_streams.hpp"

int main(int argc, char** argv) {
    // Before anything opens a file: no data file may take the place of a closed standard stream.
    if (const vantrell::Status streams = vantrell::open_missing_standard_streams(); !streams) {
        const std::string text = streams.error().text() + "\n";
        (void)std::fwrite(text.data(), 1, text.size(), stderr);
        return 1;
    }
    vantrell::keep_freed_memory();
    return vantrell::process_entry(argc, argv, vantrell::run_desktop_app);
}
