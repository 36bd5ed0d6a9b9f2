#include "erp/archive.hpp"

#include <algorithm>
#include <cstring>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace vantrell {

namespace {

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
    auto data_offset = read_u64(header, kErpDataOffsetAt);
    if (!data_offset || *data_offset <= kErpHeaderSize || *data_offset > file_size) return whole_header;
    return *data_offset;
}

namespace {

// The header's fields, checked in the order they decide what the file is.
struct ErpHeader {
    std::uint32_t version = 0;
    std::uint64_t data_offset = 0;
    std::uint32_t entry_count = 0;
};

Result<ErpHeader> parse_header(Bytes file, std::uint64_t file_size) {
    ErpHeader header;
    VT_TRY(const std::uint32_t magic, read_u32(file, 0));
    if (magic != kErpMagic) return fail("This file is not an ERP archive.");
    VT_TRY(header.version, read_u32(file, kErpVersionAt));
    if (header.version != 3 && header.version != 4) {
        return fail(format("Unsupported ERP version {}; expected 3 or 4.", header.version));
    }
    VT_TRY(const std::uint64_t directory_offset, read_u64(file, kErpDirectoryOffsetAt));
    if (directory_offset != kErpDirectoryOffset) return fail("Unsupported ERP directory layout.");
    VT_TRY(header.data_offset, read_u64(file, kErpDataOffsetAt));
    if (header.data_offset < kErpHeaderSize || header.data_offset > file_size) {
        return fail("ERP data offset outside file.");
    }
    // Only a head shorter than archive_head_size asked for can end here.
    if (header.data_offset > file.size()) return fail(std::string(kTruncatedBinaryData));
    VT_TRY(const std::uint64_t directory_size, read_u64(file, kErpDirectorySizeAt));
    if (directory_size != header.data_offset - kErpDirectoryOffset) return fail("ERP directory size mismatch.");
    VT_TRY(header.entry_count, read_u32(file, kErpEntryCountAt));
    // A corrupt count must not reserve more than the file could hold.
    VT_CHECK(table_end_within(file_size, kErpHeaderSize, header.entry_count, kMinEntrySize));
    return header;
}

// What the entry walk shares: the directory, the file's size for the fragments' bounds, and
// every fragment's packed range for the overlap check.
struct EntryWalk {
    Bytes directory;
    std::uint64_t file_size = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t prefix = 0;  // after the type version: 2 unread bytes in version 4, then the count
    std::vector<Occupied>& occupied;
};

// The fragment records of one entry, from `record` on; returns the position past them.
Result<std::uint64_t> parse_fragments(const EntryWalk& walk, Bytes entry, std::uint64_t record, std::uint8_t count,
                                      std::string_view identifier, ErpEntry& out) {
    // The records must lie in the directory, which bounds the count as a size hint.
    out.fragments.reserve(std::min<std::uint64_t>(count, (entry.size() - record) / kErpFragmentRecordSize));
    for (std::uint8_t f = 0; f < count; ++f, record += kErpFragmentRecordSize) {
        ByteReader fields(entry, record);
        VT_TRY(const std::uint32_t tag, fields.u32());
        VT_TRY(const std::uint64_t offset, fields.u64());
        VT_TRY(const std::uint64_t decoded_size, fields.u64());
        VT_CHECK(fields.skip(kErpRecordCodecAt - kErpRecordDecodedSizeAt - 8));
        VT_TRY(const std::uint8_t codec, fields.u8());
        if (!is_known_compression(codec)) return fail(format("Unsupported compression {} in {}.", codec, identifier));
        VT_TRY(const std::uint64_t packed_size, fields.u64());
        VT_TRY(const std::uint64_t start,
               require_some(checked_add(walk.data_offset, offset), "ERP fragment offset overflow"));
        // The packed bytes may lie anywhere in the file, so this bound is the file's end.
        VT_CHECK(with_context(check_range_within(walk.file_size, start, packed_size),
                              format("Fragment outside ERP: {}", identifier)));
        const std::uint64_t end = start + packed_size;  // cannot wrap: bounded by the file's size
        if (packed_size > 0) walk.occupied.push_back({start, end});
        out.fragments.push_back(ErpFragment{start, end, decoded_size, record, tag, codec});
    }
    return record;
}

// The entry at `pos` with its length checked against what it holds; `difference` is its
// declared length minus the physical one.
Result<ErpEntry> parse_entry(const EntryWalk& walk, std::uint64_t pos, std::uint32_t& difference) {
    // pos never passes the directory's end, so every offset below is a small distance into
    // `entry`, and the readers bound each field by the data offset.
    const Bytes entry = walk.directory.subspan(pos);
    ByteReader reader(entry);
    VT_TRY(const std::uint32_t declared, reader.u32());
    VT_TRY(const std::uint64_t declared_end,
           require_some(checked_add(pos, std::uint64_t{4} + declared), "ERP entry overflow"));
    // A convention-1 entry may declare one byte more than it holds, so the last one may
    // reach one byte past the directory.
    if (declared_end > walk.data_offset && declared_end - walk.data_offset > 1) {
        return fail("ERP entry overlaps payload.");
    }

    VT_TRY(const std::uint16_t id_length, reader.u16());
    if (id_length == 0 || id_length > kMaxIdentifierLength + 1) return fail("Invalid ERP identifier length.");
    VT_TRY(const Bytes id_field, reader.bytes(id_length));
    VT_TRY(const std::string_view identifier, read_exact_cstr(id_field));
    VT_CHECK(validate_identifier(identifier));

    VT_TRY(const Bytes type_field, reader.bytes(kErpTypeNameSize));
    const auto type_nul = std::find(type_field.begin(), type_field.end(), std::uint8_t{0});
    const Bytes type_bytes = type_field.first(static_cast<std::size_t>(type_nul - type_field.begin()));
    VT_CHECK(validate_utf8(type_bytes));

    VT_TRY(const std::uint32_t type_version, reader.u32());
    VT_CHECK(reader.skip(walk.prefix - 4));
    VT_TRY(const std::uint8_t fragment_count, reader.u8());

    ErpEntry out;
    out.identifier = std::string(identifier);
    out.type_name = std::string(as_text(type_bytes));
    out.type_version = type_version;
    out.entry_start = pos;
    VT_TRY(const std::uint64_t record, parse_fragments(walk, entry, reader.position(), fragment_count, identifier, out));

    VT_CHECK(slice_at(entry, record, kErpHashSize));
    out.hash_offset = record;
    const std::uint64_t physical = record + kErpHashSize - 4;
    out.entry_end = pos + record + kErpHashSize;

    const bool valid = declared == physical || declared == physical + 1;
    VT_TRY(difference, check_entry_length(valid, valid ? static_cast<std::uint32_t>(declared - physical) : 0,
                                          identifier, declared, physical));
    return out;
}

// Sorted by start, any overlap shows between neighbours; only identical ranges may share bytes.
Status check_overlaps(std::vector<Occupied>& occupied) {
    std::sort(occupied.begin(), occupied.end(),
              [](const Occupied& a, const Occupied& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < occupied.size(); ++i) {
        const Occupied& a = occupied[i - 1];
        const Occupied& b = occupied[i];
        if (a.end > b.start && (a.start != b.start || a.end != b.end)) return fail("Overlapping ERP fragments.");
    }
    return {};
}

}  // namespace

Result<ErpArchive> parse_archive_head(Bytes head, std::uint64_t file_size) {
    // Reads go to the head; bounds that concern the whole file go to its size.
    const Bytes file = head.first(std::min<std::uint64_t>(head.size(), file_size));
    VT_TRY(const ErpHeader header, parse_header(file, file_size));
    // The header was read up to the data offset, past the fragment count.
    VT_TRY(const std::uint32_t header_fragments, read_u32(file, kErpFragmentCountAt));

    ErpArchive archive;
    archive.version = header.version;
    archive.data_offset = header.data_offset;
    // The count was checked against the file; as a size hint it is capped by the entries the
    // directory could hold, at version 3's smallest, one byte below version 4's.
    archive.entries.reserve(
        std::min<std::uint64_t>(header.entry_count, (header.data_offset - kErpHeaderSize) / (kMinEntrySize - 1)));

    std::vector<Occupied> occupied;
    // The header's fragment count is checked only after the entries; as a size hint it is
    // capped by the number of 33-byte records the directory could hold.
    const std::uint64_t record_room = (header.data_offset - kErpHeaderSize) / kErpFragmentRecordSize;
    occupied.reserve(std::min<std::uint64_t>(header_fragments, record_room));
    // The directory ends at the data offset: no entry field may reach into the data area.
    const EntryWalk walk{file.first(header.data_offset), file_size, header.data_offset,
                         header.version == 4 ? 6u : 4u, occupied};

    std::uint64_t fragment_total = 0;
    std::uint64_t pos = kErpHeaderSize;
    for (std::uint32_t index = 0; index < header.entry_count; ++index) {
        std::uint32_t difference = 0;
        VT_TRY(ErpEntry entry, parse_entry(walk, pos, difference));
        if (index == 0) {
            archive.length_convention = difference;
        } else if (difference != archive.length_convention) {
            return fail(format("Inconsistent ERP entry length convention in {}.", entry.identifier));
        }
        fragment_total += entry.fragments.size();
        pos = entry.entry_end;  // the declared length never moves the position
        archive.entries.push_back(std::move(entry));
    }

    if (header_fragments != fragment_total) return fail("ERP fragment count mismatch.");
    VT_CHECK(check_overlaps(occupied));
    archive.directory_end = pos;
    return archive;
}

Result<ByteVec> patched_header(Bytes file, std::uint64_t data_offset) {
    VT_TRY(const Bytes old_header, slice_at(file, 0, kErpHeaderSize));
    ByteVec header(old_header.begin(), old_header.end());
    VT_CHECK(write_u64_at(header, kErpDirectorySizeAt, data_offset - kErpDirectoryOffset));
    VT_CHECK(write_u64_at(header, kErpDataOffsetAt, data_offset));
    return header;
}

namespace {

Status write_record_u64(ByteVec& entry, std::uint64_t record, std::uint64_t field, std::uint64_t value) {
    VT_TRY(const std::uint64_t pos, require_some(checked_add(record, field), k64BitFieldOutsideData));
    return write_u64_at(entry, pos, value);
}

// Sets the data offset (relative to the data area) and the two sizes of the fragment record at
// `record` inside a rebuilt entry.
Status patch_fragment_record(ByteVec& entry, std::uint64_t record, std::uint64_t offset, std::uint64_t decoded_size,
                             std::uint64_t packed_size) {
    VT_CHECK(write_record_u64(entry, record, kErpRecordOffsetAt, offset));
    VT_CHECK(write_record_u64(entry, record, kErpRecordDecodedSizeAt, decoded_size));
    return write_record_u64(entry, record, kErpRecordPackedSizeAt, packed_size);
}

// A position inside an entry moved by the identifier's change in length.
std::optional<std::uint64_t> relocate(std::uint64_t pos, std::int64_t delta) {
    if (delta >= 0) return checked_add(pos, static_cast<std::uint64_t>(delta));
    return checked_sub(pos, static_cast<std::uint64_t>(-(delta + 1)) + 1);
}

}  // namespace

Result<ByteVec> rebuild_entry(Bytes file, const ErpArchive& archive, const ErpEntry& entry, std::string_view after,
                              std::span<const NewFragmentSizes> sizes, const std::optional<Md5Digest>& digest,
                              std::uint64_t& running, std::vector<std::uint64_t>& offsets) {
    const std::uint64_t s = entry.entry_start;
    VT_TRY(const std::uint64_t id_len_pos, require_some(checked_add(s, 4), kBinaryRangeOverflow));
    VT_TRY(const std::uint16_t old_field, read_u16(file, id_len_pos));
    // Resulting identifiers were validated before anything is written, so this cannot trip.
    if (after.size() + 1 > 0xFFFF) return fail(std::string(kInvalidIdentifier));
    const std::uint64_t new_field = after.size() + 1;

    VT_TRY(const Bytes length_field, slice_at(file, s, 4));
    VT_TRY(const std::uint64_t tail_start,
           require_some(checked_add(id_len_pos, 2 + static_cast<std::uint64_t>(old_field)), kBinaryRangeOverflow));
    VT_TRY(const std::uint64_t tail_len, require_some(checked_sub(entry.entry_end, tail_start), kTruncatedBinaryData));
    VT_TRY(const Bytes tail, slice_at(file, tail_start, tail_len));

    ByteVec bytes;
    bytes.reserve(4 + 2 + new_field + tail.size());
    push_bytes(bytes, length_field);
    push_u16(bytes, static_cast<std::uint16_t>(new_field));
    push_bytes(bytes, as_bytes(after));
    bytes.push_back(0);
    push_bytes(bytes, tail);

    // The declared length keeps the input's relation to the bytes after the length field.
    VT_CHECK(write_u32_at(bytes, 0, bytes.size() - 4 + archive.length_convention));

    const std::int64_t delta = static_cast<std::int64_t>(new_field) - static_cast<std::int64_t>(old_field);
    offsets.clear();
    for (std::uint64_t j = 0; j < entry.fragments.size() && j < sizes.size(); ++j) {
        const ErpFragment& fragment = entry.fragments[j];
        VT_TRY(const std::uint64_t p, require_some(relocate(fragment.record_offset, delta), "Fragment relocation overflow"));
        VT_CHECK(patch_fragment_record(bytes, p, running, sizes[j].decoded_size, sizes[j].packed_size));
        offsets.push_back(running);
        VT_TRY(running, require_some(checked_add(running, sizes[j].packed_size), "ERP size overflow"));
    }

    if (digest) {
        VT_TRY(const std::uint64_t h, require_some(relocate(entry.hash_offset, delta), "Hash relocation overflow"));
        VT_TRY(const std::uint64_t hash_end, require_some(checked_add(h, kErpHashSize), kBinaryRangeOverflow));
        if (hash_end > bytes.size()) return fail(std::string(kTruncatedBinaryData));
        std::memcpy(bytes.data() + h, digest->data(), digest->size());
    }
    return bytes;
}


}  // namespace vantrell
