#include "main/inspect.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>

#include "base/format.hpp"
#include "main/console.hpp"
#include "platform/file_read.hpp"

namespace vantrell {

std::string inspect_summary(const ErpArchive& archive, std::uint64_t file_size) {
    std::string out = format("ERP v{} | {} resources | {} bytes\n", archive.version, archive.entries.size(), file_size);

    // string_view compares bytes as unsigned, so names sort by their bytes without case folding
    // and a prefix sorts before the longer name.
    std::map<std::pair<std::string_view, std::uint32_t>, std::uint32_t> groups;
    for (const ErpEntry& entry : archive.entries) ++groups[{entry.type_name, entry.type_version}];
    // Type names and identifiers come from the archive: escaped, so they cannot drive the terminal.
    for (const auto& [key, count] : groups) {
        out += format("{} v{}: {}\n", terminal_safe(key.first), key.second, count);
    }

    const std::size_t shown = std::min<std::size_t>(archive.entries.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) {
        out += terminal_safe(archive.entries[i].identifier);
        out += '\n';
    }
    return out;
}

Status run_inspect(const std::filesystem::path& input) {
    VT_TRY(const auto bytes, read_whole_file(input));
    VT_TRY(const ErpArchive archive, parse_archive(bytes));
    const std::string summary = inspect_summary(archive, bytes.size());
    VT_CHECK(write_stdout(summary));
    return {};
}

}  // namespace vantrell
