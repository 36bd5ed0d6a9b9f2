// Every adapter against its share of the decode budget, on arbitrary payloads (layout in
// adapter_input.hpp; the flags byte picks the rules and the code the new bytes are packed with).
// The share a conversion takes for a payload must cover all it does with it: the rewrite with
// its payload, and with the rewrite still held, the new bytes' validation, their packing into the
// buffer that is kept and their hash; for surface metadata, which is never rewritten, the search
// for its external name. Then the verification's validation of the new bytes alone, under the
// share it takes for them. Each is checked against what this program's operator new counts (the
// codecs' allocations included), and an input that needs more than the share and a fixed slack
// stops the run; so does a rewrite that renames more fields, or more bytes, than the adapter's
// cost counts.
//
// VANTRELL_FUZZ_FAMILY=content|geometry|tables keeps the run on one family of routes;
// VANTRELL_FUZZ_TRACE=1 tells each input's route, outcome and peaks. Run with -max_len=65536 or
// more: below some 16 KiB the share's fixed bytes cover what the adapters allocate per byte and
// per field.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/md5.hpp"
#include "base/utf8.hpp"
#include "engine/budget.hpp"
#include "erp/codec.hpp"
#include "fuzz/adapter_input.hpp"
#include "fuzz/fuzz_check.hpp"
#include "payload/bxml.hpp"
#include "payload/dispatch.hpp"
#include "payload/surface.hpp"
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

// The route byte names an index into kAdapterRoutes, as the seeds write it. Under a family, a
// byte that names one of its routes keeps it, so every seed runs on the adapter it was made for
// whichever family holds it; any other byte is mapped into the family.
std::size_t route_of(std::uint8_t byte) {
    const std::span<const std::uint8_t> family = family_routes();
    const std::size_t named = byte % vantrell::fuzz::kAdapterRoutes.size();
    if (family.empty() || std::ranges::find(family, named) != family.end()) return named;
    return family[byte % family.size()];
}

// With VANTRELL_FUZZ_TRACE set, every input tells on standard error where it went and how near
// its shares it came: how a seed is seen to reach the adapter it was made for.
bool tracing() {
    static const bool on = std::getenv("VANTRELL_FUZZ_TRACE") != nullptr;
    return on;
}

struct Input {
    std::size_t route_index;
    const vantrell::fuzz::AdapterRoute& route;
    std::size_t rules_index;
    vantrell::Compression code;
    vantrell::Bytes payload;
};

void fail_on(const Input& in, vantrell::Bytes held, std::uint64_t fields, const char* what, const char* details) {
    const std::string_view magic = vantrell::as_text(held.first(std::min<std::size_t>(held.size(), 4)));
    std::fprintf(stderr, "%s: %.*s payload (%.*s...) of %llu bytes and %llu fields, rules %zu, code %u: %s\n", what,
                 static_cast<int>(in.route.type_name.size()), in.route.type_name.data(),
                 static_cast<int>(magic.size()), magic.data(), static_cast<unsigned long long>(held.size()),
                 static_cast<unsigned long long>(fields), in.rules_index, unsigned{in.code}, details);
    require(false, what);
}

void require_within(const Input& in, std::uint64_t peak, vantrell::Bytes held, std::uint64_t share,
                    std::uint64_t fields, const char* what) {
    if (held.size() + peak <= share + kSlackBytes) return;
    char details[96];
    std::snprintf(details, sizeof details, "%llu allocated at the peak, share %llu",
                  static_cast<unsigned long long>(peak), static_cast<unsigned long long>(share));
    fail_on(in, held, fields, what, details);
}

// The share counts what the adapter builds per field from the fields its cost counts, and the
// change texts from the bytes those fields span; a peak can stay within the share while either
// count falls short, when another term happens to cover it. So the counts are checked on their
// own against the fields the rewrite renamed.
void require_counted(const Input& in, const vantrell::ChangeList& changes, vantrell::FieldCount read) {
    std::uint64_t renamed_bytes = 0;
    for (const vantrell::Change& c : changes) renamed_bytes += c.before.size();
    char details[96];
    std::snprintf(details, sizeof details, "%zu renamed fields of %llu bytes",
                  changes.size(), static_cast<unsigned long long>(renamed_bytes));
    if (changes.size() > read.fields) {
        fail_on(in, in.payload, read.fields, "a rewrite renames no more fields than its cost counts", details);
    }
    if (renamed_bytes > read.bytes) {
        fail_on(in, in.payload, read.fields, "a rewrite renames no more bytes than its cost counts", details);
    }
}

double ratio(std::uint64_t held, std::uint64_t peak, std::uint64_t share) {
    return share ? static_cast<double>(held + peak) / static_cast<double>(share) : 0;
}

// What the conversion does with a payload's new bytes, step by step as its packing does them: a
// statistics block is checked by its size and anything else validated; then the bytes are packed
// under the fragment's code into a buffer cut to what it holds, which is kept, and hashed.
// Whether the new bytes were taken.
bool pack(const vantrell::ByteVec& bytes, const Input& in, std::string& outcome) {
    const vantrell::fuzz::AdapterRoute& route = in.route;
    if (vantrell::is_tsmd_payload(bytes)) {
        if (bytes.size() != vantrell::kTsmdSize) return false;
    } else if (!vantrell::validate_payload(bytes, route.type_name, route.type_version, route.fragment_index)) {
        if (tracing()) outcome += ", invalid new bytes";
        return false;
    }
    auto packed = vantrell::encode_fragment(bytes, in.code);
    if (!packed) return false;
    packed->shrink_to_fit();
    const auto kept = std::make_shared<const vantrell::ByteVec>(std::move(*packed));
    (void)vantrell::md5_of(bytes);
    return true;
}

