#include "engine/new_file.hpp"

#include <array>

#include "base/format.hpp"
#include "base/md5.hpp"
#include "engine/background_md5.hpp"
#include "platform/file_ops.hpp"

namespace vantrell {

namespace {

using Md5Result = Result<ReadBackDigest>;

std::filesystem::path directory_of(const std::filesystem::path& destination) {
    std::filesystem::path parent = destination.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

Result<NewFile> begin_new_file(const std::filesystem::path& destination) {
    VT_TRY(const bool exists, path_exists(destination));
    if (exists) return fail(std::string(kDestinationExists));
    VT_TRY(TempFile file, with_context(TempFile::create_in(directory_of(destination)),
                                       "Cannot create temporary output file"));
    return NewFile{std::move(file)};
}

void drop_new_file(NewFile file) { (void)file; }

namespace {

// Makes a new file whose bytes are on the disk readable as the umask allows and renames it to
// the destination; consumes it either way.
Status publish_new_file(NewFile file, const std::filesystem::path& destination) {
    // Private while it was written; readable as any new file only now, just before it appears.
    VT_CHECK(with_context(file.file.make_shareable(),
                          format("Cannot set the permissions of {}", file.file.path().string())));
    VT_CHECK(with_context(rename_no_replace(file.file.path(), destination), "Could not save to a new file"));
    file.file.keep();
    // The rename has happened; making the directory entry durable is the last, best-effort step.
    flush_directory(directory_of(destination));
    return {};
}

// The saved copy's size and MD5 as read back, and the result of flushing it to the disk.
struct SavedCopy {
    Md5Result read_back;
    Status flushed;
};

// The copy is read back and hashed piece by piece right behind it, through a descriptor of its
// own, and each copied piece starts on its way to the disk beside both. Once the copy is
// complete the flush runs beside the rest of the read-back, so neither waits for the other.
// Both helpers are gone before the new file is renamed or dropped.
SavedCopy copy_and_read_back(const ReadOnlyFile& source, int fd) {
    auto reader = ReadOnlyFile::duplicate(fd);
    if (!reader) return {fail(std::move(reader).error()), {}};
    FollowingMd5 digest(std::move(*reader));
    BackgroundWriteback writeback(fd);
    Status copied = copy_file_contents(source.fd(), fd, [&](std::uint64_t bytes) -> Status {
        digest.advance(bytes);
        writeback.advance(bytes);
        return {};
    });
    if (!copied) return {fail(std::move(copied).error()), {}};
    writeback.flush();
    digest.finish();
    Md5Result read_back = digest.wait();
    return {std::move(read_back), writeback.wait_flushed()};
}

}  // namespace

Status finish_new_file(NewFile file, const std::filesystem::path& destination) {
    VT_CHECK(flush_to_disk(file.file.fd()));
    return publish_new_file(std::move(file), destination);
}

Status save_output(const PreparedOutput& prepared, const std::filesystem::path& destination) {
    VT_TRY(NewFile file, begin_new_file(destination));
    VT_TRY(const ReadOnlyFile source, ReadOnlyFile::open(prepared.file.path()));

    SavedCopy saved = copy_and_read_back(source, file.file.fd());
    if (!saved.read_back) return fail(std::move(saved.read_back).error());
    const auto& expected = prepared.report.output_md5;
    if (!expected || *expected != saved.read_back->md5 || saved.read_back->bytes != prepared.report.output_bytes) {
        return fail("Saved output verification failed.");
    }
    VT_CHECK(std::move(saved.flushed));
    return publish_new_file(std::move(file), destination);
}

}  // namespace vantrell
