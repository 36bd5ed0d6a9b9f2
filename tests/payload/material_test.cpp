/*
 * Tests rewrite_material on material payloads built by build_material in two layouts. Version 1
 * has a count word, 16-byte parameter entries, a value area, and then the shader, name and URI
 * strings. Version 2 has a base area sized by the parameter count, then section starts for the
 * shader, the names, the URIs, a mirrored URI copy and a tail. A Rock to Granite rename must
 * rebuild the payload exactly as the builder would from the renamed strings. It must record each
 * change at its original offset and be accepted again unchanged. Damaged specs must each fail with
 * their own message, and further tests cover shared long strings, truncation and overflow in
 * material_uri_end.
 */
#include "payload/material/material.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/material_builder.hpp"

namespace vantrell {
namespace {

using test::build_material;
using test::MaterialParam;
using test::MaterialSpec;

// Replaces Rock with Granite; the expected strings come from rock_to_granite below.
const Rules kRockToGranite{{"Rock"}, "Granite", false};

std::string rock_to_granite(std::string s) {
    // The search resumes 7 bytes on, past the inserted Granite, so replaced text is never searched
    // again.
    for (std::size_t at = s.find("Rock"); at != std::string::npos; at = s.find("Rock", at + 7)) {
        s.replace(at, 4, "Granite");
    }
    return s;
}

std::string unchanged(std::string s) { return s; }

// Four parameters over both pools; the version picks the kind of the third one (3 exists in
// version 1 only) and whether the second refers to a heap URI (version 2 only).
MaterialSpec sample(std::uint32_t version, const std::function<std::string(std::string)>& f = unchanged) {
    // Only the strings passed through f contain Rock: the shader, two names and two URIs. That
    // gives five changes in version 1, and seven in version 2, where the two URIs are also in the
    // mirrored copy.
    MaterialSpec spec;
    spec.shader = f("eaid://shaders/Rock_lit");
    spec.names = {f("Rock_albedo"), "roughness", f("Rock_normal"), "tint"};
    spec.uris = {f("eaid://textures/Rock_a.tex"), "eaid://samplers/linear", f("eaid://textures/Rock_n.tex")};
    // Parameter 1 covers value bytes 0 to 12 and parameter 3 covers bytes 8 to 12, so the value
    // area ends at 12.
    spec.params = {
        {.kind = 2, .name = 0, .uri = 0},
        {.kind = 1, .name = 1, .uri = 1, .value_offset = 0, .value_size = 12, .sub_kind = 3},
        {.kind = version == 2 ? 2u : 3u, .name = 2, .uri = 2},
        {.kind = 1, .name = 3, .value_offset = 8, .value_size = 4},
    };
    // Filler for the value area, sized to that furthest value end of 12.
    spec.values.assign(12, 0xB7);
    spec.preamble = {0xC1, 0xC2, 0xC3};
    spec.tail = {0xEE, 0xEF};
    return spec;
}

// The context and the changes it records are dropped; only the result is returned.
Result<ByteVec> run(Bytes payload, std::uint32_t version, const Rules& rules = kRockToGranite) {
    AdapterContext ctx(rules);
    return rewrite_material(payload, version, ctx);
}

// Reads the 32-bit word at an absolute offset, used to compare section start fields.
std::uint32_t word(const ByteVec& bytes, std::uint64_t at) { return load_u32(bytes.data() + at); }

// The expected outcome for one version, with the changes in the order the adapter records them.
struct Renamed {
    std::uint32_t version;
    std::vector<Change> changes;  // offsets in the sample as built
};

class MaterialRename : public testing::TestWithParam<Renamed> {};

// The whole output is compared with the sample built from the renamed strings: every table
// offset, URI length and section start must come out as the builder derives it.
TEST_P(MaterialRename, RebuildsAroundRenamedStringsAndIsAcceptedAgain) {
    const Renamed& c = GetParam();
    const ByteVec input = build_material(sample(c.version), c.version);
    AdapterContext ctx(kRockToGranite);
    auto out = rewrite_material(input, c.version, ctx);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, build_material(sample(c.version, rock_to_granite), c.version));
    // The changes must match in order and offset as well as in text.
    EXPECT_EQ(ctx.changes, c.changes);

