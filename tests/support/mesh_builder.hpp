#pragma once

// Builds GfxMeshRes payloads field by field for the mesh adapter's tests and benchmark.

#include <cstdint>
#include <string>
#include <vector>

#include "base/fields.hpp"

namespace vantrell::test {

inline constexpr std::uint32_t kLegacyMesh = 0x10000;
inline constexpr std::uint32_t kMeshV5 = 0x50000;
inline constexpr std::uint32_t kMeshV6 = 0x60000;

struct LegacySubmesh {
    // Offsets of the streams' vertex buffer URIs, relative to the vertex buffer pool start.
    std::vector<std::uint32_t> streams;
};

struct MeshSpec {
    std::uint32_t version = kMeshV5;
    std::vector<std::string> vertex_uris;
    std::vector<std::string> index_uris;
    std::vector<std::string> material_uris;
    std::vector<LegacySubmesh> submeshes;  // legacy only: the region before the pools
    ByteVec lead_in;                       // newer layouts: the region before the pools
    ByteVec tail;
};

// 36 bytes for the legacy layout, 76 for the newer ones.
[[nodiscard]] std::uint64_t mesh_header_size(std::uint32_t version);

// Words 0 to 8 follow the content; the uninterpreted words hold fillers and words 10, 11, 13
// and 15 hold 0 until a test sets them with set_mesh_word.
[[nodiscard]] ByteVec build_mesh(const MeshSpec& spec);

// Offset of vertex buffer URI `index` relative to the pool start, for submesh streams.
[[nodiscard]] std::uint32_t vertex_uri_offset(const MeshSpec& spec, std::size_t index);

[[nodiscard]] std::uint32_t mesh_word(const ByteVec& mesh, std::size_t index);
void set_mesh_word(ByteVec& mesh, std::size_t index, std::uint32_t value);

}  // namespace vantrell::test
