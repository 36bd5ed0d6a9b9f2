#include "payload/material/material.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace vantrell {

namespace {

constexpr std::string_view kInvalidSections = "Invalid material sections";
constexpr std::string_view kUriOverflow = "Material URI overflow";

// Where the parts of one payload lie, as absolute positions in the payload as read.
struct Layout {
    std::uint64_t table = 0;   // first parameter entry
    std::uint64_t stride = 0;  // bytes per entry
    std::uint64_t base = 0;    // end of the table
    std::uint64_t shader = 0;  // [shader, names): the shader URI
    std::uint64_t names = 0;   // [names, uris): the name pool
    std::uint64_t uris = 0;    // [uris, mirror): the URI pool
    std::uint64_t mirror = 0;  // [mirror, tail): version 2's copy of the URI pool, empty in version 1
    std::uint64_t tail = 0;
};

// Kinds 2 and 3 of version 1, and kind 2 of version 2 (which has no kind 3), point into the URI
// pool.
bool refers_to_uri_pool(std::uint32_t kind, bool v2) { return kind == 2 || (kind == 3 && !v2); }

// Where a URI entry keeps its URI's length (NUL included) and its offset into the URI pool.
struct UriFields {
    std::uint64_t length_at = 0;
    std::uint64_t offset_at = 0;
};
constexpr UriFields uri_fields(bool v2) { return v2 ? UriFields{16, 28} : UriFields{8, 12}; }

// The strings that table entries point at, read once per distinct start. Thousands of entries
// may point at one long string, or into one another's strings, so the terminators are found in
// one sweep over the sorted starts and the UTF-8 check runs once over each string's bytes: the
// work stays linear in the payload however the entries point.
class StringReads {
public:
    StringReads(Bytes payload, std::vector<std::uint64_t> starts) : payload_(payload) {
        std::ranges::sort(starts);
        const auto [dup, last] = std::ranges::unique(starts);
        starts.erase(dup, last);
        std::size_t i = 0;
        while (i < starts.size() && starts[i] < payload.size()) {
            const std::uint8_t* from = payload.data() + starts[i];
            const void* nul = std::memchr(from, 0, payload.size() - starts[i]);
            if (!nul) break;  // no later start finds a terminator either
            const auto end = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(nul) - payload.data());
            // Every start up to the terminator ends there; the check covers the first one's text.
            std::size_t j = i;
            while (j < starts.size() && starts[j] <= end) ++j;
            const std::vector<bool> valid = valid_suffixes(payload.subspan(starts[i], end - starts[i]));
            for (std::size_t k = i; k < j; ++k) {
                if (valid[starts[k] - starts[i]]) next_.emplace_back(starts[k], end + 1);
            }
            i = j;
        }
    }

    // What read_cstr gives for the start, which must be one of those given.
    [[nodiscard]] Result<CStr> read(std::uint64_t start) const {
        const auto it = std::ranges::lower_bound(next_, start, {}, &std::pair<std::uint64_t, std::uint64_t>::first);
        if (it == next_.end() || it->first != start) return read_cstr(payload_, start);  // fails, with its message
        return CStr{as_text(payload_.subspan(start, it->second - 1 - start)), it->second};
    }

private:
    // For each position of the text, whether the bytes from there to its end are valid UTF-8.
    static std::vector<bool> valid_suffixes(Bytes text) {
        std::vector<bool> valid(text.size() + 1);
        valid[text.size()] = true;
        for (std::size_t p = text.size(); p-- > 0;) {
            const std::size_t length = utf8_char_length(text, p);
            valid[p] = length > 0 && valid[p + length];
        }
        return valid;
    }

    Bytes payload_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> next_;  // start -> position after its NUL, sorted
};

// The starts that the entries of a table point at in a pool, for the entries that refer to it.
// The table lies inside the payload, so none of its reads fails.
template <class RefersToPool>
Result<std::vector<std::uint64_t>> entry_starts(Bytes payload, std::uint64_t table, std::uint64_t base,
                                                std::uint64_t stride, std::uint64_t pool, std::uint64_t offset_at,
                                                RefersToPool refers_to_pool) {
    std::vector<std::uint64_t> starts;
    for (std::uint64_t e = table; e < base; e += stride) {
        VT_TRY(const bool refers, refers_to_pool(e));
        if (!refers) continue;
        VT_TRY(const std::uint32_t offset, read_u32(payload, e + offset_at));
        if (const auto start = checked_add(pool, offset)) starts.push_back(*start);
    }
    return starts;
}

