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
constexpr std::uint64_t kRootAt = 8;
constexpr std::uint64_t kDirectoryRefAt = 12;  // the header's last field
constexpr std::uint64_t kTagSize = 4;
constexpr std::uint64_t kMaxPools = 128;
constexpr std::uint64_t kMaxDepth = 128;
constexpr std::uint64_t kPoolAlignment = 16;
// A pool placed at the next 16-byte boundary from here would no longer fit 24 bits.
constexpr std::uint64_t kFirstUnplaceableLength = 0xFFFFF1;
constexpr std::uint64_t kStringPoolHeaderSize = 8;  // "!sbi" and the record area's size
constexpr std::uint64_t kInlineTextSize = 8;
constexpr std::uint64_t kMaxPoolStringSize = 255;
constexpr std::uint32_t kMaxObjectHeader = 0x1FFFFFF;  // version 1, the largest entry count

constexpr std::string_view kInvalidDirectory = "Invalid PKG pool directory";
constexpr std::string_view kInvalidStringRecord = "Invalid PKG string record";
constexpr std::string_view kDataBetweenPools = "Unknown PKG data between pools";
constexpr std::string_view kNotStringBoundary = "PKG reference is not a string boundary";
constexpr std::string_view kReferenceOutOfRange = "PKG reference exceeds its 24-bit range";

// The four characters that open the directory, each pool and each node.
Result<std::string_view> read_tag(ByteReader& reader) {
    VT_TRY(const Bytes tag, reader.bytes(kTagSize));
    return as_text(tag);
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

// Where the pool directory lies. Its tag also ends the object region: every node sits before it.
struct PkgDirectory {
    std::uint64_t at = 0;  // the "!vca" tag
    std::uint64_t pool_count = 0;
    std::uint64_t entries_at = 0;  // the first pool placement, one 32-bit node reference per pool
    std::uint64_t end = 0;         // just past the last placement
};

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

// The header is the magic (which chose this adapter), a word nothing reads, the root reference
// and the directory reference; a payload shorter than those 16 bytes fails on the last one.
Result<PkgDirectory> read_directory(Bytes payload) {
    ByteReader header(payload, kDirectoryRefAt);
    VT_TRY(const std::uint32_t directory_ref, header.u32());
    if ((directory_ref >> 24) != kNodeTag) return fail(std::string(kInvalidDirectory));
    ByteReader reader(payload, directory_ref & kLowMask);
    VT_TRY(const std::string_view tag, read_tag(reader));
    if (tag != "!vca") return fail(std::string(kInvalidDirectory));
    VT_TRY(const std::uint32_t pool_count, reader.u32());
    if (pool_count > kMaxPools) return fail("Too many PKG pools");
    VT_TRY(const std::uint64_t end, table_end(payload, reader.position(), pool_count, 4));
    return PkgDirectory{directory_ref & kLowMask, pool_count, reader.position(), end};
}

// The text of the record whose length byte is at `record`, a record start found when the pool
// was read.
Result<std::string_view> record_text(Bytes pool, std::uint64_t record) {
    ByteReader reader(pool, record);
    VT_TRY(const std::uint8_t length, reader.u8());
    VT_TRY(const Bytes text, reader.bytes(length));
    return as_text(text);
}

// The text of the record at the reader: a length byte, that many bytes and a NUL. The text is
// bounded by the payload first; only then must the whole record end within the pool.
Result<Bytes> read_pool_record(ByteReader& records, std::uint64_t pool_end) {
    VT_TRY(const std::uint8_t length, records.u8());
    VT_TRY(const Bytes text, records.bytes(length));
    if (records.position() >= pool_end) return fail(std::string(kInvalidStringRecord));
    VT_TRY(const std::uint8_t terminator, records.u8());
    if (terminator != 0 || std::memchr(text.data(), 0, text.size())) return fail(std::string(kInvalidStringRecord));
    return text;
}

// Where the pool of one directory entry lies, read from its header alone: its records are
// read once every placement is known to be sound.
Result<PkgPool> place_pool(Bytes payload, const PkgDirectory& directory, std::uint32_t entry) {
    const std::uint64_t pool_at = entry & kLowMask;
    if ((entry >> 24) != kNodeTag || pool_at < directory.end) return fail("Unsupported PKG pool placement");
    ByteReader reader(payload, pool_at);
    VT_TRY(const std::string_view tag, read_tag(reader));
    PkgPool pool;
    std::uint64_t end = 0;
    if (tag == "!sbi") {
        VT_TRY(const std::uint32_t size, reader.u32());
        VT_TRY(end, table_end(payload, reader.position(), size, 1));
        pool.is_string = true;
    } else if (tag == "!vbi") {
        // Value pools are copied whole; only their extent and value count matter.
        VT_CHECK(reader.skip(4));  // a word nothing reads
        VT_TRY(const std::uint32_t count, reader.u32());
        VT_TRY(const std::uint32_t stride, reader.u32());
        if (stride == 0) return fail("Invalid PKG value stride");
        VT_TRY(end, table_end(payload, reader.position(), count, stride));
        pool.value_count = count;
    } else {
        return fail("Unsupported PKG pool tag");
    }
    pool.input = payload.subspan(pool_at, end - pool_at);
    pool.input_start = pool_at;
    return pool;
}

// Reads the records of a placed string pool and renames each one.
Status read_string_records(Bytes payload, PkgPool& pool, std::uint64_t index, AdapterContext& ctx) {
    const std::uint64_t area_start = pool.input_start + kStringPoolHeaderSize;
    const std::uint64_t pool_end = pool.input_start + pool.input.size();
    ByteReader reader(payload, area_start);
    ByteVec area;
    area.reserve(pool.input.size());
    const std::string label = format("pkg_pool_{}", index);
    while (reader.position() < pool_end) {
        const std::uint64_t record = reader.position();
        VT_TRY(const Bytes text, read_pool_record(reader, pool_end));
        VT_CHECK(validate_utf8(text));
        std::string renamed = rename_field_owned(ctx, as_text(text), record + 1, label);
        pool.offsets.emplace_back(record - area_start, area.size());
        if (renamed.size() > kMaxPoolStringSize) return fail("Renamed PKG string exceeds 255 bytes");
        area.push_back(static_cast<std::uint8_t>(renamed.size()));
        area.insert(area.end(), renamed.begin(), renamed.end());
        area.push_back(0);
    }
    pool.rebuilt.reserve(kStringPoolHeaderSize + area.size());
    push_bytes(pool.rebuilt, as_bytes("!sbi"));
    VT_CHECK(push_u32(pool.rebuilt, area.size()));
    push_bytes(pool.rebuilt, area);
    return {};
}

// The pools' input ranges, sorted by start, then end.
std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted_input_ranges(const std::vector<PkgPool>& pools) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(pools.size());
    for (const PkgPool& pool : pools) ranges.emplace_back(pool.input_start, pool.input_start + pool.input.size());
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// Sorted, pools that share bytes show as a start before the previous end, and so does a pool
// listed twice.
Status check_pool_overlaps(const std::vector<PkgPool>& pools) {
    const auto ranges = sorted_input_ranges(pools);
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) return fail(std::string(kDataBetweenPools));
    }
    return {};
}

