#pragma once

// Terrain payloads for tests: a 16-byte head holding the two counts, opaque bytes, the pointer
// table, the URI table and an opaque tail.

#include <cstdint>
#include <string>
#include <vector>

#include "base/fields.hpp"

namespace vantrell::test {

struct TerrainPayload {
    std::uint32_t first_count = 0;        // c1
    std::uint32_t second_count = 0;       // c2; the table holds c1 + c2 + 1 pointers
    ByteVec prelude;                      // opaque bytes between the head and the pointer table
    std::vector<std::uint32_t> pointers;  // written as given, in table order
    std::vector<std::string> uris;        // each written with its 0 byte
    ByteVec tail;                         // opaque bytes after the URI table

    [[nodiscard]] ByteVec build() const;
    // Where the URI table starts in the built payload.
    [[nodiscard]] std::uint64_t table_start() const;
};

// The start of each string relative to the table's start, in table order.
[[nodiscard]] std::vector<std::uint32_t> terrain_string_offsets(const std::vector<std::string>& uris);

// One pointer per URI, in table order (c1 = count - 1, c2 = 0), with a little opaque data
// before the table and after it.
[[nodiscard]] TerrainPayload terrain_payload(std::vector<std::string> uris);

}  // namespace vantrell::test
