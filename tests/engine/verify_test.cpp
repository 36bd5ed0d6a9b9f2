// Verification of the written archive, shown by damaging the temporary file after it was
// written and before it is read back; and the share a validation of a payload read back holds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/md5.hpp"
#include "engine/budget.hpp"
#include "engine/pool.hpp"
#include "engine/verify.hpp"
#include "engine/writer.hpp"
#include "erp/archive.hpp"
#include "erp/codec.hpp"
#include "payload/dispatch.hpp"
#include "platform/file_read.hpp"
#include "support/archive_builder.hpp"
#include "support/bytes.hpp"
#include "support/conversion_fixture.hpp"
#include "support/mesh_builder.hpp"
#include "support/share_steps.hpp"
#include "support/shim_child.hpp"
#include "support/srv_builder.hpp"
#include "support/terrain_builder.hpp"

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
    std::uint64_t passed;  // resources that passed before the failure: one worker takes them in order
};

TEST_F(VerifyTest, DamageFoundOnReadBackFailsTheConversion) {
    const std::vector<DamageCase> cases = {
        {"packed byte of an untouched fragment",
         [](int fd, const ByteVec& b, const ErpArchive& a) { flip(fd, b, a.entries[2].fragments[0].start + 3); },
         "Verification: packed data mismatch", 2},
        {"stored hash of a changed resource",
         [](int fd, const ByteVec& b, const ErpArchive& a) {
             flip(fd, b, a.entries[0].entry_start + a.entries[0].hash_offset);
         },
         "Verification: resource hash mismatch", 0},
        {"identifier",
         [](int fd, const ByteVec& b, const ErpArchive& a) { flip(fd, b, a.entries[1].entry_start + 7); },
         "Verification: resource metadata changed", 1},
        {"fragment tag",
         [](int fd, const ByteVec& b, const ErpArchive& a) {
             flip(fd, b, a.entries[1].entry_start + a.entries[1].fragments[0].record_offset);
         },
         "Verification: fragment metadata changed", 1},
        {"decoded size of a changed fragment",
         [](int fd, const ByteVec&, const ErpArchive& a) {
             const ErpFragment& f = a.entries[0].fragments[0];
             ByteVec size(8);
             store_u64(size.data(), f.decoded_size + 1);
             put(fd, a.entries[0].entry_start + f.record_offset + 12, size);
         },
         "Decoded size mismatch: expected 38, got 37.", 0},
        {"truncated file", [](int fd, const ByteVec&, const ErpArchive&) { ASSERT_EQ(::ftruncate(fd, 20), 0); },
         "Truncated binary data", 0},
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
        EXPECT_EQ(progress.done_count(), c.passed) << c.name;
        EXPECT_TRUE(leftovers().empty()) << c.name;
    }
}

// Records that point at one range holding the source are written from one replacement; the
// last of them, or its resource's stored hash, is damaged. Each record and each hash must be
// checked as it stands, even after an earlier one proved the content.
struct SharedRecordCase {
    std::string name;
    std::vector<EntrySpec> entries;  // the last record of the last entry is the damaged one
};

TEST_F(VerifyTest, ADamagedRecordIsFoundWhenAnotherRecordCheckedTheSameContent) {
    const ByteVec payload = build_srv("eaid://old/shared");
    std::vector<SharedRecordCase> cases;
    {
        SharedRecordCase c{"two one-fragment resources",
                           {entry("res_0", "GfxSRVResource", 2, {fragment("DATA", payload, kZstd)}),
                            entry("res_1", "GfxSRVResource", 2, {fragment("DATA", payload, kZstd)})}};
        c.entries[1].fragments[0].same_range_as = std::pair{0, 0};
        cases.push_back(std::move(c));
    }
    {
        SharedRecordCase c{"two fragments of one resource",
                           {entry("res", "GfxSRVResource", 2,
                                  {fragment("DATA", payload, kZstd), fragment("MORE", payload, kZstd)})}};
        c.entries[0].fragments[1].same_range_as = std::pair{0, 0};
        cases.push_back(std::move(c));
    }
    const std::size_t renamed = build_srv("eaid://new/shared").size();
    struct RecordDamage {
        std::string name;
        std::function<void(int fd, const ErpEntry& last)> damage;
        std::string error;
    };
    const std::vector<RecordDamage> damages = {
        {"decoded size",
         [](int fd, const ErpEntry& last) {
             const ErpFragment& damaged = last.fragments.back();
             ByteVec size(8);
             store_u64(size.data(), damaged.decoded_size + 1);
             put(fd, last.entry_start + damaged.record_offset + 12, size);
         },
         "Decoded size mismatch: expected " + std::to_string(renamed + 1) + ", got " + std::to_string(renamed) + "."},
        {"stored hash",
         [](int fd, const ErpEntry& last) {
             put(fd, last.entry_start + last.hash_offset, ByteVec(kErpHashSize, 0x5A));
         },
         "Verification: resource hash mismatch"},
    };
    for (const SharedRecordCase& c : cases) {
        ArchiveSpec spec;
        spec.entries = c.entries;
        const ByteVec archive = build_archive(spec).bytes;
        for (const RecordDamage& d : damages) {
            EngineHooks hooks;
            hooks.before_verify = [&](const TempFile& written) {
                auto read = read_whole_file(written.path());
                ASSERT_TRUE(read);
                auto parsed = parse_archive(read->bytes());
                ASSERT_TRUE(parsed);
                const int fd = ::open(written.path().c_str(), O_WRONLY);
                ASSERT_GE(fd, 0);
                d.damage(fd, parsed->entries.back());
                ::close(fd);
            };
            // One worker checks the resources in order, so the first record always proves the
            // content first.
            auto outcome = convert(archive, make_rules({"old"}, "new"), hooks, 1);
            EXPECT_EQ(outcome ? "passed" : outcome.error().text(), d.error) << c.name << ", " << d.name;
            EXPECT_TRUE(leftovers().empty()) << c.name << ", " << d.name;
        }
    }
}

