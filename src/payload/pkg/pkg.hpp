#pragma once

// PKG: a packed object tree ("!pkg") whose nodes point into string and value pools through
// 32-bit references (pool index or node tag in the high byte, a 24-bit offset below it).

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "payload/adapter.hpp"
#include "base/fields.hpp"

namespace vantrell {

// Renames every pool string and inline reference, rebuilds the string pools, re-lays all pools
// after the directory at 16-byte boundaries and rewrites every reference, directory entry and
// key hash the new layout changes. Nodes stay where they are.
[[nodiscard]] Result<ByteVec> rewrite_pkg(Bytes payload, AdapterContext& ctx);

// The 32-bit FNV-1a hash that version-1 objects store beside each key (over the key's text only).
[[nodiscard]] std::uint32_t pkg_key_hash(std::string_view text);

}  // namespace vantrell
