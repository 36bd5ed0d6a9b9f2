#pragma once

// Running one payload adapter directly in a test, and the checks every adapter shares: its
// output parses again unchanged, a reverse rename restores the input, and every truncation of
// a valid payload fails with one of the adapter's own messages.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "payload/adapter.hpp"

namespace vantrell::test {

using AdapterFn = Result<ByteVec> (*)(Bytes, AdapterContext&);

struct AdapterRun {
    Result<ByteVec> bytes;
    std::vector<Change> changes;
};

inline AdapterRun run_adapter(AdapterFn adapter, Bytes payload, const Rules& rules) {
    AdapterContext ctx(rules);
    auto bytes = adapter(payload, ctx);
    return {std::move(bytes), ctx.changes.to_vector()};
}

// "ok", or the error's whole text.
inline std::string adapter_error(AdapterFn adapter, Bytes payload, const Rules& rules = no_match_rules()) {
    auto run = run_adapter(adapter, payload, rules);
    return run.bytes ? "ok" : run.bytes.error().text();
}

// The renamed output parses again without changes, and renaming it back gives the input.
inline void expect_reversible(AdapterFn adapter, Bytes payload, Bytes renamed, const Rules& reverse) {
    auto again = run_adapter(adapter, renamed, no_match_rules());
    ASSERT_TRUE(again.bytes) << again.bytes.error().text();
    EXPECT_EQ(*again.bytes, ByteVec(renamed.begin(), renamed.end()));
    EXPECT_TRUE(again.changes.empty());
    auto back = run_adapter(adapter, renamed, reverse);
    ASSERT_TRUE(back.bytes) << back.bytes.error().text();
    EXPECT_EQ(*back.bytes, ByteVec(payload.begin(), payload.end()));
}

// Every proper prefix of the payload fails with one of the messages.
inline void expect_every_truncation_fails(AdapterFn adapter, Bytes payload, const std::set<std::string>& messages) {
    for (std::size_t n = 0; n < payload.size(); ++n) {
        const std::string error = adapter_error(adapter, payload.first(n));
        EXPECT_TRUE(messages.contains(error)) << n << ": " << error;
    }
}

}  // namespace vantrell::test
