#include "payload/dispatch.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include "base/format.hpp"
#include "base/utf8.hpp"
#include "payload/bxml.hpp"
#include "payload/emb.hpp"
#include "payload/geometry/mesh.hpp"
#include "payload/geometry/model.hpp"
#include "payload/material/material.hpp"
#include "payload/pkg/pkg.hpp"
#include "payload/pvs.hpp"
#include "payload/srv.hpp"
#include "payload/terrain.hpp"

namespace vantrell {

namespace {

// What an adapter hands back to the dispatch: the rebuilt payload and, from BXML only, the
// TSMD block measured on it (empty from every other adapter; a block is never empty).
struct AdapterOutput {
    ByteVec bytes;
    ByteVec tsmd;
};

// Every adapter is called through this one shape; the version is ignored by those that do not
// take it.
using RewriteFn = Result<AdapterOutput> (*)(Bytes payload, std::uint32_t version, AdapterContext& ctx);
// An adapter's own validator, for the formats that check rewritten bytes differently.
using ValidateFn = Status (*)(Bytes payload);

Result<AdapterOutput> output(Result<ByteVec> bytes) {
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return AdapterOutput{std::move(*bytes), {}};
}

template <Result<ByteVec> (*F)(Bytes, AdapterContext&)>
Result<AdapterOutput> plain(Bytes payload, std::uint32_t, AdapterContext& ctx) {
    return output(F(payload, ctx));
}

template <Result<ByteVec> (*F)(Bytes, std::uint32_t, AdapterContext&)>
Result<AdapterOutput> versioned(Bytes payload, std::uint32_t version, AdapterContext& ctx) {
    return output(F(payload, version, ctx));
}

template <Result<ByteVec> (*F)(Bytes, bool, AdapterContext&), bool Proxy>
Result<AdapterOutput> with_proxy(Bytes payload, std::uint32_t, AdapterContext& ctx) {
    return output(F(payload, Proxy, ctx));
}

Result<AdapterOutput> bxml(Bytes payload, std::uint32_t, AdapterContext& ctx) {
    VT_TRY(BxmlRewrite r, rewrite_bxml(payload, ctx));
    return AdapterOutput{std::move(r.bytes), r.tsmd.to_bytes()};
}

// A route either runs an adapter or refuses with a fixed message. Its cost is the adapter's share
// of the decode budget; a refused route costs what the analysis still does with the payload.
struct Route {
    std::string_view label;
    RewriteFn rewrite;
    RewriteCost cost;
    ValidateFn validate = nullptr;  // when set, used by validate_payload in place of `rewrite`
    std::string_view refusal = {};
};

// The routing tables below are the one place that maps payloads to adapters: an adapter joins
// with one row, its call wrapped as plain<f> (payload, context), versioned<f> (payload, type
// version, context) or with_proxy<f, on> (payload, proxy switch, context), and its cost beside
// it, with its field count wrapped the same way.

template <FieldCount (*F)(Bytes)>
FieldCount plain_count(Bytes payload, std::uint32_t) {
    return F(payload);
}

template <FieldCount (*F)(Bytes, bool), bool Proxy>
FieldCount proxy_count(Bytes payload, std::uint32_t) {
    return F(payload, Proxy);
}

// Formats whose strings all end in a 0 byte and lie among tables the adapter finds only by
// walking them: every 0 byte ends at most one field.
FieldCount every_terminated_field(Bytes payload) { return terminated_fields(payload, 0); }

// One field: the SRV's URI, surface metadata's external name.
FieldCount one_field(Bytes payload) { return {1, payload.size()}; }

// The costs, in the terms of RewriteCost. Output copies count what grows by doubling three times
// (it holds up to that while it moves to a larger buffer), a buffer reserved ahead once, and a
// rebuilt string pool once more; a coverage list that grows takes 16 bytes three times per field,
// a map node 64, a hash set's node and bucket 40.
// - BXML: its output, grown; per field its coverage entry (reserved) and the string set's member,
//   kinds and hash slots while they grow, which its validator builds again.
constexpr RewriteCost kBxmlCost{plain_count<every_terminated_field>, 3, 128, 0, 96};
// - PKG: the string pools' areas and their rebuilt copies, the tree; per record its offset pair,
//   coverage and key set entry.
constexpr RewriteCost kPkgCost{plain_count<every_terminated_field>, 5, 192, 4, 192};
// - Mesh: the output reserved an eighth larger, grown past that by doubling, and the validator's
//   rebuild; per URI its coverage and offset entry.
constexpr RewriteCost kMeshCost{mesh_fields, 3, 64, 2, 64};
// - Terrain: the output and the rebuilt pool; per pointer its two table entries, per URI its
//   offset map node and coverage.
constexpr RewriteCost kTerrainCost{plain_count<terrain_fields>, 4, 120, 3, 120};
// - Model and proxy: the output, reserved, and the rebuilt name pool; per name its offset map
//   node and coverage.
constexpr RewriteCost kModelCost{proxy_count<model_fields, false>, 4, 112, 3, 112};
constexpr RewriteCost kProxyCost{proxy_count<model_fields, true>, 4, 112, 3, 112};
// - PVS: the output, grown; per record its name set entry and coverage.
constexpr RewriteCost kPvsCost{plain_count<pvs_fields>, 3, 96, 2, 96};
// - EMB: both rebuilt pools and the output; per string its offset map node, target tables, ID
//   set entry and coverage.
constexpr RewriteCost kEmbCost{plain_count<emb_fields>, 4, 192, 3, 192};
// - Material: the rebuilt pools, the mirrored one, and the output; per string its offset map
//   node, suffix table entries, name set entry and coverage.
constexpr RewriteCost kMaterialCost{plain_count<every_terminated_field>, 5, 256, 4, 256};
// - SRV: its output; its validator reads in place.
constexpr RewriteCost kSrvCost{plain_count<one_field>, 1, 0, 0, 0};
// - Surface metadata: never rewritten; the analysis searches a copy beside its kept name.
constexpr RewriteCost kSurfaceCost{plain_count<one_field>, 0, 0, 0, 0};

// Payloads that announce their format in their first bytes, whatever resource holds them.
struct ContentRow {
    std::string_view magic;
    Route route;
};

constexpr std::array kContentRows = {
    ContentRow{"!pkg", {"PKG", plain<rewrite_pkg>, kPkgCost}},
    ContentRow{kBxmlMagic, {"BXML", bxml, kBxmlCost, validate_bxml}},
};

class Versions {
public:
    static constexpr Versions any() { return Versions(); }
    constexpr Versions(std::initializer_list<std::uint32_t> list) : any_(false) {
        for (std::uint32_t v : list) list_[size_++] = v;
    }
    [[nodiscard]] constexpr bool contains(std::uint32_t v) const {
        return any_ || std::find(list_.begin(), list_.begin() + size_, v) != list_.begin() + size_;
    }

private:
    constexpr Versions() = default;
    std::array<std::uint32_t, 4> list_{};
    std::size_t size_ = 0;
    bool any_ = true;
};

enum class Fragments { any, first_only };

struct TypeRow {
    std::string_view type_name;  // exact, case-sensitive
    Versions versions;
    Fragments fragments;
    Route route;
};

// Surface metadata: refused by the router, and kept apart by the analysis (see kRuleRows).
constexpr std::string_view kSurfaceType = "GfxSurfaceRes";
constexpr Versions kSurfaceVersions = {8, 9};
constexpr std::string_view kSurfaceRefusal =
    "The matching surface payload may contain an external .mipmaps filename. Renaming external files is "
    "not supported by single-ERP conversion.";

// The adapters chosen by resource type, version and fragment index.
constexpr std::array kTypeRows = {
    TypeRow{"GfxMeshRes", {0x10000, 0x50000, 0x60000}, Fragments::any, {"Mesh", versioned<rewrite_mesh>, kMeshCost}},
    TypeRow{"TerrainRes", {0x10000, 0x40000}, Fragments::first_only,
            {"Terrain", plain<rewrite_terrain>, kTerrainCost}},
    TypeRow{"GfxModelRes", {0x20001}, Fragments::any, {"Model", with_proxy<rewrite_model, false>, kModelCost}},
    TypeRow{"PVSObjIDRes", {1}, Fragments::any, {"PVS", plain<rewrite_pvs>, kPvsCost}},
    TypeRow{"GfxMatBindRes", Versions::any(), Fragments::any, {"EMB", plain<rewrite_emb>, kEmbCost}},
    TypeRow{"ModelProxyRes", {2}, Fragments::any, {"Model proxy", with_proxy<rewrite_model, true>, kProxyCost}},
    TypeRow{kSurfaceType, kSurfaceVersions, Fragments::any, {"", nullptr, kSurfaceCost, nullptr, kSurfaceRefusal}},
    TypeRow{"GfxMaterialRes", {1, 2}, Fragments::first_only,
            {"Material", versioned<rewrite_material>, kMaterialCost}},
    TypeRow{"GfxSRVResource", {2}, Fragments::any, {"SRV", plain<rewrite_srv>, kSrvCost, validate_srv}},
};

// The resource types whose fragments the analysis treats together or keeps apart.
struct RuleRow {
    std::string_view type_name;  // exact, case-sensitive
    Versions versions;
    ResourceRule rule;
};

constexpr std::array kRuleRows = {
    RuleRow{kSurfaceType, kSurfaceVersions, ResourceRule::keep_external_mipmap_name},
    RuleRow{"AISplineData", Versions::any(), ResourceRule::derive_tsmd_statistics},
};

const Route* find_route(Bytes payload, std::string_view type_name, std::uint32_t type_version,
                        std::uint64_t fragment_index) {
    for (const ContentRow& row : kContentRows) {
        if (as_text(payload).starts_with(row.magic)) return &row.route;
    }
    for (const TypeRow& row : kTypeRows) {
        if (row.type_name == type_name && row.versions.contains(type_version) &&
            (row.fragments == Fragments::any || fragment_index == 0)) {
            return &row.route;
        }
    }
    return nullptr;
}

constexpr bool magics_fit_prefix() {
    for (const ContentRow& row : kContentRows) {
        if (row.magic.size() > kRoutePrefixSize) return false;
    }
    return true;
}
static_assert(magics_fit_prefix(), "the route prefix must hold every magic");

// Zeroes every covered field in a copy of the payload as read; a source left in the copy lies
// outside the fields the adapter understood.
Status check_coverage(Bytes payload, const AdapterContext& ctx, std::string_view label) {
    ByteVec blanked(payload.begin(), payload.end());
    for (const ByteRange& r : ctx.coverage) {
        if (r.end < r.start || r.end > blanked.size()) return fail("Invalid adapter coverage");
        std::fill(blanked.begin() + static_cast<std::ptrdiff_t>(r.start),
                  blanked.begin() + static_cast<std::ptrdiff_t>(r.end), std::uint8_t{0});
    }
    if (ctx.rules.contains_any_source(blanked)) {
        return fail(format(
            "Additional source occurrences outside parsed {} fields; conversion stopped to preserve references.",
            label));
    }
    return {};
}

}  // namespace

Result<PayloadRewrite> rewrite_payload(Bytes payload, std::string_view type_name, std::uint32_t type_version,
                                       std::uint64_t fragment_index, const Rules& rules) {
    AdapterContext ctx(rules);
    const Route* route = find_route(payload, type_name, type_version, fragment_index);
    if (!route) {
        return fail(format(
            "No safe variable-length adapter for {} v{}, fragment {}. Matching binary content requires a "
            "format-specific adapter.",
            type_name, type_version, fragment_index));
    }
    if (!route->rewrite) return fail(std::string(route->refusal));
    VT_TRY(AdapterOutput out, route->rewrite(payload, type_version, ctx));
    VT_CHECK(check_coverage(payload, ctx, route->label));

    PayloadRewrite result;
    // Without a change the stored bytes stay as they were, even where the adapter would have
    // laid them out differently.
    if (ctx.changes.empty()) {
        result.bytes.assign(payload.begin(), payload.end());
    } else {
        result.bytes = std::move(out.bytes);
    }
    result.changes = std::move(ctx.changes);
    if (!out.tsmd.empty()) result.tsmd = std::move(out.tsmd);
    result.format = std::string(route->label);
    return result;
}

namespace {

// The adapter's run under the no-match rules, which only parses.
Result<AdapterOutput> parse_only(const Route& route, Bytes payload, std::uint32_t type_version) {
    AdapterContext ctx(no_match_rules());
    return route.rewrite(payload, type_version, ctx);
}

}  // namespace

Result<ByteVec> payload_layout(Bytes payload, std::string_view type_name, std::uint32_t type_version,
                               std::uint64_t fragment_index) {
    const Route* route = find_route(payload, type_name, type_version, fragment_index);
    if (!route || !route->rewrite) return fail(format("No adapter for {}", type_name));
    VT_TRY(AdapterOutput out, parse_only(*route, payload, type_version));
    return std::move(out.bytes);
}

RewriteCost rewrite_cost(Bytes payload, std::string_view type_name, std::uint32_t type_version,
                         std::uint64_t fragment_index) {
    const Route* route = find_route(payload, type_name, type_version, fragment_index);
    if (!route) return RewriteCost{[](Bytes, std::uint32_t) { return FieldCount{}; }, 0, 0, 0, 0};
    return route->cost;
}

std::optional<std::size_t> route_number(Bytes prefix, std::string_view type_name, std::uint32_t type_version,
                                        std::uint64_t fragment_index) {
    const Route* route = find_route(prefix.first(std::min(prefix.size(), kRoutePrefixSize)), type_name, type_version,
                                    fragment_index);
    if (!route) return std::nullopt;
    for (std::size_t i = 0; i < kContentRows.size(); ++i) {
        if (route == &kContentRows[i].route) return i;
    }
    for (std::size_t i = 0; i < kTypeRows.size(); ++i) {
        if (route == &kTypeRows[i].route) return kContentRows.size() + i;
    }
    return std::nullopt;
}

ResourceRule resource_rule(std::string_view type_name, std::uint32_t type_version) {
    for (const RuleRow& row : kRuleRows) {
        if (row.type_name == type_name && row.versions.contains(type_version)) return row.rule;
    }
    return ResourceRule::none;
}

Status validate_payload(Bytes payload, std::string_view type_name, std::uint32_t type_version,
                        std::uint64_t fragment_index) {
    const Route* route = find_route(payload, type_name, type_version, fragment_index);
    if (!route || !route->rewrite) return fail(format("No validator for modified {}", type_name));
    if (route->validate) return route->validate(payload);
    VT_CHECK(parse_only(*route, payload, type_version));
    return {};
}

}  // namespace vantrell
