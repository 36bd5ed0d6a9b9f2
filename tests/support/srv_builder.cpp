/*
 * Builds byte payloads for tests. An SRV payload is a fixed 24-byte head, the URI and a
 * terminating zero. Surface metadata writes a one-byte length, then the name field, then a row
 * count and the rows; it adds reserved bytes only for version 9.
 */
#include "support/srv_builder.hpp"

#include "base/utf8.hpp"

namespace vantrell::test {

ByteVec build_srv(std::string_view uri) {
    ByteVec out;
    for (std::uint8_t i = 0; i < 24; ++i) out.push_back(static_cast<std::uint8_t>(0xA0 + i));  // 0: head
    push_bytes(out, as_bytes(uri));  // 24: resource URI
    out.push_back(0);
    return out;
}

std::string surface_name_field(std::string_view name, std::size_t padding) {
    return std::string(name) + std::string(padding, '\0');
}

ByteVec build_surface_metadata(const SurfaceSpec& spec) {
    ByteVec out;
    out.push_back(static_cast<std::uint8_t>(spec.name_field.size()));         // 0: L
    push_bytes(out, as_bytes(spec.name_field));                               // 1: name field
    if (spec.version == 9) out.push_back(spec.reserved);                      // 1 + L: reserved
    // Setting row_count lets a test write an N that disagrees with the rows actually written. For
    // example, N = 5 with two rows.
    const std::uint32_t count = spec.row_count ? *spec.row_count : static_cast<std::uint32_t>(spec.rows.size());
    out.resize(out.size() + 4);
    store_u32(out.data() + out.size() - 4, count);                            // N
    for (const SurfaceRow& row : spec.rows) {                                 // rows
        // A version 9 row takes 26 bytes (reserved, compression, 24 filler bytes); any other
        // version takes 25.
        if (spec.version == 9) out.push_back(row.reserved);
        out.push_back(row.compression);
        out.insert(out.end(), 24, 0x5A);  // never read
    }
    out.insert(out.end(), 8, 0x7E);  // trailer, never read
    return out;
}

}  // namespace vantrell::test