// Writes the archive from results made here, every fragment replaced by one shared packed
// `content` (packed under zstd), and verifies it as read back. The hash each resource gets is
// the digest of that content once per fragment, as if every record decoded to it.
Status verify_one_replacement_everywhere(const ByteVec& input, Bytes content) {
    auto archive = parse_archive(input);
    if (!archive) return fail(std::move(archive).error());
    auto packed = encode_fragment(content, kZstd);
    if (!packed) return fail(std::move(packed).error());
    const auto shared = std::make_shared<const ByteVec>(std::move(*packed));
    std::vector<ResourceResult> results;
    for (const ErpEntry& e : archive->entries) {
        ResourceResult r;
        r.report.before = r.report.after = e.identifier;
        Md5 digest;
        for (std::size_t j = 0; j < e.fragments.size(); ++j) {
            r.replacements.push_back({shared, content.size()});
            FragmentReport report;
            report.index = j;
            r.report.fragments.push_back(std::move(report));
            digest.update(content);
        }
        r.new_digest = digest.finish();
        results.push_back(std::move(r));
    }
    Progress progress;
    const EngineHooks hooks;
    VT_TRY(const TempFile written, write_output_archive(input, *archive, results, progress, hooks));
    VT_TRY(const std::unique_ptr<WorkerPool> pool, WorkerPool::start(1));
    std::optional<FollowingMd5> md5;
    VT_CHECK(verify_output(written, input, *archive, results, progress, *pool, hooks, md5));
    return {};
}

TEST_F(VerifyTest, OneReplacementPassesOnlyWhereItDecodesAndValidatesAlike) {
    // The analysis never shares a replacement between records of another code or adapter; the
    // verification must not rely on it, so these results share one on purpose.
    const ByteVec srv = build_srv("eaid://new/x");
    const ByteVec terrain = terrain_payload({"eaid://new/t"}).build();
    const std::string stored_size_mismatch = "Decoded size mismatch: expected " + std::to_string(srv.size()) +
                                             ", got " + std::to_string(pack_payload(srv, kZstd).size()) + ".";
    struct Case {
        std::string name;
        std::vector<EntrySpec> entries;
        ByteVec content;
        std::string error;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"fragments of one resource alike",
         {entry("r", "GfxSRVResource", 2, {fragment("DATA", srv, kZstd), fragment("MORE", srv, kZstd)})},
         srv,
         ""},
        {"one-fragment resources alike",
         {entry("r0", "GfxSRVResource", 2, {fragment("DATA", srv, kZstd)}),
          entry("r1", "GfxSRVResource", 2, {fragment("DATA", srv, kZstd)})},
         srv,
         ""},
        {"a later fragment stored under another code",
         {entry("r", "GfxSRVResource", 2, {fragment("DATA", srv, kZstd), fragment("MORE", srv, kStored)})},
         srv,
         stored_size_mismatch},
        {"a later one-fragment resource under another code",
         {entry("r0", "GfxSRVResource", 2, {fragment("DATA", srv, kZstd)}),
          entry("r1", "GfxSRVResource", 2, {fragment("DATA", srv, kStored)})},
         srv,
         stored_size_mismatch},
        // A terrain payload is routed to its adapter only as a resource's first fragment.
        {"a later fragment that no adapter takes",
         {entry("r", "TerrainRes", 0x10000, {fragment("DATA", terrain, kZstd), fragment("MORE", terrain, kZstd)})},
         terrain,
         "No validator for modified TerrainRes"},
        // The same type name under another version has a rule of its own, or none.
        {"a later one-fragment resource of another version",
         {entry("r0", "GfxSRVResource", 2, {fragment("DATA", srv, kZstd)}),
          entry("r1", "GfxSRVResource", 3, {fragment("DATA", srv, kZstd)})},
         srv,
         "No validator for modified GfxSRVResource"},
        {"a later one-fragment resource of another type",
         {entry("r0", "TerrainRes", 0x10000, {fragment("DATA", terrain, kZstd)}),
          entry("r1", "GfxMeshRes", 0x10000, {fragment("DATA", terrain, kZstd)})},
         terrain,
         "Mesh section outside data"},
    };
    for (const Case& c : cases) {
        ArchiveSpec spec;
        spec.entries = c.entries;
        const Status verified = verify_one_replacement_everywhere(build_archive(spec).bytes, c.content);
        if (c.error.empty()) {
            EXPECT_TRUE(verified) << c.name << ": " << verified.error().text();
        } else {
            EXPECT_EQ(verified ? "passed" : verified.error().text(), c.error) << c.name;
        }
    }
}