// Version 2 stores its section starts, relative to the end of the table.
Result<Layout> version2_layout(Bytes payload, std::uint64_t n) {
    VT_TRY(const std::uint64_t base, table_end(payload, 32, n, 36));
    // The five starts follow each other from 12, inside the 32 header bytes just bounded.
    ByteReader starts(payload, 12);
    std::uint64_t s[5];
    for (std::uint64_t& start : s) {
        VT_TRY(const std::uint32_t relative, starts.u32());
        VT_TRY(start, require_some(checked_add(base, relative), kInvalidSections));
    }
    if (!(s[0] <= s[1] && s[1] <= s[2] && s[2] <= s[3] && s[3] <= s[4]) || s[0] < base ||
        s[4] > payload.size()) {
        return fail(std::string(kInvalidSections));
    }
    return Layout{32, 36, base, s[0], s[1], s[2], s[3], s[4]};
}

// Version 1 stores no boundaries: each one is as far as the table's references reach.
Result<Layout> version1_layout(Bytes payload, std::uint64_t n) {
    VT_TRY(const std::uint64_t base, table_end(payload, 4, n, 16));

    // The value area ends with the furthest-reaching value parameter. Two 32-bit fields: their
    // 64-bit sum cannot wrap.
    std::uint64_t value_size = 0;
    for (std::uint64_t e = 4; e < base; e += 16) {
        ByteReader entry(payload, e + 4);  // kind, then the value's offset and size
        VT_TRY(const std::uint32_t kind, entry.u32());
        if (kind != 1) continue;
        VT_TRY(const std::uint32_t value_offset, entry.u32());
        VT_TRY(const std::uint32_t value_bytes, entry.u32());
        value_size = std::max(value_size, std::uint64_t{value_offset} + value_bytes);
    }
    VT_TRY(const std::uint64_t shader, require_some(checked_add(base, value_size), kBinaryRangeOverflow));
    VT_TRY(const CStr shader_uri, read_cstr(payload, shader));
    const std::uint64_t names = shader_uri.next;

    std::uint64_t uris = names;
    const auto every_entry = [](std::uint64_t) -> Result<bool> { return true; };
    VT_TRY(std::vector<std::uint64_t> name_starts, entry_starts(payload, 4, base, 16, names, 0, every_entry));
    const StringReads name_reads(payload, std::move(name_starts));
    for (std::uint64_t e = 4; e < base; e += 16) {
        VT_TRY(const std::uint32_t name_offset, read_u32(payload, e));
        VT_TRY(const std::uint64_t at, require_some(checked_add(names, name_offset), "Material name overflow"));
        VT_TRY(const CStr name, name_reads.read(at));
        uris = std::max(uris, name.next);
    }

    std::uint64_t tail = uris;
    const UriFields uri = uri_fields(false);
    for (std::uint64_t e = 4; e < base; e += 16) {
        VT_TRY(const std::uint32_t kind, read_u32(payload, e + 4));
        if (!refers_to_uri_pool(kind, false)) continue;
        VT_TRY(const std::uint32_t uri_offset, read_u32(payload, e + uri.offset_at));
        VT_TRY(const std::uint64_t start, require_some(checked_add(uris, uri_offset), kUriOverflow));
        VT_TRY(const std::uint64_t end, require_some(material_uri_end(payload, e, start), kUriOverflow));
        tail = std::max(tail, end);
    }
    if (tail > payload.size()) return fail("Material URI table outside payload");
    return Layout{4, 16, base, shader, names, uris, tail, tail};
}

// The new text of the pool string that `moved` maps to: it ends one byte before the next
// string's new start, so no entry scans it again.
std::string_view pool_string(const PoolRewrite& pool, std::map<std::uint64_t, std::uint64_t>::const_iterator moved) {
    const auto after = std::next(moved);
    const std::uint64_t end = after == pool.offsets.end() ? pool.bytes.size() : after->second;
    return {reinterpret_cast<const char*>(pool.bytes.data()) + moved->second, end - 1 - moved->second};
}

}  // namespace

