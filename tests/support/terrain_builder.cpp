#include "support/terrain_builder.hpp"

#include "support/bytes.hpp"

namespace vantrell::test {

std::uint64_t TerrainPayload::table_start() const { return 16 + prelude.size() + 4 * pointers.size(); }

ByteVec TerrainPayload::build() const {
    ByteWriter w;
    w.u32(0x11223344)     // 0: opaque, copied unchanged
        .u32(first_count)   // 4: c1
        .u32(0x55667788)    // 8: opaque, copied unchanged
        .u32(second_count)  // 12: c2
        .bytes(prelude);    // 16: opaque up to the pointer table
    for (std::uint32_t p : pointers) w.u32(p);     // P: offsets relative to the URI table
    for (const std::string& uri : uris) w.cstr(uri);  // U: the URI table
    w.bytes(tail);                                    // T: opaque tail
    return std::move(w).take();
}

std::vector<std::uint32_t> terrain_string_offsets(const std::vector<std::string>& uris) {
    std::vector<std::uint32_t> offsets;
    std::uint32_t at = 0;
    for (const std::string& uri : uris) {
        offsets.push_back(at);
        at += static_cast<std::uint32_t>(uri.size() + 1);
    }
    return offsets;
}

TerrainPayload terrain_payload(std::vector<std::string> uris, std::vector<std::string> second_uris) {
    TerrainPayload t;
    t.first_count = static_cast<std::uint32_t>(uris.size() - 1);
    t.second_count = static_cast<std::uint32_t>(second_uris.size());
    t.uris = std::move(uris);
    for (std::string& uri : second_uris) t.uris.push_back(std::move(uri));
    t.pointers = terrain_string_offsets(t.uris);
    t.prelude = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    t.tail = {0xB0, 0xB1, 0xB2};
    return t;
}

}  // namespace vantrell::test
