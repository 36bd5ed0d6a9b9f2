#pragma once

// Builds GfxModelRes and ModelProxyRes payloads field by field for the model adapter's tests
// and benchmark.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fields.hpp"

namespace vantrell::test {

inline constexpr std::uint32_t kNoParentNode = 0xFFFFFFFF;

struct ModelNode {
    std::size_t name = 0;  // index into ModelSpec::names; nodes may share one
    std::uint32_t parent = kNoParentNode;
};

struct ModelSpec {
    bool proxy = false;
    std::uint32_t lod_count = 0;  // model only
    std::vector<ModelNode> nodes;
    std::vector<std::uint16_t> bones;
    std::vector<std::string> mesh_uris;  // model only
    std::vector<std::string> names;
    std::array<std::uint8_t, 4> trailer = {0xD1, 0xD2, 0xD3, 0xD4};  // proxy only
};

[[nodiscard]] ByteVec build_model(const ModelSpec& spec);

// Where the node table starts: 64 + 8 × LOD count for a model, 12 for a proxy.
[[nodiscard]] std::uint64_t model_node_table(const ModelSpec& spec);

}  // namespace vantrell::test
