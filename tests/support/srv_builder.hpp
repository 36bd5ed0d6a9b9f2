#pragma once

// SRV payloads and surface mipmap metadata for tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fields.hpp"

namespace vantrell::test {

// A 24-byte head (bytes 0xA0, 0xA1, ...), the URI and one NUL.
[[nodiscard]] ByteVec build_srv(std::string_view uri);

struct SurfaceRow {
    std::uint8_t compression = 0;
    std::uint8_t reserved = 0;  // version 9 only
};

struct SurfaceSpec {
    std::uint32_t version = 9;
    std::string name_field;     // the whole name field, trailing 0 bytes included; L is its length
    std::uint8_t reserved = 0;  // after the name field, version 9 only
    std::vector<SurfaceRow> rows;
    std::optional<std::uint32_t> row_count;  // the number of rows unless given
};

// A name field: the name followed by `padding` 0 bytes.
[[nodiscard]] std::string surface_name_field(std::string_view name, std::size_t padding = 0);

// L, the name field, the reserved byte (version 9), N, the rows and an 8-byte trailer.
[[nodiscard]] ByteVec build_surface_metadata(const SurfaceSpec& spec);

}  // namespace vantrell::test
