#pragma once

// Saving without ever overwriting: a new file is written, private, under a random name beside
// its destination, flushed to disk, given the mode any new file gets (0666 less the umask) and
// renamed into place by an operation that fails when the destination exists.

#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "engine/report.hpp"
#include "platform/temp_file.hpp"

namespace vantrell {

inline constexpr std::string_view kDestinationExists =
    "The destination already exists. Choose a new filename; existing files are never overwritten.";

// A file being created next to its destination. Letting go of it without finishing removes it.
struct NewFile {
    TempFile file;
};

[[nodiscard]] Result<NewFile> begin_new_file(const std::filesystem::path& destination);

// Flushes the new file, makes it readable as the umask allows and renames it to the
// destination; consumes it either way.
[[nodiscard]] Status finish_new_file(NewFile file, const std::filesystem::path& destination);

// Gives up on a new file: its temporary file is removed.
void drop_new_file(NewFile file);

// Copies the verified archive to a new file at `destination`, proving by MD5 and size that the
// saved bytes are the verified ones before the rename. The prepared file stays as it was.
[[nodiscard]] Status save_output(const PreparedOutput& prepared, const std::filesystem::path& destination);

}  // namespace vantrell
