#include "payload/pkg/pkg.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace vantrell {

namespace {

constexpr std::uint32_t kNodeTag = 0x80;  // high byte of node references and of directory entries
constexpr std::uint64_t kLowMask = 0xFFFFFF;
constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << 24;
constexpr std::uint64_t kHeaderSize = 16;
constexpr std::uint64_t kMaxPools = 128;
constexpr std::uint64_t kMaxDepth = 128;
constexpr std::uint64_t kPoolAlignment = 16;
// A pool placed at the next 16-byte boundary from here would no longer fit 24 bits.
constexpr std::uint64_t kFirstUnplaceableLength = 0xFFFFF1;
constexpr std::uint64_t kInlineTextSize = 8;
constexpr std::uint64_t kMaxPoolStringSize = 255;
constexpr std::uint32_t kMaxObjectHeader = 0x1FFFFFF;  // version 1, the largest entry count

constexpr std::string_view kInvalidDirectory = "Invalid PKG pool directory";
constexpr std::string_view kNotStringBoundary = "PKG reference is not a string boundary";
constexpr std::string_view kReferenceOutOfRange = "PKG reference exceeds its 24-bit range";

// The caller has bounded [pos, pos + 4).
bool has_tag(Bytes buf, std::uint64_t pos, std::string_view tag) {
    return std::memcmp(buf.data() + pos, tag.data(), 4) == 0;
}

bool all_zero(Bytes bytes) {
    static constexpr std::uint8_t kZeros[4096] = {};
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), sizeof kZeros);
        if (std::memcmp(bytes.data(), kZeros, n) != 0) return false;
        bytes = bytes.subspan(n);
    }
    return true;
}

// One pool as it will be written, in directory order.
struct PkgPool {
    bool is_string = false;
    // String pool: each input record offset with the record's new offset, both relative to the
    // record area. Filled in record order, so it is sorted by input offset.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> offsets;
    std::uint64_t value_count = 0;  // value pool
    ByteVec rebuilt;                // string pool: "!sbi", new area size, new records
    Bytes input;                    // the pool's bytes in the input, [start, end)
    std::uint64_t input_start = 0;

    [[nodiscard]] Bytes new_bytes() const { return is_string ? Bytes(rebuilt) : input; }

    [[nodiscard]] std::optional<std::uint64_t> new_record_offset(std::uint64_t old_offset) const {
        auto it = std::lower_bound(offsets.begin(), offsets.end(), old_offset,
                                   [](const auto& entry, std::uint64_t key) { return entry.first < key; });
        if (it == offsets.end() || it->first != old_offset) return std::nullopt;
        return it->second;
    }
};

// The text of the record whose length byte is at `record`, a position already checked.
std::string_view record_text(Bytes buf, std::uint64_t record) {
    return as_text(buf.subspan(record + 1, buf[record]));
}

// Reads the records of the string pool that starts at `pool_at` and renames each one.
Result<PkgPool> read_string_pool(Bytes payload, std::uint64_t pool_at, std::uint64_t index, AdapterContext& ctx) {
    VT_TRY(std::uint32_t size, read_u32(payload, pool_at + 4));
    VT_TRY(std::uint64_t pool_end, table_end(payload, pool_at + 8, size, 1));
    PkgPool pool;
    pool.is_string = true;
    pool.input = payload.subspan(pool_at, pool_end - pool_at);
    pool.input_start = pool_at;
    ByteVec area;
    area.reserve(pool_end - pool_at);
    const std::string label = format("pkg_pool_{}", index);
    std::uint64_t q = pool_at + 8;
    while (q < pool_end) {
        const std::uint64_t length = payload[q];
        VT_TRY(Bytes text, slice_at(payload, q + 1, length));
        const std::uint64_t record_end = q + length + 2;
        if (record_end > pool_end || payload[q + 1 + length] != 0 || std::memchr(text.data(), 0, text.size())) {
            return fail("Invalid PKG string record");
        }
        VT_CHECK(validate_utf8(text));
        std::string renamed = rename_field_owned(ctx, as_text(text), q + 1, label);
        pool.offsets.emplace_back(q - pool_at - 8, area.size());
        if (renamed.size() > kMaxPoolStringSize) return fail("Renamed PKG string exceeds 255 bytes");
        area.push_back(static_cast<std::uint8_t>(renamed.size()));
        area.insert(area.end(), renamed.begin(), renamed.end());
        area.push_back(0);
        q = record_end;
    }
    pool.rebuilt.reserve(8 + area.size());
    push_bytes(pool.rebuilt, as_bytes("!sbi"));
    VT_CHECK(push_u32(pool.rebuilt, area.size()));
    push_bytes(pool.rebuilt, area);
    return pool;
}

