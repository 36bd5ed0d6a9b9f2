// The archive reader on arbitrary bytes: it refuses with a message or returns a directory whose
// every range lies inside the file, as the decoders and the writer rely on.

#include <cstddef>
#include <cstdint>

#include "erp/archive.hpp"
#include "fuzz/fuzz_check.hpp"

using vantrell::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vantrell::Bytes file(data, size);
    const auto archive = vantrell::parse_archive(file);
    if (!archive) {
        require(!archive.error().text().empty(), "a refusal has a message");
        return 0;
    }
    require(archive->data_offset <= size, "data offset inside the file");
    for (const vantrell::ErpEntry& entry : archive->entries) {
        require(entry.entry_start <= entry.entry_end && entry.entry_end <= size, "entry inside the file");
        require(entry.hash_offset + vantrell::kErpHashSize <= entry.entry_end - entry.entry_start,
                "hash inside its entry");
        require(entry.fragments.size() <= 255, "at most 255 fragments");
        for (const vantrell::ErpFragment& fragment : entry.fragments) {
            require(fragment.start <= fragment.end && fragment.end <= size, "packed range inside the file");
            require(vantrell::is_known_compression(fragment.codec), "known compression code");
        }
    }
    return 0;
}
