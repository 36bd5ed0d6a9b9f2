/*
 * Tests rewrite_pkg, which follows a PKG payload from its root reference through arrays, objects
 * and inline nodes into string and value pools. It renames every string record and inline text and
 * lays the pools out again. Payloads come from PkgBuilder, which can also reorder pools, change
 * their padding, move the directory or list pools freely; run and outcome wrap one rewrite in a
 * fresh context, and patch_u32 and patch_u8 damage a copy at a known offset. The tests pin the
 * output byte for byte, key hashes included, and check the recorded changes. They also probe the
 * limits on pool count, nesting, string length and 24-bit offsets, and name the exact error for
 * each damaged payload.
 */
#include "payload/pkg/pkg.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "support/bytes.hpp"
#include "support/pkg_builder.hpp"

namespace vantrell {
namespace {

using test::PkgBuilder;
using test::PkgEntry;

// Builds the single-source rule set every test here uses, passing false as its third member.
Rules rename(std::string from, std::string to) { return Rules{{std::move(from)}, std::move(to), false}; }

// Runs one rewrite in a fresh context; when asked, it copies the recorded changes out whether or
// not the rewrite succeeded, which the shared-placement test uses to count changes made before a
// failure.
Result<ByteVec> run(Bytes payload, const Rules& rules, std::vector<Change>* changes = nullptr) {
    AdapterContext ctx(rules);
    auto out = rewrite_pkg(payload, ctx);
    if (changes) *changes = ctx.changes.to_vector();
    return out;
}

// Collapses a rewrite to "ok" or its full error text, so cases state success and failure as one
// string.
std::string outcome(Bytes payload, const Rules& rules) {
    auto out = run(payload, rules);
    return out ? "ok" : out.error().text();
}

// Patches a copy taken by value and returns it, so one good payload feeds many cases.
ByteVec patch_u32(ByteVec bytes, std::uint64_t pos, std::uint32_t value) {
    store_u32(bytes.data() + pos, value);
    return bytes;
}

ByteVec patch_u8(ByteVec bytes, std::uint64_t pos, std::uint8_t value) {
    bytes.at(pos) = value;
    return bytes;
}

// Header offsets of the root reference and of the directory reference, patched directly by the
// damage cases.
constexpr std::uint32_t kRoot = 8;
constexpr std::uint32_t kDirectoryRef = 12;

// Every node kind and both pool kinds, a shared node, and a string pool nothing references.
// Built with `word` in place of each identifier, so the renamed payload can be built directly.
struct Sample {
    PkgBuilder b;
    // Node offsets that the change expectations and inline checks need.
    std::uint64_t inline_node = 0;
    std::uint64_t plain_object = 0;
};

Sample sample(const std::string& word) {
    Sample s;
    PkgBuilder& b = s.b;
    // Pool 0 holds a key text, word itself, a longer string holding word and an empty record, so
    // one rename touches two records and skips the empty one.
    const std::size_t names = b.add_string_pool({"name", word, word + "_two", ""});
    const std::size_t values = b.add_value_pool(2, 4);
    // Pool 2 is referenced by nothing, yet its record must still be renamed.
    b.add_string_pool({"x" + word + "x"});
    s.inline_node = b.add_inline(word);
    s.plain_object = b.add_object({{b.string_ref(names, 0), PkgBuilder::pool_ref(values, 0)}});
    const std::uint64_t array = b.add_array({b.string_ref(names, 2), PkgBuilder::pool_ref(values, 1),
                                             b.string_ref(names, 3), PkgBuilder::node_ref(s.inline_node),
                                             PkgBuilder::node_ref(s.plain_object)});
    // The root is a version-1 object whose first key is word itself, so its stored key hash must
    // follow the rename; the inline node is reached both from here and from the array.
    const std::uint64_t root = b.add_object({{b.string_ref(names, 1), PkgBuilder::node_ref(s.inline_node)},
                                             {b.string_ref(names, 0), PkgBuilder::node_ref(array)}},
                                            1);
    b.set_root(PkgBuilder::node_ref(root));
    return s;
}

// The empty string hashes to the FNV-1a 32-bit offset basis, since no byte is folded in.
TEST(PkgKeyHash, IsFnv1a) {
    EXPECT_EQ(pkg_key_hash(""), 0x811C9DC5u);
    EXPECT_EQ(pkg_key_hash("a"), 0xE40C292Cu);
    EXPECT_EQ(pkg_key_hash("foobar"), 0xBF9CF968u);
}

TEST(PkgAdapter, RenamesEveryStringAndRelaysThePools) {
    const Sample before = sample("abc");
    const ByteVec input = before.b.build();
    std::vector<Change> changes;
    auto out = run(input, rename("abc", "abcdef"), &changes);
    ASSERT_TRUE(out) << out.error().text();

    // Longer records move the later records and pools: references, directory entries and the
    // key hash all follow, exactly as if the payload had been written with the new names.
    EXPECT_EQ(*out, sample("abcdef").b.build());

    // record_position gives a record's length byte, so reported positions are one byte later, at
    // the text; the inline text sits after the 4-byte node tag. Here the pool records come before
    // the inline text.
    const std::vector<Change> expected = {
        {"pkg_pool_0", before.b.record_position(0, 1) + 1, "abc", "abcdef"},
        {"pkg_pool_0", before.b.record_position(0, 2) + 1, "abc_two", "abcdef_two"},
        {"pkg_pool_2", before.b.record_position(2, 0) + 1, "xabcx", "xabcdefx"},
        {"inline_reference", before.inline_node + 4, "abc", "abcdef"},  // once, though reached twice
    };
    EXPECT_EQ(changes, expected);

    // The output parses again unchanged, and the reverse rename restores the input.
    std::vector<Change> none;
    // Rules that match nothing must return the output unchanged with no change recorded.
    auto again = run(*out, no_match_rules(), &none);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *out);
    EXPECT_TRUE(none.empty());
    // Renaming "abcdef" back must rebuild the exact input, so relaying adds and drops nothing.
    auto back = run(*out, rename("abcdef", "abc"));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, input);
}

