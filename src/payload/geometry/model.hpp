#pragma once

// GfxModelRes (0x20001) and ModelProxyRes (2) payloads: a node table, a bone table, a model's
// mesh URIs and a pool of node names that the nodes point into.

#include "base/error.hpp"
#include "payload/adapter.hpp"
#include "base/fields.hpp"

namespace vantrell {

// Renames the mesh URIs and the node names, rebuilds the name pool, points every node at its
// name's new offset and, for a proxy, stores the new pool size. `proxy` chooses the header layout.
// The mesh URIs and node names, at most: the strings past the bone table, where they begin.
[[nodiscard]] FieldCount model_fields(Bytes payload, bool proxy);

[[nodiscard]] Result<ByteVec> rewrite_model(Bytes payload, bool proxy, AdapterContext& ctx);

}  // namespace vantrell
