#pragma once

// Material-binding payloads for tests, laid out the way the adapter writes them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/fields.hpp"

namespace vantrell::test {

struct EmbBinding {
    std::string id;
    std::size_t target = 0;  // index into EmbPayload::targets
};

struct EmbPayload {
    std::vector<EmbBinding> bindings;
    std::vector<std::string> targets;  // T is their count, whether or not a binding uses each

    [[nodiscard]] ByteVec build() const;
};

// Offsets of the fields the tests patch.
inline constexpr std::uint64_t kEmbTargetCountAt = 4;
inline constexpr std::uint64_t kEmbTargetPoolAt = 8;  // S
inline constexpr std::uint64_t emb_id_pointer_at(std::uint64_t binding) { return 12 + 8 * binding; }
inline constexpr std::uint64_t emb_target_pointer_at(std::uint64_t binding) { return 16 + 8 * binding; }

}  // namespace vantrell::test
