// The layout of the written archive: relocated entries and records, header fields, the bytes
// kept between directory and data, and the data laid out again in directory order.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/writer.hpp"
#include "erp/archive.hpp"
#include "platform/file_ops.hpp"
#include "support/archive_builder.hpp"
#include "support/conversion_fixture.hpp"
#include "support/srv_builder.hpp"

namespace vantrell::test {
namespace {

using WriterTest = ConversionTest;

Bytes range_of(const ByteVec& file, const ErpFragment& f) { return Bytes(file).subspan(f.start, f.end - f.start); }

struct Layout {
    std::uint32_t version;
    std::uint32_t convention;
};

class WriterLayoutTest : public ConversionTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(WriterLayoutTest, RelocatesEverythingAndKeepsWhatItMust) {
    ArchiveSpec spec;
    spec.version = GetParam().version;
    spec.length_convention = GetParam().convention;
    spec.header_8_15 = {1, 2, 3, 4, 5, 6, 7, 8};
    spec.header_40_47 = {9, 10, 11, 12, 13, 14, 15, 16};
    spec.directory_gap = to_bytes("GAP BYTES");
    spec.data_tail = to_bytes("unreferenced tail");

    // 0: renamed (grows by 4) with fragment 2 of 3 changed; a gap before its first fragment.
    EntrySpec first = entry("old_one", "GfxSRVResource", 2,
                            {fragment("AAAA", build_srv("eaid://a"), kZlib), fragment("EMPT", ""),
                             fragment("CCCC", build_srv("eaid://old"), kZstd)});
    first.fragments[0].gap_before = 5;
    first.fragments[0].reserved = 0xDEADBEEF;
    first.v4_reserved = 0x1234;
    // 1: untouched, sharing its range with fragment 0 of entry 0.
    EntrySpec second = entry("other", "GfxSRVResource", 2, {fragment("AAAA", build_srv("eaid://a"), kZlib)});
    second.fragments[0].same_range_as = std::pair{0, 0};
    // 2: no fragments at all, renamed and shrinking.
    EntrySpec third = entry("old_old_none", "GfxSRVResource", 2);
    spec.entries = {first, second, third};
    const BuiltArchive built = build_archive(spec);

    auto outcome = convert(built.bytes, make_rules({"old"}, "newer"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    const ByteVec out = output_bytes(*outcome);
    auto in_archive = parse_archive(built.bytes);
    auto out_archive = parse_archive(out);
    ASSERT_TRUE(in_archive && out_archive);
    EXPECT_EQ(out_archive->length_convention, GetParam().convention);

    // Header: only the directory size and data offset move.
    const std::uint64_t d = out_archive->data_offset;
    EXPECT_EQ(load_u64(out.data() + 24), d - 48);
    EXPECT_EQ(load_u64(out.data() + 32), d);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 24, built.bytes.begin()));
    EXPECT_TRUE(std::equal(out.begin() + 40, out.begin() + 56, built.bytes.begin() + 40));

    // The bytes between directory and data keep their place after the new directory.
    EXPECT_EQ(d - out_archive->directory_end, spec.directory_gap.size());
    EXPECT_TRUE(std::equal(spec.directory_gap.begin(), spec.directory_gap.end(), out.begin() + out_archive->directory_end));

    const auto& in_entries = in_archive->entries;
    const auto& out_entries = out_archive->entries;
    ASSERT_EQ(out_entries.size(), 3u);
    EXPECT_EQ(out_entries[0].identifier, "newer_one");
    EXPECT_EQ(out_entries[2].identifier, "newer_newer_none");
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int64_t delta = static_cast<std::int64_t>(out_entries[i].identifier.size()) -
                                   static_cast<std::int64_t>(in_entries[i].identifier.size());
        EXPECT_EQ(out_entries[i].hash_offset, in_entries[i].hash_offset + delta);
        const std::uint64_t in_len = in_entries[i].entry_end - in_entries[i].entry_start;
        EXPECT_EQ(out_entries[i].entry_end - out_entries[i].entry_start, in_len + delta);
        for (std::size_t j = 0; j < in_entries[i].fragments.size(); ++j) {
            EXPECT_EQ(out_entries[i].fragments[j].record_offset, in_entries[i].fragments[j].record_offset + delta);
        }
    }
    // The unread record bytes and the version 4 entry bytes travel with the entry.
    const ErpEntry& e0 = out_entries[0];
    EXPECT_EQ(load_u32(out.data() + e0.entry_start + e0.fragments[0].record_offset + 20), 0xDEADBEEFu);
    if (GetParam().version == 4) {
        EXPECT_EQ(load_u16(out.data() + e0.entry_start + 6 + e0.identifier.size() + 1 + 16 + 4), 0x1234u);
    }

