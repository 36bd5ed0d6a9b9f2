#pragma once

// Native file dialogs, run modally on the UI thread: the call returns when the dialog closes.
// None of them asks before overwriting a file: the save step refuses existing files itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantrell {

inline constexpr std::string_view kDialogUnavailable =
    "The file dialog could not be opened: GTK could not connect to the display.";

// One named filter with a single extension (without the dot).
struct FileFilter {
    std::string_view name;
    std::string_view extension;
};

inline constexpr FileFilter kArchiveFilter{"ERP archive", "erp"};

// The chosen path, nothing when the dialog was cancelled, or an error when it cannot open.
using DialogChoice = Result<std::optional<std::filesystem::path>>;

// An open-file dialog without a title or starting folder.
[[nodiscard]] DialogChoice choose_file_to_open(FileFilter filter);

// A save-file dialog with a title and a suggested file name, without a starting folder.
[[nodiscard]] DialogChoice choose_file_to_save(std::string_view title, FileFilter filter,
                                               std::string_view suggested_name);

}  // namespace vantrell
