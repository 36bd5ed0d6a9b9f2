#pragma once

// Surface metadata: the external ".mipmaps" file name it holds is only located, never renamed.

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "payload/adapter.hpp"

namespace vantrell {

struct SurfaceMetadata {
    std::string external_filename;  // the name field without its trailing 0 bytes
    ByteRange filename_range;       // the whole name field, trailing 0 bytes included
};

// Locates the external file name in GfxSurfaceRes metadata of version 8 or 9 and checks the
// rest of the layout. Renames nothing.
[[nodiscard]] Result<SurfaceMetadata> parse_surface_metadata(Bytes payload, std::uint32_t type_version);

}  // namespace vantrell
