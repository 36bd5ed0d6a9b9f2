#include "support/model_builder.hpp"

#include "support/bytes.hpp"

namespace vantrell::test {

namespace {

constexpr std::size_t kNodeRecordSize = 120;

}  // namespace

std::uint64_t model_node_table(const ModelSpec& spec) {
    return spec.proxy ? 12 : 64 + 8 * std::uint64_t{spec.lod_count};
}

ByteVec build_model(const ModelSpec& spec) {
    std::vector<std::uint32_t> name_offsets;
    ByteWriter pool;
    for (const std::string& name : spec.names) {
        name_offsets.push_back(static_cast<std::uint32_t>(pool.size()));
        pool.cstr(name);
    }
    const std::uint32_t node_count = static_cast<std::uint32_t>(spec.nodes.size());
    const std::uint32_t counts = node_count | (static_cast<std::uint32_t>(spec.bones.size()) << 16);

    ByteWriter w;
    if (spec.proxy) {
        w.u32(counts)                                         // 0: nodes (low 16 bits), bones (high 16 bits)
            .u32(static_cast<std::uint32_t>(pool.size()))    // 4: name pool size
            .u32(0);                                          // 8: reserved, 0
    } else {
        w.u32(spec.lod_count)                                       // 0: LOD count
            .u32(counts)                                            // 4: nodes (low 16 bits), bones (high 16 bits)
            .u32(node_count)                                        // 8: node count again
            .u32(static_cast<std::uint32_t>(spec.mesh_uris.size()))  // 12: mesh URI count
            .fill(48, 0xB4);                                        // 16 to 63: opaque
        for (std::uint32_t l = 0; l < spec.lod_count; ++l) w.u32(0x10D00000 | l).u32(0x20D00000 | l);  // LOD, opaque
    }
    for (const ModelNode& node : spec.nodes) {
        w.u32(name_offsets[node.name])     // +0: name offset in the pool
            .u32(node.parent)              // +4: parent index
            .fill(kNodeRecordSize - 8, 0xCE);  // +8 to +119: opaque
    }
    for (std::uint16_t bone : spec.bones) w.u16(bone);  // bone table: node indices
    if (!spec.proxy) {
        for (const std::string& uri : spec.mesh_uris) w.cstr(uri);  // mesh URIs
    }
    w.bytes(pool.data());  // node names
    if (spec.proxy) w.bytes(Bytes(spec.trailer));  // 4 trailing bytes, opaque
    return std::move(w).take();
}

}  // namespace vantrell::test
