/*
 * Lays out mesh payloads as a header of nine words (legacy) or nineteen (newer), a lead-in region,
 * the vertex, index and material URI pools as NUL-terminated strings, then a free tail. build_mesh
 * forms the lead-in first, because the pool offsets in words 5 to 8 count from its start. It then
 * writes the header and the regions in that order. mesh_word and set_mesh_word read or overwrite
 * single header words of a built payload afterwards.
 */
#include "support/mesh_builder.hpp"

#include "support/bytes.hpp"

namespace vantrell::test {

namespace {

constexpr std::size_t kSubmeshRecordSize = 88;

// Each string costs its length plus one NUL, and the 64-bit sum is narrowed to 32 bits for the
// header.
std::uint32_t pool_size(const std::vector<std::string>& strings) {
    std::uint64_t size = 0;
    for (const std::string& s : strings) size += s.size() + 1;
    return static_cast<std::uint32_t>(size);
}

}  // namespace

std::uint64_t mesh_header_size(std::uint32_t version) { return version == kLegacyMesh ? 36 : 76; }

std::uint32_t vertex_uri_offset(const MeshSpec& spec, std::size_t index) {
    return pool_size({spec.vertex_uris.begin(), spec.vertex_uris.begin() + static_cast<std::ptrdiff_t>(index)});
}

ByteVec build_mesh(const MeshSpec& spec) {
    const bool legacy = spec.version == kLegacyMesh;

    ByteWriter lead_in;
    if (legacy) {
        for (const LegacySubmesh& submesh : spec.submeshes) {
            // The record's start lets the closing fill pad it to 88 bytes. The count and opaque
            // fill take 56 bytes and each stream takes four, which leaves room for eight streams.
            const std::size_t at = lead_in.size();
            lead_in.u32(static_cast<std::uint32_t>(submesh.streams.size()))  // +0: stream count
                .fill(52, 0xC4);                                            // +4 to +55: opaque
            for (std::uint32_t offset : submesh.streams) lead_in.u32(offset);  // +56 + 4s: stream's VB URI
            lead_in.fill(at + kSubmeshRecordSize - lead_in.size(), 0xEE);     // unused stream slots
        }
    } else {
        lead_in.bytes(spec.lead_in);
    }

    // Pool offsets count from the end of the header, where the lead-in begins, so the vertex pool
    // starts at the lead-in's size. A 3-byte lead-in, for example, puts it at 3.
    const std::uint32_t vertex = static_cast<std::uint32_t>(lead_in.size());
    const std::uint32_t index = vertex + pool_size(spec.vertex_uris);
    const std::uint32_t material = index + pool_size(spec.index_uris);
    const std::uint32_t tail = material + pool_size(spec.material_uris);

    ByteWriter w;
    w.u32(legacy ? static_cast<std::uint32_t>(spec.submeshes.size()) : 0xA0A0A0A0)  // 0: submeshes (legacy)
        .u32(static_cast<std::uint32_t>(spec.vertex_uris.size()))                  // 1: vertex buffer URIs
        .u32(static_cast<std::uint32_t>(spec.index_uris.size()))                   // 2: index buffer URIs
        .u32(static_cast<std::uint32_t>(spec.material_uris.size()))                // 3: material binding URIs
        .u32(0xA4A4A4A4)                                                           // 4: opaque
        .u32(vertex)                                                               // 5: vertex buffer pool
        .u32(index)                                                                // 6: index buffer pool
        .u32(material)                                                             // 7: material binding pool
        .u32(tail);                                                                // 8: tail
    if (!legacy) {
        for (std::uint32_t i = 9; i < 19; ++i) {
            const bool section = i == 10 || i == 11 || i == 13 || i == 15;
            w.u32(section ? 0 : 0xA0A0A000 | i);  // 10, 11, 13, 15: section offsets; the rest opaque
        }
    }
    w.bytes(lead_in.data());
    for (const std::string& uri : spec.vertex_uris) w.cstr(uri);
    for (const std::string& uri : spec.index_uris) w.cstr(uri);
    for (const std::string& uri : spec.material_uris) w.cstr(uri);
    w.bytes(spec.tail);
    return std::move(w).take();
}

// Words are 4 bytes each from the payload start, so word 10 occupies bytes 40 to 43.
std::uint32_t mesh_word(const ByteVec& mesh, std::size_t index) { return load_u32(mesh.data() + 4 * index); }

void set_mesh_word(ByteVec& mesh, std::size_t index, std::uint32_t value) { store_u32(mesh.data() + 4 * index, value); }

}  // namespace vantrell::test
