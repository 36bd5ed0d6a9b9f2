#include "payload/material/material.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/format.hpp"

namespace vantrell {

namespace {

constexpr std::string_view kShaderScheme = "eaid://";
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

// A u32 inside the header or the table, both bounded before any field is read.
std::uint32_t field(Bytes payload, std::uint64_t pos) { return load_u32(payload.data() + pos); }

// Version 2 stores its section starts, relative to the end of the table.
Result<Layout> version2_layout(Bytes payload, std::uint64_t n) {
    VT_TRY(const std::uint64_t base, table_end(payload, 32, n, 36));
    std::uint64_t s[5];
    for (std::uint64_t i = 0; i < 5; ++i) {
        VT_TRY(s[i], require_checked(checked_add(base, field(payload, 12 + 4 * i)), kInvalidSections));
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
        if (field(payload, e + 4) == 1) {
            value_size = std::max(value_size, std::uint64_t{field(payload, e + 8)} + field(payload, e + 12));
        }
    }
    VT_TRY(const std::uint64_t shader, require_checked(checked_add(base, value_size), kBinaryRangeOverflow));
    VT_TRY(const CStr shader_uri, read_cstr(payload, shader));
    const std::uint64_t names = shader_uri.next;

    std::uint64_t uris = names;
    for (std::uint64_t e = 4; e < base; e += 16) {
        VT_TRY(const std::uint64_t at, require_checked(checked_add(names, field(payload, e)), "Material name overflow"));
        VT_TRY(const CStr name, read_cstr(payload, at));
        uris = std::max(uris, name.next);
    }

    std::uint64_t tail = uris;
    for (std::uint64_t e = 4; e < base; e += 16) {
        const std::uint32_t kind = field(payload, e + 4);
        if (kind != 2 && kind != 3) continue;
        VT_TRY(const std::uint64_t start, require_checked(checked_add(uris, field(payload, e + 12)), kUriOverflow));
        VT_TRY(const std::uint64_t end, require_checked(material_uri_end(payload, e, start), kUriOverflow));
        tail = std::max(tail, end);
    }
    if (tail > payload.size()) return fail("Material URI table outside payload");
    return Layout{4, 16, base, shader, names, uris, tail, tail};
}

// The string at `offset` of a pool this adapter rebuilt, where every offset it hands out starts
// a NUL-terminated string.
std::string_view pool_string(const ByteVec& pool, std::uint64_t offset) {
    std::string_view rest(reinterpret_cast<const char*>(pool.data()) + offset, pool.size() - offset);
    return rest.substr(0, rest.find('\0'));
}

}  // namespace

std::optional<std::uint64_t> material_uri_end(Bytes payload, std::uint64_t entry, std::uint64_t uri_start) {
    auto length_at = checked_add(entry, 8);
    if (!length_at) return std::nullopt;
    auto length = read_u32(payload, *length_at);
    if (!length) return std::nullopt;
    return checked_add(uri_start, *length);
}

Result<ByteVec> rewrite_material(Bytes payload, std::uint32_t version, AdapterContext& ctx) {
    if (payload.size() < 4) return fail(std::string(kTruncatedBinaryData));
    const std::uint64_t n = field(payload, 0);
    const bool v2 = version == 2;
    VT_TRY(const Layout at, v2 ? version2_layout(payload, n) : version1_layout(payload, n));

    // The shader section holds exactly one string.
    VT_TRY(const std::string_view shader, read_exact_cstr(payload.subspan(at.shader, at.names - at.shader)));
    if (!shader.starts_with(kShaderScheme)) return fail("Invalid material shader URI");
    const std::string new_shader = rename_field(ctx, shader, at.shader, "shader_uri");

    VT_TRY(const PoolRewrite names, rewrite_string_pool(payload, at.names, at.uris, ctx, "parameter_name"));
    VT_TRY(const PoolRewrite uris, rewrite_string_pool(payload, at.uris, at.mirror, ctx, "texture_or_sampler_uri"));
    if (v2) {
        if (!std::ranges::equal(payload.subspan(at.uris, at.mirror - at.uris),
                                payload.subspan(at.mirror, at.tail - at.mirror))) {
            return fail("Material URI copies differ");
        }
        // Only its records and coverage count: the output repeats the rebuilt URI pool instead.
        VT_CHECK(rewrite_string_pool(payload, at.mirror, at.tail, ctx, "mirrored_texture_uri"));
    }

    ByteVec out;
    out.reserve(at.shader + new_shader.size() + 1 + names.bytes.size() + uris.bytes.size() * (v2 ? 2 : 1) +
                (payload.size() - at.tail));
    out.insert(out.end(), payload.begin(), payload.begin() + at.shader);
    out.insert(out.end(), new_shader.begin(), new_shader.end());
    out.push_back(0);
    const std::uint64_t new_names = out.size();
    out.insert(out.end(), names.bytes.begin(), names.bytes.end());
    const std::uint64_t new_uris = out.size();
    out.insert(out.end(), uris.bytes.begin(), uris.bytes.end());
    const std::uint64_t new_mirror = out.size();
    if (v2) out.insert(out.end(), uris.bytes.begin(), uris.bytes.end());
    const std::uint64_t new_tail = out.size();
    out.insert(out.end(), payload.begin() + at.tail, payload.end());

    // Every field is read from the payload as read and patched in the output, whose header and
    // table are still a copy of the input's.
    const MutableBytes patch(out);
    const std::uint64_t uri_length_at = v2 ? 16 : 8;
    const std::uint64_t uri_offset_at = v2 ? 28 : 12;
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (std::uint64_t e = at.table; e < at.base; e += at.stride) {
        const auto name = names.offsets.find(field(payload, e));
        if (name == names.offsets.end()) return fail("Material name pointer is not a string boundary");
        const std::string_view new_name = pool_string(names.bytes, name->second);
        if (!seen.insert(new_name).second) {
            return fail(format("Renaming creates duplicate material parameter: {}", new_name));
        }
        VT_CHECK(write_u32_at(patch, e, name->second));

        const std::uint32_t kind = field(payload, e + 4);
        if (kind == 1) {
            if (v2 && field(payload, e + 12) == 3) {
                const auto heap = uris.offsets.find(field(payload, e + 32));
                if (heap == uris.offsets.end()) return fail("Unresolved material heap URI");
                VT_CHECK(write_u32_at(patch, e + 32, heap->second));
            }
        } else if (kind == 2 || (kind == 3 && !v2)) {
            const std::uint32_t offset = field(payload, e + uri_offset_at);
            VT_TRY(const std::uint64_t start, require_checked(checked_add(at.uris, offset), kUriOverflow));
            VT_TRY(const CStr uri, read_cstr(payload, start));
            if (uri.text.size() + 1 != field(payload, e + uri_length_at)) {
                return fail("Material URI length mismatch");
            }
            const auto moved = uris.offsets.find(offset);
            if (moved == uris.offsets.end()) return fail("Material URI pointer is not a string boundary");
            VT_CHECK(write_u32_at(patch, e + uri_length_at, pool_string(uris.bytes, moved->second).size() + 1));
            VT_CHECK(write_u32_at(patch, e + uri_offset_at, moved->second));
        } else {
            return fail(format("Unknown material parameter kind {}", kind));
        }
    }

    if (v2) {
        VT_CHECK(write_u32_at(patch, 12, at.shader - at.base));
        VT_CHECK(write_u32_at(patch, 16, new_names - at.base));
        VT_CHECK(write_u32_at(patch, 20, new_uris - at.base));
        VT_CHECK(write_u32_at(patch, 24, new_mirror - at.base));
        VT_CHECK(write_u32_at(patch, 28, new_tail - at.base));
    }
    return out;
}

}  // namespace vantrell
