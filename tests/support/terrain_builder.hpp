#pragma once

// Terrain payloads for tests: a 16-byte head holding the two counts, opaque bytes, the two
// pointer tables back to back (c1 + 1 pointers, then c2), the URI table and an opaque tail.

#include <cstdint>
#include <string>
#include <vector>

#include "base/fields.hpp"

namespace vantrell::test {

struct TerrainPayload {
    std::uint32_t first_count = 0;        // c1
    std::uint32_t second_count = 0;       // c2; the tables hold c1 + c2 + 1 pointers
    ByteVec prelude;                      // opaque bytes between the head and the pointer table
    std::vector<std::uint32_t> pointers;  // both tables, written as given, in table order
    std::vector<std::string> uris;        // each written with its 0 byte
    ByteVec tail;                         // opaque bytes after the URI table

    [[nodiscard]] ByteVec build() const;
    // Where the URI table starts in the built payload.
    [[nodiscard]] std::uint64_t table_start() const;
};

// The start of each string relative to the table's start, in table order.
[[nodiscard]] std::vector<std::uint32_t> terrain_string_offsets(const std::vector<std::string>& uris);

// One pointer per URI, in table order: the first table points at `uris` (c1 = their count - 1),
// the second at `second_uris`, which the URI table holds after them (c2 = their count). A little
// opaque data before the tables and after the URIs.
[[nodiscard]] TerrainPayload terrain_payload(std::vector<std::string> uris, std::vector<std::string> second_uris = {});

}  // namespace vantrell::test