    // Shader, 4 names, 3 URIs and, in version 2, 3 mirrored URIs, each covered once, in order.
    ASSERT_EQ(ctx.coverage.size(), c.version == 2 ? 11u : 8u);
    EXPECT_EQ(ctx.coverage.front(), (ByteRange{c.changes[0].original_offset, c.changes[0].original_offset + 23}));
    EXPECT_TRUE(std::ranges::is_sorted(ctx.coverage, {}, &ByteRange::start));

    // Rewriting the output with rules that match nothing must give the same bytes and no changes,
    // so the rebuilt payload passes every check.
    AdapterContext again(no_match_rules());
    auto reread = rewrite_material(*out, c.version, again);
    ASSERT_TRUE(reread) << reread.error().text();
    EXPECT_EQ(*reread, *out);
    EXPECT_TRUE(again.changes.empty());
}

// The replacement is derived from the original text, so each expected change lists only field,
// offset and original.
Change change(std::string field, std::uint64_t at, std::string before) {
    std::string after = rock_to_granite(before);
    return {std::move(field), at, std::move(before), std::move(after)};
}

// Version 1: table 4..68, value area of 12, shader at 80, names at 104, URIs at 143.
// Version 2: base 176, 3 bytes before the shader at 179, names at 203, URIs at 242, copy at 319.
INSTANTIATE_TEST_SUITE_P(
    Versions, MaterialRename,
    testing::Values(Renamed{1,
                            {change("shader_uri", 80, "eaid://shaders/Rock_lit"),
                             change("parameter_name", 104, "Rock_albedo"),
                             change("parameter_name", 126, "Rock_normal"),
                             change("texture_or_sampler_uri", 143, "eaid://textures/Rock_a.tex"),
                             change("texture_or_sampler_uri", 193, "eaid://textures/Rock_n.tex")}},
                    Renamed{2,
                            {change("shader_uri", 179, "eaid://shaders/Rock_lit"),
                             change("parameter_name", 203, "Rock_albedo"),
                             change("parameter_name", 225, "Rock_normal"),
                             change("texture_or_sampler_uri", 242, "eaid://textures/Rock_a.tex"),
                             change("texture_or_sampler_uri", 292, "eaid://textures/Rock_n.tex"),
                             change("mirrored_texture_uri", 319, "eaid://textures/Rock_a.tex"),
                             change("mirrored_texture_uri", 369, "eaid://textures/Rock_n.tex")}}),
    [](const auto& info) { return "V" + std::to_string(info.param.version); });

TEST(Material, Version1WithoutParametersIsHeaderShaderAndTail) {
    // With no parameters the count word is 0 and the table and value area are empty, so the shader
    // starts at byte 4.
    MaterialSpec spec;
    spec.shader = "eaid://Rock";
    spec.tail = {0x01, 0x02, 0x03};
    auto out = run(test::build_material_v1(spec), 1);
    ASSERT_TRUE(out) << out.error().text();
    const std::string shader = "eaid://Granite";
    ByteVec expected = {0, 0, 0, 0};
    expected.insert(expected.end(), shader.begin(), shader.end());
    expected.insert(expected.end(), {0x00, 0x01, 0x02, 0x03});
    EXPECT_EQ(*out, expected);
}

// The value area ends at the largest (+8) + (+12) of the kind 1 parameters, in 64 bits.
TEST(Material, Version1ValueAreaEndsAtTheFurthestValue) {
    struct Case {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> values;
        std::uint64_t value_area;
    };
    // Value ends 10+6=16 and 0+20=20 give 20. A single {7,0} gives 7 even though its size is 0,
    // and no kind 1 parameter gives 0.
    for (const Case& c : std::vector<Case>{{{{10, 6}, {0, 20}}, 20}, {{{7, 0}}, 7}, {{}, 0}}) {
        MaterialSpec spec;
        spec.shader = "eaid://Rock";
        for (auto [offset, size] : c.values) {
            // Names such as value0 contain no Rock, so the shader is the only change.
            spec.names.push_back("value" + std::to_string(spec.names.size()));
            spec.params.push_back({.kind = 1, .name = spec.names.size() - 1, .value_offset = offset, .value_size = size});
        }
        // A URI parameter's length and offset do not count.
        spec.names.push_back("map");
        spec.uris = {"eaid://t"};
        spec.params.push_back({.kind = 2, .name = spec.names.size() - 1, .uri = 0});
        // The value bytes fill exactly the expected area, so the shader follows right after them.
        spec.values.assign(c.value_area, 0xB7);
        AdapterContext ctx(kRockToGranite);
        auto out = rewrite_material(test::build_material_v1(spec), 1, ctx);
        ASSERT_TRUE(out) << out.error().text();
        ASSERT_EQ(ctx.changes.size(), 1u);
        // The shader's offset is 4 bytes of count, plus 16 per entry, plus the value area, which
        // shows where the adapter ended the value area.
        EXPECT_EQ(ctx.changes[0].original_offset, 4 + 16 * spec.params.size() + c.value_area);
    }
}

TEST(Material, Version2LongerShaderMovesEverySectionButTheShader) {
    const Rules longer{{"Rock_lit"}, "Rock_lit_plus", false};  // 5 bytes longer, only in the shader
    const ByteVec input = build_material(sample(2), 2);
    auto out = run(input, 2, longer);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->size(), input.size() + 5);
    // The shader is the first section, so growing it leaves its own start field alone.
    EXPECT_EQ(word(*out, test::kMaterialShaderStartAt), word(input, test::kMaterialShaderStartAt));
    // The section start words from names to tail lie 4 bytes apart, and each must move by 5.
    for (std::uint64_t at = test::kMaterialNamesStartAt; at <= test::kMaterialTailStartAt; at += 4) {
        EXPECT_EQ(word(*out, at), word(input, at) + 5) << "field " << at;
    }
    // The absolute start of the names section is the base for four parameters plus its relative
    // start. Every byte from there to the end is only shifted by 5.
    const std::uint64_t names = test::material_v2_base(4) + word(input, test::kMaterialNamesStartAt);
    EXPECT_TRUE(std::equal(input.begin() + names, input.end(), out->begin() + names + 5));
}

