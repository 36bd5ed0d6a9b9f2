/*
 * Checks rewrite_emb against payloads built by EmbPayload. Such a payload has a 12-byte header,
 * then a table with an ID pointer and a target pointer for each binding, then an ID pool and a
 * target pool of zero-terminated strings. The target pool's start is stored at kEmbTargetPoolAt,
 * counted from the end of the header. Damaged payloads must fail with one exact message. A rename
 * that grows a string must shift only the pool start and the pointers after it. Results are
 * compared byte for byte with a payload built from the renamed strings.
 */
#include "payload/emb.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/adapter_run.hpp"
#include "support/emb_builder.hpp"

namespace vantrell {
namespace {

using test::emb_id_pointer_at;
using test::emb_target_pointer_at;
using test::EmbPayload;
using test::kEmbTargetCountAt;
using test::kEmbTargetPoolAt;

using test::run_adapter;

// With the default no_match_rules nothing is renamed, so the returned text is the message of the
// check the payload fails.
std::string error_of(const ByteVec& payload, const Rules& rules = no_match_rules()) {
    return test::adapter_error(rewrite_emb, payload, rules);
}

// Three bindings, two of them sharing a target.
const EmbPayload kBase{{{"mat_stone", 0}, {"mat_wood", 1}, {"mat_iron", 0}}, {"shader/rough", "shader/gloss"}};

// The payload is taken by value, so each case patches its own copy; at is an absolute byte offset
// into it.
ByteVec patched(ByteVec payload, std::uint64_t at, std::uint32_t value) {
    store_u32(payload.data() + at, value);
    return payload;
}

TEST(EmbAdapter, RefusesDamagedPayloads) {
    const ByteVec base = kBase.build();
    // The three-binding table takes 24 bytes and the IDs take 10, 9 and 9 bytes with their
    // terminators, so s is 52 and the target pool begins at absolute byte 64.
    const std::uint32_t s = load_u32(base.data() + kEmbTargetPoolAt);
    // shader/rough and its terminator take 13 bytes.
    const std::uint32_t gloss = 13;  // start of the second target string

    EmbPayload unused_target = kBase;
    unused_target.targets.push_back("shader/unused");
    // A fourth ID at the end of the ID pool, the target pool moved past it.
    ByteVec extra_id = base;
    const char extra[] = "mat_extra";  // with its 0 byte
    // 12 + s is the absolute end of the ID pool, so the new ID lands after mat_iron and before the
    // first target. Raising the pool start by its 10 bytes keeps the targets readable.
    extra_id.insert(extra_id.begin() + 12 + s, extra, extra + sizeof extra);
    extra_id = patched(extra_id, kEmbTargetPoolAt, s + 10);
    EmbPayload equal_ids = kBase;
    equal_ids.bindings[2].id = "mat_stone";
    ByteVec unterminated = kBase.build();
    // Dropping the last byte removes only the terminator of the final target string.
    unterminated.pop_back();

    struct Case {
        const char* name;
        ByteVec payload;
        std::string message;
    };
    // Each case breaks one rule. For example, 35 bytes cut the table that ends at byte 36, and 23
    // puts the target pool one byte before the ID pool at 24. A count of 4 exceeds the 3 bindings,
    // and a count of 3 exceeds the 2 distinct targets.
    const std::vector<Case> cases = {
        {"7 bytes", ByteVec(7, 0), "Truncated binary data"},
        {"more targets than bindings", patched(base, kEmbTargetCountAt, 4), "EMB has more targets than bindings"},
        {"table past the end", ByteVec(base.begin(), base.begin() + 35), "Table outside payload"},
        {"target pool before the ID pool", patched(base, kEmbTargetPoolAt, 23), "Pool underflow"},
        {"target pool past the end", patched(base, kEmbTargetPoolAt, static_cast<std::uint32_t>(base.size())),
         "Truncated binary data"},
        {"ID pool cut inside a string", patched(base, kEmbTargetPoolAt, s - 1), "Unterminated string"},
        {"target unterminated", unterminated, "Unterminated string"},
        {"target used by no binding", unused_target.build(),
         "EMB target count does not match its referenced string boundaries"},
        {"target pointer inside a string", patched(base, emb_target_pointer_at(1), gloss + 1),
         "EMB target count does not match its referenced string boundaries"},
        {"T above the distinct targets", patched(base, kEmbTargetCountAt, 3),
         "EMB target count does not match its referenced string boundaries"},
        {"ID pool holds more strings", extra_id, "EMB ID count does not match its string pool"},
        {"ID pointer inside an ID", patched(base, emb_id_pointer_at(1), 11), "EMB ID pointer is not a string boundary"},
        {"two bindings on one ID", patched(base, emb_id_pointer_at(2), 0),
         "Renaming creates a duplicate material binding ID: mat_stone"},
        {"two equal IDs", equal_ids.build(), "Renaming creates a duplicate material binding ID: mat_stone"},
    };
    // Streaming the case name into the failure output shows which damage was tried.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.payload), c.message) << c.name;
}

TEST(EmbAdapter, RenamesThatMergeIdsAreRefused) {
    const EmbPayload in{{{"matA", 0}, {"matB", 0}}, {"shader"}};
    // The input is valid; the refusal comes only from both matA and matB turning into matX.
    EXPECT_EQ(error_of(in.build(), Rules{{"A", "B"}, "X", false}),
              "Renaming creates a duplicate material binding ID: matX");
}

TEST(EmbAdapter, GrowingIdMovesTargetPoolAndLaterIds) {
    const ByteVec payload = kBase.build();
    // stone to stonexyz adds 3 bytes to the first ID, the one stored at absolute byte 36.
    auto run = run_adapter(rewrite_emb, payload, Rules{{"stone"}, "stonexyz", false});
    ASSERT_TRUE(run.bytes) << run.bytes.error().text();
    const ByteVec* out = &*run.bytes;

    EmbPayload expected = kBase;
    expected.bindings[0].id = "mat_stonexyz";
    EXPECT_EQ(*out, expected.build());
    // The target pool follows the ID pool, so its stored start grows by the same 3 bytes.
    EXPECT_EQ(load_u32(out->data() + kEmbTargetPoolAt), load_u32(payload.data() + kEmbTargetPoolAt) + 3);
    // Binding 0 keeps ID pointer 0, and only the IDs after the grown one move by 3.
    for (std::uint64_t k = 1; k < 3; ++k) {
        EXPECT_EQ(load_u32(out->data() + emb_id_pointer_at(k)), load_u32(payload.data() + emb_id_pointer_at(k)) + 3);
    }
    // Target pointers are relative to the target pool, so moving the whole pool leaves every one
    // of them as it was.
    for (std::uint64_t k = 0; k < 3; ++k) {
        EXPECT_EQ(load_u32(out->data() + emb_target_pointer_at(k)), load_u32(payload.data() + emb_target_pointer_at(k)));
    }
    ASSERT_EQ(run.changes.size(), 1u);
    EXPECT_EQ(run.changes[0], (Change{"binding_id", 36, "mat_stone", "mat_stonexyz"}));
    // Applies the opposite rename, stonexyz back to stone, through expect_reversible with the
    // original payload.
    test::expect_reversible(rewrite_emb, payload, *out, Rules{{"stonexyz"}, "stone", false});
}

TEST(EmbAdapter, GrowingTargetMovesOnlyLaterTargetPointers) {
    const ByteVec payload = kBase.build();
    // One ID and one target change: the records list IDs first, then targets.
    auto run = run_adapter(rewrite_emb, payload, Rules{{"rough", "wood"}, "woodgrain", false});
    ASSERT_TRUE(run.bytes) << run.bytes.error().text();
    const ByteVec* out = &*run.bytes;
    const std::vector<Change>& changes = run.changes;

    EmbPayload expected = kBase;
    expected.bindings[1].id = "mat_woodgrain";
    expected.targets[0] = "shader/woodgrain";
    EXPECT_EQ(*out, expected.build());
    // Both bindings sharing the first target keep pointer 0; the second target moves by 4.
    EXPECT_EQ(load_u32(out->data() + emb_target_pointer_at(0)), 0u);
    EXPECT_EQ(load_u32(out->data() + emb_target_pointer_at(2)), 0u);
    EXPECT_EQ(load_u32(out->data() + emb_target_pointer_at(1)), 13u + 4u);
    // The target change is reported at the original absolute start of the target pool, 12 plus the
    // stored start, where shader/rough began.
    const std::uint64_t target_pool = 12 + load_u32(payload.data() + kEmbTargetPoolAt);
    ASSERT_EQ(changes.size(), 2u);
    // mat_wood starts at 46, right after the 10 bytes of mat_stone at 36.
    EXPECT_EQ(changes[0], (Change{"binding_id", 46, "mat_wood", "mat_woodgrain"}));
    EXPECT_EQ(changes[1], (Change{"binding_target", target_pool, "shader/rough", "shader/woodgrain"}));
}

TEST(EmbAdapter, EmptyPayloadPassesUnchanged) {
    const ByteVec empty = EmbPayload{}.build();
    // Twelve bytes are the header alone: no table entries and no strings.
    ASSERT_EQ(empty.size(), 12u);
    auto same = run_adapter(rewrite_emb, empty, no_match_rules());
    ASSERT_TRUE(same.bytes) << same.bytes.error().text();
    EXPECT_EQ(*same.bytes, empty);
    ByteVec longer = empty;
    longer.push_back(0);  // one empty target string that no binding uses
    // With zero bindings no target is referenced, so even one empty target string breaks the count
    // check.
    EXPECT_EQ(error_of(longer), "EMB target count does not match its referenced string boundaries");
}

TEST(EmbAdapter, EveryTruncationFailsCleanly) {
    // A small payload keeps the number of prefixes low. expect_every_truncation_fails gets the
    // messages that a cut payload may give.
    const ByteVec payload = EmbPayload{{{"m1", 0}, {"m2", 0}}, {"t"}}.build();
    test::expect_every_truncation_fails(
        rewrite_emb, payload,
        {"Truncated binary data", "Table outside payload", "Pool underflow", "Unterminated string",
         "EMB target count does not match its referenced string boundaries",
         "EMB ID count does not match its string pool"});
}

}  // namespace
}  // namespace vantrell
