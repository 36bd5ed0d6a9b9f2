#pragma once

// The input of the adapter target: one byte choosing the route (a resource type, version and
// fragment index), one byte of flags, then the decoded payload. The seed generator writes the
// same layout.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/fields.hpp"
#include "payload/dispatch.hpp"

namespace vantrell::fuzz {

struct AdapterRoute {
    std::string_view type_name;
    std::uint32_t type_version = 0;
    std::uint64_t fragment_index = 0;
};

// Every row of the dispatch, one route each (a later fragment too where the adapter takes any),
// and a type no row names, where only the payload's magic (PKG, BXML) chooses the adapter.
inline constexpr std::array kAdapterRoutes = {
    AdapterRoute{"ContentRes", 1, 0},       AdapterRoute{"GfxMeshRes", 0x10000, 0},
    AdapterRoute{"GfxMeshRes", 0x50000, 0}, AdapterRoute{"GfxMeshRes", 0x60000, 1},
    AdapterRoute{"TerrainRes", 0x10000, 0}, AdapterRoute{"TerrainRes", 0x40000, 0},
    AdapterRoute{"GfxModelRes", 0x20001, 0}, AdapterRoute{"PVSObjIDRes", 1, 0},
    AdapterRoute{"GfxMatBindRes", 3, 0},    AdapterRoute{"ModelProxyRes", 2, 0},
    AdapterRoute{"GfxSurfaceRes", 8, 0},    AdapterRoute{"GfxMaterialRes", 1, 0},
    AdapterRoute{"GfxMaterialRes", 2, 0},   AdapterRoute{"GfxSRVResource", 2, 0},
};

inline constexpr std::uint8_t kIgnoreCaseFlag = 1;
// The share target reads the flags byte as its choice among this many rules, and above them as
// the code its new bytes are packed with: stored, zlib or zstd.
inline constexpr std::uint8_t kShareRuleCount = 8;
inline constexpr std::array<std::uint8_t, 3> kShareCodes = {0, 1, 3};

[[nodiscard]] inline std::size_t share_rules(std::uint8_t flags) { return flags % kShareRuleCount; }
[[nodiscard]] inline std::uint8_t share_code(std::uint8_t flags) {
    return kShareCodes[flags / kShareRuleCount % kShareCodes.size()];
}
// The flags byte of the rules and the code; a code that is not one of kShareCodes is stored.
[[nodiscard]] inline std::uint8_t share_flags(std::uint8_t rules, std::uint8_t code) {
    const auto* at = std::find(kShareCodes.begin(), kShareCodes.end(), code);
    const auto index = static_cast<std::uint8_t>(at == kShareCodes.end() ? 0 : at - kShareCodes.begin());
    return static_cast<std::uint8_t>(rules % kShareRuleCount + kShareRuleCount * index);
}
// The longest input the share target is run on (its -max_len in scripts/fuzz.sh): libFuzzer cuts
// longer seeds to it.
inline constexpr std::size_t kShareMaxInput = 65536;

// The route a resource's fragment takes in the dispatch, as an index into kAdapterRoutes: the
// content route when the payload's magic chooses its adapter or none takes it; otherwise the
// first route the dispatch sends it to the same adapter on, under the same version where one
// does (a later fragment of a type whose adapter takes any runs as its first).
inline std::uint8_t adapter_route_index(Bytes payload, std::string_view type_name, std::uint32_t type_version,
                                        std::uint64_t fragment_index) {
    const auto number_on = [&](const AdapterRoute& r) {
        return route_number(payload, r.type_name, r.type_version, r.fragment_index);
    };
    const std::optional<std::size_t> number = route_number(payload, type_name, type_version, fragment_index);
    if (!number || number_on(kAdapterRoutes[0]) == number) return 0;
    std::optional<std::uint8_t> other_version;
    for (std::size_t i = 1; i < kAdapterRoutes.size(); ++i) {
        if (number_on(kAdapterRoutes[i]) != number) continue;
        if (kAdapterRoutes[i].type_version == type_version) return static_cast<std::uint8_t>(i);
        if (!other_version) other_version = static_cast<std::uint8_t>(i);
    }
    return other_version.value_or(0);
}

}  // namespace vantrell::fuzz
