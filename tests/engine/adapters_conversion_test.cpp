// A whole conversion of an archive holding one resource of every payload kind: each payload is
// renamed by its own adapter, the new archive holds exactly what the adapter gives, hashes follow
// the new bytes, and the report carries each adapter's label and change records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/md5.hpp"
#include "base/utf8.hpp"
#include "engine/pipeline.hpp"
#include "erp/archive.hpp"
#include "erp/codec.hpp"
#include "payload/dispatch.hpp"
#include "support/archive_builder.hpp"
#include "support/conversion_fixture.hpp"
#include "support/payload_kinds.hpp"

namespace vantrell {

// Failures show a change record as text rather than as raw bytes.
void PrintTo(const Change& c, std::ostream* os) {
    *os << c.field << " @" << c.original_offset << " \"" << c.before << "\" -> \"" << c.after << "\"";
}

namespace test {
namespace {

// Every expectation below is computed with this same rule set, so the converted archive and the
// expected values cannot drift apart.
const Rules& kRules = payload_kinds_rules();
using Resource = PayloadKindResource;

// Reads the kErpHashSize bytes at hash_offset, counted from the entry's start, straight from the
// file, so the hash check does not rely on anything in the report.
std::string stored_hash(Bytes file, const ErpEntry& e) {
    return to_hex(file.subspan(e.entry_start + e.hash_offset, kErpHashSize));
}

// The fragment's half-open range [start, end) as still packed, used to show that fragments without
// a source are copied without being repacked.
Bytes packed_bytes(Bytes file, const ErpFragment& f) { return file.subspan(f.start, f.end - f.start); }

std::vector<Resource> every_kind() { return every_payload_kind(); }

ByteVec archive_of(const std::vector<Resource>& table) { return payload_kinds_archive(table); }

using AdaptersConversionTest = ConversionTest;

// Input and output entries are compared by index, which holds only while conversion keeps the
// entry order and each entry's fragment count.
TEST_F(AdaptersConversionTest, EveryPayloadKindIsRenamedVerifiedAndReported) {
    const std::vector<Resource> table = every_kind();
    const ByteVec input = archive_of(table);

    auto outcome = convert(input, kRules);
    ASSERT_TRUE(outcome) << outcome.error().text();
    const Report& report = outcome->report;
    // Every issue is reported on its own before the status assertion, so a blocked conversion
    // shows why it was blocked.
    for (const Issue& issue : report.issues) ADD_FAILURE() << issue.resource << ": " << issue.message;
    ASSERT_EQ(report.status, kStatusReadyToSave);
    EXPECT_EQ(report.verification, kVerificationPassed);
    ASSERT_TRUE(outcome->prepared);
    const ByteVec output = output_bytes(*outcome);
    auto before = parse_archive(input);
    auto after = parse_archive(output);
    ASSERT_TRUE(before && after) << (after ? "" : after.error().text());
    ASSERT_EQ(after->entries.size(), table.size());
    // Every resource is renamed, changed or both, so each has a report, in archive order.
    ASSERT_EQ(report.resources.size(), table.size());

    // Running totals built from the archives and records themselves, checked against the report's
    // counters after the loop.
    std::uint64_t modified = 0;
    std::uint64_t changes = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Resource& r = table[i];
        SCOPED_TRACE(r.entry.identifier);
        const ErpEntry& in = before->entries[i];
        const ErpEntry& out = after->entries[i];
        const ResourceReport& rr = report.resources[i];
        EXPECT_EQ(rr.index, i);
        EXPECT_EQ(out.identifier, kRules.apply(in.identifier));
        EXPECT_EQ(rr.after, out.identifier);
        EXPECT_EQ(out.type_name, in.type_name);
        EXPECT_EQ(out.type_version, in.type_version);
        ASSERT_EQ(out.fragments.size(), in.fragments.size());

        // MD5 over every new decoded payload in fragment order, unchanged ones included; for a
        // changed resource this must equal its stored and reported new hash.
        Md5 digest;
        std::size_t reported = 0;
        for (std::size_t k = 0; k < in.fragments.size(); ++k) {
            SCOPED_TRACE("fragment " + std::to_string(k));
            const ErpFragment& fin = in.fragments[k];
            const ErpFragment& fout = out.fragments[k];
            auto old_payload = decode_fragment(input, fin);
            auto new_payload = decode_fragment(output, fout);
            ASSERT_TRUE(old_payload && new_payload);
            EXPECT_EQ(fout.codec, fin.codec);
            EXPECT_EQ(fout.tag, fin.tag);
            // No source text may remain in any output fragment, changed or not.
            EXPECT_FALSE(kRules.contains_any_source(*new_payload));
            const Status valid = validate_payload(*new_payload, out.type_name, out.type_version, k);
            EXPECT_TRUE(valid) << valid.error().text();
            digest.update(*new_payload);

            // Fragments without a source get no FragmentReport, so `reported` advances only for
            // changed fragments and indexes both rr.fragments and r.formats.
            if (!kRules.contains_any_source(*old_payload)) {
                // Untouched fragments are copied packed, byte for byte.
                EXPECT_TRUE(std::ranges::equal(packed_bytes(output, fout), packed_bytes(input, fin)));
                continue;
            }
            // The adapter is called directly on the old payload with the same type, version and
            // index, so the pipeline's output must be exactly the adapter's own result.
            auto expected = rewrite_payload(*old_payload, in.type_name, in.type_version, k, kRules);
            ASSERT_TRUE(expected) << expected.error().text();
            EXPECT_EQ(*new_payload, expected->bytes);

            // Checked before indexing, so a report shorter than expected fails here instead of
            // reading past the end.
            ASSERT_LT(reported, rr.fragments.size());
            ASSERT_LT(reported, r.formats.size());
            EXPECT_EQ(expected->format, r.formats[reported]);
            const FragmentReport& f = rr.fragments[reported++];
            EXPECT_EQ(f.index, k);
            EXPECT_EQ(f.name, tag_text(fin.tag));
            EXPECT_EQ(f.format, expected->format);
            EXPECT_EQ(f.compression, fin.codec);
            EXPECT_EQ(f.original_offset, fin.start);
            EXPECT_EQ(f.output_offset, fout.start);
            EXPECT_EQ(f.original_decoded_bytes, old_payload->size());
            EXPECT_EQ(f.output_decoded_bytes, new_payload->size());
            EXPECT_EQ(f.original_packed_bytes, fin.end - fin.start);
            EXPECT_EQ(f.output_packed_bytes, fout.end - fout.start);
            EXPECT_EQ(f.changes, expected->changes);
            // Each record points at its old text in the payload as read.
            for (const Change& c : f.changes) {
                EXPECT_EQ(as_text(*old_payload).substr(c.original_offset, c.before.size()), c.before) << c.field;
                EXPECT_EQ(c.after, kRules.apply(c.before)) << c.field;
            }
            changes += f.changes.size();
        }
        // Once every fragment has been seen, the count must also match exactly, so the report
        // lists no extra fragment and the table no missing one.
        EXPECT_EQ(reported, rr.fragments.size());
        EXPECT_EQ(reported, r.formats.size());

        // The old hash is the one stored in the input archive, whether or not it matches the
        // content.
        EXPECT_EQ(rr.old_hash, stored_hash(input, in));
        EXPECT_EQ(rr.new_hash, stored_hash(output, out));
        // A resource with no changed fragment was only renamed: it has no fragment records and
        // keeps the hash already stored.
        if (r.formats.empty()) {
            EXPECT_TRUE(rr.fragments.empty());
            EXPECT_EQ(rr.new_hash, rr.old_hash);
        } else {
            ++modified;
            // A changed resource's hash follows its new decoded bytes as gathered in digest.
            EXPECT_EQ(rr.new_hash, to_hex(digest.finish()));
            ASSERT_FALSE(rr.fragments.empty());
            ASSERT_FALSE(rr.fragments[0].changes.empty());
            EXPECT_EQ(rr.fragments[0].changes[0], r.first_change);
        }
    }
    EXPECT_EQ(report.renamed_resources, table.size() - 1);  // all but terrain/main
    EXPECT_EQ(report.modified_payload_resources, modified);
    EXPECT_EQ(report.string_changes, changes);
}

// Resources are analysed in parallel; the archive and the report must not show it.
TEST_F(AdaptersConversionTest, OutputDoesNotDependOnTheWorkerCount) {
    // One archive converted twice, differing only in the worker count given as the fourth
    // argument; the hooks are left at their defaults.
    const ByteVec input = archive_of(every_kind());
    auto one = convert(input, kRules, {}, 1);
    auto many = convert(input, kRules, {}, 4);
    ASSERT_TRUE(one && many);
    ASSERT_EQ(one->report.status, kStatusReadyToSave);
    ASSERT_EQ(many->report.status, kStatusReadyToSave);
    // Both the written bytes and the per-resource reports must be identical, so neither the
    // resource order nor the hashes may depend on which worker finished first.
    EXPECT_EQ(output_bytes(*many), output_bytes(*one));
    EXPECT_EQ(many->report.resources, one->report.resources);
}

}  // namespace
}  // namespace test
}  // namespace vantrell
