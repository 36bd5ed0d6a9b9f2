#pragma once

// Two small layouts that each hold one name: the SRV resource URI, which is renamed, and the
// external ".mipmaps" file name of surface metadata, which is only located.

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "payload/adapter.hpp"
#include "base/fields.hpp"

namespace vantrell {

// Renames the resource URI behind the 24-byte head of a GfxSRVResource payload.
[[nodiscard]] Result<ByteVec> rewrite_srv(Bytes payload, AdapterContext& ctx);
// The same checks without renaming, for a payload already rewritten.
[[nodiscard]] Status validate_srv(Bytes payload);

struct SurfaceMetadata {
    std::string external_filename;  // the name field without its trailing 0 bytes
    ByteRange filename_range;       // the whole name field, trailing 0 bytes included
};

// Locates the external file name in GfxSurfaceRes metadata of version 8 or 9 and checks the
// rest of the layout. Renames nothing.
[[nodiscard]] Result<SurfaceMetadata> parse_surface_metadata(Bytes payload, std::uint32_t type_version);

}  // namespace vantrell
