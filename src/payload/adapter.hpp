#pragma once

// What every payload adapter shares: the context it renames string fields in, the records of
// what changed, and the string-pool helper.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "payload/fields.hpp"
#include "rules/rules.hpp"

namespace vantrell {

// One renamed string field.
struct Change {
    std::string field;               // label given by the adapter
    std::uint64_t original_offset = 0;  // of the field's first byte in the payload as read
    std::string before;
    std::string after;

    friend bool operator==(const Change&, const Change&) = default;
};

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The state of one payload's rewrite.
struct AdapterContext {
    explicit AdapterContext(const Rules& r) : rules(r) {}

    std::vector<Change> changes;
    std::vector<ByteRange> coverage;  // every field passed through rename_field, as read
    const Rules& rules;
};

// The result of routing one payload to its adapter.
struct PayloadRewrite {
    ByteVec bytes;
    std::vector<Change> changes;
    std::optional<ByteVec> tsmd;  // derived by the BXML adapter only
    std::string format;           // label of the adapter that ran
};

// The result of renaming one string pool.
struct PoolRewrite {
    ByteVec bytes;                                   // each new text followed by one 0 byte
    std::map<std::uint64_t, std::uint64_t> offsets;  // old start -> new start, both pool-relative
};

// Renames one string field: records its range as covered and, when the text changes, a Change.
std::string rename_field(AdapterContext& ctx, std::string_view text, std::uint64_t offset,
                         std::string_view label);
// The same for a label built at run time, which becomes the Change's field.
std::string rename_field_owned(AdapterContext& ctx, std::string_view text, std::uint64_t offset,
                               std::string label);

// The no-match rule set: the one source and the target are both U+10FFFF, case-sensitive.
// Renaming under it never changes a text, so an adapter run with it only parses.
[[nodiscard]] const Rules& no_match_rules();

// Renames the run of 0-terminated strings that fills [start, end) of the payload.
[[nodiscard]] Result<PoolRewrite> rewrite_string_pool(Bytes payload, std::uint64_t start, std::uint64_t end,
                                                      AdapterContext& ctx, std::string_view label);

}  // namespace vantrell
