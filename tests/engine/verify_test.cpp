// Verification of the written archive, shown by damaging the temporary file after it was
// written and before it is read back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "erp/archive.hpp"
#include "platform/file_read.hpp"
#include "support/archive_builder.hpp"
#include "support/bytes.hpp"
#include "support/conversion_fixture.hpp"
#include "support/srv_builder.hpp"

namespace vantrell::test {
namespace {

using VerifyTest = ConversionTest;

// Resource 0 changes (its URI), resource 1 is renamed only, resource 2 stays as it is.
ByteVec sample_archive() {
    ArchiveSpec spec;
    spec.entries = {entry("a", "GfxSRVResource", 2,
                          {fragment("DATA", build_srv("eaid://old/x"), kZstd), fragment("KEEP", build_srv("eaid://k"))}),
                    entry("old_b", "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://b"), kZlib)}),
                    entry("c", "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://c"))})};
    return build_archive(spec).bytes;
}

// Overwrites bytes of the written file in place, at a position found in its parsed directory.
using Damage = std::function<void(int fd, const ByteVec& bytes, const ErpArchive& archive)>;

void put(int fd, std::uint64_t pos, Bytes bytes) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(pos)), static_cast<ssize_t>(bytes.size()));
}

void flip(int fd, const ByteVec& bytes, std::uint64_t pos) {
    const std::uint8_t b = bytes.at(pos) ^ 0x20;  // a letter stays a letter: the text stays UTF-8
    put(fd, pos, Bytes(&b, 1));
}

struct DamageCase {
    std::string name;
    Damage damage;
    std::string error;
};

TEST_F(VerifyTest, DamageFoundOnReadBackFailsTheConversion) {
    const std::vector<DamageCase> cases = {
        {"packed byte of an untouched fragment",
         [](int fd, const ByteVec& b, const ErpArchive& a) { flip(fd, b, a.entries[2].fragments[0].start + 3); },
         "Verification: packed data mismatch"},
        {"stored hash of a changed resource",
         [](int fd, const ByteVec& b, const ErpArchive& a) {
             flip(fd, b, a.entries[0].entry_start + a.entries[0].hash_offset);
         },
         "Verification: resource hash mismatch"},
        {"identifier",
         [](int fd, const ByteVec& b, const ErpArchive& a) { flip(fd, b, a.entries[1].entry_start + 7); },
         "Verification: resource metadata changed"},
        {"fragment tag",
         [](int fd, const ByteVec& b, const ErpArchive& a) {
             flip(fd, b, a.entries[1].entry_start + a.entries[1].fragments[0].record_offset);
         },
         "Verification: fragment metadata changed"},
        {"decoded size of a changed fragment",
         [](int fd, const ByteVec&, const ErpArchive& a) {
             const ErpFragment& f = a.entries[0].fragments[0];
             ByteVec size(8);
             store_u64(size.data(), f.decoded_size + 1);
             put(fd, a.entries[0].entry_start + f.record_offset + 12, size);
         },
         "Decoded size mismatch: expected 38, got 37."},
        {"truncated file", [](int fd, const ByteVec&, const ErpArchive&) { ASSERT_EQ(::ftruncate(fd, 20), 0); },
         "Truncated binary data"},
    };
    const ByteVec archive = sample_archive();
    for (const DamageCase& c : cases) {
        Progress progress;
        EngineHooks hooks;
        hooks.before_verify = [&](const TempFile& written) {
            auto read = read_whole_file(written.path());
            ASSERT_TRUE(read);
            const ByteVec bytes(read->begin(), read->end());
            auto parsed = parse_archive(bytes);
            ASSERT_TRUE(parsed);
            const int fd = ::open(written.path().c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            c.damage(fd, bytes, *parsed);
            ::close(fd);
        };
        auto outcome = convert(archive, make_rules({"old"}, "new"), hooks, 1, &progress);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().text(), c.error) << c.name;
        EXPECT_LT(progress.done_count(), 3u) << c.name;
        EXPECT_TRUE(leftovers().empty()) << c.name;
    }
}

TEST_F(VerifyTest, ADamagedRecordIsFoundWhenAnotherResourceCheckedTheSameContent) {
    // Two one-fragment resources whose records point at one range holding the source, so both
    // are written from one replacement; the second record's decoded size is damaged. Each
    // record must be checked as it stands, even after the first one proved the content.
    const ByteVec payload = build_srv("eaid://old/shared");
    std::vector<EntrySpec> entries = {entry("res_0", "GfxSRVResource", 2, {fragment("DATA", payload, kZstd)}),
                                      entry("res_1", "GfxSRVResource", 2, {fragment("DATA", payload, kZstd)})};
    entries[1].fragments[0].same_range_as = std::pair{0, 0};
    ArchiveSpec spec;
    spec.entries = entries;
    const ByteVec archive = build_archive(spec).bytes;
    EngineHooks hooks;
    hooks.before_verify = [&](const TempFile& written) {
        auto read = read_whole_file(written.path());
        ASSERT_TRUE(read);
        auto parsed = parse_archive(read->bytes());
        ASSERT_TRUE(parsed);
        const ErpEntry& second = parsed->entries[1];
        ByteVec size(8);
        store_u64(size.data(), second.fragments[0].decoded_size + 1);
        const int fd = ::open(written.path().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        put(fd, second.entry_start + second.fragments[0].record_offset + 12, size);
        ::close(fd);
    };
    // One worker checks the resources in order, so the first one always proves the content first.
    auto outcome = convert(archive, make_rules({"old"}, "new"), hooks, 1);
    ASSERT_FALSE(outcome) << "the damaged record passed";
    const std::size_t renamed = build_srv("eaid://new/shared").size();
    EXPECT_EQ(outcome.error().text(), "Decoded size mismatch: expected " + std::to_string(renamed + 1) + ", got " +
                                          std::to_string(renamed) + ".");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(VerifyTest, ReadsBackThroughTheOpenFileNotItsName) {
    // Something swaps the name for another file; the engine still checks what it wrote.
    EngineHooks hooks;
    std::filesystem::path swapped;
    hooks.before_verify = [&](const TempFile& written) {
        swapped = written.path();
        ASSERT_EQ(::unlink(swapped.c_str()), 0);
        write_file(swapped, to_bytes("not an archive"));
    };
    auto outcome = convert(sample_archive(), make_rules({"old"}, "new"), hooks);
    ASSERT_TRUE(outcome) << outcome.error().text();
    ASSERT_TRUE(outcome->prepared);
    auto kept = outcome->prepared->file.read_all();
    ASSERT_TRUE(kept);
    EXPECT_EQ(outcome->report.output_md5, to_hex(md5_of(kept->bytes())));
    EXPECT_TRUE(parse_archive(kept->bytes()));
}

}  // namespace
}  // namespace vantrell::test
