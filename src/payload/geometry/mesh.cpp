#include "payload/geometry/mesh.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrell {

namespace {

constexpr std::uint32_t kLegacyMeshVersion = 0x10000;
constexpr std::size_t kLegacyHeaderWords = 9;
constexpr std::size_t kHeaderWords = 19;

// Header words. Section offsets are relative to the end of the header.
constexpr std::size_t kSubmeshCountWord = 0;  // legacy only
constexpr std::size_t kVertexPoolWord = 5;
constexpr std::size_t kIndexPoolWord = 6;
constexpr std::size_t kMaterialPoolWord = 7;
constexpr std::size_t kTailWord = 8;
constexpr std::array<std::size_t, 4> kPoolSectionWords = {5, 6, 7, 8};
// The newer layouts locate further sections here; those in the tail move with it.
constexpr std::array<std::size_t, 4> kRelocatedWords = {10, 11, 13, 15};

// Legacy submesh records fill the region between the header and the pools.
constexpr std::uint64_t kSubmeshRecordSize = 88;
constexpr std::uint64_t kSubmeshStreamOffsets = 56;
constexpr std::uint32_t kMaxLegacyStreams = 8;

struct UriPool {
    std::size_t count_word;
    std::size_t start_word;  // the pool ends where the section of the next word begins
    std::string_view label;
    bool buffer_uri;  // vertex and index buffers are named by "eaid://" URIs
};

constexpr std::array<UriPool, 3> kUriPools = {{
    {1, kVertexPoolWord, "vertex_buffer_uri", true},
    {2, kIndexPoolWord, "index_buffer_uri", true},
    {3, kMaterialPoolWord, "material_binding_uri", false},
}};

// Old offset -> new offset of each vertex buffer URI, relative to the pool start. Filled in
// ascending order of the old offset, so a lookup is a binary search.
using StringOffsets = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

std::optional<std::uint64_t> find_offset(const StringOffsets& offsets, std::uint64_t old_offset) {
    auto it = std::lower_bound(offsets.begin(), offsets.end(), old_offset,
                               [](const auto& entry, std::uint64_t key) { return entry.first < key; });
    if (it == offsets.end() || it->first != old_offset) return std::nullopt;
    return it->second;
}

}  // namespace

Result<std::uint32_t> next_mesh_header_word(Bytes payload, std::uint64_t index) {
    VT_TRY(std::uint64_t position, require_some(checked_mul(index, 4), kBinaryRangeOverflow));
    return read_u32(payload, position);
}

namespace {

using HeaderWords = std::array<std::uint64_t, kHeaderWords>;

// Every section word must lie within what follows the header, in the order of the sections.
Status check_mesh_sections(const HeaderWords& word, std::uint64_t room, bool legacy) {
    for (std::size_t i : kPoolSectionWords) {
        if (word[i] > room) return fail("Mesh section outside data");
    }
    if (!legacy) {
        for (std::size_t i : kRelocatedWords) {
            if (word[i] > room) return fail("Mesh section outside data");
        }
    }
    if (!(word[kVertexPoolWord] <= word[kIndexPoolWord] && word[kIndexPoolWord] <= word[kMaterialPoolWord] &&
          word[kMaterialPoolWord] <= word[kTailWord])) {
        return fail("Unordered mesh sections");
    }
    if (!legacy && word[10] > word[11]) return fail("Unordered mesh sections");
    return {};
}

struct RewrittenPools {
    StringOffsets vertex_offsets;
    std::array<std::uint64_t, 3> new_pool_start{};  // relative to the header's end
};

// Appends the three URI pools, renamed, to `out`, which holds everything before them.
Result<RewrittenPools> rewrite_uri_pools(Bytes payload, const HeaderWords& word, std::uint64_t header, ByteVec& out,
                                         AdapterContext& ctx) {
    RewrittenPools pools;
    for (std::size_t k = 0; k < kUriPools.size(); ++k) {
        const UriPool& pool = kUriPools[k];
        const std::uint64_t start = header + word[pool.start_word];
        const std::uint64_t end = header + word[pool.start_word + 1];
        pools.new_pool_start[k] = out.size() - header;

        // A string may not run past its pool into the next section.
        ByteReader strings(payload.first(end), start);
        const std::uint64_t count = word[pool.count_word];
        // Every string takes at least one byte, so the pool's size bounds what a valid count can be.
        if (k == 0) pools.vertex_offsets.reserve(std::min(count, end - start));
        for (std::uint64_t n = 0; n < count; ++n) {
            const std::uint64_t at = strings.position();
            VT_TRY(const std::string_view uri, strings.cstr());
            if (pool.buffer_uri) VT_CHECK(require_resource_uri(uri, "Invalid mesh buffer URI"));
            // The vertex pool starts at the same position in the input and the output.
            if (k == 0) pools.vertex_offsets.emplace_back(at - start, out.size() - start);
            const std::string renamed = rename_field(ctx, uri, at, pool.label);
            out.insert(out.end(), renamed.begin(), renamed.end());
            out.push_back(0);
        }
        if (strings.position() != end) return fail("Mesh URI count or section length mismatch");
    }
    return pools;
}

// The newer layouts: words past the old tail move with it. Words before the tail point into
// the unchanged lead-in or the pools and keep their value.
Status relocate_tail_sections(MutableBytes view, const HeaderWords& word, std::uint64_t new_tail) {
    const std::uint64_t old_tail = word[kTailWord];
    for (std::size_t i : kRelocatedWords) {
        if (word[i] < old_tail) continue;
        VT_TRY(std::uint64_t moved, require_some(checked_add(word[i] - old_tail, new_tail), k32BitOffsetOverflow));
        VT_CHECK(write_u32_at(view, 4 * i, moved));
    }
    return {};
}

// The legacy layout: submesh records between the header and the pools name vertex buffer URIs
// by their offset in the pool. The records lie before the pools, so they sit at the same
// position in the output.
Status relocate_legacy_streams(Bytes payload, MutableBytes view, const HeaderWords& word, std::uint64_t header,
                               const StringOffsets& vertex_offsets) {
    const std::uint64_t pools_start = header + word[kVertexPoolWord];
    VT_TRY(std::uint64_t records_end, table_end(payload, header, word[kSubmeshCountWord], kSubmeshRecordSize));
    if (records_end != pools_start) return fail("Unknown legacy submesh layout");
    for (std::uint64_t record = header; record < records_end; record += kSubmeshRecordSize) {
        ByteReader fields(payload, record);
        VT_TRY(const std::uint32_t streams, fields.u32());
        if (streams > kMaxLegacyStreams) return fail("Too many legacy mesh streams");
        VT_CHECK(fields.skip(kSubmeshStreamOffsets - 4));
        for (std::uint32_t s = 0; s < streams; ++s) {
            const std::uint64_t at = fields.position();
            VT_TRY(const std::uint32_t offset, fields.u32());
            VT_TRY(std::uint64_t moved,
                   require_some(find_offset(vertex_offsets, offset), "Legacy mesh stream is not a VB string boundary"));
            VT_CHECK(write_u32_at(view, at, moved));
        }
    }
    return {};
}

}  // namespace

