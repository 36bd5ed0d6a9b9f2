#include "engine/writer.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/format.hpp"
#include "base/utf8.hpp"
#include "platform/buffered_writer.hpp"

namespace vantrell {

namespace {

// A position inside an entry moved by the identifier's change in length.
std::optional<std::uint64_t> relocate(std::uint64_t pos, std::int64_t delta) {
    if (delta >= 0) return checked_add(pos, static_cast<std::uint64_t>(delta));
    return checked_sub(pos, static_cast<std::uint64_t>(-(delta + 1)) + 1);
}

FragmentReport* report_for_fragment(ResourceReport& report, std::uint64_t j) {
    for (FragmentReport& f : report.fragments) {
        if (f.index == j) return &f;
    }
    return nullptr;
}

const FragmentReplacement* replacement_for(const ResourceResult& result, std::uint64_t j) {
    return j < result.replacements.size() ? &result.replacements[j] : nullptr;
}

// The bytes a fragment has in the new archive.
Bytes new_fragment_bytes(Bytes file, const ErpFragment& fragment, const FragmentReplacement* replacement) {
    if (replacement && replacement->packed) return *replacement->packed;
    return file.subspan(fragment.start, fragment.end - fragment.start);
}

// One directory entry with its new identifier, record offsets, sizes and hash. `running` is the
// data offset of the entry's first fragment, relative to the new data area.
Result<ByteVec> rebuild_entry(Bytes file, const ErpArchive& archive, const ErpEntry& entry, ResourceResult& result,
                              std::uint64_t& running) {
    const std::string& after = result.report.after;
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
    for (std::uint64_t j = 0; j < entry.fragments.size(); ++j) {
        const ErpFragment& fragment = entry.fragments[j];
        const FragmentReplacement* replacement = replacement_for(result, j);
        const bool replaced = replacement && replacement->packed;
        const std::uint64_t packed_size = replaced ? replacement->packed->size() : fragment.end - fragment.start;
        const std::uint64_t decoded_size = replaced ? replacement->decoded_size : fragment.decoded_size;

        VT_TRY(const std::uint64_t p, require_some(relocate(fragment.record_offset, delta), "Fragment relocation overflow"));
        VT_CHECK(patch_fragment_record(bytes, p, running, decoded_size, packed_size));
        if (FragmentReport* report = report_for_fragment(result.report, j)) report->output_offset = running;
        VT_TRY(running, require_some(checked_add(running, packed_size), "ERP size overflow"));
    }

    if (result.new_digest) {
        VT_TRY(const std::uint64_t h, require_some(relocate(entry.hash_offset, delta), "Hash relocation overflow"));
        const Md5Digest& digest = *result.new_digest;
        VT_TRY(const std::uint64_t hash_end, require_some(checked_add(h, kErpHashSize), kBinaryRangeOverflow));
        if (hash_end > bytes.size()) return fail(std::string(kTruncatedBinaryData));
        std::memcpy(bytes.data() + h, digest.data(), digest.size());
    }
    return bytes;
}

}  // namespace

Result<TempFile> write_output_archive(Bytes file, const ErpArchive& archive, std::vector<ResourceResult>& results,
                                      Progress& progress, const EngineHooks& hooks, const WrittenSoFar& on_written) {
    const std::size_t m = std::min(archive.entries.size(), results.size());

    // The whole directory is built before the file exists, so a failure here leaves nothing.
    ByteVec table;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < m; ++i) {
        VT_CHECK(cancellation_point(progress, hooks, Checkpoint::directory_entry, i));
        VT_TRY(const ByteVec entry, rebuild_entry(file, archive, archive.entries[i], results[i], running));
        push_bytes(table, entry);
    }

    VT_TRY(const std::uint64_t gap_len,
           require_some(checked_sub(archive.data_offset, archive.directory_end), kTruncatedBinaryData));
    VT_TRY(const Bytes gap, slice_at(file, archive.directory_end, gap_len));
    VT_TRY(const std::uint64_t with_table, require_some(checked_add(kErpHeaderSize, table.size()), "ERP size overflow"));
    VT_TRY(const std::uint64_t data_offset, require_some(checked_add(with_table, gap_len), "ERP size overflow"));

    VT_TRY(const ByteVec header, patched_header(file, data_offset));

    // The system's error alone ("No such file or directory") would not say which folder it means.
    const std::filesystem::path temp_dir = system_temp_directory();
    VT_TRY(TempFile out, with_context(TempFile::create_in(temp_dir),
                                      format("Cannot create the temporary ERP in {}", temp_dir.string())));
    BufferedWriter writer(out.fd());
    VT_CHECK(writer.write(header));
    VT_CHECK(writer.write(table));
    VT_CHECK(writer.write(gap));
    std::uint64_t told = 0;
    for (std::size_t i = 0; i < m; ++i) {
        VT_CHECK(cancellation_point(progress, hooks, Checkpoint::data_entry, i));
        const ErpEntry& entry = archive.entries[i];
        for (std::uint64_t j = 0; j < entry.fragments.size(); ++j) {
            VT_CHECK(writer.write(new_fragment_bytes(file, entry.fragments[j], replacement_for(results[i], j))));
        }
        // Relative offsets become absolute once the data offset is known.
        for (FragmentReport& report : results[i].report.fragments) {
            VT_TRY(report.output_offset,
                   require_some(checked_add(report.output_offset, data_offset), "ERP size overflow"));
        }
        progress.add_done();
        if (on_written && writer.handed_over() > told) {
            told = writer.handed_over();
            VT_CHECK(on_written(out, told));
        }
    }
    VT_CHECK(writer.flush());
    if (on_written) VT_CHECK(on_written(out, writer.handed_over()));
    return out;
}

}  // namespace vantrell
