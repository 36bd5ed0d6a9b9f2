#include "main/cli.hpp"
#include "main/desktop.hpp"
#include "platform/memory.hpp"

int main(int argc, char** argv) {
    vantrell::keep_freed_memory();
    return vantrell::process_entry(argc, argv, vantrell::run_desktop_app);
}
