#pragma once

// GfxMeshRes payloads: a header of u32 words, then three URI pools (vertex buffers, index
// buffers, material bindings) between an untouched lead-in and an untouched tail.

#include <cstdint>

#include "base/error.hpp"
#include "payload/adapter.hpp"
#include "base/fields.hpp"

namespace vantrell {

// Word `index` of a mesh header: the u32 at 4 × index.
[[nodiscard]] Result<std::uint32_t> next_mesh_header_word(Bytes payload, std::uint64_t index);

// The URIs the three pools hold, at most, from the header's counts, each bounded by its pool's
// size. Nothing when the header does not fit: the rewrite stops there.
[[nodiscard]] FieldCount mesh_fields(Bytes payload, std::uint32_t version);

// Renames every URI of the three pools and rebuilds them; moves the tail behind them and
// rewrites the header words (and, in the legacy 0x10000 layout, the submesh stream offsets)
// that point into or behind the pools.
[[nodiscard]] Result<ByteVec> rewrite_mesh(Bytes payload, std::uint32_t version, AdapterContext& ctx);

}  // namespace vantrell
