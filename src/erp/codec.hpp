#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "erp/archive.hpp"
#include "payload/fields.hpp"

namespace vantrell {

// Compression codes of fragment records.
using Compression = std::uint8_t;

inline constexpr std::uint64_t kMaxDecodedFragment = 536870912;  // 512 MiB

// Decodes one fragment of `file` (its packed range lies inside the file).
[[nodiscard]] Result<ByteVec> decode_fragment(Bytes file, const ErpFragment& fragment);

// Packs a payload under the given code.
[[nodiscard]] Result<ByteVec> encode_fragment(Bytes payload, Compression code);

}  // namespace vantrell
