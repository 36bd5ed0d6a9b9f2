#pragma once

// Builds ERP archives for fixtures. A spec describes the archive as a reader sees it; the
// builder lays out the header, the directory and the data area and fills in every length,
// count and offset. Each field can be overridden to spell a malformed archive.
//
// Layout written (all little-endian):
//   header      "ERPK", u32 version, 8 unread bytes, u64 directory offset (48),
//               u64 directory size (data offset - 48), u64 data offset, 8 unread bytes,
//               u32 entry count, u32 fragment count
//   directory   the entries, one after the other from offset 56, then `directory_gap`
//   data area   per entry and fragment in order: `gap_before` filler bytes, then the packed
//               bytes (unless the fragment names its range itself); then `data_tail`
//
// Usage:
//     ArchiveSpec spec;
//     spec.version = 3;
//     spec.entries.push_back(entry("mesh_a", "GfxMeshRes", 65536, {fragment("temp", "payload", kZlib)}));
//     BuiltArchive archive = build_archive(spec);

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/md5.hpp"
#include "base/fields.hpp"
#include "support/bytes.hpp"

namespace vantrell::test {

// Compression codes by family; any other code byte is stored as is.
inline constexpr std::uint8_t kStored = 0;
inline constexpr std::uint8_t kZlib = 1;
inline constexpr std::uint8_t kZstd = 3;

// The packed bytes for a payload under a code: zlib (level 6) for 1, zstd (level 3) for 3, 16
// and 17, the payload itself for every other code (including codes the reader refuses).
[[nodiscard]] ByteVec pack_payload(Bytes payload, std::uint8_t code);
// The payload of packed bytes, decoded by the libraries themselves rather than by the program's
// codec, so that a test can check what the program wrote; nothing when they are not exactly
// `decoded_size` bytes under the code.
[[nodiscard]] std::optional<ByteVec> unpack_payload(Bytes packed, std::uint8_t code, std::uint64_t decoded_size);

struct FragmentSpec {
    std::uint32_t tag = 0;      // record bytes 0-3; see fourcc()
    std::uint8_t codec = kStored;  // record byte 24
    ByteVec payload;            // the decoded bytes; packed with `codec` unless `packed` is set
    std::optional<ByteVec> packed;                 // packed bytes placed as given
    std::optional<std::uint64_t> decoded_size;     // record bytes 12-19; default payload size
    std::optional<std::uint64_t> packed_size;      // record bytes 25-32; default packed length
    // The stored offset (record bytes 4-11, relative to the data offset). When set, nothing is
    // placed in the data area for this fragment, and `packed_size` defaults to the packed length.
    std::optional<std::uint64_t> offset;
    // Points the record at the exact range of an earlier fragment {entry, fragment}; nothing
    // is placed. Takes precedence over `offset`.
    std::optional<std::pair<std::size_t, std::size_t>> same_range_as;
    std::uint32_t reserved = 0;    // record bytes 20-23, unread by the reader
    std::size_t gap_before = 0;    // unreferenced filler bytes (0xEE) placed before the packed bytes
};

// A fragment of the given tag and text payload.
[[nodiscard]] FragmentSpec fragment(std::string_view tag, std::string_view payload, std::uint8_t codec = kStored);
[[nodiscard]] FragmentSpec fragment(std::string_view tag, ByteVec payload, std::uint8_t codec = kStored);

struct EntrySpec {
    std::string identifier;        // written with one NUL after it
    std::string type_name;         // padded with NULs to 16 bytes; 16 characters fill the field
    std::uint32_t type_version = 1;
    std::vector<FragmentSpec> fragments;
    // The 16-byte hash; default: MD5 of the decoded payloads concatenated in fragment order.
    std::optional<Md5Digest> hash;
    std::uint16_t v4_reserved = 0;  // version 4 only: the 2 unread bytes after the type version

    // Overrides for malformed entries.
    std::optional<ByteVec> identifier_field;        // the L bytes instead of identifier + NUL
    std::optional<std::uint16_t> identifier_length;  // stored L instead of the field's length
    std::optional<ByteVec> type_name_field;          // the type name bytes instead of the padded name
    std::optional<std::uint8_t> fragment_count;      // stored count instead of fragments.size()
    std::optional<std::uint32_t> declared_length;    // instead of physical length + convention
};

// An entry of the given identifier, type and fragments; every other field at its default.
[[nodiscard]] EntrySpec entry(std::string identifier, std::string type_name, std::uint32_t type_version,
                              std::vector<FragmentSpec> fragments = {});

struct ArchiveSpec {
    std::uint32_t version = 4;             // header bytes 4-7; 3 and 4 decide the entry layout
    std::uint32_t length_convention = 0;   // each entry declares its physical length plus this
    std::array<std::uint8_t, 8> header_8_15{};   // unread by the reader
    std::array<std::uint8_t, 8> header_40_47{};  // unread by the reader
    std::vector<EntrySpec> entries;
    ByteVec directory_gap;  // bytes between the last entry and the data offset
    ByteVec data_tail;      // unreferenced bytes after the placed fragments

    // Overrides for malformed headers.
    std::optional<std::uint32_t> magic;             // bytes 0-3 instead of "ERPK"
    std::optional<std::uint64_t> directory_offset;  // bytes 16-23 instead of 48
    std::optional<std::uint64_t> directory_size;    // bytes 24-31 instead of data offset - 48
    std::optional<std::uint64_t> data_offset;       // bytes 32-39 instead of the real one
    std::optional<std::uint32_t> entry_count;       // bytes 48-51 instead of entries.size()
    std::optional<std::uint32_t> fragment_count;    // bytes 52-55 instead of the stored counts' sum
};

struct Placement {
    std::uint64_t start = 0;  // absolute, as the reader reports it
    std::uint64_t end = 0;
};

struct BuiltArchive {
    ByteVec bytes;
    std::uint64_t data_offset = 0;  // the real one, whatever the header says
    std::vector<std::uint64_t> entry_starts;
    std::vector<std::vector<Placement>> fragments;  // [entry][fragment]
};

[[nodiscard]] BuiltArchive build_archive(const ArchiveSpec& spec);

// An archive of `count` resources with one small stored fragment each, named "res_{i}" and
// typed "GfxMeshRes" (version 65536), for scale tests and benchmarks.
[[nodiscard]] ByteVec build_many_entries(std::size_t count, std::uint32_t version = 4);

}  // namespace vantrell::test