// Value pools are copied whole; only their extent and value count matter.
Result<PkgPool> read_value_pool(Bytes payload, std::uint64_t pool_at) {
    VT_TRY(std::uint32_t count, read_u32(payload, pool_at + 8));
    VT_TRY(std::uint32_t stride, read_u32(payload, pool_at + 12));
    if (stride == 0) return fail("Invalid PKG value stride");
    VT_TRY(std::uint64_t end, table_end(payload, pool_at + 16, count, stride));
    PkgPool pool;
    pool.value_count = count;
    pool.input = payload.subspan(pool_at, end - pool_at);
    pool.input_start = pool_at;
    return pool;
}

// What one walk over the tree shares.
struct PkgWalk {
    Bytes input;
    ByteVec& output;          // the input up to the directory table's end, rewritten in place
    std::uint64_t directory;  // the end of the object region
    const std::vector<PkgPool>& pools;
    AdapterContext& ctx;
    std::vector<bool> visited;  // by node offset; every node offset lies below the directory
};

Status walk_pkg_node(PkgWalk& walk, std::uint64_t p, std::uint64_t depth);

Status walk_array(PkgWalk& walk, std::uint64_t v, std::uint64_t depth) {
    VT_TRY(std::uint32_t count, read_u32(walk.input, v + 4));
    VT_TRY(std::uint64_t end, table_end(walk.input, v + 8, count, 4));
    if (end > walk.directory) return fail("PKG array overlaps pools");
    for (std::uint64_t k = 0; k < count; ++k) VT_CHECK(walk_pkg_node(walk, v + 8 + 4 * k, depth + 1));
    return {};
}

Status walk_object(PkgWalk& walk, std::uint64_t v, std::uint64_t depth) {
    VT_TRY(std::uint32_t header, read_u32(walk.input, v + 4));
    if (header > kMaxObjectHeader) return fail("Unknown PKG object version");
    const bool hashed = (header >> 24) == 1;
    const std::uint64_t count = header & kLowMask;
    const std::uint64_t entry_size = hashed ? 12 : 8;
    VT_TRY(std::uint64_t end, table_end(walk.input, v + 8, count, entry_size));
    if (end > walk.directory) return fail("PKG object overlaps pools");
    std::set<std::string_view> keys;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t e = v + 8 + k * entry_size;
        VT_CHECK(walk_pkg_node(walk, e, depth + 1));
        VT_CHECK(walk_pkg_node(walk, e + 4, depth + 1));

        VT_TRY(std::uint32_t key, read_u32(walk.input, e));
        const std::uint64_t pool_index = key >> 24;
        if (pool_index >= walk.pools.size()) return fail("Invalid PKG key pool");
        const PkgPool& pool = walk.pools[pool_index];
        if (!pool.is_string) return fail("PKG key is not a string");
        // The key's own walk has already proved it a record start.
        const std::uint64_t old_offset = key & kLowMask;
        VT_TRY(std::uint64_t new_offset,
               require_some(pool.new_record_offset(old_offset), kNotStringBoundary));
        const std::string_view new_key = record_text(pool.rebuilt, 8 + new_offset);
        if (!keys.insert(new_key).second) {
            return fail(format("Renaming creates duplicate PKG property: {}", new_key));
        }

        if (hashed) {
            VT_TRY(std::uint32_t stored, read_u32(walk.input, e + 8));
            const std::string_view old_key = record_text(pool.input, 8 + old_offset);
            if (stored != pkg_key_hash(old_key)) return fail("Invalid PKG property hash");
            VT_CHECK(write_u32_at(walk.output, e + 8, pkg_key_hash(new_key)));
        }
    }
    return {};
}

Status walk_inline(PkgWalk& walk, std::uint64_t v) {
    if (v + 4 + kInlineTextSize > walk.directory) return fail("Truncated PKG inline reference");
    Bytes field = walk.input.subspan(v + 4, kInlineTextSize);
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(field.data(), 0, field.size()));
    Bytes text = field.first(nul ? static_cast<std::size_t>(nul - field.data()) : field.size());
    VT_CHECK(validate_utf8(text));
    std::string renamed = rename_field(walk.ctx, as_text(text), v + 4, "inline_reference");
    if (renamed.size() > kInlineTextSize) return fail("Renamed PKG inline reference exceeds 8 bytes");
    // Whatever followed the first NUL is dropped, so the field is always the text and zero padding.
    std::uint8_t* out = walk.output.data() + v + 4;
    std::memset(out, 0, kInlineTextSize);
    std::memcpy(out, renamed.data(), renamed.size());
    return {};
}

Status walk_pool_reference(PkgWalk& walk, std::uint64_t p, std::uint64_t pool_index, std::uint64_t v) {
    if (pool_index >= walk.pools.size()) return fail("Invalid PKG pool index");
    const PkgPool& pool = walk.pools[pool_index];
    if (!pool.is_string) {
        if (v >= pool.value_count) return fail("PKG scalar index outside pool");
        return {};
    }
    VT_TRY(std::uint64_t w, require_some(pool.new_record_offset(v), kNotStringBoundary));
    if (w >= kOffsetLimit) return fail(std::string(kReferenceOutOfRange));
    return write_u32_at(walk.output, p, (pool_index << 24) + w);
}

