#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/md5.hpp"
#include "base/fields.hpp"

namespace vantrell {

// One stored piece of a resource.
struct ErpFragment {
    std::uint64_t start = 0;          // absolute offset of the packed bytes
    std::uint64_t end = 0;            // start + packed size
    std::uint64_t decoded_size = 0;
    std::uint64_t record_offset = 0;  // of the 33-byte record, relative to entry_start
    std::uint32_t tag = 0;
    std::uint8_t codec = 0;           // compression code
};

// One directory entry: a resource.
struct ErpEntry {
    std::string identifier;
    std::string type_name;
    std::vector<ErpFragment> fragments;
    std::uint32_t type_version = 0;
    std::uint64_t entry_start = 0;  // offset of the entry's length field
    std::uint64_t entry_end = 0;    // offset just past the entry's hash
    std::uint64_t hash_offset = 0;  // of the 16-byte hash, relative to entry_start
};

struct ErpArchive {
    std::uint32_t version = 0;
    std::vector<ErpEntry> entries;
    std::uint32_t length_convention = 0;  // declared length minus physical length: 0 or 1
    std::uint64_t directory_end = 0;
    std::uint64_t data_offset = 0;
};

inline constexpr std::uint32_t kErpMagic = 0x4B505245;  // "ERPK" read as a little-endian u32
inline constexpr std::uint64_t kErpHeaderSize = 56;
inline constexpr std::uint64_t kErpFragmentRecordSize = 33;
inline constexpr std::uint64_t kErpHashSize = 16;
inline constexpr std::uint64_t kErpTypeNameSize = 16;

// Where the header keeps its fields.
inline constexpr std::uint64_t kErpVersionAt = 4;
inline constexpr std::uint64_t kErpDirectoryOffsetAt = 16;
inline constexpr std::uint64_t kErpDirectorySizeAt = 24;
inline constexpr std::uint64_t kErpDataOffsetAt = 32;
inline constexpr std::uint64_t kErpEntryCountAt = 48;
inline constexpr std::uint64_t kErpFragmentCountAt = 52;
// The directory starts inside the header, at the entry count it is sized from.
inline constexpr std::uint64_t kErpDirectoryOffset = 48;

// Where a fragment record keeps its fields.
inline constexpr std::uint64_t kErpRecordOffsetAt = 4;
inline constexpr std::uint64_t kErpRecordDecodedSizeAt = 12;
inline constexpr std::uint64_t kErpRecordCodecAt = 24;
inline constexpr std::uint64_t kErpRecordPackedSizeAt = 25;

// Validates a whole archive held in memory and returns its directory. The offsets in the
// result refer to `file`, which stays with the caller.
[[nodiscard]] Result<ErpArchive> parse_archive(Bytes file);

// The same for an archive of `file_size` bytes of which only the first ones are in memory:
// `head` holds the whole header and directory (up to the data offset, or all of a file too
// short for that). The result and every message are those of parse_archive on the whole file.
[[nodiscard]] Result<ErpArchive> parse_archive_head(Bytes head, std::uint64_t file_size);

// How many of an archive's first bytes parse_archive_head needs, from the file's size and as
// much of its header as it has (up to 56 bytes).
[[nodiscard]] std::uint64_t archive_head_size(Bytes header, std::uint64_t file_size);

// The declared-minus-physical difference (0 or 1) when `valid`, else the entry length error.
[[nodiscard]] Result<std::uint32_t> check_entry_length(bool valid, std::uint32_t difference,
                                                       std::string_view identifier,
                                                       std::uint64_t declared, std::uint64_t physical);

void drop_erp_entries(std::vector<ErpEntry>& entries);

// The input's header with the directory size and data offset of a new archive whose data starts
// at `data_offset`.
[[nodiscard]] Result<ByteVec> patched_header(Bytes file, std::uint64_t data_offset);

// What one fragment's record holds in a rebuilt entry.
struct NewFragmentSizes {
    std::uint64_t packed_size = 0;
    std::uint64_t decoded_size = 0;
};

// One directory entry with a new identifier, its records' new data offsets and sizes (one per
// fragment, in record order) and, when given, a new hash. `running` is the data offset of the
// entry's first fragment, relative to the new data area; it moves past every fragment, and
// `offsets` receives each fragment's.
[[nodiscard]] Result<ByteVec> rebuild_entry(Bytes file, const ErpArchive& archive, const ErpEntry& entry,
                                            std::string_view identifier, std::span<const NewFragmentSizes> sizes,
                                            const std::optional<Md5Digest>& digest, std::uint64_t& running,
                                            std::vector<std::uint64_t>& offsets);

// Whether a fragment record's compression code is one the codecs handle (stored, zlib or zstd).
[[nodiscard]] bool is_known_compression(std::uint8_t code);

// The fragment tag as messages and logs show it: its four bytes in file order, read as UTF-8
// with each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string tag_text(std::uint32_t tag);

}  // namespace vantrell
