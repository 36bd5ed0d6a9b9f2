#include "payload/srv.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "support/srv_builder.hpp"

namespace vantrell {
namespace {

using test::build_srv;

// hero to villain adds three characters, which is why the renamed payload grows by exactly 3.
const Rules kRules{{"hero"}, "villain", false};

std::string srv_error(const ByteVec& payload) {
    AdapterContext ctx(kRules);
    auto r = rewrite_srv(payload, ctx);
    return r ? "ok" : r.error().text();
}

std::string validate_error(const ByteVec& payload) {
    auto r = validate_srv(payload);
    return r ? "ok" : r.error().text();
}

TEST(Srv, RenamesTheUriAndResizesThePayload) {
    const ByteVec payload = build_srv("eaid://chars/hero.srv");
    AdapterContext ctx(kRules);
    auto out = rewrite_srv(payload, ctx);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, build_srv("eaid://chars/villain.srv"));
    EXPECT_EQ(out->size(), payload.size() + 3);
    EXPECT_EQ(ctx.changes,
              (std::vector<Change>{{"resource_uri", 24, "eaid://chars/hero.srv", "eaid://chars/villain.srv"}}));
    // The URI begins after a 24-byte head, and the covered range ends at 45 because the old URI is
    // 21 bytes long (24 + 21), excluding its terminator.
    EXPECT_EQ(ctx.coverage, (std::vector<ByteRange>{{24, 45}}));
    EXPECT_EQ(validate_error(*out), "ok");
}

TEST(Srv, Layouts) {
    const std::string kIncomplete = "Invalid UTF-8 string: incomplete utf-8 byte sequence from index 7";
    ByteVec short_head = build_srv("eaid://");
    // One byte short of the 24-byte head, so the string cannot even begin.
    short_head.resize(23);
    ByteVec head_only = build_srv("eaid://");
    head_only.resize(24);
    ByteVec padded = build_srv("eaid://x");
    // A second NUL after the terminator counts as padding and is refused.
    padded.push_back(0);
    struct Case {
        const char* name;
        ByteVec payload;
        std::string rewrite;
        std::string validate;
    };
    for (const Case& c : std::vector<Case>{
             {"bare scheme", build_srv("eaid://"), "ok", "ok"},
             {"23 bytes", short_head, "Truncated SRV", "Truncated SRV"},
             {"24 bytes", head_only, "Unterminated string", "Unterminated string"},
             {"two NULs", padded, "Unexpected string padding", "Unexpected string padding"},
             {"capital scheme", build_srv("EAID://hero"), "Unknown SRV layout", "Invalid SRV"},
             {"short text", build_srv("eaid:/"), "Unknown SRV layout", "Invalid SRV"},
             {"empty text", build_srv(""), "Unknown SRV layout", "Invalid SRV"},
             {"bad UTF-8", build_srv("eaid://\xC3"), kIncomplete, kIncomplete},
         }) {
        EXPECT_EQ(srv_error(c.payload), c.rewrite) << c.name;
        EXPECT_EQ(validate_error(c.payload), c.validate) << c.name;
    }
}

TEST(Srv, EveryTruncationFailsCleanly) {
    const ByteVec payload = build_srv("eaid://hero");
    // Every strict prefix, including the empty one, must be refused by both functions.
    for (std::size_t n = 0; n < payload.size(); ++n) {
        const ByteVec cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_NE(srv_error(cut), "ok") << n;
        EXPECT_NE(validate_error(cut), "ok") << n;
    }
}

}  // namespace
}  // namespace vantrell