// The pools, in directory order; string pools are renamed here, whether referenced or not.
// Every placement is read and checked for overlap before any record: a directory that lists
// one large pool 128 times would otherwise cost 128 times its reading and renaming. A placement
// that cannot be read stops that first pass, and its error comes after the records of the
// pools listed before it, where reading the pools one by one would meet it.
Result<std::vector<PkgPool>> read_pools(Bytes payload, const PkgDirectory& directory, AdapterContext& ctx) {
    std::vector<PkgPool> pools;
    pools.reserve(directory.pool_count);
    std::optional<Error> placement_error;
    ByteReader entries(payload, directory.entries_at);
    for (std::uint64_t i = 0; i < directory.pool_count; ++i) {
        VT_TRY(const std::uint32_t entry, entries.u32());
        Result<PkgPool> pool = place_pool(payload, directory, entry);
        if (!pool) {
            placement_error = std::move(pool).error();
            break;
        }
        pools.push_back(std::move(*pool));
    }
    VT_CHECK(check_pool_overlaps(pools));
    for (std::uint64_t i = 0; i < pools.size(); ++i) {
        if (pools[i].is_string) VT_CHECK(read_string_records(payload, pools[i], i, ctx));
    }
    if (placement_error) return fail(std::move(*placement_error));
    return pools;
}