TEST(Material, Version2EmptyUriPoolsAreValid) {
    MaterialSpec spec;
    // The spec has no URIs, so both the URI pool and its copy are empty.
    spec.names = {"Rock_tint"};
    spec.params = {{.kind = 1, .name = 0, .sub_kind = 1}};
    auto out = run(build_material(spec, 2), 2);
    ASSERT_TRUE(out) << out.error().text();
    spec.names = {"Granite_tint"};
    EXPECT_EQ(*out, build_material(spec, 2));
    // An empty URI pool followed by an empty copy puts the URI start and the tail start on one
    // offset.
    EXPECT_EQ(word(*out, test::kMaterialUrisStartAt), word(*out, test::kMaterialTailStartAt));
}

struct Damage {
    const char* name;
    std::uint32_t version;
    std::function<void(MaterialSpec&)> damage;
    std::string message;
    // Rock to Granite unless a case needs rules that match nothing.
    const Rules* rules = &kRockToGranite;
};

class MaterialDamage : public testing::TestWithParam<Damage> {};

TEST_P(MaterialDamage, FailsWithItsMessage) {
    const Damage& c = GetParam();
    MaterialSpec spec = sample(c.version);
    // The damage edits the spec, and build_material writes the edited spec out.
    c.damage(spec);
    auto out = run(build_material(spec, c.version), c.version, *c.rules);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.message);
}

