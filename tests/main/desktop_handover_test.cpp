#include "main/desktop_handover.hpp"

#include <gtest/gtest.h>
#include <link.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/run_program.hpp"
#include "support/shim_child.hpp"

namespace vantrell {
namespace {

namespace fs = std::filesystem;

TEST(DesktopHandover, MissingDesktopProgramIsAClearFailure) {
    test::ScratchDir scratch;
    // A copy of the command line alone, with no desktop program beside it.
    const fs::path lone = scratch.work() / "vantrell";
    fs::copy_file(VANTRELL_BINARY, lone);
    const test::RunResult r = test::run_program(lone.string(), {}, scratch.tmp(), scratch.work());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Cannot start the desktop window: " + (scratch.work() / kDesktopProgram).string() +
                         ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(scratch.leftovers().empty());
}

// The dynamic loader this test program names; `vantrell` is linked the same way.
std::string program_interpreter() {
    std::string interpreter;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_INTERP) continue;
                *static_cast<std::string*>(data) =
                    reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            }
            return 1;  // the first object is the program
        },
        &interpreter);
    return interpreter;
}

// Started as the loader's argument, by a path relative to another folder: the process image is
// the loader, yet the desktop program beside the real program is the one started.
TEST(DesktopHandover, StartedThroughTheDynamicLoaderFindsTheDesktopProgramBesideItself) {
    test::ScratchDir scratch;
    const fs::path bin = scratch.work() / "bin";
    fs::create_directories(bin);
    fs::copy_file(VANTRELL_BINARY, bin / "vantrell");
    // Stands in for the window and tells the path it was started by.
    std::ofstream(bin / kDesktopProgram) << "#!/bin/sh\necho \"desktop: $0\"\n";
    fs::permissions(bin / kDesktopProgram, fs::perms::owner_all);

    const std::string loader = program_interpreter();
    ASSERT_FALSE(loader.empty());
    const test::RunResult r = test::run_program(loader, {"bin/vantrell"}, scratch.tmp(), scratch.work());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "desktop: " + (fs::canonical(bin) / kDesktopProgram).string() + "\n");
    EXPECT_EQ(r.err, "");
}

// When the file behind the program's mapping cannot be named, the refusal says why, and nothing
// is started from a guessed folder.
TEST(DesktopHandover, StartedThroughTheDynamicLoaderWithoutItsOwnFileIsAClearFailure) {
    test::ScratchDir scratch;
    const fs::path bin = scratch.work() / "bin";
    fs::create_directories(bin);
    fs::copy_file(VANTRELL_BINARY, bin / "vantrell");
    const std::string loader = program_interpreter();
    ASSERT_FALSE(loader.empty());
    const test::RunResult r =
        test::run_with_environment({loader, "bin/vantrell"},
                                   test::shim_environment(VANTRELL_HIDE_MAP_FILES_SHIM, {"TMPDIR=" + scratch.tmp().string()}),
                                   scratch.work());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Cannot start the desktop window: This program was started through " +
                         fs::canonical(loader).string() + ", and the file it runs from cannot be found: Permission denied\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vantrell
