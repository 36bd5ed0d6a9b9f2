#include "platform/standard_streams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vantrell {
namespace {

// Whether the descriptor is open on /dev/null itself.
bool on_dev_null(int fd) {
    struct stat null_info {}, fd_info {};
    return ::stat("/dev/null", &null_info) == 0 && ::fstat(fd, &fd_info) == 0 && S_ISCHR(fd_info.st_mode) &&
           fd_info.st_rdev == null_info.st_rdev;
}

TEST(StandardStreams, ClosedOnesAreOpenedOnDevNullAndOpenOnesKept) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // Each set of closed descriptors in a child of its own; the exit code tells what went wrong.
    for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{0, 2}, std::vector<int>{0, 1, 2}}) {
        EXPECT_EXIT(
            {
                // A pipe kept open on the descriptors that stay, to see that they are left alone.
                int kept[2];
                if (::pipe(kept) != 0) std::_Exit(10);
                for (int fd = 0; fd <= 2; ++fd) {
                    if (::dup2(kept[1], fd) != fd) std::_Exit(11);
                }
                for (int fd : closed) ::close(fd);
                if (!open_missing_standard_streams()) std::_Exit(12);
                for (int fd = 0; fd <= 2; ++fd) {
                    const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
                    if (was_closed != on_dev_null(fd)) std::_Exit(20 + fd);
                }
                // A file opened now lands above the standard descriptors.
                const int next = ::open("/dev/zero", O_RDONLY);
                std::_Exit(next > 2 ? 0 : 30);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace vantrell