    // Data: contiguous from d in directory and record order, shared ranges copied twice,
    // unreferenced bytes gone, untouched packed bytes identical.
    std::uint64_t running = d;
    std::uint64_t packed_total = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < out_entries[i].fragments.size(); ++j) {
            const ErpFragment& f = out_entries[i].fragments[j];
            EXPECT_EQ(f.start, running) << i << "/" << j;
            running = f.end;
            packed_total += f.end - f.start;
            if (!(i == 0 && j == 2)) {
                EXPECT_TRUE(std::ranges::equal(range_of(out, f), range_of(built.bytes, in_entries[i].fragments[j])));
            }
        }
    }
    EXPECT_EQ(out.size(), running);
    EXPECT_EQ(out.size(), d + packed_total);
    EXPECT_EQ(out_entries[1].fragments[0].start, out_entries[0].fragments[2].end);  // its own copy
    EXPECT_EQ(out_entries[0].fragments[1].start, out_entries[0].fragments[1].end);  // empty takes no space

    // The report points at the changed fragment's place in the new file.
    const ResourceReport& r0 = outcome->report.resources.at(0);
    ASSERT_EQ(r0.fragments.size(), 1u);
    EXPECT_EQ(r0.fragments[0].index, 2u);
    EXPECT_EQ(r0.fragments[0].output_offset, e0.fragments[2].start);
    EXPECT_EQ(r0.fragments[0].original_offset, in_entries[0].fragments[2].start);
    EXPECT_EQ(r0.fragments[0].output_packed_bytes, e0.fragments[2].end - e0.fragments[2].start);
    EXPECT_EQ(e0.fragments[2].decoded_size, build_srv("eaid://newer").size());
}

INSTANTIATE_TEST_SUITE_P(VersionsAndConventions, WriterLayoutTest,
                         ::testing::Values(Layout{3, 0}, Layout{3, 1}, Layout{4, 0}, Layout{4, 1}));

TEST_F(WriterTest, DataFollowsTheDirectoryWhateverTheInputOrder) {
    // Entry 0's bytes lie after entry 1's in the input.
    ArchiveSpec spec;
    const ByteVec a = build_srv("eaid://a");
    const ByteVec b = build_srv("eaid://b");
    spec.entries = {entry("a", "GfxSRVResource", 2, {fragment("DATA", a)}),
                    entry("b", "GfxSRVResource", 2, {fragment("DATA", b)})};
    spec.entries[0].fragments[0].offset = b.size();
    spec.entries[1].fragments[0].offset = 0;
    spec.data_tail = b;
    spec.data_tail.insert(spec.data_tail.end(), a.begin(), a.end());
    auto outcome = convert(build_archive(spec).bytes, make_rules({"zzz"}, "y"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    const ByteVec out = output_bytes(*outcome);
    auto archive = parse_archive(out);
    ASSERT_TRUE(archive);
    EXPECT_TRUE(std::ranges::equal(range_of(out, archive->entries[0].fragments[0]), a));
    EXPECT_LT(archive->entries[0].fragments[0].start, archive->entries[1].fragments[0].start);
}

TEST_F(WriterTest, WhatItSaysIsWrittenIsWhatAReadOfTheFileSees) {
    // Entries smaller than the write buffer and larger, so some counts fall while bytes are
    // still buffered. The digest that follows the writer reads up to the count it is told.
    ArchiveSpec spec;
    // Names spelled out: GCC 12 warns falsely on a string built with operator+ here at -O3.
    const std::pair<const char*, std::size_t> sizes[] = {{"e100", 100}, {"e20000", 20000}, {"e7", 7}, {"e9000", 9000}};
    for (const auto& [name, size] : sizes) {
        spec.entries.push_back(
            entry(name, "GfxMeshRes", 65536, {fragment("temp", ByteVec(size, static_cast<std::uint8_t>(size)))}));
    }
    const ByteVec input = build_archive(spec).bytes;
    auto archive = parse_archive(input);
    ASSERT_TRUE(archive);
    std::vector<ResourceResult> results(archive->entries.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        results[i].report.before = results[i].report.after = archive->entries[i].identifier;
    }
    Progress progress;
    std::vector<std::uint64_t> told;
    const WrittenSoFar check = [&](const TempFile& file, std::uint64_t bytes) -> Status {
        VT_TRY(const std::uint64_t size, file_size(file.fd()));
        EXPECT_EQ(bytes, size) << "call " << told.size();
        told.push_back(bytes);
        return {};
    };
    auto written = write_output_archive(input, *archive, results, progress, {}, check);
    ASSERT_TRUE(written) << written.error().text();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), input.size());
}

}  // namespace
}  // namespace vantrell::test
