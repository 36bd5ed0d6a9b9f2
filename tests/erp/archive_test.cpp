/*
 * Checks the archive reader against archives assembled from an ArchiveSpec by the test builder, so
 * each test can state exactly which header, entry, record or data byte differs from a known-good
 * layout. base_spec gives the common starting archive, refusals() lists one malformed variant per
 * reader check with its exact message, and the tests compare parse_archive's result or error text
 * against these. Other tests confirm that parse_archive_head, fed only the bytes archive_head_size
 * asks for plus the file size, ends exactly as a whole-file parse. Truncations, random bytes, huge
 * counts and the small helpers (entry length check, tag text, entry release, codec list) are
 * covered last.
 */
#include "erp/archive.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/alloc_counter.hpp"
#include "support/archive_builder.hpp"
#include "support/bytes.hpp"

namespace vantrell {
namespace {

using test::ArchiveSpec;
using test::build_archive;
using test::entry;
using test::fragment;

// Used by the overflow rows, so that an offset or size near the top of the 64-bit range makes
// start or start plus size wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Two resources, three fragments under all three codec families, a gap after the directory and
// unread header bytes set: every later row changes one thing of this.
ArchiveSpec base_spec(std::uint32_t version = 4) {
    // Version defaults to 4 but the parse tests also call this with 3, where each entry's fixed
    // prefix is two bytes shorter.
    ArchiveSpec spec;
    spec.version = version;
    spec.header_8_15 = {1, 2, 3, 4, 5, 6, 7, 8};
    spec.header_40_47 = {9, 9, 9, 9, 9, 9, 9, 9};
    // mesh_a's first fragment uses the builder's default codec and the other two use zlib and
    // zstd, so the directory carries three codec families.
    spec.entries.push_back(entry("mesh_a", "GfxMeshRes", 65536,
                                 {fragment("temp", "mesh header bytes"), fragment("data", "mesh data", test::kZlib)}));
    spec.entries.push_back(entry("spline_b", "AISplineData", 1, {fragment("bxml", "spline document", test::kZstd)}));
    // Written only into version 4 entries; a version 3 build has no room for it.
    spec.entries[1].v4_reserved = 0xBEEF;
    // Four bytes between the last entry and the data offset, which the reader must not take as
    // part of an entry.
    spec.directory_gap = {0xAA, 0xBB, 0xCC, 0xDD};
    return spec;
}

// Drops the builder's recorded fragment positions when a test needs only the bytes.
ByteVec build(const ArchiveSpec& spec) {
    return build_archive(spec).bytes;
}

// Turns success into a fixed text so that EXPECT_EQ against an expected error message fails
// readably instead of throwing when a bad archive is accepted.
std::string error_of(const Result<ErpArchive>& r) {
    return r ? std::string("(success)") : r.error().text();
}

// Takes the archive by value, so each patched variant is a separate copy and the source stays
// intact.
ByteVec patched_u32(ByteVec bytes, std::size_t pos, std::uint32_t value) {
    store_u32(bytes.data() + pos, value);
    return bytes;
}
ByteVec patched_u64(ByteVec bytes, std::size_t pos, std::uint64_t value) {
    // The header fields patched by the refusal rows are 64-bit at positions 16, 24 and 32; the
    // entry count at 48 is 32-bit.
    store_u64(bytes.data() + pos, value);
    return bytes;
}

// A header-only archive with data offset 56 and `extra` bytes after it.
ByteVec empty_archive(std::uint32_t version, std::size_t extra = 0) {
    // With no entries the builder writes only the 56-byte header, so the file is 56 plus extra
    // bytes; the refusal rows patch the entry count at 48 in such a file.
    ArchiveSpec spec;
    spec.version = version;
    spec.data_tail = ByteVec(extra, 0);
    return build(spec);
}

// Walks both versions so the version-dependent prefix length enters every offset check below.
TEST(ParseArchive, ReadsTheDirectory) {
    for (std::uint32_t version : {3u, 4u}) {
        SCOPED_TRACE(version);
        const ArchiveSpec spec = base_spec(version);
        const test::BuiltArchive built = build_archive(spec);
        const ErpArchive a = parse_archive(built.bytes).value();

        EXPECT_EQ(a.version, version);
        EXPECT_EQ(a.length_convention, 0u);
        EXPECT_EQ(a.data_offset, built.data_offset);
        // The four gap bytes from base_spec lie between the directory end and the data offset.
        EXPECT_EQ(a.directory_end, built.data_offset - 4);  // the gap is not an entry
        ASSERT_EQ(a.entries.size(), 2u);

        // The extra two bytes in version 4 hold v4_reserved.
        const std::uint64_t p = version == 4 ? 6 : 4;
        const ErpEntry& mesh = a.entries[0];
        EXPECT_EQ(mesh.identifier, "mesh_a");
        EXPECT_EQ(mesh.type_name, "GfxMeshRes");
        EXPECT_EQ(mesh.type_version, 65536u);
        EXPECT_EQ(mesh.entry_start, 56u);
        // For mesh_a in version 4: 23 + 7 + 6 = 36 for its first record, 69 for its second, and
        // 102 for the hash.
        const std::uint64_t l = 7;  // "mesh_a" and its NUL
        // Each fragment record is 33 bytes and a 16-byte hash follows the last, which gives
        // entry_end in the next line.
        EXPECT_EQ(mesh.hash_offset, 23 + l + p + 33 * 2);
        EXPECT_EQ(mesh.entry_end, mesh.entry_start + mesh.hash_offset + 16);
        ASSERT_EQ(mesh.fragments.size(), 2u);
        EXPECT_EQ(mesh.fragments[0].record_offset, 23 + l + p);
        EXPECT_EQ(mesh.fragments[1].record_offset, 23 + l + p + 33);  // no alignment between records
        EXPECT_EQ(mesh.fragments[0].tag, test::fourcc("temp"));
        EXPECT_EQ(mesh.fragments[1].codec, test::kZlib);
        EXPECT_EQ(mesh.fragments[1].decoded_size, 9u);
        for (std::size_t f = 0; f < 2; ++f) {
            EXPECT_EQ(mesh.fragments[f].start, built.fragments[0][f].start);
            EXPECT_EQ(mesh.fragments[f].end, built.fragments[0][f].end);
        }

        const ErpEntry& spline = a.entries[1];
        // Entries lie back to back, so the second starts where the first ends and the last ends at
        // directory_end, before the gap.
        EXPECT_EQ(spline.entry_start, mesh.entry_end);
        EXPECT_EQ(spline.type_name, "AISplineData");
        EXPECT_EQ(spline.fragments[0].codec, test::kZstd);
        EXPECT_EQ(spline.fragments[0].start, built.fragments[1][0].start);
        EXPECT_EQ(spline.entry_end, a.directory_end);
    }
}

TEST(ParseArchive, SmallestArchives) {
    for (std::uint32_t version : {3u, 4u}) {
        const ByteVec bytes = empty_archive(version);
        // A version 3 and a version 4 header are both 56 bytes; nothing follows them here.
        ASSERT_EQ(bytes.size(), 56u);
        const ErpArchive a = parse_archive(bytes).value();
        EXPECT_EQ(a.version, version);
        EXPECT_TRUE(a.entries.empty());
        EXPECT_EQ(a.length_convention, 0u);
        EXPECT_EQ(a.directory_end, 56u);
        EXPECT_EQ(a.data_offset, 56u);
    }
}

// One malformed archive: a label for failure output, a generator building its bytes on demand, and
// the exact error text the reader must give.
struct Refusal {
    std::string name;
    std::function<ByteVec()> bytes;
    std::string message;
};

// One fault per row, in the order the reader checks.
std::vector<Refusal> refusals() {
    // Built once and captured by the patching rows, which copy it before changing a field so that
    // each row differs from the good archive in one place.
    const ByteVec good = build(base_spec());
    const std::size_t n = good.size();
    // Rows made with this rebuild the archive from a modified base_spec, so derived lengths and
    // offsets stay consistent around the single field changed.
    auto with = [](std::function<void(ArchiveSpec&)> change) {
        return [change] {
            ArchiveSpec spec = base_spec();
            change(spec);
            return build(spec);
        };
    };
    // Truncation rows keep the first count bytes of the good archive, placing the cut just before
    // a given header field.
    auto first_bytes = [good](std::size_t count) {
        return [good, count] { return ByteVec(good.begin(), good.begin() + count); };
    };
    return {
        {"3 bytes", first_bytes(3), "Truncated binary data"},
        {"other magic", [good] { return patched_u32(good, 0, test::fourcc("ERPX")); },
         "This file is not an ERP archive."},
        {"other magic, 5 bytes", [] { return test::to_bytes("ABCDE"); }, "This file is not an ERP archive."},
        {"magic only", first_bytes(4), "Truncated binary data"},
        {"version 5 in 8 bytes", [] { return test::ByteWriter().bytes("ERPK").u32(5).take(); },
         "Unsupported ERP version 5; expected 3 or 4."},
        {"version 2", [good] { return patched_u32(good, 4, 2); }, "Unsupported ERP version 2; expected 3 or 4."},
        {"23 bytes", first_bytes(23), "Truncated binary data"},
        {"directory offset 49", [good] { return patched_u64(good, 16, 49); }, "Unsupported ERP directory layout."},
        {"39 bytes", first_bytes(39), "Truncated binary data"},
        {"data offset 55", [good] { return patched_u64(good, 32, 55); }, "ERP data offset outside file."},
        {"data offset past the file", [good, n] { return patched_u64(good, 32, n + 1); },
         "ERP data offset outside file."},
        {"directory size", [good] { return patched_u64(good, 24, load_u64(good.data() + 24) + 1); },
         "ERP directory size mismatch."},
        {"entry count beyond the file", [good] { return patched_u32(good, 48, 100000); }, "Table outside payload"},
        {"entry count 2^32-1", [good] { return patched_u32(good, 48, 0xFFFFFFFF); }, "Table outside payload"},
        {"entry without room before the data offset", [] { return patched_u32(empty_archive(4, 46), 48, 1); },
         "Truncated binary data"},
        {"declared end beyond data offset + 1", with([](ArchiveSpec& s) { s.entries[0].declared_length = 10000; }),
         "ERP entry overlaps payload."},
        {"identifier length 0", with([](ArchiveSpec& s) { s.entries[0].identifier_length = 0; }),
         "Invalid ERP identifier length."},
        {"identifier length 32768", with([](ArchiveSpec& s) { s.entries[0].identifier_length = 32768; }),
         "Invalid ERP identifier length."},
        {"identifier field past data offset", with([](ArchiveSpec& s) { s.entries[1].identifier_length = 32767; }),
         "Truncated binary data"},
        {"identifier without NUL", with([](ArchiveSpec& s) { s.entries[0].identifier_field = test::to_bytes("a"); }),
         "Unterminated string"},
        {"identifier not UTF-8", with([](ArchiveSpec& s) {
             // The byte 0xFF at index 1 cannot start a UTF-8 sequence, which the expected message
             // reports as one byte at index 1.
             s.entries[0].identifier_field = test::ByteWriter()
                                                 .bytes(
                                                     "a\xFF"
                                                     "b")
                                                 .u8(0)
                                                 .take();
         }),
         "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 1"},
        {"identifier padded",
         with([](ArchiveSpec& s) { s.entries[0].identifier_field = test::ByteWriter().cstr("abc").u8(0).take(); }),
         "Unexpected string padding"},
        {"identifier empty", with([](ArchiveSpec& s) { s.entries[1].identifier = ""; }),
         "Resource identifier is empty, too long, or contains a control character"},
        {"identifier with a tab", with([](ArchiveSpec& s) { s.entries[0].identifier = "a\tb"; }),
         "Resource identifier is empty, too long, or contains a control character"},
        {"identifier with 0x7F", with([](ArchiveSpec& s) { s.entries[0].identifier = "ab\x7F"; }),
         "Resource identifier is empty, too long, or contains a control character"},
        {"type name not UTF-8",
         with([](ArchiveSpec& s) { s.entries[0].type_name_field = test::ByteWriter().padded("Gfx\xC3(", 16).take(); }),
         "invalid utf-8 sequence of 1 bytes from index 3"},
        {"fragment records past the data offset", with([](ArchiveSpec& s) { s.entries[1].fragment_count = 2; }),
         "Truncated binary data"},
        {"compression 2", with([](ArchiveSpec& s) { s.entries[0].fragments[1].codec = 2; }),
         "Unsupported compression 2 in mesh_a."},
        {"compression 128", with([](ArchiveSpec& s) { s.entries[1].fragments[0].codec = 128; }),
         "Unsupported compression 128 in spline_b."},
        {"compression 146", with([](ArchiveSpec& s) { s.entries[0].fragments[0].codec = 146; }),
         "Unsupported compression 146 in mesh_a."},
        {"fragment start overflows", with([](ArchiveSpec& s) { s.entries[0].fragments[0].offset = kMax - 10; }),
         "ERP fragment offset overflow"},
        {"fragment end overflows", with([](ArchiveSpec& s) {
             // Start 0 is in range, but adding the maximal size wraps, which the reader reports
             // under the fragment's resource name.
             s.entries[1].fragments[0].offset = 0;
             s.entries[1].fragments[0].packed_size = kMax;
         }),
         "Fragment outside ERP: spline_b: Binary range overflow"},
        {"fragment one byte past the file", with([](ArchiveSpec& s) {
             // spline_b's fragment is laid out last, so one extra byte of declared size runs
             // exactly one byte past the file.
             auto& f = s.entries[1].fragments[0];  // the last bytes of the file
             f.packed_size = test::pack_payload(f.payload, f.codec).size() + 1;
         }),
         "Fragment outside ERP: spline_b: Truncated binary data"},
        {"hash past the data offset", with([](ArchiveSpec& s) {
             // The data offset one byte before the directory's end: spline_b's declared end
             // is then exactly data offset + 1, which is allowed, but its hash is cut.
             s.directory_gap.clear();
             // The directory ends at 56 + 118 + 87 = 261, so the data offset becomes 260.
             s.data_offset = 56 + (4 + 114) + (4 + 83) - 1;
         }),
         "Truncated binary data"},
        {"declared physical + 2", with([](ArchiveSpec& s) { s.entries[1].declared_length = 83 + 2; }),
         "Invalid ERP entry length in spline_b: declared 85, physical 83."},
        {"declared physical - 1", with([](ArchiveSpec& s) { s.entries[0].declared_length = 114 - 1; }),
         "Invalid ERP entry length in mesh_a: declared 113, physical 114."},
        {"inconsistent convention", with([](ArchiveSpec& s) { s.entries[1].declared_length = 83 + 1; }),
         "Inconsistent ERP entry length convention in spline_b."},
        {"fragment count", with([](ArchiveSpec& s) { s.fragment_count = 4; }), "ERP fragment count mismatch."},
        {"fragment count 2^32-1", with([](ArchiveSpec& s) { s.fragment_count = 0xFFFFFFFF; }),
         "ERP fragment count mismatch."},
        {"entry error before the count check", with([](ArchiveSpec& s) {
             // Both faults are present, yet the per-entry codec error wins, showing entries are
             // checked before the total fragment count.
             s.fragment_count = 7;
             s.entries[1].fragments[0].codec = 2;
         }),
         "Unsupported compression 2 in spline_b."},
        {"overlapping fragments", with([](ArchiveSpec& s) {
             // Start 3 with size 4 lies within mesh_a's 17-byte uncompressed first fragment
             // without matching its range.
             s.entries[1].fragments[0].offset = 3;  // inside mesh_a's first fragment
             s.entries[1].fragments[0].packed_size = 4;
         }),
         "Overlapping ERP fragments."},
    };
}

TEST(ParseArchive, RefusesEachFaultWithItsMessage) {
    // Entry lengths the rows above rely on: physical = 35 + L + P + 33n in version 4.
    const ErpArchive good = parse_archive(build(base_spec())).value();
    // The entry span less four bytes is the physical length compared with the declared one: mesh_a
    // gives 35 + 7 + 6 + 66 = 114 and spline_b 35 + 9 + 6 + 33 = 83.
    ASSERT_EQ(good.entries[0].entry_end - good.entries[0].entry_start - 4, 114u);
    ASSERT_EQ(good.entries[1].entry_end - good.entries[1].entry_start - 4, 83u);

    // Every row is generated and parsed here, so each expected message is tied to the reader's
    // check order.
    for (const Refusal& r : refusals()) {
        EXPECT_EQ(error_of(parse_archive(r.bytes())), r.message) << r.name;
    }
}

// A written archive is read back header and directory first: parsing them with the file's size
// alone ends exactly as parsing the whole file, on every refusal and every truncation. The head
// is a copy, so a read past it would not go unnoticed under the address sanitizer.
TEST(ParseArchive, HeadAndSizeAloneEndAsTheWholeFile) {
    // Each refusal plus every prefix of the good archive, from empty to whole, so both success and
    // each failing check are compared.
    std::vector<ByteVec> files;
    for (const Refusal& r : refusals()) files.push_back(r.bytes());
    const ByteVec good = build(base_spec());
    for (std::size_t len = 0; len <= good.size(); ++len) files.emplace_back(good.begin(), good.begin() + len);

    for (const ByteVec& file : files) {
        const Bytes whole(file);
        // The head-size query sees at most the 56 header bytes and the real size, the same inputs
        // a reader of the file has before fetching the directory.
        const std::uint64_t need = archive_head_size(whole.first(std::min<std::size_t>(whole.size(), 56)), whole.size());
        // The head can never be asked to be longer than the file itself.
        ASSERT_LE(need, whole.size());
        const ByteVec head(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(need));
        const auto expected = parse_archive(whole);
        const auto got = parse_archive_head(head, whole.size());
        // The two parses must agree on success or failure and, on failure, on the exact message.
        ASSERT_EQ(got.has_value(), expected.has_value()) << file.size();
        if (!expected) {
            EXPECT_EQ(got.error().text(), expected.error().text()) << file.size();
            continue;
        }
        // On success the directory end and every fragment range must match, since later stages
        // work from these.
        EXPECT_EQ(got->directory_end, expected->directory_end);
        ASSERT_EQ(got->entries.size(), expected->entries.size());
        for (std::size_t i = 0; i < got->entries.size(); ++i) {
            EXPECT_EQ(got->entries[i].identifier, expected->entries[i].identifier);
            ASSERT_EQ(got->entries[i].fragments.size(), expected->entries[i].fragments.size());
            for (std::size_t j = 0; j < got->entries[i].fragments.size(); ++j) {
                EXPECT_EQ(got->entries[i].fragments[j].start, expected->entries[i].fragments[j].start);
                EXPECT_EQ(got->entries[i].fragments[j].end, expected->entries[i].fragments[j].end);
            }
        }
    }
}

TEST(ParseArchive, TenMinimalVersion3EntriesNeedTheVersion4Bound) {
    ArchiveSpec spec;
    spec.version = 3;
    // Ten one-letter identifiers with no fragments give the smallest version 3 entries.
    for (char c = 'a'; c < 'k'; ++c) spec.entries.push_back(entry(std::string(1, c), "T", 1));
    const ByteVec bytes = build(spec);
    ASSERT_EQ(bytes.size(), 506u);  // ten entries of 45 bytes and no data area
    // The count check asks 46 bytes per entry, as EntryCountAgainstShortFile shows, so ten entries
    // need 56 + 460 = 516 bytes and these 506 fail.
    EXPECT_EQ(error_of(parse_archive(bytes)), "Table outside payload");

    // With room for the bound the same directory is valid.
    spec.data_tail = ByteVec(10, 0);
    // Ten tail bytes bring the file to exactly 516, the least the count check accepts.
    EXPECT_EQ(parse_archive(build(spec)).value().entries.size(), 10u);
}

TEST(ParseArchive, EntryCountAgainstShortFile) {
    // A count of 1 needs 56 + 46 = 102 bytes: at 101 the count check refuses, and at 102 it passes
    // but the entry itself is cut short.
    EXPECT_EQ(error_of(parse_archive(patched_u32(empty_archive(4, 45), 48, 1))), "Table outside payload");  // 101 bytes
    EXPECT_EQ(error_of(parse_archive(patched_u32(empty_archive(4, 46), 48, 1))), "Truncated binary data");  // 102 bytes
}

TEST(ParseArchive, TypeNameField) {
    ArchiveSpec spec = base_spec();
    // A name of exactly 16 characters fills the field, so the reader must stop at the field width
    // without a NUL.
    spec.entries[0].type_name = "SixteenLettersAB";  // fills the field, no NUL
    // Only the bytes before the first NUL are read; the invalid bytes after it are never decoded.
    spec.entries[1].type_name_field = test::ByteWriter().cstr("abc").bytes("\xFF\xFE garbage!!").take();
    const ErpArchive a = parse_archive(build(spec)).value();
    EXPECT_EQ(a.entries[0].type_name, "SixteenLettersAB");
    EXPECT_EQ(a.entries[1].type_name, "abc");
}

TEST(ParseArchive, LengthConventions) {
    ArchiveSpec spec = base_spec();
    // Convention 1 means each entry declares one byte more than its physical length.
    spec.length_convention = 1;
    EXPECT_EQ(parse_archive(build(spec)).value().length_convention, 1u);

    // The last entry of a convention-1 archive may declare an end one byte past the data offset.
    spec.directory_gap.clear();
    // Without the gap the last entry's declared end lands one byte past the data offset, which
    // convention 1 permits.
    const ByteVec tight = build(spec);
    const ErpArchive a = parse_archive(tight).value();
    EXPECT_EQ(a.directory_end, a.data_offset);
    EXPECT_EQ(a.length_convention, 1u);

    // The first entry sets the convention; a later entry that differs names itself.
    spec = base_spec();
    // Entry 0 declaring 115 sets convention 1, so spline_b with the exact length 83 is the entry
    // that breaks it.
    spec.entries[0].declared_length = 114 + 1;
    EXPECT_EQ(error_of(parse_archive(build(spec))), "Inconsistent ERP entry length convention in spline_b.");
}

TEST(ParseArchive, UnreadBytesMayHoldAnything) {
    // Every field the reader skips is filled with 0xFF, and the hash zeroed, to show none of them
    // is validated.
    ArchiveSpec spec = base_spec(4);
    spec.header_8_15.fill(0xFF);
    spec.header_40_47.fill(0xFF);
    spec.entries[0].v4_reserved = 0xFFFF;
    spec.entries[0].fragments[0].reserved = 0xFFFFFFFF;
    spec.entries[0].hash = Md5Digest{};
    spec.directory_gap = ByteVec(32, 0xFF);
    spec.data_tail = ByteVec(9, 0xFF);
    ASSERT_TRUE(parse_archive(build(spec)).has_value());
}

TEST(ParseArchive, FragmentPlacement) {
    // Each case changes base_spec's fragment placement and states whether the reader must accept
    // it.
    struct Case {
        std::string name;
        std::function<void(ArchiveSpec&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"two resources share one range",
         [](ArchiveSpec& s) {
             // spline_b's fragment refers to the same range as mesh_a's second fragment, an exact
             // match that counts as sharing, not overlap.
             s.entries[1].fragments[0].same_range_as = {{0, 1}};
         },
         true},
        {"one resource shares a range",
         [](ArchiveSpec& s) {
             s.entries[0].fragments.push_back(s.entries[0].fragments[0]);
             s.entries[0].fragments[2].same_range_as = {{0, 0}};
         },
         true},
        {"contiguous ranges touch", [](ArchiveSpec&) {}, true},  // the builder lays fragments end to end
        {"zero length at the data offset",
         [](ArchiveSpec& s) {
             // A zero-length fragment at offset 0 starts at the data offset, inside no other
             // range's interior.
             s.entries[1].fragments.push_back(fragment("zero", ""));
             s.entries[1].fragments[1].offset = 0;
             s.entries[1].fragments[1].packed_size = 0;
         },
         true},
        {"zero length inside another fragment",
         [](ArchiveSpec& s) {
             s.entries[1].fragments[0].offset = 2;
             s.entries[1].fragments[0].packed_size = 0;
         },
         true},
        {"zero length at the end of the file",
         [](ArchiveSpec& s) {
             // With spline_b's fragment not placed, the data area holds mesh_a's two fragments.
             s.entries[1].fragments[0].packed = ByteVec{};
             // mesh_a's first fragment is 17 uncompressed bytes followed by its zlib data, so this
             // offset is the end of the data area.
             s.entries[1].fragments[0].offset =
                 17 + test::pack_payload(test::to_bytes("mesh data"), test::kZlib).size();
         },
         true},
        {"zero length past the end of the file",
         [](ArchiveSpec& s) {
             s.entries[1].fragments[0].packed = ByteVec{};
             // Zero length does not excuse an offset beyond the file.
             s.entries[1].fragments[0].offset = 1000;
         },
         false},
        {"unreferenced bytes between fragments",
         [](ArchiveSpec& s) {
             // Gaps and trailing bytes no fragment refers to are allowed.
             s.entries[1].fragments[0].gap_before = 5;
             s.data_tail = {1, 2, 3};
         },
         true},
        {"partial overlap within one resource", [](ArchiveSpec& s) { s.entries[0].fragments[1].offset = 10; }, false},
        {"same start, different end",
         [](ArchiveSpec& s) {
             // Same start as mesh_a's first fragment with a shorter end is a partial overlap, not
             // a shared range.
             s.entries[1].fragments[0].offset = 0;
             s.entries[1].fragments[0].packed_size = 5;
         },
         false},
        {"one range inside another",
         [](ArchiveSpec& s) {
             s.entries[1].fragments[0].offset = 4;
             s.entries[1].fragments[0].packed_size = 2;
         },
         false},
    };
    for (const Case& c : cases) {
        ArchiveSpec spec = base_spec();
        // Gives spline_b's fragment explicit packed bytes, which the zero-length cases replace
        // with an empty vector.
        spec.entries[1].fragments[0].packed = test::pack_payload(spec.entries[1].fragments[0].payload, test::kZstd);
        c.change(spec);
        const auto r = parse_archive(build(spec));
        EXPECT_EQ(r.has_value(), c.valid) << c.name << ": " << error_of(r);
    }
}

// Every message the reader can give, for inputs it was never meant to see.
bool is_reader_message(const std::string& text) {
    // Compiled once and reused across the thousands of calls from the truncation and random tests.
    static const std::regex known(
        "Truncated binary data|Binary range overflow|This file is not an ERP archive\\."
        "|Unsupported ERP version [0-9]+; expected 3 or 4\\.|Unsupported ERP directory layout\\."
        "|ERP data offset outside file\\.|ERP directory size mismatch\\.|Table outside payload|ERP entry overflow"
        "|ERP entry overlaps payload\\.|Invalid ERP identifier length\\.|Unterminated string"
        "|Unexpected string padding|Resource identifier is empty, too long, or contains a control character"
        "|(Invalid UTF-8 string: )?(invalid utf-8 sequence of [1-3] bytes from index [0-9]+"
        "|incomplete utf-8 byte sequence from index [0-9]+)"
        "|Unsupported compression [0-9]+ in [^\\x00-\\x1f]+\\.|ERP fragment offset overflow"
        "|Fragment outside ERP: [^\\x00-\\x1f]+: (Binary range overflow|Truncated binary data)"
        "|Invalid ERP entry length in [^\\x00-\\x1f]+: declared [0-9]+, physical [0-9]+\\."
        "|Inconsistent ERP entry length convention in [^\\x00-\\x1f]+\\.|ERP fragment count mismatch\\."
        "|Overlapping ERP fragments\\.");
    // The whole text must match one alternative, so an unexpected prefix or suffix fails too.
    return std::regex_match(text, known);
}

TEST(ParseArchive, EveryTruncationFailsWithAReaderMessage) {
    // Convention 1 is set so the last entry's declared end sits past the data offset, where
    // truncation behaves differently.
    for (std::uint32_t version : {3u, 4u}) {
        ArchiveSpec spec = base_spec(version);
        spec.length_convention = 1;
        const ByteVec good = build(spec);
        // Every strict prefix, from empty to one byte short, must fail, and only with a known
        // message.
        for (std::size_t len = 0; len < good.size(); ++len) {
            const auto r = parse_archive(Bytes(good.data(), len));
            ASSERT_FALSE(r.has_value()) << len;
            EXPECT_TRUE(is_reader_message(r.error().text())) << len << ": " << r.error().text();
        }
    }
}

TEST(ParseArchive, RandomBytesNeverCrash) {
    // A fixed seed makes every run try the same inputs, so a failure reproduces.
    std::mt19937_64 rng(20240611);
    const ByteVec good = build(base_spec());
    for (int round = 0; round < 3000; ++round) {
        ByteVec bytes;
        // One round in three is noise; the other two mutate a valid archive.
        if (round % 3 == 0) {
            // Pure noise, mostly refused at the magic; half of it behind a real magic and version.
            bytes.resize(rng() % 300);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
            if (round % 2 == 0 && bytes.size() >= 8) {
                // Stamping a valid magic and version 4 lets part of the noise pass the first
                // checks and reach the header and directory code.
                store_u32(bytes.data(), kErpMagic);
                store_u32(bytes.data() + 4, 4);
            }
        } else {
            // A valid archive with a few bytes changed reaches deep into the directory.
            bytes = good;
            // One to four random byte writes, each at a random position of the good archive.
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        }
        const auto r = parse_archive(bytes);
        // Any refusal is fine as long as its text is one the reader is known to give.
        if (!r) {
            EXPECT_TRUE(is_reader_message(r.error().text())) << r.error().text();
        }
    }
}

TEST(ParseArchive, MaximalCountsDoNotReserve) {
    // A 255-fragment count in a tiny directory, and the largest entry count, both in small files.
    ArchiveSpec spec = base_spec();
    // spline_b's count now claims 255 records of 33 bytes, which run far past the data offset of
    // this small file.
    spec.entries[1].fragment_count = 255;
    EXPECT_EQ(error_of(parse_archive(build(spec))), "Truncated binary data");
    // The largest 32-bit entry count fails the count check despite the 4096 tail bytes.
    EXPECT_EQ(error_of(parse_archive(patched_u32(empty_archive(3, 4096), 48, 0xFFFFFFFF))), "Table outside payload");

    // What the parse holds at most stays near what the directory holds, not what the counts
    // claim: 255 fragment records reserved take 10 KiB, and a million entries, which a 64 MiB
    // file could hold, 120 MB, while this directory is empty.
    struct Case {
        const char* name;
        ByteVec head;
        std::uint64_t file_size;
    };
    const ByteVec fragments = build(spec);
    const std::vector<Case> cases = {
        {"255 fragments", fragments, fragments.size()},
        {"a million entries", patched_u32(empty_archive(4), 48, 1000000), std::uint64_t{64} << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Measures the largest heap use during the parse alone, so an allocation sized from the
        // claimed count would push it past the limit.
        const std::uint64_t peak = test::alloc_counter::peak_during(
            [&] { EXPECT_EQ(error_of(parse_archive_head(c.head, c.file_size)), "Truncated binary data"); });
        EXPECT_LT(peak, 4096u);
    }
}

TEST(ErpHelpers, CheckEntryLength) {
    // A declared length of 11 against a physical 10 is accepted and reported as convention 1.
    EXPECT_EQ(check_entry_length(true, 1, "x", 11, 10).value(), 1u);
    // The message quotes the identifier unchanged, spaces included, and the full 32-bit declared
    // value.
    EXPECT_EQ(check_entry_length(false, 0, "res/a b", 4294967295, 46).error().text(),
              "Invalid ERP entry length in res/a b: declared 4294967295, physical 46.");
}

TEST(ErpHelpers, TagTextShowsFileOrder) {
    EXPECT_EQ(tag_text(test::fourcc("temp")), "temp");
    EXPECT_EQ(tag_text(0xC3544144), "DAT\xEF\xBF\xBD");  // bytes 44 41 54 C3
    // A zero tag yields four NUL characters, not an empty string.
    EXPECT_EQ(tag_text(0), std::string(4, '\0'));
}

TEST(ErpHelpers, DropEntriesReleasesThem) {
    ErpArchive a = parse_archive(build(base_spec())).value();
    // Both checks together show the entries' storage is freed, not only emptied.
    drop_erp_entries(a.entries);
    EXPECT_TRUE(a.entries.empty());
    EXPECT_EQ(a.entries.capacity(), 0u);
}

TEST(ErpHelpers, KnownCompressionCodes) {
    std::vector<int> known;
    // All 256 one-byte codes are tried, so a code accepted by mistake shows up in the list.
    for (int code = 0; code < 256; ++code) {
        if (is_known_compression(static_cast<std::uint8_t>(code))) known.push_back(code);
    }
    // Exactly these eight codes are accepted; 2, 128 and 146 from the refusal rows are not among
    // them.
    EXPECT_EQ(known, (std::vector<int>{0, 1, 3, 16, 17, 129, 144, 145}));
}

}  // namespace
}  // namespace vantrell