FieldCount mesh_fields(Bytes payload, std::uint32_t version) {
    const std::size_t word_count = version == kLegacyMeshVersion ? kLegacyHeaderWords : kHeaderWords;
    if (payload.size() < 4 * word_count) return {};
    FieldCount count;
    for (const UriPool& pool : kUriPools) {
        // The words are read inside the header just bounded, and 32-bit, so their sums cannot wrap.
        const std::uint64_t start = *next_mesh_header_word(payload, pool.start_word);
        const std::uint64_t end = *next_mesh_header_word(payload, pool.start_word + 1);
        const std::uint64_t bytes = end > start ? end - start : 0;
        count.fields += std::min<std::uint64_t>(*next_mesh_header_word(payload, pool.count_word), bytes);
        count.bytes += bytes;
    }
    return count;
}

Result<ByteVec> rewrite_mesh(Bytes payload, std::uint32_t version, AdapterContext& ctx) {
    const bool legacy = version == kLegacyMeshVersion;
    const std::size_t word_count = legacy ? kLegacyHeaderWords : kHeaderWords;
    const std::uint64_t header = 4 * word_count;

    HeaderWords word{};
    for (std::size_t i = 0; i < word_count; ++i) {
        VT_TRY(word[i], next_mesh_header_word(payload, i));
    }
    // The header fits, so every section word is bounded by what follows it.
    VT_CHECK(check_mesh_sections(word, payload.size() - header, legacy));

    const std::uint64_t pools_start = header + word[kVertexPoolWord];
    const std::uint64_t tail_start = header + word[kTailWord];
    ByteVec out;
    out.reserve(payload.size() + payload.size() / 8);
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(pools_start));
    VT_TRY(const RewrittenPools pools, rewrite_uri_pools(payload, word, header, out, ctx));

    const std::uint64_t new_tail = out.size() - header;
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(tail_start), payload.end());

    MutableBytes view(out.data(), out.size());
    VT_CHECK(write_u32_at(view, 4 * kIndexPoolWord, pools.new_pool_start[1]));
    VT_CHECK(write_u32_at(view, 4 * kMaterialPoolWord, pools.new_pool_start[2]));
    VT_CHECK(write_u32_at(view, 4 * kTailWord, new_tail));

    if (legacy) {
        VT_CHECK(relocate_legacy_streams(payload, view, word, header, pools.vertex_offsets));
    } else {
        VT_CHECK(relocate_tail_sections(view, word, new_tail));
    }
    return out;
}

}  // namespace vantrell
