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

Status finish_new_file(NewFile file, const std::filesystem::path& destination) {
    VT_CHECK(flush_to_disk(file.file.fd()));
    // Private while it was written; readable as any new file only now, just before it appears.
    VT_CHECK(with_context(file.file.make_shareable(),
                          format("Cannot set the permissions of {}", file.file.path().string())));
    VT_CHECK(with_context(rename_no_replace(file.file.path(), destination), "Could not save to a new file"));
    file.file.keep();
    // The rename has happened; making the directory entry durable is the last, best-effort step.
    flush_directory(directory_of(destination));
    return {};
}

Status save_output(const PreparedOutput& prepared, const std::filesystem::path& destination) {
    VT_TRY(NewFile file, begin_new_file(destination));
    VT_TRY(const ReadOnlyFile source, ReadOnlyFile::open(prepared.file.path()));

    // The copy is read back and hashed piece by piece right behind it, through a descriptor of
    // its own, and each copied piece starts on its way to the disk beside both, so the flush
    // before the rename has little left to wait for. Both helpers are gone before the new file
    // is flushed, renamed or dropped.
    Md5Result saved = [&]() -> Md5Result {
        VT_TRY(ReadOnlyFile reader, ReadOnlyFile::duplicate(file.file.fd()));
        FollowingMd5 digest(std::move(reader));
        BackgroundWriteback writeback(file.file.fd());
        VT_CHECK(copy_file_contents(source.fd(), file.file.fd(), [&](std::uint64_t copied) -> Status {
            digest.advance(copied);
            writeback.advance(copied);
            return {};
        }));
        digest.finish();
        return digest.wait();
    }();
    if (!saved) return fail(std::move(saved).error());
    const auto& expected = prepared.report.output_md5;
    if (!expected || *expected != saved->md5 || saved->bytes != prepared.report.output_bytes) {
        return fail("Saved output verification failed.");
    }
    return finish_new_file(std::move(file), destination);
}

}  // namespace vantrell
