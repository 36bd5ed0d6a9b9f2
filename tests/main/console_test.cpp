#include "main/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantrell {
namespace {

TEST(TerminalSafe, ControlsBecomeCodesAndInvalidUtf8TheReplacementCharacter) {
    EXPECT_EQ(terminal_safe("a\x1b[2J\x7F\xC2\x85z\xFF"), "a\\u{1b}[2J\\u{7f}\\u{85}z\xEF\xBF\xBD");
    EXPECT_EQ(terminal_safe("tab\there \"q\" \\"), "tab\\u{09}here \"q\" \\");
    EXPECT_EQ(terminal_safe_quoted("tab\there \"q\" \\ \n\x01"), "tab\\there \\\"q\\\" \\\\ \\n\\u{01}");
    // Printable text beyond ASCII passes as it is.
    EXPECT_EQ(terminal_safe("caf\xC3\xA9 \xE2\x80\xA6"), "caf\xC3\xA9 \xE2\x80\xA6");
}

TEST(WriteStdout, AFullDeviceIsAnErrorThatNamesStandardOutput) {
    // The child sends standard output to /dev/full, where writes fail with ENOSPC. Exit codes 10,
    // 11 and 12 mark setup failure, an unexpected success and a wrong message.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            const int full = ::open("/dev/full", O_WRONLY);
            if (full < 0 || ::dup2(full, 1) != 1) std::_Exit(10);
            const Status written = write_stdout("summary\n");
            if (written) std::_Exit(11);
            std::_Exit(written.error().text() == "Cannot write to standard output: No space left on device" ? 0 : 12);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrell
