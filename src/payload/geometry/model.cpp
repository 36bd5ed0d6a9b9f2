/*
 * Finds a model's or proxy's node table from its header, bounds the node table and the u16 bone
 * table after it, then reads the strings that follow: a model's mesh URIs and then a node-name
 * pool, or a proxy's sized name pool and 4-byte trailer. rewrite_model copies the payload up to
 * the bone table's end, appends the renamed mesh URIs, rebuilds the name pool and patches each
 * copied node record's name offset to its new pool offset. model_fields bounds the same tables to
 * count the strings.
 */
#include "payload/geometry/model.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vantrell {

namespace {

constexpr std::uint32_t kMaxLodCount = 64;
constexpr std::uint64_t kModelLodTable = 64;
constexpr std::uint64_t kLodEntrySize = 8;
constexpr std::uint64_t kProxyNodeTable = 12;
constexpr std::uint64_t kProxyTrailerSize = 4;

constexpr std::uint64_t kNodeRecordSize = 120;
constexpr std::uint64_t kNodeParent = 4;  // after the name offset at +0
constexpr std::uint32_t kNoParent = 0xFFFFFFFF;

struct ModelHeader {
    std::uint64_t nodes_at = 0;    // start of the node table
    std::uint32_t node_count = 0;
    std::uint32_t bone_count = 0;
    std::uint32_t mesh_count = 0;  // a proxy has no mesh URIs
    std::uint32_t pool_size = 0;   // stored by a proxy only
};

// Counts share one word: nodes in the low half, bones in the high half.
void split_counts(std::uint32_t counts, ModelHeader& header) {
    header.node_count = counts & 0xFFFF;
    // For example, counts 0x00050012 give 18 nodes and 5 bones.
    header.bone_count = counts >> 16;
}

Result<ModelHeader> read_model_header(Bytes payload) {
    ModelHeader header;
    ByteReader reader(payload);
    VT_TRY(std::uint32_t lods, reader.u32());
    if (lods > kMaxLodCount) return fail("Invalid model LOD count");
    VT_TRY(std::uint32_t counts, reader.u32());
    VT_TRY(std::uint32_t nodes_again, reader.u32());
    split_counts(counts, header);
    // The third header word must repeat the node count.
    if (nodes_again != header.node_count) return fail("Model node count mismatch");
    // LOD entries are 8 bytes from 64, so 3 LODs put the node table at 88.
    header.nodes_at = kModelLodTable + kLodEntrySize * lods;
    // The LOD table ends past the mesh count at 12, so the count is in range once it fits.
    if (payload.size() < header.nodes_at) return fail(std::string(kTableOutsidePayload));
    VT_TRY(header.mesh_count, reader.u32());
    return header;
}

Result<ModelHeader> read_proxy_header(Bytes payload) {
    ModelHeader header;
    ByteReader reader(payload);
    VT_TRY(std::uint32_t counts, reader.u32());
    VT_TRY(header.pool_size, reader.u32());
    VT_TRY(std::uint32_t reserved, reader.u32());
    split_counts(counts, header);
    if (reserved != 0) return fail("Unsupported model proxy header");
    // A proxy has no LOD table: its nodes start right after its three header words.
    header.nodes_at = kProxyNodeTable;
    return header;
}

}  // namespace

// A header or table that does not fit yields no count.
FieldCount model_fields(Bytes payload, bool proxy) {
    const auto header = proxy ? read_proxy_header(payload) : read_model_header(payload);
    if (!header) return {};
    const auto bones_at = table_end(payload, header->nodes_at, header->node_count, kNodeRecordSize);
    // Each bone is a 2-byte node index.
    const auto bones_end = bones_at ? table_end(payload, *bones_at, header->bone_count, 2) : bones_at;
    if (!bones_end) return {};
    return terminated_fields(payload, *bones_end);
}

Result<ByteVec> rewrite_model(Bytes payload, bool proxy, AdapterContext& ctx) {
    VT_TRY(const ModelHeader header, proxy ? read_proxy_header(payload) : read_model_header(payload));

    VT_TRY(const std::uint64_t bones_at, table_end(payload, header.nodes_at, header.node_count, kNodeRecordSize));
    VT_TRY(const std::uint64_t bones_end, table_end(payload, bones_at, header.bone_count, 2));
    for (ByteReader bones(payload, bones_at); bones.position() < bones_end;) {
        VT_TRY(const std::uint16_t bone, bones.u16());
        // Every bone must name an existing node.
        if (bone >= header.node_count) return fail("Model bone outside node list");
    }

    ByteVec out;
    // The extra eighth leaves room for renamed strings that grow.
    out.reserve(payload.size() + payload.size() / 8);
    // The header, node table and bone table are copied unchanged, so node offsets stay valid in
    // the output for patching below.
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(bones_end));

    std::uint64_t p = bones_end;
    for (std::uint32_t m = 0; m < header.mesh_count; ++m) {
        // A proxy's mesh count stays 0, so this loop does nothing for it.
        VT_TRY(CStr uri, read_resource_uri(payload, p, "Invalid model mesh URI"));
        const std::string renamed = rename_field(ctx, uri.text, p, "mesh_uri");
        out.insert(out.end(), renamed.begin(), renamed.end());
        out.push_back(0);
        p = uri.next;
    }

    // A model's name pool runs to the end; a proxy's is sized and followed by 4 bytes.
    const std::uint64_t pool_start = p;
    std::uint64_t pool_end = payload.size();
    if (proxy) {
        auto end = checked_add(pool_start, header.pool_size);
        auto total = end ? checked_add(*end, kProxyTrailerSize) : std::nullopt;
        // For example, a pool starting at 100 with size 40 needs a 144-byte payload.
        if (!total || *total != payload.size()) return fail("Model proxy size mismatch");
        pool_end = *end;
    }
    VT_TRY(PoolRewrite pool, rewrite_string_pool(payload, pool_start, pool_end, ctx, "model_node_name"));

    // The view is written only before the pool is appended below, since that append may move the
    // buffer.
    MutableBytes view(out.data(), out.size());
    for (std::uint64_t node = header.nodes_at; node < bones_at; node += kNodeRecordSize) {
        ByteReader record(payload, node);
        VT_TRY(const std::uint32_t name_offset, record.u32());
        VT_TRY(const std::uint32_t parent, record.u32());
        auto name = pool.offsets.find(name_offset);
        if (name == pool.offsets.end()) return fail("Model node name is not a string boundary");
        // The old name offset must start a pool string; the record gets that string's offset in
        // the rebuilt pool.
        VT_CHECK(write_u32_at(view, node, name->second));
        if (parent != kNoParent && parent >= header.node_count) return fail("Model parent index out of bounds");
    }
    // The proxy's stored pool size at 4 becomes the rebuilt pool's size.
    if (proxy) VT_CHECK(write_u32_at(view, 4, pool.bytes.size()));

    out.insert(out.end(), pool.bytes.begin(), pool.bytes.end());
    // For a model pool_end is the payload's end, so nothing is added; a proxy keeps its 4-byte
    // trailer.
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(pool_end), payload.end());
    return out;
}

}  // namespace vantrell
