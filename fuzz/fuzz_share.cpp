// Every adapter against its share of the decode budget, on arbitrary payloads (layout in
// adapter_input.hpp; the flags byte picks the rules). The share a conversion takes for a payload
// must cover what the adapter allocates: the rewrite with its payload, and with the rewrite still
// held, the new bytes' validation; then the verification's validation of the new bytes alone,
// under the share it takes for them. Each is checked against what this program's operator new
// counts, and an input that needs more than the share and a fixed slack stops the run.
//
// VANTRELL_FUZZ_FAMILY=content|geometry|tables keeps the run on one family of routes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "engine/budget.hpp"
#include "fuzz/adapter_input.hpp"
#include "fuzz/fuzz_check.hpp"
#include "payload/dispatch.hpp"
#include "rules/rules.hpp"
#include "support/alloc_counter.hpp"

using vantrell::fuzz::require;
using vantrell::test::alloc_counter::peak_during;

namespace {

// What a share may fall short of the counted peak by: the allocator's rounding of the few
// blocks every call makes (a block is counted as the allocator sized it).
constexpr std::uint64_t kSlackBytes = 512;

// The rules an input can pick: a source that grows, either case, several sources of different
// lengths, sources that shrink, a source equal to the target that only changes the case, and
// one letter that starts everywhere.
const std::array kRules = {
    vantrell::Rules{{"rock"}, "granite", false},
    vantrell::Rules{{"rock"}, "granite", true},
    vantrell::Rules{{"rock", "ro", "rocky_road"}, "granite", false},
    vantrell::Rules{{"ROCK", "Rock"}, "gr", false},
    vantrell::Rules{{"granite", "rock"}, "r", false},
    vantrell::Rules{{"rock"}, "rock", true},
    vantrell::Rules{{"r"}, "granite_r", true},
    vantrell::Rules{{"hero"}, "villain", false},
};
static_assert(kRules.size() == vantrell::fuzz::kShareRuleCount, "the seeds pick every rule");

// The families of routes, as indices into kAdapterRoutes: the payloads that announce their
// format (PKG, BXML), the geometry, and the table formats.
constexpr std::array<std::uint8_t, 1> kContentRoutes = {0};
constexpr std::array<std::uint8_t, 5> kGeometryRoutes = {1, 2, 3, 6, 9};
constexpr std::array<std::uint8_t, 8> kTableRoutes = {4, 5, 7, 8, 10, 11, 12, 13};

std::span<const std::uint8_t> family_routes() {
    static const std::span<const std::uint8_t> routes = [] {
        const char* family = std::getenv("VANTRELL_FUZZ_FAMILY");
        const std::string_view name = family ? family : "";
        if (name == "content") return std::span<const std::uint8_t>(kContentRoutes);
        if (name == "geometry") return std::span<const std::uint8_t>(kGeometryRoutes);
        if (name == "tables") return std::span<const std::uint8_t>(kTableRoutes);
        require(name.empty(), "VANTRELL_FUZZ_FAMILY is content, geometry or tables");
        return std::span<const std::uint8_t>();
    }();
    return routes;
}

void require_within(std::uint64_t peak, vantrell::Bytes held, std::uint64_t share, std::string_view route,
                    std::uint64_t fields, const char* what) {
    if (held.size() + peak <= share + kSlackBytes) return;
    const std::string_view magic = vantrell::as_text(held.first(std::min<std::size_t>(held.size(), 4)));
    std::fprintf(stderr, "%s: %.*s payload (%.*s...) of %llu bytes and %llu fields, %llu allocated at the peak, share %llu\n",
                 what, static_cast<int>(route.size()), route.data(), static_cast<int>(magic.size()), magic.data(),
                 static_cast<unsigned long long>(held.size()), static_cast<unsigned long long>(fields),
                 static_cast<unsigned long long>(peak), static_cast<unsigned long long>(share));
    require(false, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size - 2 > vantrell::fuzz::kMaxFuzzDecoded) return 0;
    const std::span<const std::uint8_t> family = family_routes();
    const std::size_t route_index = family.empty() ? data[0] % vantrell::fuzz::kAdapterRoutes.size()
                                                   : family[data[0] % family.size()];
    const vantrell::fuzz::AdapterRoute& route = vantrell::fuzz::kAdapterRoutes[route_index];
    const vantrell::Rules& rules = kRules[data[1] % kRules.size()];
    const vantrell::Bytes payload(data + 2, size - 2);

    const vantrell::RewriteCost cost =
        vantrell::rewrite_cost(payload, route.type_name, route.type_version, route.fragment_index);
    const std::uint64_t share =
        vantrell::rewrite_share(payload, cost, route.type_version, rules, vantrell::kDecodeBudgetBytes, 0);
    vantrell::ByteVec rebuilt;
    const std::uint64_t peak = peak_during([&] {
        auto rewrite =
            vantrell::rewrite_payload(payload, route.type_name, route.type_version, route.fragment_index, rules);
        if (!rewrite || rewrite->changes.empty()) return;
        if (!vantrell::validate_payload(rewrite->bytes, route.type_name, route.type_version, route.fragment_index)) {
            return;
        }
        rebuilt = std::move(rewrite->bytes);
    });
    require_within(peak, payload, share, route.type_name, cost.fields(payload, route.type_version).fields,
                   "a rewrite allocates no more than its share");
    if (rebuilt.empty()) return 0;

    const vantrell::RewriteCost rebuilt_cost =
        vantrell::rewrite_cost(rebuilt, route.type_name, route.type_version, route.fragment_index);
    const std::uint64_t check_share = vantrell::validation_share(rebuilt, rebuilt_cost, route.type_version);
    const std::uint64_t check_peak = peak_during([&] {
        (void)vantrell::validate_payload(rebuilt, route.type_name, route.type_version, route.fragment_index);
    });
    require_within(check_peak, rebuilt, check_share, route.type_name,
                   rebuilt_cost.fields(rebuilt, route.type_version).fields,
                   "a validation allocates no more than its share");
    return 0;
}
