#pragma once

// The running program and handing its process over to another one.

#include <filesystem>

#include "base/error.hpp"

namespace vantrell {

// The file this program runs from, as the kernel knows it; never taken from PATH, the working
// directory or argv[0]. That is the process image, unless the dynamic loader was started with
// this program as its argument: then it is the file the loader mapped this program from, and
// the failure says so when that cannot be told.
[[nodiscard]] Result<std::filesystem::path> running_program_path();

// Replaces this process with `program`, started without arguments; the process keeps its id,
// standard streams and environment. Returns only when that fails, with the system's text.
[[nodiscard]] Status replace_process_with(const std::filesystem::path& program);

}  // namespace vantrell
