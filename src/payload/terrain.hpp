#pragma once

// Terrain payloads: a table of "eaid://" URIs and, right before it, the 32-bit pointers into it.

#include "base/error.hpp"
#include "payload/adapter.hpp"
#include "base/fields.hpp"

namespace vantrell {

// Renames every URI of the table, writes the new table in place of the old one and points
// every pointer at its string's new offset; all other bytes are copied unchanged.
// The URIs the table holds, at most: one per pointer, from the header's two counts, each pointer
// taking 4 bytes of the payload.
[[nodiscard]] FieldCount terrain_fields(Bytes payload);

[[nodiscard]] Result<ByteVec> rewrite_terrain(Bytes payload, AdapterContext& ctx);

}  // namespace vantrell
