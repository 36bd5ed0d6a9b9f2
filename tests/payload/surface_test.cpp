/*
 * Tests parse_surface_metadata for versions 8 and 9. Payloads come from
 * test::build_surface_metadata, whose fields are version, name field, reserved value, rows and an
 * optional last value. The parser reports the external filename and the byte range of its field,
 * padding included. The failure table pins each rule by its message. The last test cuts a valid
 * payload of each version at every shorter length.
 */
#include "payload/surface.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "support/srv_builder.hpp"

namespace vantrell {
namespace {

using test::build_surface_metadata;
using test::surface_name_field;

std::string surface_error(const ByteVec& payload, std::uint32_t version) {
    auto r = parse_surface_metadata(payload, version);
    return r ? "ok" : r.error().text();
}

TEST(SurfaceMetadata, FindsTheNameFieldWithItsPadding) {
    // surface_name_field appends 4 padding bytes to the 12-character name, and the range runs from
    // 1 to 17, so the 16-byte field follows one leading byte and includes its padding.
    const ByteVec payload = build_surface_metadata(
        {8, surface_name_field("hero.mipmaps", 4), 0, {{0}, {3}, {4}}, std::nullopt});
    auto meta = parse_surface_metadata(payload, 8);
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->external_filename, "hero.mipmaps");
    EXPECT_EQ(meta->filename_range, (ByteRange{1, 17}));

    // Version 9 rows carry two values; the bare .mipmaps name is accepted, giving the range 1 to
    // 9.
    auto v9 = parse_surface_metadata(build_surface_metadata({9, ".mipmaps", 0, {{4, 0}}, std::nullopt}), 9);
    ASSERT_TRUE(v9) << v9.error().text();
    EXPECT_EQ(v9->external_filename, ".mipmaps");
    EXPECT_EQ(v9->filename_range, (ByteRange{1, 9}));
}

TEST(SurfaceMetadata, Failures) {
    const std::string name = "hero.mipmaps";
    // Grown a byte at a time rather than resized: GCC 12 at -O3 warns falsely
    // (-Wstringop-overflow) on a resize whose size it cannot bound.
    auto with_size = [](ByteVec b, int delta) {
        if (delta < 0) b.erase(b.end() + delta, b.end());
        for (int i = 0; i < delta; ++i) b.push_back(0);
        return b;
    };
    const ByteVec v8_empty = build_surface_metadata({8, name, 0, {}, std::nullopt});
    const ByteVec v9_empty = build_surface_metadata({9, name, 0, {}, std::nullopt});
    ByteVec truncated_field = {5, 'a', 'b'};
    // A leading 8 followed by the eight characters of .mipmaps, with nothing after, so version 9
    // finds its reserved value missing.
    ByteVec v9_no_reserved = {8};
    v9_no_reserved.insert(v9_no_reserved.end(), name.begin() + 4, name.end());
    struct Case {
        const char* what;
        ByteVec payload;
        std::uint32_t version;
        std::string message;
    };
    // Name rules shown here: the name must end in lowercase .mipmaps, mipmaps alone is too short,
    // an all-zero field is invalid, and a NUL inside the name is reported apart from a bad name.
    // Row rules: compression 0, 3 and 4 pass elsewhere while 2 under version 8 and 1 under version
    // 9 fail, and a nonzero second row value in version 9 is refused.
    for (const Case& c : std::vector<Case>{
             {"version 10", {}, 10, "Unsupported surface metadata version"},
             {"version 7", v8_empty, 7, "Unsupported surface metadata version"},
             {"empty", {}, 8, "Empty mipmap metadata"},
             {"field past end", truncated_field, 8, "Truncated binary data"},
             {"field fills payload", {3, 'a', 'b'}, 8, "Truncated binary data"},
             {"bad UTF-8", build_surface_metadata({8, "abc\xFF.mipmaps", 0, {}, std::nullopt}), 8,
              "invalid utf-8 sequence of 1 bytes from index 3"},
             {"only zeros", build_surface_metadata({8, std::string(6, '\0'), 0, {}, std::nullopt}), 8,
              "Invalid external mipmap filename"},
             {"capital suffix", build_surface_metadata({8, "hero.MIPMAPS", 0, {}, std::nullopt}), 8,
              "Invalid external mipmap filename"},
             {"short name", build_surface_metadata({8, "mipmaps", 0, {}, std::nullopt}), 8,
              "Invalid external mipmap filename"},
             {"embedded NUL", build_surface_metadata({8, std::string("he\0ro.mipmaps", 13), 0, {}, std::nullopt}), 8,
              "Embedded NUL in external mipmap filename"},
             {"v9 reserved missing", v9_no_reserved, 9, "Truncated binary data"},
             {"v9 reserved set", build_surface_metadata({9, name, 1, {}, std::nullopt}), 9,
              "Unknown surface reserved field"},
             {"count cut", with_size(v8_empty, -10), 8, "Truncated binary data"},
             {"rows outside", build_surface_metadata({8, name, 0, {}, 1}), 8, "Table outside payload"},
             {"v8 N=0 one byte more", with_size(v8_empty, 1), 8, "Unknown mipmap metadata layout"},
             {"v8 N=0 one byte less", with_size(v8_empty, -1), 8, "Unknown mipmap metadata layout"},
             {"v9 N=0 one byte more", with_size(v9_empty, 1), 9, "Unknown mipmap metadata layout"},
             {"v9 N=0 one byte less", with_size(v9_empty, -1), 9, "Unknown mipmap metadata layout"},
             {"v9 read as v8", v9_empty, 8, "Unknown mipmap metadata layout"},
             {"v9 row reserved", build_surface_metadata({9, name, 0, {{0}, {0, 2}}, std::nullopt}), 9,
              "Unknown mipmap row reserved field"},
             {"v9 compression 1", build_surface_metadata({9, name, 0, {{1, 0}}, std::nullopt}), 9,
              "Unknown mipmap compression"},
             {"v8 compression 2", build_surface_metadata({8, name, 0, {{3}, {2}}, std::nullopt}), 8,
              "Unknown mipmap compression"},
         }) {
        // An empty table with one byte more or less fails, so the payload size must match the row
        // count exactly; the same bytes read under the wrong version fail the same way.
        EXPECT_EQ(surface_error(c.payload, c.version), c.message) << c.what;
    }
    EXPECT_EQ(v8_empty.size(), name.size() + 13);
    // Version 9 adds exactly one byte over version 8 for the same name and empty table.
    EXPECT_EQ(v9_empty.size(), name.size() + 14);
    EXPECT_EQ(surface_error(v8_empty, 8), "ok");
    EXPECT_EQ(surface_error(v9_empty, 9), "ok");
}

TEST(SurfaceMetadata, EveryTruncationFailsCleanly) {
    for (std::uint32_t version : {8u, 9u}) {
        const ByteVec payload =
            build_surface_metadata({version, surface_name_field("a.mipmaps", 2), 0, {{3}, {4}}, std::nullopt});
        // The full payload must parse, so each failure below comes from the cut alone.
        ASSERT_EQ(surface_error(payload, version), "ok");
        for (std::size_t n = 0; n < payload.size(); ++n) {
            const ByteVec cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_NE(surface_error(cut, version), "ok") << version << " " << n;
        }
    }
}

}  // namespace
}  // namespace vantrell
