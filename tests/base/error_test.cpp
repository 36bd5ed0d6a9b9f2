/*
 * Checks how an error gains context as it passes upward: VT_TRY unwraps a Result or returns its
 * error early, with_context adds a message, and text() joins the chain outermost first with ": ",
 * while root() gives the innermost message.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace vantrell {
namespace {

Result<int> inner(bool ok) {
    if (!ok) return fail("Truncated binary data");
    return 7;
}

Result<int> outer(bool ok) {
    VT_TRY(int v, with_context(inner(ok), "Fragment outside ERP: a"));
    return v + 1;
}

TEST(Error, ContextChainsJoinOutermostFirst) {
    EXPECT_EQ(*outer(true), 8);
    auto r = outer(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Fragment outside ERP: a: Truncated binary data");
    EXPECT_EQ(r.error().root(), "Truncated binary data");
    Error e = Error::caused_by("Invalid UTF-8 string", Error("invalid utf-8 sequence of 1 bytes from index 0"));
    e.add_context("Fragment 0 (DATA)");
    EXPECT_EQ(e.text(), "Fragment 0 (DATA): Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace vantrell