TEST_F(VerifyTest, AValidationHoldsItsWholeShareWhetherItGrewAtOnceOrDecodedAgain) {
    // Two rewritten meshes read back on two workers, under a budget that holds either
    // validation's share beside the other's decoded payload but not both shares. The first job
    // to reach its validation is held there, so the other's share cannot grow: it gives it back,
    // waits for the larger one and decodes again. Each validation holds its whole share, on
    // either road.
    const std::vector<EntrySpec> meshes = two_renamed_meshes();
    const Rules rules = make_rules({"old"}, "new");
    ShareSteps steps(ShareStage::validation, [](Bytes payload, std::uint64_t k) {
        return validation_share(payload, rewrite_cost(payload, "GfxMeshRes", kMeshV5, k), kMeshV5);
    });
    // What is read back is what the adapter rewrote.
    std::vector<ByteVec> rewritten;
    for (const EntrySpec& e : meshes) {
        auto rewrite = rewrite_payload(e.fragments[0].payload, e.type_name, e.type_version, 0, rules);
        ASSERT_TRUE(rewrite) << rewrite.error().text();
        rewritten.push_back(std::move(rewrite->bytes));
    }
    const std::uint64_t budget = steps.budget_for(rewritten[0], rewritten[1]);
    ASSERT_GT(budget, 0u);
    ArchiveSpec spec;
    spec.entries = meshes;
    auto outcome = convert(build_archive(spec).bytes, rules, steps.hooks(budget), 2);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->report.modified_payload_resources, 2u);
    steps.expect_whole_shares_on_both_roads();
}

TEST_F(VerifyTest, AFileThatCannotBeReadWholeFailsAsThatBeforeAnythingFoundInIt) {
    // The shim fails every read of more than 4 KiB from the temporary archive: only the
    // whole-file digest asks for that much, since every fragment and the directory are smaller.
    if (!in_shim_child()) {
        expect_passed_in_child(rerun_under_shim(VANTRELL_READ_FAULT_SHIM, {"VANTRELL_SHIM_FAIL_READ_OVER=4096"}));
        return;
    }
    ArchiveSpec spec;
    spec.entries = {entry("old_a", "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://old/x"), kZstd)})};
    for (const char* name : {"filler_0", "filler_1"}) {
        spec.entries.push_back(entry(name, "GfxMeshRes", 65536, {fragment("temp", ByteVec(3000, 0x5A))}));
    }
    const ByteVec archive = build_archive(spec).bytes;
    // Written through the descriptor, with no read of the file: the shim would fail a read.
    const std::vector<std::pair<std::string, std::function<void(int fd, off_t size)>>> cases = {
        {"nothing else wrong", [](int, off_t) {}},
        {"a damaged header", [](int fd, off_t) { put(fd, 0, to_bytes("X")); }},
        {"a damaged packed byte", [](int fd, off_t size) { put(fd, static_cast<std::uint64_t>(size) - 1, to_bytes("X")); }},
    };
    for (const auto& [name, damage] : cases) {
        EngineHooks hooks;
        hooks.before_verify = [&](const TempFile& written) {
            struct stat st {};
            ASSERT_EQ(::fstat(written.fd(), &st), 0);
            ASSERT_GT(st.st_size, 4096);
            damage(written.fd(), st.st_size);
        };
        auto outcome = convert(archive, make_rules({"old"}, "new"), hooks);
        EXPECT_EQ(outcome ? "passed" : outcome.error().text(), "Input/output error") << name;
        EXPECT_TRUE(leftovers().empty()) << name;
    }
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
