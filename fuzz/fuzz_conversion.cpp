// A whole conversion of an arbitrary archive, renaming "rock" to "granite" on a worker count the
// input picks. An archive that parses ends blocked with its issues or saved as a verified archive
// that parses with one entry per input entry, in which every changed resource's stored hash is the
// MD5 of its saved content; only one that does not parse ends with an error.
// Either way it leaves no temporary file behind.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/md5.hpp"
#include "engine/pipeline.hpp"
#include "engine/progress.hpp"
#include "erp/archive.hpp"
#include "erp/codec.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/temp_file.hpp"

using vantrell::fuzz::require;

namespace {

std::filesystem::path g_temp_dir;

bool empty_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::is_empty(dir, ec) && !ec;
}

// Mostly one worker, which runs fastest; some inputs on 2 to 4, where jobs meet on shared ranges
// and the budget, and one in 64 on the most the engine takes. Picked by a hash of the whole
// input, so a replayed input runs as it did and any mutation may move it to another count.
std::uint64_t workers_for(const std::uint8_t* data, std::size_t size) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    const std::uint32_t pick = hash % 64;
    if (pick == 63) return vantrell::kMaxWorkers;
    if (pick >= 48) return 2 + pick % 3;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A folder of this process's own as TMPDIR, so that a temporary archive left behind shows.
    std::string pattern = (vantrell::system_temp_directory() / "vantrell-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    g_temp_dir = pattern;
    ::setenv("TMPDIR", pattern.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_temp_dir, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vantrell::Bytes file(data, size);
    const auto parsed = vantrell::parse_archive(file);
    if (parsed) {
        std::uint64_t decoded = 0;
        for (const vantrell::ErpEntry& entry : parsed->entries) {
            for (const vantrell::ErpFragment& fragment : entry.fragments) decoded += fragment.decoded_size;
        }
        if (decoded > vantrell::fuzz::kMaxFuzzDecoded) return 0;
    }

    // The engine reads its input by path; a memory file's path needs no folder.
    const int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    require(fd >= 0, "memory file for the input");
    require(::write(fd, data, size) == static_cast<ssize_t>(size), "input written");
    const std::string input = "/proc/self/fd/" + std::to_string(fd);
    {
        vantrell::Progress progress;
        const auto outcome =
            vantrell::convert_archive(input, vantrell::Rules{{"rock"}, "granite", false}, progress,
                                      workers_for(data, size));
        if (!outcome) {
            require(!outcome.error().text().empty(), "an error has a message");
            // Of what the engine fails with, only the parse can stop an input here: the rules and
            // the worker count are valid, nothing cancels, the memory file reads whole and the
            // temporary folder is this process's own, and every problem of a resource's contents
            // is an issue of a blocked report. So an error on an archive that parses is the
            // engine's own fault: a verification that finds the written archive wrong above all,
            // whichever of its checks says so. The stage names where it stopped.
            require(!parsed, "an archive that parses ends saved or blocked",
                    progress.stage() + ": " + outcome.error().text());
        } else if (!outcome->prepared) {
            require(outcome->report.status == vantrell::kStatusBlocked && !outcome->report.issues.empty(),
                    "a conversion that saves nothing is blocked by its issues");
        } else {
            const vantrell::PreparedOutput& prepared = *outcome->prepared;
            const auto written = prepared.file.read_all();
            require(written.has_value(), "the verified archive reads back");
            require(written->size() == prepared.report.output_bytes, "the report gives the archive's size");
            const auto reread = vantrell::parse_archive(*written);
            require(reread.has_value(), "the verified archive parses");
            require(parsed && parsed->entries.size() == reread->entries.size(), "one entry per input entry");
            // The target's own check beside the verification's: the stored hash of every resource
            // that changed is the MD5 of its fragments as the saved archive holds them.
            const vantrell::Bytes saved(*written);
            for (const vantrell::ResourceReport& resource : outcome->report.resources) {
                if (resource.fragments.empty()) continue;
                const vantrell::ErpEntry& entry = reread->entries.at(resource.index);
                vantrell::Md5 digest;
                for (const vantrell::ErpFragment& fragment : entry.fragments) {
                    const auto decoded = vantrell::decode_fragment(saved, fragment);
                    require(decoded.has_value(), "a changed resource's fragments decode from the saved archive");
                    digest.update(*decoded);
                }
                const vantrell::Md5Digest computed = digest.finish();
                require(std::equal(computed.begin(), computed.end(),
                                   saved.begin() + static_cast<std::ptrdiff_t>(entry.entry_start + entry.hash_offset)),
                        "a changed resource's stored hash is the MD5 of its saved content");
            }
        }
    }
    ::close(fd);
    require(empty_folder(g_temp_dir), "no temporary file is left behind");
    return 0;
}
