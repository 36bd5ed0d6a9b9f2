/*
 * Assembles PKG payloads in memory. Pools and nodes are registered first, each call returning the
 * index or offset that later references use. build then lays out the 16-byte header, the node
 * region, the pool directory and the pools. Placement is recomputed from the recorded state on
 * demand, so pool_offset and record_position match what build writes, provided nothing changes in
 * between.
 */
#include "support/pkg_builder.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "payload/pkg/pkg.hpp"
#include "support/bytes.hpp"

namespace vantrell::test {

// Node references set the high bit and keep only the low 24 bits of the offset. For example,
// node_ref(0x10) is 0x80000010.
std::uint32_t PkgBuilder::node_ref(std::uint64_t offset) {
    return 0x80000000u | static_cast<std::uint32_t>(offset & 0xFFFFFF);
}

// The pool index goes in the top byte and a record offset in the low 24 bits, so pool_ref(1, 6) is
// 0x01000006.
std::uint32_t PkgBuilder::pool_ref(std::size_t pool, std::uint32_t low) {
    return (static_cast<std::uint32_t>(pool) << 24) | (low & 0xFFFFFF);
}

std::size_t PkgBuilder::add_string_pool(std::vector<std::string> texts) {
    Pool pool;
    pool.is_string = true;
    ByteWriter area;
    for (const std::string& text : texts) {
        // Offsets count from the record area's start, 8 bytes into the pool, and each record takes
        // its text length plus 2. For "name", "rock_tree" and "size" they are 0, 6 and 17.
        pool.record_offsets.push_back(static_cast<std::uint32_t>(area.size()));
        area.u8(static_cast<std::uint8_t>(text.size()))  // length L
            .cstr(text);                                 // L bytes of text, NUL
    }
    ByteWriter w;
    w.bytes("!sbi")                                  // tag
        .u32(static_cast<std::uint32_t>(area.size()))  // size of the record area
        .bytes(area.data());                         // records
    pool.bytes = std::move(w).take();
    pool.texts = std::move(texts);
    pools_.push_back(std::move(pool));
    return pools_.size() - 1;
}

std::size_t PkgBuilder::add_value_pool(std::uint32_t count, std::uint32_t stride) {
    Pool pool;
    ByteWriter w;
    w.bytes("!vbi")  // tag
        .u32(0)      // not read
        .u32(count)  // value count
        .u32(stride);  // bytes per value
    for (std::uint32_t k = 0; k < count; ++k) w.fill(stride, static_cast<std::uint8_t>(k + 1));  // values
    pool.bytes = std::move(w).take();
    pools_.push_back(std::move(pool));
    return pools_.size() - 1;
}

std::uint32_t PkgBuilder::record_offset(std::size_t pool, std::size_t index) const {
    // `at` throws std::out_of_range for an unknown pool or record. A value pool records no
    // offsets, so it always throws there.
    return pools_.at(pool).record_offsets.at(index);
}

std::uint32_t PkgBuilder::string_ref(std::size_t pool, std::size_t index) const {
    return pool_ref(pool, record_offset(pool, index));
}

std::uint64_t PkgBuilder::add_array(const std::vector<std::uint32_t>& refs) {
    // The offset is taken before the node's bytes are appended, so it names where this node
    // begins.
    const std::uint64_t at = next_node_offset();
    ByteWriter w;
    w.bytes("!ili")                                  // tag
        .u32(static_cast<std::uint32_t>(refs.size()));  // count
    for (std::uint32_t ref : refs) w.u32(ref);       // references
    push_bytes(nodes_, w.data());
    return at;
}

std::uint64_t PkgBuilder::add_object(const std::vector<PkgEntry>& entries, std::uint8_t version) {
    const std::uint64_t at = next_node_offset();
    ByteWriter w;
    w.bytes("!idi")                                                                     // tag
        .u32((std::uint32_t{version} << 24) | static_cast<std::uint32_t>(entries.size()));  // version, count
    for (const PkgEntry& entry : entries) {
        w.u32(entry.key)    // key reference
            .u32(entry.value);  // value reference
        // Only version 1 objects carry the hash word; other versions write 8-byte entries.
        if (version != 1) continue;
        std::uint32_t hash = 0;
        if (entry.hash) {
            hash = *entry.hash;
        } else if (const std::size_t p = entry.key >> 24; p < pools_.size() && pools_[p].is_string) {
            const Pool& pool = pools_[p];
            for (std::size_t k = 0; k < pool.texts.size(); ++k) {
                if (pool.record_offsets[k] == (entry.key & 0xFFFFFF)) hash = pkg_key_hash(pool.texts[k]);
            }
        }
        w.u32(hash);  // FNV-1a of the key's text
    }
    push_bytes(nodes_, w.data());
    return at;
}

std::uint64_t PkgBuilder::add_inline(std::string_view text) {
    const std::uint64_t at = next_node_offset();
    ByteWriter w;
    w.bytes("!iar")      // tag
        .padded(text, 8);  // text, NUL padded
    push_bytes(nodes_, w.data());
    return at;
}

std::uint64_t PkgBuilder::add_raw(Bytes bytes) {
    const std::uint64_t at = next_node_offset();
    push_bytes(nodes_, bytes);
    return at;
}

std::uint64_t PkgBuilder::directory_offset() const {
    // The nodes are preceded by 16 bytes of header: magic, the unread word, root and directory
    // reference.
    const std::uint64_t natural = 16 + nodes_.size();
    if (!directory_offset_) return natural;
    if (*directory_offset_ < natural) std::abort();  // a fixture bug: the nodes would not fit
    return *directory_offset_;
}

// The directory's tag and count take 8 bytes, then 4 bytes per listed entry, duplicates included.
std::uint64_t PkgBuilder::directory_end() const { return directory_offset() + 8 + 4 * directory_entries().size(); }

namespace {

// The pool indices given, or each pool once in directory order when none are.
std::vector<std::size_t> or_every_pool(std::vector<std::size_t> order, std::size_t pools) {
    if (order.empty()) {
        order.resize(pools);
        std::iota(order.begin(), order.end(), std::size_t{0});
    }
    return order;
}

}  // namespace

std::vector<std::size_t> PkgBuilder::directory_entries() const {
    return or_every_pool(directory_entries_, pools_.size());
}

std::vector<std::uint64_t> PkgBuilder::pool_offsets() const {
    const std::vector<std::size_t> order = or_every_pool(physical_order_, pools_.size());
    std::vector<std::uint64_t> offsets(pools_.size(), 0);
    std::uint64_t cursor = directory_end();
    for (std::size_t index : order) {
        // Rounds the cursor up to the alignment. With alignment 8, a cursor at 45 becomes 48.
        cursor = (cursor + pool_alignment_ - 1) / pool_alignment_ * pool_alignment_;
        offsets.at(index) = cursor;
        cursor += pools_.at(index).bytes.size();
    }
    return offsets;
}

std::uint64_t PkgBuilder::pool_offset(std::size_t pool) const { return pool_offsets().at(pool); }

std::uint64_t PkgBuilder::record_position(std::size_t pool, std::size_t index) const {
    // The 8 added bytes skip the pool's tag and size word to reach its record area.
    return pool_offset(pool) + 8 + record_offset(pool, index);
}

ByteVec PkgBuilder::build() const {
    const std::uint64_t directory = directory_offset();
    const std::vector<std::uint64_t> offsets = pool_offsets();
    ByteWriter w;
    w.bytes("!pkg")              // magic
        .u32(0)                  // not read
        .u32(root_)              // root reference
        .u32(node_ref(directory))  // directory reference
        .bytes(nodes_);          // object region: the nodes
    // Pads from the end of the nodes to the directory; the padding is non-empty only when a
    // directory offset was set.
    w.fill(directory - w.size());  // the rest of the object region, unused
    const std::vector<std::size_t> entries = directory_entries();
    w.bytes("!vca")                                     // directory tag
        .u32(static_cast<std::uint32_t>(entries.size()));  // pool count
    for (std::size_t pool : entries) w.u32(node_ref(offsets.at(pool)));  // pool placements

    std::vector<std::size_t> order(pools_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Pools are written in ascending offset order, so each fill below only moves forward to the
    // next placement.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });
    for (std::size_t index : order) {
        w.fill(offsets[index] - w.size());  // zero gap up to the pool
        w.bytes(pools_[index].bytes);       // the pool
    }
    return std::move(w).take();
}

ByteVec repeated_pool_pkg(std::size_t empty_records) {
    // One "hero" record is followed by empty_records empty ones, each empty record being a 0
    // length byte and a NUL.
    std::vector<std::string> texts(empty_records + 1);
    texts[0] = "hero";
    PkgBuilder b;
    b.add_string_pool(std::move(texts));
    b.set_root(b.string_ref(0, 0));
    // The directory lists pool 0 128 times, so every entry references the same pool bytes.
    b.set_directory_entries(std::vector<std::size_t>(128, 0));
    return b.build();
}

}  // namespace vantrell::test
