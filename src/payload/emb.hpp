#pragma once

// Material-binding payloads: a table of (ID, target) pointer pairs into two string pools.

#include "base/error.hpp"
#include "payload/adapter.hpp"
#include "base/fields.hpp"

namespace vantrell {

// Renames every binding ID and target, rebuilds both pools, moves the target pool to its new
// start and rewrites every pointer; refuses a rename that makes two bindings share an ID.
// The IDs and targets the two pools hold, at most: the strings from the pools' start to the end.
[[nodiscard]] FieldCount emb_fields(Bytes payload);

[[nodiscard]] Result<ByteVec> rewrite_emb(Bytes payload, AdapterContext& ctx);

}  // namespace vantrell
