#pragma once

// Builds GfxMaterialRes payloads, versions 1 and 2, for the material adapter's tests and
// benchmark. Parameters refer to pool strings by index; the builder lays the pools out and
// derives every offset, length and section start, unless a test overrides it to damage the payload.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.hpp"

namespace vantrell::test {

struct MaterialParam {
    std::uint32_t kind = 1;
    std::size_t name = 0;  // index into MaterialSpec::names
    std::size_t uri = 0;   // index into MaterialSpec::uris: kinds 2 and 3, and version 2 heap URIs
    // Version 1 kind 1: the two value fields, whose sum ends the parameter's bytes in the value area.
    std::uint32_t value_offset = 0;
    std::uint32_t value_size = 0;
    // Version 2 kind 1: 3 makes `uri` a heap URI.
    std::uint32_t sub_kind = 0;
    // Written in place of the derived field when set.
    std::optional<std::uint32_t> name_offset{};
    std::optional<std::uint32_t> uri_offset{};
    std::optional<std::uint32_t> uri_length{};
};

struct MaterialSpec {
    std::vector<MaterialParam> params;
    std::string shader = "eaid://shaders/basic";  // followed by one NUL; an embedded NUL pads the section
    std::vector<std::string> names;
    std::vector<std::string> uris;
    ByteVec values;    // version 1: the value area
    ByteVec preamble;  // version 2: the bytes between the table and the shader
    std::optional<ByteVec> mirror;  // version 2: stored in place of the URI pool's copy
    ByteVec tail;
    std::optional<std::uint32_t> count;  // stored in place of the parameter count
    // Version 2: the five section starts at 12 to 28, relative to the table's end, in place of
    // the derived ones.
    std::optional<std::array<std::uint32_t, 5>> sections;
};

[[nodiscard]] ByteVec build_material_v1(const MaterialSpec& spec);
[[nodiscard]] ByteVec build_material_v2(const MaterialSpec& spec);
[[nodiscard]] ByteVec build_material(const MaterialSpec& spec, std::uint32_t version);

// Offset of string `index` from its pool's start.
[[nodiscard]] std::uint32_t material_pool_offset(const std::vector<std::string>& pool, std::size_t index);

// Version 2 header field positions and the end of its table.
inline constexpr std::uint64_t kMaterialShaderStartAt = 12;
inline constexpr std::uint64_t kMaterialNamesStartAt = 16;
inline constexpr std::uint64_t kMaterialUrisStartAt = 20;
inline constexpr std::uint64_t kMaterialMirrorStartAt = 24;
inline constexpr std::uint64_t kMaterialTailStartAt = 28;
inline constexpr std::uint64_t material_v2_base(std::uint64_t count) { return 32 + 36 * count; }

}  // namespace vantrell::test