std::optional<std::uint64_t> material_uri_end(Bytes payload, std::uint64_t entry, std::uint64_t uri_start) {
    auto length_at = checked_add(entry, 8);
    if (!length_at) return std::nullopt;
    auto length = read_u32(payload, *length_at);
    if (!length) return std::nullopt;
    return checked_add(uri_start, *length);
}

namespace {

// The renamed pools of one payload.
struct MaterialPools {
    std::string shader;
    PoolRewrite names;
    PoolRewrite uris;
};

// Where the sections start in the output.
struct NewSections {
    std::uint64_t names = 0;
    std::uint64_t uris = 0;
    std::uint64_t mirror = 0;
    std::uint64_t tail = 0;
};

// The payload with the renamed sections in place; header and table are still the input's.
ByteVec assemble_material(Bytes payload, const Layout& at, const MaterialPools& pools, bool v2, NewSections& moved) {
    ByteVec out;
    out.reserve(at.shader + pools.shader.size() + 1 + pools.names.bytes.size() +
                pools.uris.bytes.size() * (v2 ? 2 : 1) + (payload.size() - at.tail));
    out.insert(out.end(), payload.begin(), payload.begin() + at.shader);
    out.insert(out.end(), pools.shader.begin(), pools.shader.end());
    out.push_back(0);
    moved.names = out.size();
    out.insert(out.end(), pools.names.bytes.begin(), pools.names.bytes.end());
    moved.uris = out.size();
    out.insert(out.end(), pools.uris.bytes.begin(), pools.uris.bytes.end());
    moved.mirror = out.size();
    if (v2) out.insert(out.end(), pools.uris.bytes.begin(), pools.uris.bytes.end());
    moved.tail = out.size();
    out.insert(out.end(), payload.begin() + at.tail, payload.end());
    return out;
}

// The patches of one table entry. Every field is read from the payload as read and patched in
// the output, whose header and table are still a copy of the input's; the table lies inside
// the payload, so none of the reads fails.

// The entry's name moves with its pool string, and no two entries may end up with one name.
Status patch_name(Bytes payload, std::uint64_t e, const PoolRewrite& names,
                  std::unordered_set<std::string_view>& seen, MutableBytes patch) {
    VT_TRY(const std::uint32_t offset, read_u32(payload, e));
    const auto name = names.offsets.find(offset);
    if (name == names.offsets.end()) return fail("Material name pointer is not a string boundary");
    const std::string_view new_name = pool_string(names, name);
    if (!seen.insert(new_name).second) {
        return fail(format("Renaming creates duplicate material parameter: {}", new_name));
    }
    return write_u32_at(patch, e, name->second);
}

// A value parameter holds no pointer, except version 2's sub-kind 3, which names a heap URI in
// the URI pool.
Status patch_value(Bytes payload, std::uint64_t e, const PoolRewrite& uris, bool v2, MutableBytes patch) {
    if (!v2) return {};
    VT_TRY(const std::uint32_t sub_kind, read_u32(payload, e + 12));
    if (sub_kind != 3) return {};
    VT_TRY(const std::uint32_t offset, read_u32(payload, e + 32));
    const auto heap = uris.offsets.find(offset);
    if (heap == uris.offsets.end()) return fail("Unresolved material heap URI");
    return write_u32_at(patch, e + 32, heap->second);
}

// A URI entry's stored length must fit its string; both length and offset follow the renamed pool.
Status patch_uri(Bytes payload, std::uint64_t e, std::uint64_t uris_at, const PoolRewrite& uris,
                 const StringReads& uri_reads, UriFields fields, MutableBytes patch) {
    VT_TRY(const std::uint32_t offset, read_u32(payload, e + fields.offset_at));
    VT_TRY(const std::uint64_t start, require_some(checked_add(uris_at, offset), kUriOverflow));
    VT_TRY(const CStr uri, uri_reads.read(start));
    VT_TRY(const std::uint32_t length, read_u32(payload, e + fields.length_at));
    if (uri.text.size() + 1 != length) return fail("Material URI length mismatch");
    const auto moved = uris.offsets.find(offset);
    if (moved == uris.offsets.end()) return fail("Material URI pointer is not a string boundary");
    VT_CHECK(write_u32_at(patch, e + fields.length_at, pool_string(uris, moved).size() + 1));
    return write_u32_at(patch, e + fields.offset_at, moved->second);
}

// The URI pool strings that the URI entries point at.
Result<StringReads> uri_reads_of(Bytes payload, const Layout& at, bool v2) {
    const auto refers_to_uris = [&](std::uint64_t e) -> Result<bool> {
        VT_TRY(const std::uint32_t kind, read_u32(payload, e + 4));
        return refers_to_uri_pool(kind, v2);
    };
    VT_TRY(std::vector<std::uint64_t> starts,
           entry_starts(payload, at.table, at.base, at.stride, at.uris, uri_fields(v2).offset_at, refers_to_uris));
    return StringReads(payload, std::move(starts));
}

// Each entry's name, then its value or URI, in table order.
Status patch_material_entries(Bytes payload, const Layout& at, const MaterialPools& pools, bool v2,
                              MutableBytes patch) {
    VT_TRY(const std::uint32_t count, read_u32(payload, 0));
    std::unordered_set<std::string_view> seen;
    seen.reserve(count);
    const UriFields uri = uri_fields(v2);
    VT_TRY(const StringReads uri_reads, uri_reads_of(payload, at, v2));
    for (std::uint64_t e = at.table; e < at.base; e += at.stride) {
        VT_CHECK(patch_name(payload, e, pools.names, seen, patch));
        VT_TRY(const std::uint32_t kind, read_u32(payload, e + 4));
        if (kind == 1) {
            VT_CHECK(patch_value(payload, e, pools.uris, v2, patch));
        } else if (refers_to_uri_pool(kind, v2)) {
            VT_CHECK(patch_uri(payload, e, at.uris, pools.uris, uri_reads, uri, patch));
        } else {
            return fail(format("Unknown material parameter kind {}", kind));
        }
    }
    return {};
}

}  // namespace

