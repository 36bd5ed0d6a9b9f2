#pragma once

// GfxSRVResource payloads: a 24-byte head and the one resource URI, which is renamed.

#include <cstdint>

#include "base/error.hpp"
#include "payload/adapter.hpp"
#include "base/fields.hpp"

namespace vantrell {

// Renames the resource URI behind the 24-byte head of a GfxSRVResource payload.
[[nodiscard]] Result<ByteVec> rewrite_srv(Bytes payload, AdapterContext& ctx);
// The same checks without renaming, for a payload already rewritten.
[[nodiscard]] Status validate_srv(Bytes payload);

}  // namespace vantrell
