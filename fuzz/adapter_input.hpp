#pragma once

// The input of the adapter target: one byte choosing the route (a resource type, version and
// fragment index), one byte of flags, then the decoded payload. The seed generator writes the
// same layout.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/fields.hpp"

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
// The share target reads the flags byte as its choice among this many rules.
inline constexpr std::uint8_t kShareRuleCount = 8;

// The route a resource's fragment takes in the dispatch, as an index into kAdapterRoutes; the
// content route when none matches exactly.
inline std::uint8_t adapter_route_index(std::string_view type_name, std::uint32_t type_version,
                                        std::uint64_t fragment_index) {
    for (std::size_t i = 0; i < kAdapterRoutes.size(); ++i) {
        const AdapterRoute& r = kAdapterRoutes[i];
        if (r.type_name == type_name && r.type_version == type_version && r.fragment_index == fragment_index) {
            return static_cast<std::uint8_t>(i);
        }
    }
    return 0;
}

}  // namespace vantrell::fuzz
