#pragma once

// Visibility-object payloads: a count and back-to-back records, each a sized name area and 8
// bytes of object data.

#include "base/error.hpp"
#include "payload/adapter.hpp"
#include "base/fields.hpp"

namespace vantrell {

// Renames every object name and lays every record out again around its new name; refuses a
// rename that makes two objects share a name.
// The names the records hold, at most: the header's count, each record taking 16 bytes or more.
[[nodiscard]] FieldCount pvs_fields(Bytes payload);

[[nodiscard]] Result<ByteVec> rewrite_pvs(Bytes payload, AdapterContext& ctx);

}  // namespace vantrell
