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

// The resource's directory entry with its new identifier, sizes and hash; each reported
// fragment learns its new data offset.
Result<ByteVec> rebuild_resource_entry(Bytes file, const ErpArchive& archive, const ErpEntry& entry,
                                       ResourceResult& result, std::uint64_t& running) {
    std::vector<NewFragmentSizes> sizes;
    sizes.reserve(entry.fragments.size());
    for (std::uint64_t j = 0; j < entry.fragments.size(); ++j) {
        const ErpFragment& fragment = entry.fragments[j];
        const FragmentReplacement* replacement = replacement_for(result, j);
        const bool replaced = replacement && replacement->packed;
        sizes.push_back({replaced ? replacement->packed->size() : fragment.end - fragment.start,
                         replaced ? replacement->decoded_size : fragment.decoded_size});
    }
    std::vector<std::uint64_t> offsets;
    VT_TRY(ByteVec bytes,
           rebuild_entry(file, archive, entry, result.report.after, sizes, result.new_digest, running, offsets));
    for (std::uint64_t j = 0; j < offsets.size(); ++j) {
        if (FragmentReport* report = report_for_fragment(result.report, j)) report->output_offset = offsets[j];
    }
    return bytes;
}

// What the file holds before the fragment data: all of it is built before the file exists, so
// a failure here leaves nothing.
struct ArchiveFront {
    ByteVec header;
    ByteVec table;
    Bytes gap;  // the input's bytes between its directory and its data, kept as they are
    std::uint64_t data_offset = 0;
};

Result<ByteVec> build_directory(Bytes file, const ErpArchive& archive, std::vector<ResourceResult>& results,
                                std::size_t m, Progress& progress, const EngineHooks& hooks) {
    ByteVec table;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < m; ++i) {
        VT_CHECK(cancellation_point(progress, hooks, Checkpoint::directory_entry, i));
        VT_TRY(const ByteVec entry, rebuild_resource_entry(file, archive, archive.entries[i], results[i], running));
        push_bytes(table, entry);
    }
    return table;
}

Result<ArchiveFront> build_front(Bytes file, const ErpArchive& archive, std::vector<ResourceResult>& results,
                                 std::size_t m, Progress& progress, const EngineHooks& hooks) {
    ArchiveFront front;
    VT_TRY(front.table, build_directory(file, archive, results, m, progress, hooks));
    VT_TRY(const std::uint64_t gap_len,
           require_some(checked_sub(archive.data_offset, archive.directory_end), kTruncatedBinaryData));
    VT_TRY(front.gap, slice_at(file, archive.directory_end, gap_len));
    VT_TRY(const std::uint64_t with_table,
           require_some(checked_add(kErpHeaderSize, front.table.size()), "ERP size overflow"));
    VT_TRY(front.data_offset, require_some(checked_add(with_table, gap_len), "ERP size overflow"));
    VT_TRY(front.header, patched_header(file, front.data_offset));
    return front;
}

// Every entry's fragment bytes in entry and record order. Each entry's reports learn their
// absolute offsets, and `on_written` hears of every entry that grew what a read would see.
Status write_fragment_data(BufferedWriter& writer, const TempFile& out, Bytes file, const ErpArchive& archive,
                           std::vector<ResourceResult>& results, std::size_t m, std::uint64_t data_offset,
                           Progress& progress, const EngineHooks& hooks, const WrittenSoFar& on_written) {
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
    return {};
}

}  // namespace

Result<TempFile> write_output_archive(Bytes file, const ErpArchive& archive, std::vector<ResourceResult>& results,
                                      Progress& progress, const EngineHooks& hooks, const WrittenSoFar& on_written) {
    const std::size_t m = std::min(archive.entries.size(), results.size());
    VT_TRY(const ArchiveFront front, build_front(file, archive, results, m, progress, hooks));

    // The system's error alone ("No such file or directory") would not say which folder it means.
    const std::filesystem::path temp_dir = system_temp_directory();
    VT_TRY(TempFile out, with_context(TempFile::create_in(temp_dir),
                                      format("Cannot create the temporary ERP in {}", temp_dir.string())));
    BufferedWriter writer(out.fd());
    VT_CHECK(writer.write(front.header));
    VT_CHECK(writer.write(front.table));
    VT_CHECK(writer.write(front.gap));
    VT_CHECK(write_fragment_data(writer, out, file, archive, results, m, front.data_offset, progress, hooks,
                                 on_written));
    VT_CHECK(writer.flush());
    if (on_written) VT_CHECK(on_written(out, writer.handed_over()));
    return out;
}

}  // namespace vantrell
