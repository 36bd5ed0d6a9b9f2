/*
 * Builds visibility-object records and writes them as one payload. pvs_record lays a name into a
 * zero-padded area of a chosen or default size; build_pvs writes a 32-bit count and then each
 * record's A, U, area and object bytes back to back, and the count may differ from the number of
 * records.
 */
#include "support/pvs_builder.hpp"

#include "support/bytes.hpp"

namespace vantrell::test {

PvsRecord pvs_record(std::string_view name, bool counted_terminator, std::uint32_t alloc, std::uint8_t seed) {
    PvsRecord r;
    // The default leaves room for a terminator: a 3-byte name gets 0 + 4 = 4 bytes, a 4-byte name
    // gets 4 + 4 = 8.
    r.alloc = alloc ? alloc : static_cast<std::uint32_t>(name.size() / 4 * 4 + 4);
    r.used = static_cast<std::uint32_t>(name.size() + (counted_terminator ? 1 : 0));
    r.area.assign(name.begin(), name.end());
    // Pads with zeros, or cuts the name short when `alloc` is smaller than it.
    r.area.resize(r.alloc, 0);
    // The object bytes are seed, seed + 1, and so on, wrapping at 256.
    for (std::size_t i = 0; i < r.object.size(); ++i) r.object[i] = static_cast<std::uint8_t>(seed + i);
    return r;
}

ByteVec build_pvs(std::uint32_t count, const std::vector<PvsRecord>& records) {
    ByteWriter w;
    w.u32(count);  // 0: N
    for (const PvsRecord& r : records) {
        w.u32(r.alloc)        // +0: A
            .u32(r.used)      // +4: U
            .bytes(r.area)    // +8: name area
            .bytes(r.object); // +8 + A: object data
    }
    return std::move(w).take();
}

ByteVec build_pvs(const std::vector<PvsRecord>& records) {
    return build_pvs(static_cast<std::uint32_t>(records.size()), records);
}

}  // namespace vantrell::test
