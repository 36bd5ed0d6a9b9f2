#pragma once

// BXML: the record form of an XML document, and the TSMD block of string statistics that
// accompanies it in AISplineData resources.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "payload/adapter.hpp"
#include "base/fields.hpp"
#include "base/utf8.hpp"

namespace vantrell {

// 0x01 "BXML", the first five bytes of every document.
inline constexpr std::string_view kBxmlMagic = "\x01" "BXML";
inline constexpr std::string_view kTsmdMagic = "TSMD";
inline constexpr std::uint64_t kTsmdSize = 120;

// A TSMD statistics block: at least 4 bytes, beginning with "TSMD".
[[nodiscard]] inline bool is_tsmd_payload(Bytes payload) {
    return as_text(payload).starts_with(kTsmdMagic);
}

// Whether the payload begins with the BXML magic (and so is at least 5 bytes long).
[[nodiscard]] bool has_bxml_magic(Bytes payload);

struct TsmdGroup {
    std::uint32_t count = 0;
    std::uint32_t bytes = 0;  // sum of the strings' UTF-8 lengths, terminators excluded
    friend bool operator==(const TsmdGroup&, const TsmdGroup&) = default;
};

// String counts and byte totals of one document, per group: 0 attribute names, 1 attribute
// values, 2 element names, 3 texts, 4 names of both kinds, 5 values and texts, 6 everything.
struct TsmdStats {
    std::array<TsmdGroup, 7> all;       // every occurrence
    std::array<TsmdGroup, 7> distinct;  // strings with equal bytes counted once

    // The 120-byte block: "TSMD", version 1, then `all` and `distinct` as (count, bytes) pairs.
    [[nodiscard]] ByteVec to_bytes() const;
    friend bool operator==(const TsmdStats&, const TsmdStats&) = default;
};

struct BxmlRewrite {
    ByteVec bytes;   // the rebuilt document
    TsmdStats tsmd;  // measured on the renamed strings, as written into `bytes`
};

// Validates the document, renames every element name, attribute name, attribute value and
// text under the context's rules and rebuilds the records around the new strings.
[[nodiscard]] Result<BxmlRewrite> rewrite_bxml(Bytes payload, AdapterContext& ctx);

// The TSMD block of a document as stored: what rewrite_bxml measures under the no-match rule
// set, which renames nothing. A stored TSMD companion must equal this block.
[[nodiscard]] Result<ByteVec> measure_tsmd(Bytes payload);

// Checks a document as rewrite_bxml under the no-match rule set would, without rebuilding it.
[[nodiscard]] Status validate_bxml(Bytes payload);

}  // namespace vantrell
