#include "platform/file_ops.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "platform/file_read.hpp"
#include "support/bytes.hpp"
#include "support/run_program.hpp"
#include "support/shim_child.hpp"

namespace vantrell {
namespace {

// A new file of `size` bytes in `dir`, open for reading and writing.
int file_of(const test::ScratchDir& dir, std::size_t size, const char* name = "data.bin") {
    const auto path = dir.tmp() / name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const std::vector<std::uint8_t> bytes(size, 0x5A);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    return fd;
}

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
    // Only proves that a drop at each state neither crashes (a thread left joinable ends the
    // process) nor hangs (a thread that misses the close is joined for ever), and that it leaves
    // the caller's descriptor open, as a drop that took the descriptor for its own would not.
    // That it waits for a request or flush in flight is the next test's.
    test::ScratchDir dir;
    const int fd = file_of(dir, 4096);
    enum State { idle, advanced, flush_asked, flushed };
    for (const State state : {idle, advanced, flush_asked, flushed}) {
        {
            BackgroundWriteback writeback(fd);
            if (state >= advanced) writeback.advance(4096);
            if (state >= flush_asked) writeback.flush();
            if (state == flushed) {
                EXPECT_TRUE(writeback.wait_flushed());
            }
        }
        ASSERT_NE(::fcntl(fd, F_GETFD), -1) << state;
    }
    ::close(fd);
}

TEST(BackgroundWriteback, DroppingWaitsForTheRequestOrFlushInFlight) {
    if (!test::in_shim_child()) {
        test::expect_passed_in_child(test::rerun_under_shim(VANTRELL_HOLD_SHIM, {"VANTRELL_SHIM_HOLD=1"}));
        return;
    }
    const test::HoldShim shim;
    test::ScratchDir dir;
    const int fd = file_of(dir, 1 << 20);
    for (const char* call : {"sync_file_range", "fsync"}) {
        shim.arm(call);
        auto writeback = std::make_unique<BackgroundWriteback>(fd);
        if (std::strcmp(call, "fsync") == 0) {
            writeback->flush();
        } else {
            writeback->advance(1 << 20);
        }
        shim.wait_held();
        // The call goes on until the thread is joined: a drop that does not wait for it returns
        // while the descriptor it was given is still in use.
        writeback.reset();
        if (!shim.returned()) test::fail_in_child(std::string("dropped during ") + call);
    }
    ::close(fd);
}

TEST(CopyFileContents, PlainCopyWithShortReadsTellsWhatAReadOfTheFileSees) {
    // Where the kernel cannot copy between the files, and reads come back shorter than the write
    // buffer (as on network and FUSE file systems), a count told mid-copy falls while bytes are
    // still buffered. The digest that follows the copy reads up to the count it is told.
    if (!test::in_shim_child()) {
        test::expect_passed_in_child(test::rerun_under_shim(
            VANTRELL_SAVE_FAULT_SHIM, {"VANTRELL_SHIM_NO_COPY_RANGE=EXDEV", "VANTRELL_SHIM_SHORT_READS=3000"}));
        return;
    }
    test::ScratchDir dir;
    // Two whole copy pieces of 8 MiB and a short one after them.
    const std::size_t size = (std::size_t{17} << 20) + 5;
    const int from = file_of(dir, size, "from.bin");
    const int to = file_of(dir, 0, "to.bin");
    // The seam is in place: a read asked for more gets the shim's piece.
    ASSERT_TRUE(seek_to_start(from));
    std::vector<std::uint8_t> probe(65536);
    ASSERT_EQ(::read(from, probe.data(), probe.size()), 3000);
    ASSERT_TRUE(seek_to_start(from));

    std::vector<std::uint64_t> told;
    const Status copied = copy_file_contents(from, to, [&](std::uint64_t bytes) -> Status {
        VT_TRY(const std::uint64_t held, file_size(to));
        EXPECT_EQ(bytes, held) << "call " << told.size();
        told.push_back(bytes);
        return {};
    });
    ASSERT_TRUE(copied) << copied.error().text();
    // Counts mid-copy, not only the one at the end after everything is handed over.
    ASSERT_GT(told.size(), 1u);
    EXPECT_EQ(told.back(), size);
    ::close(from);
    ::close(to);
}

TEST(RenameNoReplace, FallbackWhereTheFlagIsRefusedNeverReplaces) {
    // Some file systems answer RENAME_NOREPLACE with EINVAL; the way around it must still refuse
    // a name that is taken.
    if (!test::in_shim_child()) {
        test::expect_passed_in_child(test::rerun_under_shim(VANTRELL_SAVE_FAULT_SHIM, {"VANTRELL_SHIM_NO_RENAMEAT2=EINVAL"}));
        return;
    }
    test::ScratchDir dir;
    const std::filesystem::path from = dir.work() / "new";
    const std::filesystem::path taken = dir.work() / "taken";
    test::write_file(from, test::to_bytes("new bytes"));
    test::write_file(taken, test::to_bytes("old bytes"));
    const auto text_of = [](const std::filesystem::path& path) {
        auto bytes = read_whole_file(path);
        return bytes ? std::string(as_text(*bytes)) : std::string("<unreadable>");
    };

    const Status refused = rename_no_replace(from, taken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), std::strerror(EEXIST));
    EXPECT_EQ(text_of(taken), "old bytes");
    EXPECT_EQ(text_of(from), "new bytes");

    const std::filesystem::path free = dir.work() / "free";
    const Status renamed = rename_no_replace(from, free);
    ASSERT_TRUE(renamed) << renamed.error().text();
    EXPECT_EQ(text_of(free), "new bytes");
    EXPECT_FALSE(std::filesystem::exists(from));
}

}  // namespace
}  // namespace vantrell
