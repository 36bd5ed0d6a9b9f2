/*
 * Checks that read_whole_file returns a file's exact bytes at several sizes, including /proc files
 * that report a size of 0, and that its errors hold only the system's message. Also checks that
 * FileBuffer keeps its bytes when it grows.
 */
#include "platform/file_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/bytes.hpp"
#include "support/run_program.hpp"

namespace vantrell {
namespace {

TEST(ReadWholeFile, ReadsEveryByte) {
    test::ScratchDir scratch;
    ByteVec big(200000);
    // i * 7 wraps modulo 256, so neighbouring bytes differ and a misplaced piece shows: byte 37
    // holds 259 % 256 = 3.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    const ByteVec cases[] = {{}, {0}, test::to_bytes("ERPK"), big};
    for (const ByteVec& bytes : cases) {
        const auto path = scratch.work() / "file.bin";
        test::write_file(path, bytes);
        const auto read = read_whole_file(path);
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(ByteVec(read->begin(), read->end()), bytes) << bytes.size();
    }
}

TEST(ReadWholeFile, ReadsLargeFilesInPiecesSideBySide) {
    // Large enough for more than one piece, and an odd size so the last piece is a short one.
    test::ScratchDir scratch;
    ByteVec big((std::size_t{129} << 20) + 3);
    // Adding i >> 20, the MiB index, makes the same offset in different MiB hold different bytes,
    // so a piece written to the wrong place fails the compare.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + (i >> 20));
    const auto path = scratch.work() / "large.bin";
    test::write_file(path, big);
    const auto read = read_whole_file(path);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    ASSERT_EQ(read->size(), big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), read->begin()));
}

TEST(FileBuffer, GrowsKeepingItsBytes) {
    FileBuffer buffer(4);
    for (std::uint8_t i = 0; i < 4; ++i) buffer.data()[i] = i;
    // Only the first three bytes count as content, and grow must carry them into the larger
    // storage, as the {0, 1, 2} check confirms.
    buffer.set_size(3);
    buffer.grow(100000);
    EXPECT_GE(buffer.capacity(), 100000u);
    EXPECT_EQ(ByteVec(buffer.begin(), buffer.end()), (ByteVec{0, 1, 2}));
    // The size never passes the capacity.
    buffer.set_size(buffer.capacity() + 1);
    EXPECT_EQ(buffer.size(), buffer.capacity());
    FileBuffer empty;
    EXPECT_TRUE(empty.bytes().empty());
}

TEST(ReadWholeFile, ReadsFilesThatReportNoSize) {
    // /proc files report a size of 0 but have content.
    const auto r = read_whole_file("/proc/self/status");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_NE(std::string(r->begin(), r->end()).find("Name:"), std::string::npos);
}

TEST(ReadWholeFile, FailsWithTheSystemsTextAlone) {
    test::ScratchDir scratch;
    const auto missing = read_whole_file(scratch.work() / "missing.erp");
    ASSERT_FALSE(missing.has_value());
    // The chain has exactly one entry, so no path or context text is added to the system's
    // message.
    EXPECT_EQ(missing.error().chain(), std::vector<std::string>{"No such file or directory"});
    const auto directory = read_whole_file(scratch.work());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().text(), "Is a directory");
}

}  // namespace
}  // namespace vantrell
