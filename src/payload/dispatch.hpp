#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "payload/adapter.hpp"
#include "base/fields.hpp"
#include "rules/rules.hpp"

namespace vantrell {

// Routes a decoded payload to its adapter, renames it under the rules and refuses it when a
// source is left outside the fields the adapter parsed.
[[nodiscard]] Result<PayloadRewrite> rewrite_payload(Bytes payload, std::string_view type_name,
                                                     std::uint32_t type_version, std::uint64_t fragment_index,
                                                     const Rules& rules);

// The adapter's own layout of a payload, rebuilt from the fields it parsed with nothing renamed
// (rewrite_payload keeps the stored bytes instead when nothing changes). Renaming a payload and
// renaming it back must give this layout.
[[nodiscard]] Result<ByteVec> payload_layout(Bytes payload, std::string_view type_name, std::uint32_t type_version,
                                             std::uint64_t fragment_index);

// What an adapter holds at its peak while it rewrites one payload, beside the payload as read and
// the coverage check's copy of it, and what its validator holds re-reading a rebuilt one: whole
// copies of the output (with the room it grows into, and the validator's rebuild of it), and
// what it builds per string field it reads (coverage entries, offset maps, name
// sets), with the count of those fields as the adapter reads them. The decode budget's shares
// are counted from it. There is no default cost, so no route can leave its own out.
struct RewriteCost {
    using CountFn = FieldCount (*)(Bytes payload, std::uint32_t type_version);
    constexpr RewriteCost(CountFn count, std::uint64_t output, std::uint64_t field, std::uint64_t check,
                          std::uint64_t check_field)
        : fields(count),
          output_copies(output),
          per_field(field),
          check_copies(check),
          check_per_field(check_field) {}

    CountFn fields;
    std::uint64_t output_copies;
    std::uint64_t per_field;
    std::uint64_t check_copies;  // of the payload validated
    std::uint64_t check_per_field;
};

// The cost of the route that rewrite_payload picks; one that holds nothing when no adapter takes
// the payload, since the refusal comes first.
[[nodiscard]] RewriteCost rewrite_cost(Bytes payload, std::string_view type_name, std::uint32_t type_version,
                                       std::uint64_t fragment_index);

// The leading bytes of a payload that decide its route: longer than every format's magic.
inline constexpr std::size_t kRoutePrefixSize = 16;

// The adapter that rewrite_payload picks, as a number, from the payload's first
// kRoutePrefixSize bytes (or all of a shorter payload). Payloads with the same bytes, type
// version and number are rewritten, refused and validated alike whatever their type name and
// fragment index. Nothing when no adapter takes the payload: the refusal then names both.
[[nodiscard]] std::optional<std::size_t> route_number(Bytes prefix, std::string_view type_name,
                                                      std::uint32_t type_version, std::uint64_t fragment_index);

// What a resource type asks of the analysis beyond routing each payload on its own.
enum class ResourceRule {
    none,
    // Surface metadata is never rewritten: its external mipmap name is kept as stored.
    keep_external_mipmap_name,
    // A [BXML, TSMD] pair whose statistics block is derived again from the rewritten document.
    derive_tsmd_statistics,
};
[[nodiscard]] ResourceRule resource_rule(std::string_view type_name, std::uint32_t type_version);

// Re-parses a payload with the adapter that rewrite_payload would choose.
[[nodiscard]] Status validate_payload(Bytes payload, std::string_view type_name, std::uint32_t type_version,
                                      std::uint64_t fragment_index);

}  // namespace vantrell