// Relative section starts of the version 2 sample: shader 3, names 27, URIs 66, copy 143, tail 220.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaterialDamage,
    testing::Values(
        Damage{"V1TableOutside", 1, [](MaterialSpec& s) { s.count = 1000; }, "Table outside payload"},
        Damage{"V2TableOutside", 2, [](MaterialSpec& s) { s.count = 1000; }, "Table outside payload"},
        Damage{"V2SectionsOutOfOrder", 2, [](MaterialSpec& s) { s.sections = {{3, 66, 27, 143, 220}}; },
               "Invalid material sections"},
        // The URI pool would end before it starts: its copy cannot be compared with it.
        Damage{"V2UriAndMirrorOutOfOrder", 2, [](MaterialSpec& s) { s.sections = {{3, 27, 143, 66, 220}}; },
               "Invalid material sections"},
        Damage{"V2TailPastEnd", 2, [](MaterialSpec& s) { s.sections = {{3, 27, 66, 143, 223}}; },
               "Invalid material sections"},
        // 0xFFFFFFFF + 1 wraps to 0 in 32 bits, which would put the shader right after the table.
        Damage{"V1ValueEndIn64Bits", 1,
               [](MaterialSpec& s) {
                   s.params[1].value_offset = 0xFFFFFFFF;
                   s.params[1].value_size = 1;
                   // Parameter 3's range is emptied and the value bytes dropped, so parameter 1
                   // alone sets the value end.
                   s.params[3].value_offset = 0;
                   s.params[3].value_size = 0;
                   s.values.clear();
               },
               "String outside data"},
        Damage{"V1NameInvalidUtf8", 1, [](MaterialSpec& s) { s.names[1] = "\xFF"; },
               "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 0"},
        // Read from the middle of a two-byte character, the name starts with a stray byte.
        Damage{"V1NameInsideCharacter", 1,
               [](MaterialSpec& s) {
                   // Rock_albedo and its terminator take 12 bytes, so r sits at 12, 0xC3 at 13 and
                   // 0xA9 at 14.
                   s.names[1] = "r\xC3\xA9";
                   s.params[1].name_offset = 14;
               },
               "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 0"},
        Damage{"V1UriPastEnd", 1, [](MaterialSpec& s) { s.params[2].uri_length = 1000; },
               "Material URI table outside payload"},
        Damage{"V2ShaderPadded", 2, [](MaterialSpec& s) { s.shader.push_back('\0'); }, "Unexpected string padding"},
        Damage{"V2ShaderSectionEmpty", 2, [](MaterialSpec& s) { s.sections = {{27, 27, 66, 143, 220}}; },
               "Unterminated string"},
        Damage{"V1ShaderTooShort", 1, [](MaterialSpec& s) { s.shader = "eaid:/"; }, "Invalid material shader URI"},
        Damage{"V2ShaderOtherScheme", 2, [](MaterialSpec& s) { s.shader = "http://shaders/x"; },
               "Invalid material shader URI"},
        // Checked before the table, whose unknown kind would fail too.
        Damage{"V2CopiesDiffer", 2,
               [](MaterialSpec& s) {
                   // The mirror is written as an exact copy of the URI pool, and then one bit of
                   // its byte 5 is flipped.
                   s.mirror = ByteVec{};
                   for (const std::string& u : s.uris) {
                       s.mirror->insert(s.mirror->end(), u.begin(), u.end());
                       s.mirror->push_back(0);
                   }
                   (*s.mirror)[5] ^= 0x01;
                   s.params[3].kind = 9;
               },
               "Material URI copies differ"},
        Damage{"V1NameInsideString", 1, [](MaterialSpec& s) { s.params[1].name_offset = 13; },
               "Material name pointer is not a string boundary"},
        Damage{"V2NameInsideString", 2, [](MaterialSpec& s) { s.params[0].name_offset = 1; },
               "Material name pointer is not a string boundary"},
        Damage{"RenamedNamesCollide", 1, [](MaterialSpec& s) { s.names[1] = "Granite_albedo"; },
               "Renaming creates duplicate material parameter: Granite_albedo"},
        Damage{"SharedNameString", 2, [](MaterialSpec& s) { s.params[3].name = 0; },
               "Renaming creates duplicate material parameter: Rock_albedo", &no_match_rules()},
        Damage{"V2HeapUriInsideString", 2, [](MaterialSpec& s) { s.params[1].uri_offset = 1; },
               "Unresolved material heap URI"},
        Damage{"V1UriInsideStringWholeLength", 1, [](MaterialSpec& s) { s.params[0].uri_offset = 1; },
               "Material URI length mismatch"},
        Damage{"V2UriInsideStringWholeLength", 2, [](MaterialSpec& s) { s.params[2].uri_offset = 51; },
               "Material URI length mismatch"},
        Damage{"V1UriInsideStringRemainder", 1,
               [](MaterialSpec& s) {
                   s.params[0].uri_offset = 1;
                   s.params[0].uri_length = 26;
               },
               "Material URI pointer is not a string boundary"},
        // Points into the mirrored copy: a string there, but not one of the URI pool.
        Damage{"V2UriInCopy", 2, [](MaterialSpec& s) { s.params[0].uri_offset = 77; },
               "Material URI pointer is not a string boundary"},
        Damage{"V1KindZero", 1, [](MaterialSpec& s) { s.params[3].kind = 0; }, "Unknown material parameter kind 0"},
        Damage{"V1KindFour", 1, [](MaterialSpec& s) { s.params[3].kind = 4; }, "Unknown material parameter kind 4"},
        Damage{"V2KindThree", 2, [](MaterialSpec& s) { s.params[2].kind = 3; }, "Unknown material parameter kind 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Thousands of entries may point at one long string; each is read as if it were alone.
TEST(Material, EntriesSharingOneLongString) {
    // A 70005-byte name that every entry below shares.
    const std::string long_name = "Rock_" + std::string(70000, 'n');
    MaterialSpec names;
    names.names = {long_name};
    names.params.resize(3000);  // kind 1, no value bytes, all naming string 0
    auto shared_name = run(test::build_material_v1(names), 1);
    ASSERT_FALSE(shared_name);
    // All entries resolve to one renamed name, so the second entry already collides.
    EXPECT_EQ(shared_name.error().text(), "Renaming creates duplicate material parameter: " + rock_to_granite(long_name));

    MaterialSpec uris;
    uris.uris = {"eaid://" + long_name};
    for (std::size_t i = 0; i < 3000; ++i) {
        // Appended, not "p" + text: GCC 12 warns falsely (-Wrestrict) on that at -O3.
        std::string name = "p";
        name += std::to_string(i);
        uris.names.push_back(std::move(name));
        // Kinds 2 and 3 alternate, and every entry points at URI 0.
        uris.params.push_back({.kind = i % 2 == 0 ? 2u : 3u, .name = i, .uri = 0});
    }
    AdapterContext ctx(kRockToGranite);
    auto out = rewrite_material(test::build_material_v1(uris), 1, ctx);
    ASSERT_TRUE(out) << out.error().text();
    // One shared URI string is rewritten once, however many entries point at it.
    EXPECT_EQ(ctx.changes.size(), 1u);
    // Names p0 to p2999 are untouched, so the expected payload differs only in the URI.
    uris.uris = {"eaid://" + rock_to_granite(long_name)};
    EXPECT_EQ(*out, test::build_material_v1(uris));
}

TEST(Material, TruncatedPayloadsFailWithAFormatMessage) {
    // These are the messages a cut payload may give; none concerns renaming or parameter kinds.
    const std::set<std::string> messages = {
        "Truncated binary data",
        "Table outside payload",
        "Invalid material sections",
        "Material URI table outside payload",
        "String outside data",
        "Unterminated string",
        "Unexpected string padding",
        "Invalid material shader URI",
        "Material URI copies differ",
        "Material name pointer is not a string boundary",
        "Material URI length mismatch",
        "Material URI pointer is not a string boundary",
    };
    for (std::uint32_t version : {1u, 2u}) {
        MaterialSpec spec = sample(version);
        spec.tail.clear();  // so that every shorter length cuts a section
        const ByteVec full = build_material(spec, version);
        ASSERT_TRUE(run(full, version)) << version;
        for (std::size_t size = 0; size < full.size(); ++size) {
            // Every prefix of the valid payload, from 0 bytes up to one byte short of full.
            auto out = run(Bytes(full).first(size), version);
            ASSERT_FALSE(out) << "version " << version << ", " << size << " bytes";
            // Under 4 bytes not even the first word can be read.
            if (size < 4) {
                EXPECT_EQ(out.error().text(), "Truncated binary data");
            }
            // A longer prefix may fail at any format check, so the first entry of the error chain
            // only has to be one of the listed messages.
            EXPECT_TRUE(messages.contains(out.error().chain().front()))
                << "version " << version << ", " << size << " bytes: " << out.error().text();
        }
    }
}

TEST(Material, UriEndOverflowIsNothing) {
    // A 16-byte entry whose word at 8 holds 0x10.
    const ByteVec entry = {0, 0, 0, 0, 2, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
    // From 100 the end is 100 + 0x10 = 116.
    EXPECT_EQ(material_uri_end(entry, 0, 100), 116u);
    // UINT64_MAX - 0x0F plus 0x10 passes 2^64, so no end is returned.
    EXPECT_EQ(material_uri_end(entry, 0, UINT64_MAX - 0x0F), std::nullopt);
    // From entry offset 8 only 8 of the 16 bytes remain, and again no end is returned.
    EXPECT_EQ(material_uri_end(entry, 8, 0), std::nullopt);
}

}  // namespace
}  // namespace vantrell
