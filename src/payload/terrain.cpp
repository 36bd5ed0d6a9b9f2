#include "payload/terrain.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace vantrell {

namespace {

// Walks the pointer table entry by entry; a failed read ends the walk and is kept for the
// adapter to report.
struct TerrainPointerCursor {
    ByteReader reader;
    std::uint64_t remaining = 0;
    std::optional<Error> error;
};

std::optional<std::uint32_t> next_terrain_pointer(TerrainPointerCursor& cursor) {
    if (cursor.remaining == 0 || cursor.error) return std::nullopt;
    auto value = cursor.reader.u32();
    if (!value) {
        cursor.error = std::move(value).error();
        return std::nullopt;
    }
    --cursor.remaining;
    return *value;
}

// The second count at 12; a payload that ends before it has no room for the counts.
Result<std::uint32_t> read_second_count(ByteReader& counts) {
    if (!counts.skip(4)) return fail("Terrain count overflow");
    auto value = counts.u32();
    if (!value) return fail("Terrain count overflow");
    return *value;
}

}  // namespace

FieldCount terrain_fields(Bytes payload) {
    ByteReader counts(payload, 4);
    const auto first_count = counts.u32();
    if (!first_count) return {};
    const auto second_count = read_second_count(counts);
    if (!second_count) return {};
    const std::uint64_t pointers = std::uint64_t{*first_count} + *second_count + 1;
    return {std::min<std::uint64_t>(pointers, payload.size() / 4), payload.size()};
}

Result<ByteVec> rewrite_terrain(Bytes payload, AdapterContext& ctx) {
    ByteReader counts(payload, 4);
    VT_TRY(const std::uint64_t first_count, counts.u32());
    VT_TRY(const std::uint64_t second_count, read_second_count(counts));

    const std::size_t found = as_text(payload).find(kResourceUriScheme);
    if (found == std::string_view::npos) return fail("Terrain URI table missing");
    const std::uint64_t table = found;

    // Both counts are 32-bit, so the entry count and its byte size fit in 64 bits.
    const std::uint64_t pointer_count = first_count + second_count + 1;
    const std::uint64_t pointer_bytes = 4 * pointer_count;
    if (table < pointer_bytes) return fail("Terrain table underflow");
    const std::uint64_t pointers_at = table - pointer_bytes;
    if (pointers_at < 16) return fail("Invalid terrain header");

    std::vector<std::uint32_t> pointers;
    pointers.reserve(pointer_count);
    TerrainPointerCursor cursor{ByteReader(payload, pointers_at), pointer_count, std::nullopt};
    while (auto value = next_terrain_pointer(cursor)) pointers.push_back(*value);
    if (cursor.error) return fail(std::move(*cursor.error));

    // The distinct pointers, in ascending order, must be the starts of consecutive strings.
    std::vector<std::uint32_t> starts = pointers;
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::uint64_t end = table;  // the URI table's end once the walk is done
    for (std::uint32_t value : starts) {
        auto at = checked_add(table, value);
        if (!at || *at != end) return fail("Terrain URI pointers are not consecutive string boundaries");
        VT_TRY(CStr uri, read_resource_uri(payload, end, "Invalid terrain URI"));
        end = uri.next;
    }

    VT_TRY(PoolRewrite pool, rewrite_string_pool(payload, table, end, ctx, "terrain_uri"));

    ByteVec out;
    out.reserve(payload.size() - (end - table) + pool.bytes.size());
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(table));
    MutableBytes head(out.data(), out.size());
    for (std::uint64_t j = 0; j < pointer_count; ++j) {
        auto moved = pool.offsets.find(pointers[j]);
        VT_TRY(std::uint64_t relocated,
               require_some(moved == pool.offsets.end() ? std::nullopt : std::optional(moved->second),
                            "Terrain URI pointers are not consecutive string boundaries"));
        VT_CHECK(write_u32_at(head, pointers_at + 4 * j, relocated));
    }
    push_bytes(out, pool.bytes);
    push_bytes(out, payload.subspan(end));
    return out;
}

}  // namespace vantrell
