#include "erp/archive.hpp"

#include <algorithm>
#include <cstring>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace vantrell {

namespace {

constexpr std::uint64_t kDirectoryOffset = 48;
// The smallest entry a version 4 directory can hold (one-byte identifier field, no fragments).
// Version 3 entries can be one byte shorter; the bound is only there to refuse absurd counts
// before anything is reserved for them.
constexpr std::uint64_t kMinEntrySize = 46;

struct Occupied {
    std::uint64_t start;
    std::uint64_t end;
};

}  // namespace

Result<std::uint32_t> check_entry_length(bool valid, std::uint32_t difference, std::string_view identifier,
                                         std::uint64_t declared, std::uint64_t physical) {
    if (!valid) {
        return fail(format("Invalid ERP entry length in {}: declared {}, physical {}.", identifier, declared,
                           physical));
    }
    return difference;
}

void drop_erp_entries(std::vector<ErpEntry>& entries) { std::vector<ErpEntry>().swap(entries); }

std::string tag_text(std::uint32_t tag) {
    // The stored u32's bytes in file order (little-endian), as text.
    std::uint8_t bytes[4];
    store_u32(bytes, tag);
    return utf8_lossy(Bytes(bytes, 4));
}

Result<ErpArchive> parse_archive(Bytes file) { return parse_archive_head(file, file.size()); }

std::uint64_t archive_head_size(Bytes header, std::uint64_t file_size) {
    const std::uint64_t whole_header = std::min(file_size, kErpHeaderSize);
    auto data_offset = read_u64(header, 32);
    if (!data_offset || *data_offset <= kErpHeaderSize || *data_offset > file_size) return whole_header;
    return *data_offset;
}

