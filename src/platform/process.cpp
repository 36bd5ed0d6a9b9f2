#include "platform/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"

namespace vantrell {

Result<std::filesystem::path> running_program_path() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(error.message());
    return path;
}

Status replace_process_with(const std::filesystem::path& program) {
    const std::string file = program.string();
    char* const arguments[] = {const_cast<char*>(file.c_str()), nullptr};
    ::execv(file.c_str(), arguments);
    return os_error(errno);
}

}  // namespace vantrell
