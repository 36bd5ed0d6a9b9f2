#pragma once

// PKG payloads for tests: the 16-byte header, tree nodes from offset 16 in the order they are
// added, the pool directory, then the pools. By default each pool starts at the next 16-byte
// boundary, in directory order, with nothing after the last one: the layout the adapter writes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fields.hpp"

namespace vantrell::test {

struct PkgEntry {
    PkgEntry(std::uint32_t k, std::uint32_t v, std::optional<std::uint32_t> h = std::nullopt)
        : key(k), value(v), hash(h) {}

    std::uint32_t key;
    std::uint32_t value;
    // Version-1 objects only: written as given; when absent, the hash of the key's text if the
    // key is a string of this builder, otherwise 0.
    std::optional<std::uint32_t> hash;
};

class PkgBuilder {
public:
    // References: a node at an offset, and a pool index with its 24-bit low part.
    [[nodiscard]] static std::uint32_t node_ref(std::uint64_t offset);
    [[nodiscard]] static std::uint32_t pool_ref(std::size_t pool, std::uint32_t low);

    // Pools, in directory order; each returns its index.
    std::size_t add_string_pool(std::vector<std::string> texts);
    // `count` values of `stride` bytes, value k filled with the byte k + 1.
    std::size_t add_value_pool(std::uint32_t count, std::uint32_t stride);

    // The reference to the pool's string number `index`, at the offset of its record.
    [[nodiscard]] std::uint32_t string_ref(std::size_t pool, std::size_t index) const;
    // The offset of that record within the pool's record area.
    [[nodiscard]] std::uint32_t record_offset(std::size_t pool, std::size_t index) const;

    // Nodes; each returns the node's offset. The next node's offset is known beforehand, so
    // forward references (chains, cycles) can be spelled directly.
    [[nodiscard]] std::uint64_t next_node_offset() const { return 16 + nodes_.size(); }
    std::uint64_t add_array(const std::vector<std::uint32_t>& refs);
    std::uint64_t add_object(const std::vector<PkgEntry>& entries, std::uint8_t version = 0);
    // Up to 8 bytes of text, padded with NULs (over-long texts are written whole).
    std::uint64_t add_inline(std::string_view text);
    // Any other bytes in the object region.
    std::uint64_t add_raw(Bytes bytes);

    void set_root(std::uint32_t ref) { root_ = ref; }
    // Pads the object region with zeros so that the directory starts at `offset`.
    void set_directory_offset(std::uint64_t offset) { directory_offset_ = offset; }
    // Pools are placed at multiples of this (1 packs them right after each other).
    void set_pool_alignment(std::uint64_t alignment) { pool_alignment_ = alignment; }
    // Physical order of the pools, as directory indices; directory order when empty.
    void set_physical_order(std::vector<std::size_t> order) { physical_order_ = std::move(order); }
    // The pools the directory lists, as indices in its order (repeats allowed); each pool once,
    // in directory order, when empty. Every pool is laid out either way.
    void set_directory_entries(std::vector<std::size_t> entries) { directory_entries_ = std::move(entries); }

    [[nodiscard]] ByteVec build() const;

    // Offsets in the built payload.
    [[nodiscard]] std::uint64_t directory_offset() const;
    [[nodiscard]] std::uint64_t directory_end() const;
    [[nodiscard]] std::uint64_t pool_offset(std::size_t pool) const;
    // Where the length byte of the pool's string number `index` sits.
    [[nodiscard]] std::uint64_t record_position(std::size_t pool, std::size_t index) const;

private:
    struct Pool {
        bool is_string = false;
        std::vector<std::string> texts;
        std::vector<std::uint32_t> record_offsets;
        ByteVec bytes;  // the whole pool, tag first
    };

    [[nodiscard]] std::vector<std::uint64_t> pool_offsets() const;
    [[nodiscard]] std::vector<std::size_t> directory_entries() const;

    ByteVec nodes_;
    std::vector<Pool> pools_;
    std::uint32_t root_ = 0;
    std::optional<std::uint64_t> directory_offset_;
    std::uint64_t pool_alignment_ = 16;
    std::vector<std::size_t> physical_order_;
    std::vector<std::size_t> directory_entries_;
};

// A payload whose directory lists its one string pool, "hero" and `empty_records` empty records,
// 128 times, the most a directory may list; its root names "hero".
[[nodiscard]] ByteVec repeated_pool_pkg(std::size_t empty_records);

}  // namespace vantrell::test