Result<ByteVec> rewrite_material(Bytes payload, std::uint32_t version, AdapterContext& ctx) {
    VT_TRY(const std::uint64_t n, read_u32(payload, 0));
    const bool v2 = version == 2;
    VT_TRY(const Layout at, v2 ? version2_layout(payload, n) : version1_layout(payload, n));

    // The shader section holds exactly one string.
    VT_TRY(const std::string_view shader, read_exact_cstr(payload.subspan(at.shader, at.names - at.shader)));
    VT_CHECK(require_resource_uri(shader, "Invalid material shader URI"));
    MaterialPools pools;
    pools.shader = rename_field(ctx, shader, at.shader, "shader_uri");

    VT_TRY(pools.names, rewrite_string_pool(payload, at.names, at.uris, ctx, "parameter_name"));
    VT_TRY(pools.uris, rewrite_string_pool(payload, at.uris, at.mirror, ctx, "texture_or_sampler_uri"));
    if (v2) {
        if (!std::ranges::equal(payload.subspan(at.uris, at.mirror - at.uris),
                                payload.subspan(at.mirror, at.tail - at.mirror))) {
            return fail("Material URI copies differ");
        }
        // Only its records and coverage count: the output repeats the rebuilt URI pool instead.
        VT_CHECK(rewrite_string_pool(payload, at.mirror, at.tail, ctx, "mirrored_texture_uri"));
    }

    NewSections moved;
    ByteVec out = assemble_material(payload, at, pools, v2, moved);
    const MutableBytes patch(out);
    VT_CHECK(patch_material_entries(payload, at, pools, v2, patch));
    if (v2) {
        VT_CHECK(write_u32_at(patch, 12, at.shader - at.base));
        VT_CHECK(write_u32_at(patch, 16, moved.names - at.base));
        VT_CHECK(write_u32_at(patch, 20, moved.uris - at.base));
        VT_CHECK(write_u32_at(patch, 24, moved.mirror - at.base));
        VT_CHECK(write_u32_at(patch, 28, moved.tail - at.base));
    }
    return out;
}

}  // namespace vantrell
