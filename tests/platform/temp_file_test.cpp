/*
 * Checks what TempFile guarantees. Each create_in makes a new 0600 file named .tmp plus six
 * alphanumeric characters, which is removed when dropped unless keep() was called, and ownership
 * follows a move. A BufferedWriter's handed_over count always equals the file's size. read_all
 * returns every byte, piece by piece and in order. system_temp_directory uses a non-empty TMPDIR
 * and otherwise /tmp.
 */
#include "platform/temp_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <algorithm>
#include <set>

#include "platform/buffered_writer.hpp"
#include "platform/file_ops.hpp"
#include "support/run_program.hpp"

namespace vantrell {
namespace {

TEST(TempFile, IsANewPrivateFileWithARandomName) {
    test::ScratchDir dir;
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        auto file = TempFile::create_in(dir.tmp());
        ASSERT_TRUE(file) << file.error().text();
        const std::string name = file->path().filename();
        // Ten is the four characters of ".tmp" plus six random ones.
        ASSERT_EQ(name.size(), 10u);
        EXPECT_EQ(name.substr(0, 4), ".tmp");
        for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
        struct stat info {};
        ASSERT_EQ(::stat(file->path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        names.insert(name);
    }
    // No name repeats across the twenty, even though each file was removed before the next was
    // made.
    EXPECT_EQ(names.size(), 20u);
    EXPECT_TRUE(dir.leftovers().empty());  // each was removed when dropped
}

TEST(TempFile, KeptFileSurvivesAndMovesCarryOwnership) {
    test::ScratchDir dir;
    std::filesystem::path kept_path;
    {
        auto file = TempFile::create_in(dir.tmp());
        ASSERT_TRUE(file);
        TempFile moved = std::move(*file);
        kept_path = moved.path();
        moved.keep();
    }
    EXPECT_TRUE(std::filesystem::exists(kept_path));
    // A directory that does not exist gives an error instead of a file.
    EXPECT_FALSE(TempFile::create_in(dir.root() / "missing"));
}

TEST(TempFile, WriterContentReadsBackThroughTheDescriptor) {
    test::ScratchDir dir;
    auto file = TempFile::create_in(dir.tmp());
    ASSERT_TRUE(file);
    std::vector<std::uint8_t> expected;
    {
        BufferedWriter w(file->fd());
        // What it counts as handed over is what the file holds: a reader told that count never
        // waits for bytes still in the buffer.
        const auto expect_handed_over_is_the_file = [&](std::size_t step) {
            const auto size = file_size(file->fd());
            ASSERT_TRUE(size);
            EXPECT_EQ(w.handed_over(), *size) << "after piece " << step;
        };
        // Pieces below, at and above the buffer size.
        for (std::size_t size : {3u, 8192u, 10u, 20000u, 8190u, 1u}) {
            // Each piece is filled with the low byte of its size, so swapped pieces show in the
            // bytes read back: 20000 gives 20000 - 78 * 256 = 32.
            std::vector<std::uint8_t> piece(size, static_cast<std::uint8_t>(size));
            expected.insert(expected.end(), piece.begin(), piece.end());
            ASSERT_TRUE(w.write(piece));
            expect_handed_over_is_the_file(size);
        }
        ASSERT_TRUE(w.flush());
        // After flush nothing is buffered, so the count must match the file size and the total
        // written.
        expect_handed_over_is_the_file(0);
        EXPECT_EQ(w.handed_over(), expected.size());
    }
    auto back = file->read_all();
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::ranges::equal(back->bytes(), expected));
}

TEST(TempFile, ReadAllHandsOverEveryPieceInOrder) {
    test::ScratchDir dir;
    auto file = TempFile::create_in(dir.tmp());
    ASSERT_TRUE(file);
    // More than one piece of the read, with a short last one.
    std::vector<std::uint8_t> expected(40 * 1024 * 1024 + 123);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i % 251);
    {
        BufferedWriter w(file->fd());
        ASSERT_TRUE(w.write(expected));
        ASSERT_TRUE(w.flush());
    }
    FileBuffer back;
    std::vector<std::uint8_t> pieces;
    std::size_t count = 0;
    // The buffer passed in collects the whole content while the callback sees each piece, and both
    // must equal what was written.
    ASSERT_TRUE(file->read_all(back, [&](std::span<const std::uint8_t> piece) {
        pieces.insert(pieces.end(), piece.begin(), piece.end());
        ++count;
    }));
    EXPECT_GT(count, 1u);
    EXPECT_TRUE(std::ranges::equal(back.bytes(), expected));
    EXPECT_EQ(pieces, expected);
}

TEST(TempFile, SystemDirectoryIsTmpdirElseTmp) {
    const char* old = std::getenv("TMPDIR");
    // The old value is copied because setenv may overwrite the string that getenv pointed to.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", "/some/where", 1);
    EXPECT_EQ(system_temp_directory(), "/some/where");
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(system_temp_directory(), "/tmp");
    if (old) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

}  // namespace
}  // namespace vantrell