Result<ErpArchive> parse_archive_head(Bytes head, std::uint64_t file_size) {
    // Reads go to the head; bounds that concern the whole file go to its size.
    const Bytes file = head.first(std::min<std::uint64_t>(head.size(), file_size));
    const std::uint64_t n = file_size;

    // Header. Each read is bounded by the whole file.
    VT_TRY(const std::uint32_t magic, read_u32(file, 0));
    if (magic != kErpMagic) return fail("This file is not an ERP archive.");
    VT_TRY(const std::uint32_t version, read_u32(file, 4));
    if (version != 3 && version != 4) {
        return fail(format("Unsupported ERP version {}; expected 3 or 4.", version));
    }
    VT_TRY(const std::uint64_t directory_offset, read_u64(file, 16));
    if (directory_offset != kDirectoryOffset) return fail("Unsupported ERP directory layout.");
    VT_TRY(const std::uint64_t data_offset, read_u64(file, 32));
    if (data_offset < kErpHeaderSize || data_offset > n) return fail("ERP data offset outside file.");
    // Only a head shorter than archive_head_size asked for can end here.
    if (data_offset > file.size()) return fail(std::string(kTruncatedBinaryData));
    VT_TRY(const std::uint64_t directory_size, read_u64(file, 24));
    if (directory_size != data_offset - kDirectoryOffset) return fail("ERP directory size mismatch.");
    VT_TRY(const std::uint32_t entry_count, read_u32(file, 48));
    // A corrupt count must not reserve more than the file could hold.
    VT_CHECK(table_end_within(n, kErpHeaderSize, entry_count, kMinEntrySize));

    ErpArchive archive;
    archive.version = version;
    archive.data_offset = data_offset;
    archive.entries.reserve(entry_count);

    // The directory ends at the data offset: no entry field may reach into the data area.
    const Bytes directory = file.first(data_offset);
    const std::uint64_t prefix = version == 4 ? 6 : 4;  // type version, plus 2 unread bytes in v4
    std::vector<Occupied> occupied;
    // The header's fragment count is checked only after the entries; as a size hint it is
    // capped by the number of 33-byte records the directory could hold.
    const std::uint64_t record_room = (data_offset - kErpHeaderSize) / kErpFragmentRecordSize;
    occupied.reserve(std::min<std::uint64_t>(load_u32(file.data() + 52), record_room));
    std::uint64_t fragment_total = 0;
    std::uint64_t pos = kErpHeaderSize;
    bool have_convention = false;

    for (std::uint32_t index = 0; index < entry_count; ++index) {
        // pos never passes the directory's end, so every offset below is a small distance into
        // `entry`, and the readers bound each field by the data offset.
        const Bytes entry = directory.subspan(pos);

        VT_TRY(const std::uint32_t declared, read_u32(entry, 0));
        VT_TRY(const std::uint64_t declared_end,
               require_some(checked_add(pos, std::uint64_t{4} + declared), "ERP entry overflow"));
        // A convention-1 entry may declare one byte more than it holds, so the last one may
        // reach one byte past the directory.
        if (declared_end > data_offset && declared_end - data_offset > 1) {
            return fail("ERP entry overlaps payload.");
        }

        VT_TRY(const std::uint16_t id_length, read_u16(entry, 4));
        if (id_length == 0 || id_length > kMaxIdentifierLength + 1) return fail("Invalid ERP identifier length.");
        VT_TRY(const Bytes id_field, slice_at(entry, 6, id_length));
        VT_TRY(const std::string_view identifier, read_exact_cstr(id_field));
        VT_CHECK(validate_identifier(identifier));

        VT_TRY(const Bytes type_field, slice_at(entry, 6 + std::uint64_t{id_length}, kErpTypeNameSize));
        const auto type_nul = std::find(type_field.begin(), type_field.end(), std::uint8_t{0});
        const Bytes type_bytes = type_field.first(static_cast<std::size_t>(type_nul - type_field.begin()));
        VT_CHECK(validate_utf8(type_bytes));

        const std::uint64_t type_version_at = 22 + std::uint64_t{id_length};
        VT_TRY(const std::uint32_t type_version, read_u32(entry, type_version_at));
        VT_TRY(const std::uint8_t fragment_count, read_u8(entry, type_version_at + prefix));

        ErpEntry out;
        out.identifier = std::string(identifier);
        out.type_name = std::string(as_text(type_bytes));
        out.type_version = type_version;
        out.entry_start = pos;
        out.fragments.reserve(fragment_count);

        std::uint64_t record = type_version_at + prefix + 1;
        for (std::uint8_t f = 0; f < fragment_count; ++f, record += kErpFragmentRecordSize) {
            VT_TRY(const std::uint32_t tag, read_u32(entry, record));
            VT_TRY(const std::uint64_t offset, read_u64(entry, record + 4));
            VT_TRY(const std::uint64_t decoded_size, read_u64(entry, record + 12));
            VT_TRY(const std::uint8_t codec, read_u8(entry, record + 24));
            if (!is_known_compression(codec)) {
                return fail(format("Unsupported compression {} in {}.", codec, identifier));
            }
            VT_TRY(const std::uint64_t packed_size, read_u64(entry, record + 25));
            VT_TRY(const std::uint64_t start,
                   require_some(checked_add(data_offset, offset), "ERP fragment offset overflow"));
            // The packed bytes may lie anywhere in the file, so this bound is the file's end.
            VT_CHECK(with_context(check_range_within(n, start, packed_size),
                                  format("Fragment outside ERP: {}", identifier)));
            const std::uint64_t end = start + packed_size;  // cannot wrap: bounded by the file's size
            if (packed_size > 0) occupied.push_back({start, end});
            out.fragments.push_back(ErpFragment{start, end, decoded_size, record, tag, codec});
        }

        VT_CHECK(slice_at(entry, record, kErpHashSize));
        out.hash_offset = record;
        const std::uint64_t physical = record + kErpHashSize - 4;
        out.entry_end = pos + record + kErpHashSize;

        const bool valid = declared == physical || declared == physical + 1;
        VT_TRY(const std::uint32_t difference,
               check_entry_length(valid, valid ? static_cast<std::uint32_t>(declared - physical) : 0, identifier,
                                  declared, physical));
        if (!have_convention) {
            archive.length_convention = difference;
            have_convention = true;
        } else if (difference != archive.length_convention) {
            return fail(format("Inconsistent ERP entry length convention in {}.", identifier));
        }

        fragment_total += fragment_count;
        pos = out.entry_end;  // the declared length never moves the position
        archive.entries.push_back(std::move(out));
    }

    VT_TRY(const std::uint32_t header_fragments, read_u32(file, 52));
    if (header_fragments != fragment_total) return fail("ERP fragment count mismatch.");

    // Sorted by start, any overlap shows between neighbours; only identical ranges may share bytes.
    std::sort(occupied.begin(), occupied.end(),
              [](const Occupied& a, const Occupied& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < occupied.size(); ++i) {
        const Occupied& a = occupied[i - 1];
        const Occupied& b = occupied[i];
        if (a.end > b.start && (a.start != b.start || a.end != b.end)) return fail("Overlapping ERP fragments.");
    }

    archive.directory_end = pos;
    return archive;
}

}  // namespace vantrell
