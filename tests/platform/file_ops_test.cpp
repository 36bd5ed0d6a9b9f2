#include "platform/file_ops.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace vantrell {
namespace {

TEST(BackgroundWriteback, FlushesAFileBesideTheWriter) {
    test::ScratchDir dir;
    const auto path = dir.tmp() / "data.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<std::uint8_t> piece(1 << 20, 0x5A);
    {
        BackgroundWriteback writeback(fd);
        std::uint64_t written = 0;
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
            written += piece.size();
            writeback.advance(written);
        }
        writeback.flush();
        EXPECT_TRUE(writeback.wait_flushed());
        // Asking again gives the same result without another flush.
        EXPECT_TRUE(writeback.wait_flushed());
    }
    auto size = file_size(fd);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 4u << 20);
    ::close(fd);
}

TEST(BackgroundWriteback, FlushFailureReachesTheCaller) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    {
        BackgroundWriteback writeback(ends[1]);
        writeback.advance(10);  // write-back requests on a pipe fail quietly
        const Status flushed = writeback.wait_flushed();  // without flush() first
        ASSERT_FALSE(flushed);
        EXPECT_EQ(flushed.error().text(), std::strerror(EINVAL));
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(BackgroundWriteback, CanBeDroppedInAnyState) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    {
        BackgroundWriteback writeback(ends[1]);
        writeback.advance(1);
        writeback.flush();
    }
    { BackgroundWriteback idle(ends[1]); }
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace vantrell
