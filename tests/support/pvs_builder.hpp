#pragma once

// Visibility-object payloads for tests: a record count and the records, written as given.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/fields.hpp"

namespace vantrell::test {

struct PvsRecord {
    std::uint32_t alloc = 0;             // A, the size of the name area
    std::uint32_t used = 0;              // U, the used bytes of the area
    ByteVec area;                        // the name area, written as given
    std::array<std::uint8_t, 8> object{};  // opaque object data
};

// A record holding `name`, with a counted 0 terminator when asked; the area is `alloc` bytes,
// or when 0 the size the adapter lays out (the name's length rounded down to 4, plus 4).
// `seed` fills the object data so records are told apart.
[[nodiscard]] PvsRecord pvs_record(std::string_view name, bool counted_terminator, std::uint32_t alloc = 0,
                                   std::uint8_t seed = 0xD0);

// The count (the number of records unless given) and the records back to back.
[[nodiscard]] ByteVec build_pvs(const std::vector<PvsRecord>& records);
[[nodiscard]] ByteVec build_pvs(std::uint32_t count, const std::vector<PvsRecord>& records);

}  // namespace vantrell::test
