#pragma once

// Material payloads (fragment 0 of GfxMaterialRes, versions 1 and 2): a parameter table, one
// shader URI, a pool of parameter names and a pool of texture and sampler URIs, which version 2
// stores twice.

#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "payload/adapter.hpp"
#include "base/fields.hpp"

namespace vantrell {

// Renames the shader URI and both pools and rewrites every table and header field that points
// into them. Version 2 selects the version 2 layout, any other value the version 1 layout.
[[nodiscard]] Result<ByteVec> rewrite_material(Bytes payload, std::uint32_t version, AdapterContext& ctx);

// uri_start + the version 1 URI length stored at entry + 8; nothing when the sum overflows or
// the length field lies outside the payload.
[[nodiscard]] std::optional<std::uint64_t> material_uri_end(Bytes payload, std::uint64_t entry,
                                                            std::uint64_t uri_start);

}  // namespace vantrell