TEST(PkgAdapter, RelaysPoolsInDirectoryOrderAndDropsZeroGaps) {
    PkgBuilder b;
    const std::size_t first = b.add_string_pool({"abc"});
    const std::size_t second = b.add_value_pool(1, 3);
    b.add_array({b.string_ref(first, 0), PkgBuilder::pool_ref(second, 0)});
    // The array is the only node, placed at 16, the lowest node offset the damage cases accept.
    b.set_root(PkgBuilder::node_ref(16));
    const ByteVec canonical = b.build();

    // swapped stores the pools opposite to directory order, packed and spread use 1- and 64-byte
    // padding, and trailer appends five zero bytes; each must come out in the canonical layout.
    PkgBuilder swapped = b;
    swapped.set_physical_order({1, 0});
    PkgBuilder packed = b;
    packed.set_pool_alignment(1);
    PkgBuilder spread = b;
    spread.set_pool_alignment(64);
    ByteVec trailer = canonical;
    trailer.resize(trailer.size() + 5, 0);

    for (const ByteVec& input : {swapped.build(), packed.build(), spread.build(), trailer}) {
        ASSERT_NE(input, canonical);
        auto out = run(input, no_match_rules());
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(*out, canonical);
    }
}

TEST(PkgAdapter, WritesInlineTextsZeroPadded) {
    struct Case {
        const char* name;
        std::string field;  // the 8 bytes as stored
        Rules rules;
        std::string written;  // the 8 bytes expected
        std::string message;
    };
    const std::string nul(1, '\0');
    // An inline text ends at the first NUL or after all 8 bytes. The rewrite writes it back padded
    // with zeros, drops anything past that NUL and refuses a result over 8 bytes, as "h" to "hi"
    // gives 9. UTF-8 error indices count from the text start.
    const std::vector<Case> cases = {
        {"shrinks", "abc" + std::string(5, '\0'), rename("abc", "ab"), "ab" + std::string(6, '\0'), "ok"},
        {"eight bytes need no NUL", "abcdefgh", rename("abcdefgh", "x"), "x" + std::string(7, '\0'), "ok"},
        {"bytes after the first NUL are dropped", "ab" + nul + "xyz" + nul + nul, no_match_rules(),
         "ab" + std::string(6, '\0'), "ok"},
        {"grows to eight", "ab" + std::string(6, '\0'), rename("ab", "abcdefgh"), "abcdefgh", "ok"},
        {"grows to nine", "abcdefgh", rename("h", "hi"), "", "Renamed PKG inline reference exceeds 8 bytes"},
        {"unfinished sequence", "ab\xE2\x82" + std::string(4, '\0'), no_match_rules(), "",
         "incomplete utf-8 byte sequence from index 2"},
        {"invalid byte", "a\xFF" + std::string(6, '\0'), no_match_rules(), "",
         "invalid utf-8 sequence of 1 bytes from index 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PkgBuilder b;
        b.add_string_pool({});
        // A raw inline node, the tag text followed by the 8-byte field under test, is itself the
        // root.
        const std::uint64_t node = b.add_raw(test::to_bytes("!iar" + c.field));
        b.set_root(PkgBuilder::node_ref(node));
        auto out = run(b.build(), c.rules);
        ASSERT_EQ(out ? "ok" : out.error().text(), c.message);
        if (out) {
            EXPECT_EQ(std::string(out->begin() + node + 4, out->begin() + node + 12), c.written);
        }
    }
}

TEST(PkgAdapter, AcceptsTheLimitsAndSharedNodes) {
    // One string pool plus value_pools value pools, so 127 gives the 128 that pass and 128 gives
    // the 129 that fail.
    auto with_pools = [](std::size_t value_pools) {
        PkgBuilder b;
        b.add_string_pool({"a"});
        for (std::size_t i = 0; i < value_pools; ++i) b.add_value_pool(0, 1);
        b.set_root(b.string_ref(0, 0));
        return b.build();
    };
    // A chain of arrays: the reference inside the last one sits at depth `arrays`.
    auto chain = [](int arrays) {
        PkgBuilder b;
        b.add_string_pool({"a"});
        for (int k = 0; k < arrays; ++k) {
            const bool last = k + 1 == arrays;
            // A one-reference array takes 12 bytes, so next_node_offset() + 12 is where the
            // following array begins; the first array, at 16, is the root.
            b.add_array({last ? b.string_ref(0, 0) : PkgBuilder::node_ref(b.next_node_offset() + 12)});
        }
        b.set_root(PkgBuilder::node_ref(16));
        return b.build();
    };
    auto cycle = [] {
        PkgBuilder b;
        b.add_string_pool({"a"});
        // x refers to the array added right after it, which refers back to x; the test expects
        // this cycle to be accepted, not to run into the nesting limit.
        const std::uint64_t x = b.add_array({PkgBuilder::node_ref(b.next_node_offset() + 12)});
        b.add_array({PkgBuilder::node_ref(x), b.string_ref(0, 0)});
        b.set_root(PkgBuilder::node_ref(x));
        return b.build();
    };
    auto shared_key_text = [] {
        PkgBuilder b;
        b.add_string_pool({"key"});
        const std::uint64_t one = b.add_object({{b.string_ref(0, 0), b.string_ref(0, 0)}});
        const std::uint64_t two = b.add_object({{b.string_ref(0, 0), b.string_ref(0, 0)}}, 1);
        b.add_array({PkgBuilder::node_ref(one), PkgBuilder::node_ref(two), PkgBuilder::node_ref(one)});
        // A one-entry object is 16 bytes, plus the 4-byte hash at version 1, so the array sits at
        // two + 20 and is the root. One record is key and value in both objects and must be
        // renamed once without a duplicate-property error.
        b.set_root(PkgBuilder::node_ref(two + 20));
        return b.build();
    };
    auto long_string = [] {
        PkgBuilder b;
        b.add_string_pool({"abc", ""});
        // The root refers to the empty record; "abc" is renamed only because every record is, so
        // the length limit still applies to it.
        b.set_root(b.string_ref(0, 1));
        return b.build();
    };
    const std::string s255(255, 'x');
    const std::string s256(256, 'x');

    struct Case {
        const char* name;
        ByteVec payload;
        Rules rules;
        std::string message;
    };
    // Limits: 128 pools, nesting 128 deep and a renamed record of 255 bytes pass, and one more of
    // each fails; 255 fits a record's one length byte.
    const std::vector<Case> cases = {
        {"128 pools", with_pools(127), no_match_rules(), "ok"},
        {"129 pools", with_pools(128), no_match_rules(), "Too many PKG pools"},
        {"nesting at 128", chain(128), no_match_rules(), "ok"},
        {"nesting at 129", chain(129), no_match_rules(), "PKG nesting exceeds 128 levels"},
        {"cycle", cycle(), no_match_rules(), "ok"},
        {"one key text in two objects", shared_key_text(), rename("key", "door"), "ok"},
        {"renamed string of 255 bytes", long_string(), rename("abc", s255), "ok"},
        {"renamed string of 256 bytes", long_string(), rename("abc", s256), "Renamed PKG string exceeds 255 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.payload, c.rules), c.message);
    }
}

TEST(PkgAdapter, KeepsEmptyPoolsAndRecords) {
    PkgBuilder b;
    b.add_string_pool({});
    b.add_string_pool({"", "abc"});
    b.set_root(b.string_ref(1, 0));
    const ByteVec input = b.build();
    std::vector<Change> changes;
    auto out = run(input, rename("abc", "abcd"), &changes);
    ASSERT_TRUE(out) << out.error().text();

    PkgBuilder expected;
    expected.add_string_pool({});
    expected.add_string_pool({"", "abcd"});
    expected.set_root(expected.string_ref(1, 0));
    EXPECT_EQ(*out, expected.build());
    // An empty string pool is its tag and a zero count, kept in place at its input offset.
    const ByteVec empty_pool = {'!', 's', 'b', 'i', 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(empty_pool.begin(), empty_pool.end(), out->begin() + b.pool_offset(0)));
    ASSERT_EQ(changes.size(), 1u);  // an unreferenced string is renamed too; the empty one never changes
    EXPECT_EQ(changes[0].field, "pkg_pool_1");
}

TEST(PkgAdapter, RewritesVersionOneKeyHashes) {
    PkgBuilder b;
    b.add_string_pool({"abc"});
    const std::uint64_t object = b.add_object({{b.string_ref(0, 0), b.string_ref(0, 0)}}, 1);
    b.set_root(PkgBuilder::node_ref(object));
    const ByteVec input = b.build();
    // In a version-1 object the key hash follows the key and value references, at object + 16.
    const std::uint64_t hash_at = object + 16;
    ASSERT_EQ(load_u32(input.data() + hash_at), pkg_key_hash("abc"));

    // Replacing "b" with "x" turns key "abc" into "axc", so the stored hash must become that of
    // "axc".
    auto out = run(input, rename("b", "x"));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(load_u32(out->data() + hash_at), pkg_key_hash("axc"));

    // A wrong stored hash is refused even when nothing is renamed.
    EXPECT_EQ(outcome(patch_u32(input, hash_at, pkg_key_hash("axc")), no_match_rules()), "Invalid PKG property hash");
}

TEST(PkgAdapter, RefusesDamagedPayloads) {
    // A small valid payload: string pool 0, value pool 1, an object at 16 holding one entry.
    PkgBuilder base;
    base.add_string_pool({"ab", "cde"});
    base.add_value_pool(1, 4);
    const std::uint64_t obj = base.add_object({{base.string_ref(0, 0), PkgBuilder::pool_ref(1, 0)}});
    base.set_root(PkgBuilder::node_ref(obj));
    const ByteVec good = base.build();
    ASSERT_EQ(outcome(good, no_match_rules()), "ok");

    // Offsets of the directory's start and end, the first two records, the value pool and the
    // object's key and value references, used by the patches below.
    const std::uint64_t D = base.directory_offset();
    const std::uint64_t E = base.directory_end();
    // A record is a length byte, its text and a NUL: for "ab", rec0 + 1 and rec0 + 2 hold the text
    // and rec0 + 3 the NUL, while rec1 + 2 is index 1 of "cde".
    const std::uint64_t rec0 = base.record_position(0, 0);
    const std::uint64_t rec1 = base.record_position(0, 1);
    const std::uint64_t vpool = base.pool_offset(1);
    const std::uint64_t key_at = obj + 8;
    const std::uint64_t value_at = obj + 12;

    // A lone string pool whose one record ends the payload, placed past a zero gap.
    PkgBuilder lone_builder;
    lone_builder.add_string_pool({"ab"});
    lone_builder.set_root(lone_builder.string_ref(0, 0));
    // A directory placed at 19 leaves zero bytes between its end and the pool, as the assertion
    // below checks.
    lone_builder.set_directory_offset(19);
    const ByteVec lone = lone_builder.build();
    const std::uint64_t lone_record = lone_builder.record_position(0, 0);
    ASSERT_GT(lone_builder.pool_offset(0), lone_builder.directory_end());

    // Payloads with a root reference or one extra node of their own.
    auto rooted = [](std::function<std::uint32_t(PkgBuilder&)> add) {
        PkgBuilder b;
        b.add_string_pool({"ab", "cd", "abcd"});
        b.add_value_pool(2, 4);
        b.set_root(add(b));
        return b.build();
    };
    auto object = [&](std::vector<PkgEntry> entries, std::uint8_t version = 0) {
        return rooted([&](PkgBuilder& b) { return PkgBuilder::node_ref(b.add_object(entries, version)); });
    };
    auto node = [&](std::string_view raw) {
        return rooted([&](PkgBuilder& b) { return PkgBuilder::node_ref(b.add_raw(as_bytes(raw))); });
    };
    const std::uint32_t ab = PkgBuilder::pool_ref(0, 0);    // record offsets of "ab", "cd", "abcd"
    // Each two-letter record takes a length byte, two text bytes and a NUL, 4 in all, so "cd"
    // starts at 4 and "abcd" at 8.
    const std::uint32_t cd = PkgBuilder::pool_ref(0, 4);
    const std::uint32_t abcd = PkgBuilder::pool_ref(0, 8);
    const std::uint32_t scalar = PkgBuilder::pool_ref(1, 0);

    // Packs 32-bit words with the test writer into a string to append after a raw node tag.
    auto raw_u32 = [](std::initializer_list<std::uint32_t> words) {
        test::ByteWriter w;
        for (std::uint32_t v : words) w.u32(v);
        return std::string(w.data().begin(), w.data().end());
    };

    struct Case {
        const char* name;
        ByteVec payload;
        std::string message;
        Rules rules = no_match_rules();
    };
    // As patched here, the directory has its tag at D, its entry count at D + 4 and one pool
    // reference per entry from D + 8. Directory and pool references need 0x80 in the top byte, and
    // a plain offset is refused. Gaps and trailers of zeros are dropped, but any nonzero byte
    // there is refused. An object's entry count sits at + 4 and its version byte at + 7.
    const std::vector<Case> cases = {
        // Header and directory.
        {"15 bytes", ByteVec(good.begin(), good.begin() + 15), "Truncated binary data"},
        {"directory reference without 0x80", patch_u32(good, kDirectoryRef, static_cast<std::uint32_t>(D)),
         "Invalid PKG pool directory"},
        {"no directory tag", patch_u8(good, D, 'x'), "Invalid PKG pool directory"},
        {"directory past the end", patch_u32(good, kDirectoryRef, PkgBuilder::node_ref(good.size() - 2)),
         "Truncated binary data"},
        {"directory count past the end", ByteVec(good.begin(), good.begin() + D + 6), "Truncated binary data"},
        {"directory entries past the end", patch_u32(good, D + 4, 100), "Table outside payload"},
        // Pools.
        {"pool entry without 0x80", patch_u32(good, D + 8, static_cast<std::uint32_t>(base.pool_offset(0))),
         "Unsupported PKG pool placement"},
        {"pool before the directory end", patch_u32(good, D + 8, PkgBuilder::node_ref(E - 1)),
         "Unsupported PKG pool placement"},
        {"pool header past the end", patch_u32(good, D + 8, PkgBuilder::node_ref(good.size() - 2)),
         "Truncated binary data"},
        {"unknown pool tag", patch_u8(good, vpool, 'x'), "Unsupported PKG pool tag"},
        {"string area past the end", patch_u32(good, rec0 - 4, 0x10000), "Table outside payload"},
        {"record text past the end", patch_u8(lone, lone_record, 0xF0), "Truncated binary data"},
        {"record past its area", patch_u32(good, rec0 - 4, 3), "Invalid PKG string record"},
        {"record without its NUL", patch_u8(good, rec0 + 3, 'x'), "Invalid PKG string record"},
        {"NUL inside a record", patch_u8(good, rec0 + 1, 0), "Invalid PKG string record"},
        {"record not UTF-8", patch_u8(good, rec1 + 2, 0xFF), "invalid utf-8 sequence of 1 bytes from index 1"},
        {"value header past the end", ByteVec(good.begin(), good.begin() + vpool + 14), "Truncated binary data"},
        {"value stride 0", patch_u8(good, vpool + 12, 0), "Invalid PKG value stride"},
        {"values past the end", patch_u32(good, vpool + 8, 2), "Table outside payload"},
        {"two entries for one pool", patch_u32(good, D + 12, PkgBuilder::node_ref(base.pool_offset(0))),
         "Unknown PKG data between pools"},
        {"byte between pools", patch_u8(good, vpool - 1, 1), "Unknown PKG data between pools"},
        {"byte before the first pool", patch_u8(lone, lone_builder.directory_end(), 1), "Unknown PKG data between pools"},
        {"byte after the last pool", [&] { ByteVec t = good; t.push_back(0); t.push_back(7); return t; }(),
         "Unknown PKG trailer"},
        // Nodes.
        {"node below 16", patch_u32(good, kRoot, PkgBuilder::node_ref(12)), "PKG node outside object region"},
        {"node past the directory", patch_u32(good, kRoot, PkgBuilder::node_ref(D - 7)),
         "PKG node outside object region"},
        {"unknown node tag", patch_u8(good, obj, 'x'), "Unknown PKG node tag"},
        {"array past the directory", node("!ili" + raw_u32({3, ab})), "PKG array overlaps pools"},
        {"array past the payload", node("!ili" + raw_u32({0x40000000})), "Table outside payload"},
        {"object version 2", patch_u8(good, obj + 7, 2), "Unknown PKG object version"},
        {"object past the directory", patch_u32(good, obj + 4, 2), "PKG object overlaps pools"},
        {"inline past the directory", node("!iarabcd"), "Truncated PKG inline reference"},
        // References.
        {"pool index past the count", patch_u32(good, value_at, PkgBuilder::pool_ref(2, 0)), "Invalid PKG pool index"},
        {"scalar index past the count", patch_u32(good, value_at, PkgBuilder::pool_ref(1, 1)),
         "PKG scalar index outside pool"},
        {"string reference inside a record", patch_u32(good, value_at, PkgBuilder::pool_ref(0, 1)),
         "PKG reference is not a string boundary"},
        // Keys.
        {"node as key", rooted([&](PkgBuilder& b) {
             // A one-entry version-0 object is 16 bytes, so obj_at + 16 is where the inline node
             // added next begins, and that node becomes the key.
             const std::uint64_t obj_at = b.next_node_offset();
             b.add_object({{PkgBuilder::node_ref(obj_at + 16), ab}});
             b.add_inline("ab");
             return PkgBuilder::node_ref(obj_at);
         }),
         "Invalid PKG key pool"},
        {"key pool past the count", object({{PkgBuilder::pool_ref(5, 0), ab}}), "Invalid PKG pool index"},
        {"key into a value pool", object({{scalar, ab}}), "PKG key is not a string"},
        {"one key record twice", object({{ab, scalar}, {cd, scalar}, {ab, scalar}}),
         "Renaming creates duplicate PKG property: ab"},
        {"key renamed onto a key", object({{abcd, scalar}, {ab, scalar}, {cd, scalar}}),
         "Renaming creates duplicate PKG property: cd", rename("ab", "cd")},
        {"hashed key renamed onto a key", object({{ab, scalar}, {cd, scalar}}, 1),
         "Renaming creates duplicate PKG property: cd", rename("ab", "cd")},
        {"key checked after its value", patch_u32(good, key_at, PkgBuilder::node_ref(obj)), "Invalid PKG key pool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.payload, c.rules), c.message);
    }
}

// Placements are checked against each other before any record is read: a directory may list
// one large pool up to 128 times. The listed pool renames its first record and then holds an
// invalid one, so reading it first would record a change and fail on its UTF-8 instead.
TEST(PkgAdapter, RefusesSharedPlacementsBeforeReadingRecords) {
    // The second record's text "!sbi" followed by the 0 bytes of its own terminator and of two
    // empty records reads as an empty string pool inside the first.
    const std::vector<std::string> texts = {"abc", "!sbi", "", "", "\xFF"};
    // A payload whose one string pool is listed by the given directory entries, optionally
    // followed by a value pool; renaming "abc" records a change once pool 0 is read.
    auto listed = [&](std::vector<std::size_t> entries, bool value_pool = false) {
        PkgBuilder b;
        b.add_string_pool(texts);
        if (value_pool) b.add_value_pool(1, 1);
        b.set_root(b.string_ref(0, 0));
        b.set_directory_entries(std::move(entries));
        return b;
    };
    // The same, with a value pool whose tag is damaged.
    auto unknown_tag = [&](std::vector<std::size_t> entries) {
        const PkgBuilder b = listed(std::move(entries), true);
        return patch_u8(b.build(), b.pool_offset(1), 'x');
    };
    const PkgBuilder twice = listed({0, 0});
    // Position of the "!sbi" text in the second record, which reads as an empty pool inside pool
    // 0.
    const std::uint64_t inner_pool = twice.record_position(0, 1) + 1;

    struct Case {
        const char* name;
        ByteVec payload;
        std::string message;
    };
    const std::string invalid = "invalid utf-8 sequence of 1 bytes from index 0";
    // Only the payload listing pool 0 once gets as far as the invalid record; any shared or nested
    // placement is refused first.
    const std::vector<Case> cases = {
        {"listed once", listed({0}).build(), invalid},
        {"listed twice", twice.build(), "Unknown PKG data between pools"},
        {"listed 128 times", listed(std::vector<std::size_t>(128, 0)).build(), "Unknown PKG data between pools"},
        {"a pool inside another", patch_u32(twice.build(), twice.directory_end() - 4, PkgBuilder::node_ref(inner_pool)),
         "Unknown PKG data between pools"},
        // The first pass ends at a placement it cannot read; the ones before it are still checked.
        {"listed twice before an unknown tag", unknown_tag({0, 0, 1}), "Unknown PKG data between pools"},
        // Without an overlap, the records before that placement are read before it fails.
        {"an unknown tag after the invalid record", unknown_tag({0, 1}), invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Change> changes;
        // Each case renames "abc", so a payload whose pool 0 is read records exactly one change
        // before failing.
        auto out = run(c.payload, rename("abc", "abd"), &changes);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), c.message);
        // A refused placement renames nothing; a pool that is read renames its first record.
        EXPECT_EQ(changes.size(), c.message == invalid ? 1u : 0u);
    }
}

// The pool offsets near the top of the 24-bit range: the directory is pushed out so that the
// output reaches exactly 0xFFFFF0 or 0xFFFFF1 bytes before its one pool.
TEST(PkgAdapter, PlacesPoolsUpTo24Bits) {
    // One string pool holding "abc", no padding, and the directory moved so that it ends at
    // directory_end; with padding 1 the pool starts there.
    auto payload = [](std::uint64_t directory_end) {
        PkgBuilder b;
        b.add_string_pool({"abc"});
        b.set_root(b.string_ref(0, 0));
        // The directory is 12 bytes with one entry: tag, count and the pool reference.
        b.set_directory_offset(directory_end - 12);
        b.set_pool_alignment(1);
        return b;
    };
    const PkgBuilder fits = payload(0xFFFFF0);
    auto out = run(fits.build(), rename("abc", "abcd"));
    ASSERT_TRUE(out) << out.error().text();
    // The pool reference stays at 0xFFFFF0 with the 0x80 flag, the highest placement that passes
    // here.
    EXPECT_EQ(load_u32(out->data() + fits.directory_offset() + 8), 0x80FFFFF0u);
    // The pool header is 8 bytes and the renamed record is a length byte, "abcd" and a NUL, 6
    // bytes, so nothing follows the pool.
    EXPECT_EQ(out->size(), 0xFFFFF0u + 8 + 6);
    EXPECT_EQ(out->at(0xFFFFF0 + 8), 4);  // the renamed record's length

    // One byte higher is refused even with nothing renamed.
    EXPECT_EQ(outcome(payload(0xFFFFF1).build(), no_match_rules()), "PKG reference exceeds its 24-bit range");
}

TEST(PkgAdapter, RefusesStringOffsetsPast24Bits) {
    // 66,600 one-byte records grow to 252 bytes each: the last one lands beyond 2^24.
    std::vector<std::string> texts(66600, "a");
    // Each "a" record is 3 bytes and grows to 1 + 250 + 1 = 252; the last of 66,600 starts at
    // 66,599 × 252 = 16,782,948 bytes into the pool, past 2^24 = 16,777,216.
    PkgBuilder b;
    b.add_string_pool(texts);
    b.set_root(b.string_ref(0, texts.size() - 1));
    EXPECT_EQ(outcome(b.build(), rename("a", std::string(250, 'b'))), "PKG reference exceeds its 24-bit range");
}

TEST(PkgAdapter, TruncationAlwaysFailsCleanly) {
    // Every message a prefix of the sample may fail with; any other text fails the test.
    const std::set<std::string> messages = {
        "Truncated binary data",        "Invalid PKG pool directory",
        "Too many PKG pools",           "Table outside payload",
        "Unsupported PKG pool placement", "Invalid PKG string record",
        "Invalid PKG value stride",     "Unsupported PKG pool tag",
        "Unknown PKG data between pools", "Unknown PKG trailer",
        "PKG nesting exceeds 128 levels", "PKG node outside object region",
        "Unknown PKG node tag",         "PKG array overlaps pools",
        "Unknown PKG object version",   "PKG object overlaps pools",
        "Table overflow",               "Invalid PKG key pool",
        "PKG key is not a string",      "Invalid PKG property hash",
        "Truncated PKG inline reference", "Invalid PKG pool index",
        "PKG scalar index outside pool", "PKG reference is not a string boundary",
        "PKG reference exceeds its 24-bit range",
    };
    const ByteVec input = sample("abc").b.build();
    const Rules rules = rename("abc", "abcdef");
    // Every length from zero to one short of the sample, with the renaming rules in force so that
    // a rename may take place before a failure.
    for (std::size_t n = 0; n < input.size(); ++n) {
        const ByteVec cut(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
        auto out = run(cut, rules);
        ASSERT_FALSE(out) << "length " << n;
        EXPECT_TRUE(messages.contains(out.error().text())) << "length " << n << ": " << out.error().text();
    }
}

}  // namespace
}  // namespace vantrell