// Surface metadata is never rewritten: the conversion keeps its external name as stored and
// searches a copy of the payload, the name blanked, for any other source; the name it would have
// had is reported.
void keep_surface_name(const Input& in, const vantrell::Rules& rules, std::string& outcome) {
    auto parsed = vantrell::parse_surface_metadata(in.payload, in.route.type_version);
    if (!parsed) {
        if (tracing()) outcome = "refused: " + parsed.error().text();
        return;
    }
    vantrell::ByteVec blanked(in.payload.begin(), in.payload.end());
    const std::uint64_t end = std::min<std::uint64_t>(parsed->filename_range.end, blanked.size());
    const std::uint64_t start = std::min(parsed->filename_range.start, end);
    std::fill(blanked.begin() + static_cast<std::ptrdiff_t>(start), blanked.begin() + static_cast<std::ptrdiff_t>(end),
              std::uint8_t{0});
    if (rules.contains_any_source(blanked)) {
        if (tracing()) outcome = "surface: a source beside the external name";
        return;
    }
    const std::string proposed = rules.apply(parsed->external_filename);
    const std::string path = std::move(parsed->external_filename);
    if (tracing()) outcome = "surface: external name kept";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size - 2 > vantrell::fuzz::kMaxFuzzDecoded) return 0;
    const std::size_t route_index = route_of(data[0]);
    const Input in{route_index, vantrell::fuzz::kAdapterRoutes[route_index], vantrell::fuzz::share_rules(data[1]),
                   vantrell::fuzz::share_code(data[1]), vantrell::Bytes(data + 2, size - 2)};
    const vantrell::fuzz::AdapterRoute& route = in.route;
    const vantrell::Rules& rules = kRules[in.rules_index];
    const vantrell::Bytes payload = in.payload;

    const vantrell::RewriteCost cost =
        vantrell::rewrite_cost(payload, route.type_name, route.type_version, route.fragment_index);
    const vantrell::FieldCount read = cost.fields(payload, route.type_version);
    const std::uint64_t share =
        vantrell::rewrite_share(payload, cost, route.type_version, rules, vantrell::kDecodeBudgetBytes, in.code);
    const bool surface = vantrell::resource_rule(route.type_name, route.type_version) ==
                         vantrell::ResourceRule::keep_external_mipmap_name;
    // What the rewrite leaves for the checks after the window: its records move out of it, which
    // allocates nothing.
    std::string outcome;
    vantrell::ChangeList changes;
    bool changed = false;
    std::optional<vantrell::ByteVec> rebuilt;
    const std::uint64_t peak = peak_during([&] {
        if (surface) {
            keep_surface_name(in, rules, outcome);
            return;
        }
        auto rewrite =
            vantrell::rewrite_payload(payload, route.type_name, route.type_version, route.fragment_index, rules);
        if (!rewrite) {
            if (tracing()) outcome = "refused: " + rewrite.error().text();
            return;
        }
        changes = std::move(rewrite->changes);
        if (tracing()) outcome = std::move(rewrite->format);
        // As the conversion does: new bytes are validated and packed however they came to differ.
        changed = !std::ranges::equal(rewrite->bytes, payload);
        if (changed && pack(rewrite->bytes, in, outcome)) rebuilt = std::move(rewrite->bytes);
    });
    require_within(in, peak, payload, share, read.fields, "a rewrite allocates no more than its share");
    require_counted(in, changes, read);

    std::uint64_t check_peak = 0;
    std::uint64_t check_share = 0;
    if (rebuilt && !vantrell::is_tsmd_payload(*rebuilt)) {
        const vantrell::RewriteCost rebuilt_cost =
            vantrell::rewrite_cost(*rebuilt, route.type_name, route.type_version, route.fragment_index);
        check_share = vantrell::validation_share(*rebuilt, rebuilt_cost, route.type_version);
        check_peak = peak_during([&] {
            (void)vantrell::validate_payload(*rebuilt, route.type_name, route.type_version, route.fragment_index);
        });
        require_within(in, check_peak, *rebuilt, check_share, rebuilt_cost.fields(*rebuilt, route.type_version).fields,
                       "a validation allocates no more than its share");
    }
    if (tracing()) {
        std::fprintf(stderr,
                     "route %zu %.*s v0x%x fragment %llu, rules %zu, code %u, %zu bytes: %s, %zu changes of %llu "
                     "fields%s, peak %.2f of the share; validation %.2f\n",
                     in.route_index, static_cast<int>(route.type_name.size()), route.type_name.data(),
                     route.type_version, static_cast<unsigned long long>(route.fragment_index), in.rules_index,
                     unsigned{in.code}, payload.size(), outcome.c_str(), changes.size(),
                     static_cast<unsigned long long>(read.fields), changed ? ", changed" : "",
                     ratio(payload.size(), peak, share),
                     check_share ? ratio(rebuilt->size(), check_peak, check_share) : 0.0);
    }
    return 0;
}