// Only zero bytes may lie between the directory, the pools and the end; they are not kept. The
// placements are checked by now: no pool starts before the directory's end or inside another.
Status check_pool_gaps(Bytes payload, std::uint64_t directory_end, const std::vector<PkgPool>& pools) {
    ByteReader reader(payload, directory_end);
    for (const auto& [start, end] : sorted_input_ranges(pools)) {
        VT_TRY(const Bytes gap, reader.bytes(start - reader.position()));
        if (!all_zero(gap)) return fail(std::string(kDataBetweenPools));
        VT_CHECK(reader.skip(end - start));  // the pool
    }
    VT_TRY(const Bytes trailer, reader.bytes(payload.size() - reader.position()));
    if (!all_zero(trailer)) return fail("Unknown PKG trailer");
    return {};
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

// The node's reader has passed its tag; the same holds for the object and inline readers below.
Status walk_array(PkgWalk& walk, ByteReader& node, std::uint64_t depth) {
    VT_TRY(const std::uint32_t count, node.u32());
    VT_TRY(const std::uint64_t end, table_end(walk.input, node.position(), count, 4));
    if (end > walk.directory) return fail("PKG array overlaps pools");
    for (std::uint64_t element = node.position(); element < end; element += 4) {
        VT_CHECK(walk_pkg_node(walk, element, depth + 1));
    }
    return {};
}

Status walk_object(PkgWalk& walk, ByteReader& node, std::uint64_t depth) {
    VT_TRY(const std::uint32_t header, node.u32());
    if (header > kMaxObjectHeader) return fail("Unknown PKG object version");
    const bool hashed = (header >> 24) == 1;
    const std::uint64_t count = header & kLowMask;
    const std::uint64_t entry_size = hashed ? 12 : 8;
    const std::uint64_t entries = node.position();
    VT_TRY(const std::uint64_t end, table_end(walk.input, entries, count, entry_size));
    if (end > walk.directory) return fail("PKG object overlaps pools");
    // Each entry is a key reference, a value reference and, in version 1, the key's hash.
    std::set<std::string_view> keys;
    for (std::uint64_t e = entries; e < end; e += entry_size) {
        VT_CHECK(walk_pkg_node(walk, e, depth + 1));
        VT_CHECK(walk_pkg_node(walk, e + 4, depth + 1));

        VT_TRY(const std::uint32_t key, read_u32(walk.input, e));
        const std::uint64_t pool_index = key >> 24;
        if (pool_index >= walk.pools.size()) return fail("Invalid PKG key pool");
        const PkgPool& pool = walk.pools[pool_index];
        if (!pool.is_string) return fail("PKG key is not a string");
        // The key's own walk has already proved it a record start.
        const std::uint64_t old_offset = key & kLowMask;
        VT_TRY(const std::uint64_t new_offset, require_some(pool.new_record_offset(old_offset), kNotStringBoundary));
        VT_TRY(const std::string_view new_key, record_text(pool.rebuilt, kStringPoolHeaderSize + new_offset));
        if (!keys.insert(new_key).second) {
            return fail(format("Renaming creates duplicate PKG property: {}", new_key));
        }

        if (hashed) {
            VT_TRY(const std::uint32_t stored, read_u32(walk.input, e + 8));
            VT_TRY(const std::string_view old_key, record_text(pool.input, kStringPoolHeaderSize + old_offset));
            if (stored != pkg_key_hash(old_key)) return fail("Invalid PKG property hash");
            VT_CHECK(write_u32_at(walk.output, e + 8, pkg_key_hash(new_key)));
        }
    }
    return {};
}

Status walk_inline(PkgWalk& walk, ByteReader& node) {
    const std::uint64_t at = node.position();
    if (at + kInlineTextSize > walk.directory) return fail("Truncated PKG inline reference");
    VT_TRY(const Bytes field, node.bytes(kInlineTextSize));
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(field.data(), 0, field.size()));
    Bytes text = field.first(nul ? static_cast<std::size_t>(nul - field.data()) : field.size());
    VT_CHECK(validate_utf8(text));
    std::string renamed = rename_field(walk.ctx, as_text(text), at, "inline_reference");
    if (renamed.size() > kInlineTextSize) return fail("Renamed PKG inline reference exceeds 8 bytes");
    // Whatever followed the first NUL is dropped, so the field is always the text and zero padding.
    std::uint8_t* out = walk.output.data() + at;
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
    ByteReader node(walk.input, v);
    VT_TRY(const std::string_view tag, read_tag(node));
    if (tag == "!ili") return walk_array(walk, node, depth);
    if (tag == "!idi") return walk_object(walk, node, depth);
    if (tag == "!iar") return walk_inline(walk, node);
    return fail("Unknown PKG node tag");
}

// The tree, walked from the root. Nodes keep their offsets; only pool references, hashes and
// inline texts change. The output is the input up to the directory's end, with room for the
// pools too, so it is never moved.
Result<ByteVec> rewrite_tree(Bytes payload, const PkgDirectory& directory, const std::vector<PkgPool>& pools,
                             AdapterContext& ctx) {
    std::uint64_t capacity = directory.end;
    for (const PkgPool& pool : pools) capacity += kPoolAlignment + pool.new_bytes().size();
    ByteVec output;
    output.reserve(capacity);
    output.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(directory.end));
    PkgWalk walk{payload, output, directory.at, pools, ctx, std::vector<bool>(directory.at, false)};
    VT_CHECK(walk_pkg_node(walk, kRootAt, 0));
    return output;
}

// The pools again, in directory order, each at the next 16-byte boundary; the directory entries
// follow them.
Status lay_out_pools(ByteVec& output, const PkgDirectory& directory, const std::vector<PkgPool>& pools) {
    for (std::uint64_t i = 0; i < pools.size(); ++i) {
        const std::uint64_t length = output.size();
        if (length >= kFirstUnplaceableLength) return fail(std::string(kReferenceOutOfRange));
        const std::uint64_t offset = (length + kPoolAlignment - 1) / kPoolAlignment * kPoolAlignment;
        output.resize(offset, 0);
        VT_CHECK(write_u32_at(output, directory.entries_at + 4 * i, (std::uint64_t{kNodeTag} << 24) + offset));
        push_bytes(output, pools[i].new_bytes());
    }
    return {};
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
    VT_TRY(const PkgDirectory directory, read_directory(payload));
    VT_TRY(const std::vector<PkgPool> pools, read_pools(payload, directory, ctx));
    VT_CHECK(check_pool_gaps(payload, directory.end, pools));
    VT_TRY(ByteVec output, rewrite_tree(payload, directory, pools, ctx));
    VT_CHECK(lay_out_pools(output, directory, pools));
    return output;
}

}  // namespace vantrell
