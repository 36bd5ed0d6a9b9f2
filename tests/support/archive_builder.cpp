/*
 * Turns an archive spec into exact ERP bytes. Each fragment is first packed into a data area,
 * recording its offset and size. The directory records are then written against those offsets, and
 * the 56-byte header goes in front of both. The result also gives each entry's absolute start and
 * each fragment's absolute byte range, worked out from the real data offset, so tests can compare
 * them with what the reader reports. pack_payload and unpack_payload call zlib and zstd directly.
 */
#include "support/archive_builder.hpp"

#include <zlib.h>
#include <zstd.h>

#include <cstdlib>

#include "base/format.hpp"

namespace vantrell::test {

namespace {

// 4 magic + 4 version + 8 unread + three u64 fields + 8 unread + two u32 counts = 56.
constexpr std::uint64_t kHeaderSize = 56;
constexpr std::uint8_t kFiller = 0xEE;

ByteVec zlib_pack(Bytes payload) {
    // compressBound is the worst case; compress2 then lowers size to the real length. A failure
    // aborts because no fixture can be built.
    uLongf size = compressBound(static_cast<uLong>(payload.size()));
    ByteVec out(size);
    if (compress2(out.data(), &size, payload.data(), static_cast<uLong>(payload.size()), 6) != Z_OK) std::abort();
    out.resize(size);
    return out;
}

ByteVec zstd_pack(Bytes payload) {
    ByteVec out(ZSTD_compressBound(payload.size()));
    const std::size_t size = ZSTD_compress(out.data(), out.size(), payload.data(), payload.size(), 3);
    if (ZSTD_isError(size)) std::abort();
    out.resize(size);
    return out;
}

// What a fragment puts into the data area (nothing when its record names its range itself).
ByteVec packed_bytes(const FragmentSpec& f) {
    // An explicit packed value is placed verbatim, which lets a test store bytes that do not match
    // the codec.
    return f.packed ? *f.packed : pack_payload(f.payload, f.codec);
}

}  // namespace

ByteVec pack_payload(Bytes payload, std::uint8_t code) {
    switch (code) {
        case 1:
            return zlib_pack(payload);
        case 3:
        // Codes 16 and 17 pack with zstd just like 3.
        case 16:
        case 17:
            return zstd_pack(payload);
        default:
            return ByteVec(payload.begin(), payload.end());
    }
}

std::optional<ByteVec> unpack_payload(Bytes packed, std::uint8_t code, std::uint64_t decoded_size) {
    // The buffer holds exactly decoded_size bytes. A stream that decodes to more bytes fails in
    // the library, and one that decodes to fewer fails the size check.
    ByteVec out(decoded_size);
    switch (code) {
        case 1: {
            uLongf size = static_cast<uLongf>(decoded_size);
            if (uncompress(out.data(), &size, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
                size != decoded_size) {
                return std::nullopt;
            }
            return out;
        }
        case 3:
        case 16:
        case 17: {
            const std::size_t size = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
            if (ZSTD_isError(size) || size != decoded_size) return std::nullopt;
            return out;
        }
        default:
            // Stored bytes must already be exactly the decoded size.
            if (packed.size() != decoded_size) return std::nullopt;
            return ByteVec(packed.begin(), packed.end());
    }
}

FragmentSpec fragment(std::string_view tag, std::string_view payload, std::uint8_t codec) {
    return fragment(tag, to_bytes(payload), codec);
}

FragmentSpec fragment(std::string_view tag, ByteVec payload, std::uint8_t codec) {
    FragmentSpec f;
    f.tag = fourcc(tag);
    f.codec = codec;
    f.payload = std::move(payload);
    return f;
}

EntrySpec entry(std::string identifier, std::string type_name, std::uint32_t type_version,
                std::vector<FragmentSpec> fragments) {
    EntrySpec e;
    e.identifier = std::move(identifier);
    e.type_name = std::move(type_name);
    e.type_version = type_version;
    e.fragments = std::move(fragments);
    return e;
}

BuiltArchive build_archive(const ArchiveSpec& spec) {
    BuiltArchive built;

    // Data area first: the directory needs every fragment's offset.
    ByteWriter data;
    // For each entry, one (offset relative to the data area, packed size) pair per fragment, in
    // order.
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> records;  // stored offset, packed size
    for (const EntrySpec& entry : spec.entries) {
        auto& ranges = records.emplace_back();
        for (const FragmentSpec& f : entry.fragments) {
            const ByteVec packed = packed_bytes(f);
            std::uint64_t offset;
            // Copies the pair of a fragment already recorded, which may be an earlier one in this
            // same entry; naming any other aborts.
            if (f.same_range_as) {
                const auto [e, i] = *f.same_range_as;
                if (e >= records.size() || i >= records[e].size()) std::abort();  // must name an earlier fragment
                ranges.push_back(records[e][i]);
                continue;
            }
            // An explicit offset places nothing; only the record points there.
            if (f.offset) {
                offset = *f.offset;
            } else {
                // Filler comes first, so a first fragment with gap_before 3 gets offset 3.
                data.fill(f.gap_before, kFiller);
                offset = data.size();
                data.bytes(packed);
            }
            // packed_size overrides only the recorded size, never the bytes placed.
            ranges.emplace_back(offset, f.packed_size.value_or(packed.size()));
        }
    }
    data.bytes(spec.data_tail);

    // The directory, from offset 56.
    ByteWriter dir;
    std::uint64_t stored_fragments = 0;
    for (std::size_t e = 0; e < spec.entries.size(); ++e) {
        const EntrySpec& entry = spec.entries[e];
        const std::size_t start = dir.size();
        // Absolute: the directory starts right after the 56-byte header.
        built.entry_starts.push_back(kHeaderSize + start);

        ByteVec id_field = entry.identifier_field ? *entry.identifier_field : to_bytes(entry.identifier);
        // The NUL is added only to the identifier built from the name, never to an override.
        if (!entry.identifier_field) id_field.push_back(0);
        ByteWriter type;
        if (entry.type_name_field) {
            type.bytes(*entry.type_name_field);
        } else {
            type.padded(entry.type_name, 16);
        }

        // The length is unknown until the entry is written, so 0 holds its place.
        dir.u32(0)  // declared length, patched below
            .u16(entry.identifier_length.value_or(static_cast<std::uint16_t>(id_field.size())))
            .bytes(id_field)
            .bytes(type.data())
            .u32(entry.type_version);
        // Version 4 entries carry 2 more bytes after the type version.
        if (spec.version == 4) dir.u16(entry.v4_reserved);
        // The stored count may differ from the real one, but a record is still written for every
        // fragment, and the header total sums the stored counts.
        const std::uint8_t count = entry.fragment_count.value_or(static_cast<std::uint8_t>(entry.fragments.size()));
        dir.u8(count);
        stored_fragments += count;

        // Hashed over the decoded payloads, not the packed bytes.
        Md5 digest;
        for (std::size_t i = 0; i < entry.fragments.size(); ++i) {
            const FragmentSpec& f = entry.fragments[i];
            digest.update(f.payload);
            // 33 bytes per record: 4 + 8 + 8 + 4 + 1 + 8.
            dir.u32(f.tag)                                       // tag
                .u64(records[e][i].first)                        // offset, relative to the data offset
                .u64(f.decoded_size.value_or(f.payload.size()))  // decoded size
                .u32(f.reserved)                                 // unread
                .u8(f.codec)                                     // compression code
                .u64(records[e][i].second);                      // packed size
        }
        const Md5Digest hash = entry.hash ? *entry.hash : digest.finish();
        dir.bytes(Bytes(hash));

        // The length excludes its own 4 bytes. Entry "a", version 4, one fragment: 2 + 2 + 16 + 4
        // + 2 + 1 + 33 + 16 = 76.
        const std::uint64_t physical = dir.size() - start - 4;
        dir.patch_u32(start,
                      entry.declared_length.value_or(static_cast<std::uint32_t>(physical + spec.length_convention)));
    }
    dir.bytes(spec.directory_gap);

    // The real data offset includes directory_gap. A header override changes only what is written,
    // not this value or the placements.
    built.data_offset = kHeaderSize + dir.size();
    const std::uint64_t data_offset = spec.data_offset.value_or(built.data_offset);

    ByteWriter out;
    // The directory size is counted from byte 48, so it covers the two count fields as well as the
    // entries.
    out.u32(spec.magic.value_or(fourcc("ERPK")))
        .u32(spec.version)
        .bytes(Bytes(spec.header_8_15))
        .u64(spec.directory_offset.value_or(48))
        .u64(spec.directory_size.value_or(data_offset - 48))
        .u64(data_offset)
        .bytes(Bytes(spec.header_40_47))
        .u32(spec.entry_count.value_or(static_cast<std::uint32_t>(spec.entries.size())))
        .u32(spec.fragment_count.value_or(static_cast<std::uint32_t>(stored_fragments)))
        .bytes(dir.data())
        .bytes(data.data());
    built.bytes = std::move(out).take();

    // Each range is made absolute with the real data offset. A fragment that named an earlier one
    // repeats that fragment's range.
    for (const auto& ranges : records) {
        auto& placed = built.fragments.emplace_back();
        for (const auto& [offset, size] : ranges) {
            placed.push_back({built.data_offset + offset, built.data_offset + offset + size});
        }
    }
    return built;
}

ByteVec build_many_entries(std::size_t count, std::uint32_t version) {
    ArchiveSpec spec;
    spec.version = version;
    spec.entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each entry holds one stored fragment tagged "temp" whose payload names its index.
        spec.entries.push_back(
            entry(format("res_{}", i), "GfxMeshRes", 65536, {fragment("temp", format("payload {}", i))}));
    }
    return build_archive(spec).bytes;
}

}  // namespace vantrell::test
