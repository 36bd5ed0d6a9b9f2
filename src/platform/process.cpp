#include "platform/process.hpp"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>

#include "base/format.hpp"
#include "platform/os_error.hpp"

namespace vantrell {

namespace {

Result<std::filesystem::path> read_link(const std::filesystem::path& link) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink(link, error);
    if (error) return fail(error.message());
    return path;
}

// The program's own program headers as they sit in memory: the first object the dynamic loader
// reports is always the program, however it was started.
struct ProgramHeaders {
    const ElfW(Phdr)* first = nullptr;
    std::size_t count = 0;
};

int take_first_object(dl_phdr_info* info, std::size_t, void* data) {
    auto* headers = static_cast<ProgramHeaders*>(data);
    headers->first = info->dlpi_phdr;
    headers->count = info->dlpi_phnum;
    return 1;
}

ProgramHeaders program_headers() {
    ProgramHeaders headers;
    ::dl_iterate_phdr(take_first_object, &headers);
    return headers;
}

// True when the process image is the dynamic loader rather than this program: the loader was
// started with this program as its argument (`ld-linux-x86-64.so.2 ./vantrell`). A program that
// names a loader gets it from the kernel, which then tells the loader's address (AT_BASE); when
// the loader itself is what the kernel started, there is no such address, and /proc/self/exe
// names the loader.
bool started_through_loader(const ProgramHeaders& headers) {
    if (::getauxval(AT_BASE) != 0) return false;
    for (std::size_t i = 0; i < headers.count; ++i) {
        if (headers.first[i].p_type == PT_INTERP) return true;
    }
    return false;  // a static program: the kernel ran it itself
}

std::string hex(std::uintptr_t value) {
    char digits[2 * sizeof value];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return std::string(digits, end);
}

// The address range of the mapping that holds `address`, as "start-end" in unpadded hexadecimal:
// the name of its entry in /proc/self/map_files.
Result<std::string> mapping_holding(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    if (!maps) return os_error(errno);
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t dash = line.find('-');
        const std::size_t space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        const char* text = line.data();
        if (std::from_chars(text, text + dash, start, 16).ec != std::errc{}) continue;
        if (std::from_chars(text + dash + 1, text + space, end, 16).ec != std::errc{}) continue;
        if (start <= address && address < end) return hex(start) + "-" + hex(end);
    }
    return fail("No mapping holds the program's headers");
}

// The file mapped at `address`, named by the kernel as it names the process image.
Result<std::filesystem::path> file_mapped_at(std::uintptr_t address) {
    VT_TRY(const std::string range, mapping_holding(address));
    return read_link("/proc/self/map_files/" + range);
}

}  // namespace

Result<std::filesystem::path> running_program_path() {
    VT_TRY(std::filesystem::path exe, read_link("/proc/self/exe"));
    const ProgramHeaders headers = program_headers();
    if (!started_through_loader(headers)) return exe;

    // The loader mapped this program from its file, and the kernel names the file behind the
    // mapping of the program's headers: absolute, never from PATH or the working directory.
    Result<std::filesystem::path> mapped = file_mapped_at(reinterpret_cast<std::uintptr_t>(headers.first));
    if (mapped && mapped->is_absolute()) return mapped;
    std::string refusal =
        format("This program was started through {}, and the file it runs from cannot be found", exe.string());
    // A name that is not absolute lies outside this process's root folder: nothing to start from.
    if (mapped) return fail(std::move(refusal));
    return fail(Error::caused_by(std::move(refusal), std::move(mapped).error()));
}

Status replace_process_with(const std::filesystem::path& program) {
    const std::string file = program.string();
    char* const arguments[] = {const_cast<char*>(file.c_str()), nullptr};
    ::execv(file.c_str(), arguments);
    return os_error(errno);
}

}  // namespace vantrell