// Checks and rewrites the reference at p and everything it leads to. The depth bounds the recursion;
// the visited set makes shared nodes and cycles cost one visit.
Status walk_pkg_node(PkgWalk& walk, std::uint64_t p, std::uint64_t depth) {
    if (depth > kMaxDepth) return fail("PKG nesting exceeds 128 levels");
    VT_TRY(std::uint32_t r, read_u32(walk.input, p));
    const std::uint64_t h = r >> 24;
    const std::uint64_t v = r & kLowMask;
    if (h != kNodeTag) return walk_pool_reference(walk, p, h, v);

    if (v < kHeaderSize || v + 8 > walk.directory) return fail("PKG node outside object region");
    if (walk.visited[v]) return {};
    walk.visited[v] = true;
    VT_CHECK(slice_at(walk.input, v, 4));
    if (has_tag(walk.input, v, "!ili")) return walk_array(walk, v, depth);
    if (has_tag(walk.input, v, "!idi")) return walk_object(walk, v, depth);
    if (has_tag(walk.input, v, "!iar")) return walk_inline(walk, v);
    return fail("Unknown PKG node tag");
}

}  // namespace

std::uint32_t pkg_key_hash(std::string_view text) {
    std::uint32_t hash = 0x811C9DC5;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x01000193;
    }
    return hash;
}

Result<ByteVec> rewrite_pkg(Bytes payload, AdapterContext& ctx) {
    if (payload.size() < kHeaderSize) return fail(std::string(kTruncatedBinaryData));

    // The pool directory.
    VT_TRY(std::uint32_t directory_ref, read_u32(payload, 12));
    if ((directory_ref >> 24) != kNodeTag) return fail(std::string(kInvalidDirectory));
    const std::uint64_t directory = directory_ref & kLowMask;
    VT_CHECK(slice_at(payload, directory, 4));
    if (!has_tag(payload, directory, "!vca")) return fail(std::string(kInvalidDirectory));
    VT_TRY(std::uint32_t n, read_u32(payload, directory + 4));
    if (n > kMaxPools) return fail("Too many PKG pools");
    VT_TRY(const std::uint64_t directory_end, table_end(payload, directory + 8, n, 4));

    // The pools, in directory order; string pools are renamed here, whether referenced or not.
    std::vector<PkgPool> pools;
    pools.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        VT_TRY(std::uint32_t entry, read_u32(payload, directory + 8 + 4 * i));
        const std::uint64_t pool_at = entry & kLowMask;
        if ((entry >> 24) != kNodeTag || pool_at < directory_end) return fail("Unsupported PKG pool placement");
        VT_CHECK(slice_at(payload, pool_at, 4));
        if (has_tag(payload, pool_at, "!sbi")) {
            VT_TRY(PkgPool pool, read_string_pool(payload, pool_at, i, ctx));
            pools.push_back(std::move(pool));
        } else if (has_tag(payload, pool_at, "!vbi")) {
            VT_TRY(PkgPool pool, read_value_pool(payload, pool_at));
            pools.push_back(std::move(pool));
        } else {
            return fail("Unsupported PKG pool tag");
        }
    }

    // Only zero bytes may lie between the directory, the pools and the end; they are not kept.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(pools.size());
    for (const PkgPool& pool : pools) ranges.emplace_back(pool.input_start, pool.input_start + pool.input.size());
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t cursor = directory_end;
    for (const auto& [start, end] : ranges) {
        if (start < cursor || !all_zero(payload.subspan(cursor, start - cursor))) {
            return fail("Unknown PKG data between pools");
        }
        cursor = end;
    }
    if (!all_zero(payload.subspan(cursor))) return fail("Unknown PKG trailer");

    // The tree. Nodes keep their offsets; only pool references, hashes and inline texts change.
    std::uint64_t capacity = directory_end;  // room for the pools too, so the output is never moved
    for (const PkgPool& pool : pools) capacity += kPoolAlignment + pool.new_bytes().size();
    ByteVec output;
    output.reserve(capacity);
    output.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(directory_end));
    PkgWalk walk{payload, output, directory, pools, ctx, std::vector<bool>(directory, false)};
    VT_CHECK(walk_pkg_node(walk, 8, 0));

    // The pools again, in directory order, each at the next 16-byte boundary.
    for (std::uint64_t i = 0; i < pools.size(); ++i) {
        const std::uint64_t length = output.size();
        if (length >= kFirstUnplaceableLength) return fail(std::string(kReferenceOutOfRange));
        const std::uint64_t offset = (length + kPoolAlignment - 1) / kPoolAlignment * kPoolAlignment;
        output.resize(offset, 0);
        VT_CHECK(write_u32_at(output, directory + 8 + 4 * i, (std::uint64_t{kNodeTag} << 24) + offset));
        push_bytes(output, pools[i].new_bytes());
    }
    return output;
}

}  // namespace vantrell
