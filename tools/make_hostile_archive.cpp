// Writes small crafted archives that cost a careless converter far more memory or time than
// their size suggests; bench/hostile_bench.sh converts each and reports peak RSS and time.
//
//   make_hostile_archive SHAPE OUTPUT [COUNT] [MIB]
//
// Shapes (COUNT and MIB default to the values in brackets):
//   shared-clean   COUNT [64] resources whose one fragment is the same zstd range, inflating to
//                  MIB [512] MiB of bytes without a source
//   shared-source  COUNT [4] resources sharing one zstd range: a BXML document of MIB [512] MiB
//                  whose root element is named "hero"
//   shared-fragments  one resource of COUNT [255] fragments sharing that document's range
//   parallel       COUNT [8] resources, each with its own zstd range inflating to MIB [512] MiB
//   bxml-changes   MIB [1] resources, each its own BXML document of COUNT [10000000] text
//                  records "x"
//   bxml-renames   the same with COUNT [8000000] text records "hero" (84 MiB decoded each at the
//                  default count)
//   material-names one Material version 1 payload with COUNT [16384] parameters that all name
//                  one string of MIB [1] MiB holding "hero"
//   material-uris  the same with COUNT distinct names, each a texture URI pointing at one URI of
//                  MIB [1] MiB holding "hero"
//   bxml-collide   one BXML document with COUNT [60000] distinct eight-byte texts on which the
//                  document string set's former fixed hash gave one value
//   pkg-repeated-pool  MIB [1] resources, each a PKG payload whose directory lists one string
//                  pool 128 times; the pool holds "hero" and COUNT [524288] empty records
//   kept-new-bytes COUNT [64] resources, each with two BXML fragments of MIB [60] MiB decoded
//                  whose root element is named "hero": the first one's new bytes are held while
//                  the second is rewritten
//   bxml-attribute-count  COUNT [10000] resources, each a 16-byte BXML document whose root element
//                  declares 65535 attributes and holds none
//   zstd-window-past  COUNT [64] resources, each its own zstd fragment of about 4 KiB: one
//                  single-segment frame whose content, and so whose window, is 2^27 + 1 bytes
//                  without a source
//   zstd-window-limit  the same with frames of 2^27 bytes, the largest window the decoder takes
//   large-fragments  COUNT [24] resources named "hero/…", each with one fragment of MIB [80] MiB
//                  of bytes without a source, a third each zstd, stored and zlib: only the
//                  names are renamed, so the time goes to decoding, searching and copying
//   bxml-interleaved  COUNT [16] resources alternating between a BXML document of 40000 text
//                  records of 1 KiB that start with "hero" (39 MiB decoded) and a fragment of
//                  MIB [64] MiB of bytes without a source, each its own zstd range: at several
//                  workers rewrites of documents are held beside plain fragments that are only
//                  searched and copied
//   alternating-sizes  COUNT [40] resources named "hero/…", each with one zstd fragment of bytes
//                  without a source (one MiB repeated, so it packs small) whose decoded sizes
//                  alternate between MIB [200] MiB and 34 MiB, both above the size from which the
//                  program maps its blocks itself: the block a big fragment frees is there when
//                  the small one after it is decoded, and the other way round
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "payload/bxml.hpp"
#include "support/archive_builder.hpp"
#include "support/bxml_builder.hpp"
#include "support/bytes.hpp"
#include "support/material_builder.hpp"
#include "support/pkg_builder.hpp"

namespace {

using vantrell::ByteVec;
using vantrell::format;
using namespace vantrell::test;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A BXML document written straight into bytes: the builder's record lists would hold millions
// of strings for the large shapes.
class BxmlWriter {
public:
    BxmlWriter() { out_.assign(vantrell::kBxmlMagic.begin(), vantrell::kBxmlMagic.end()); }

    void record(std::uint8_t type, std::uint16_t count, std::initializer_list<std::string_view> strings) {
        std::uint64_t length = 4;
        for (std::string_view s : strings) length += s.size() + 1;
        put16(static_cast<std::uint16_t>(length));  // stored length: type, flags, count, strings
        out_.push_back(type);
        out_.push_back(0);  // flags
        put16(count);
        for (std::string_view s : strings) {
            out_.insert(out_.end(), s.begin(), s.end());
            out_.push_back(0);
        }
    }
    void start(std::string_view name) { record(kBxmlElementStart, 0, {name}); }
    void text(std::string_view text) { record(kBxmlText, 0, {text}); }
    ByteVec finish() {
        record(kBxmlElementEnd, 0, {});
        record(kBxmlDocumentEnd, 0, {});
        return std::move(out_);
    }
    [[nodiscard]] std::size_t size() const { return out_.size(); }

private:
    void put16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v));
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    ByteVec out_;
};

ArchiveSpec shared_range(ByteVec payload, std::uint64_t count, std::string_view type, std::uint32_t version) {
    ArchiveSpec spec;
    EntrySpec first = entry("shared/res_0", std::string(type), version);
    FragmentSpec f;
    f.tag = fourcc("DATA");
    f.codec = kZstd;
    f.decoded_size = payload.size();
    f.packed = pack_payload(payload, kZstd);
    first.fragments.push_back(std::move(f));
    // The hash of an unchanged resource is never checked, so any value does.
    first.hash = vantrell::Md5Digest{};
    spec.entries.push_back(std::move(first));
    for (std::uint64_t i = 1; i < count; ++i) {
        EntrySpec e = entry(format("shared/res_{}", i), std::string(type), version);
        FragmentSpec shared;
        shared.tag = fourcc("DATA");
        shared.codec = kZstd;
        shared.decoded_size = payload.size();
        shared.same_range_as = std::pair{std::size_t{0}, std::size_t{0}};
        e.fragments.push_back(shared);
        e.hash = vantrell::Md5Digest{};
        spec.entries.push_back(std::move(e));
    }
    return spec;
}

ByteVec big_bxml(std::uint64_t bytes) {
    BxmlWriter w;
    w.start("hero");
    const std::string chunk(65000, 'x');
    while (w.size() + chunk.size() + 7 + 12 <= bytes) w.text(chunk);
    return w.finish();
}

ArchiveSpec one_payload(ByteVec payload, std::string_view type, std::uint32_t version) {
    ArchiveSpec spec;
    spec.entries.push_back(entry("hostile/res", std::string(type), version, {fragment("DATA", std::move(payload), kZstd)}));
    return spec;
}

// `resources` resources that each pack their own copy of one document of `texts` text
// records, so no two of them share a range.
ArchiveSpec text_documents(std::string_view text, std::uint64_t texts, std::uint64_t resources) {
    BxmlWriter w;
    w.start("root");
    for (std::uint64_t i = texts; i > 0; --i) w.text(text);
    const ByteVec document = w.finish();
    ArchiveSpec spec;
    // A count of 0 is the one resource the shapes without a count of their own had.
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(resources, 1); ++i) {
        spec.entries.push_back(entry(format("hostile/res_{}", i), "AIData", 1, {fragment("DATA", document, kZstd)}));
    }
    return spec;
}

// The string set's former hash of an eight-byte text: one multiply-xorshift round over the
// length and one over the word, then a final multiply; the set kept the top 32 bits.
constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kFinal = 0xBF58476D1CE4E5B9ULL;

std::uint64_t inverse(std::uint64_t odd) {
    std::uint64_t x = odd;  // Newton's iteration doubles the correct low bits each round
    for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
    return x;
}

std::uint64_t undo_xorshift29(std::uint64_t y) {
    std::uint64_t x = y;
    for (int i = 0; i < 3; ++i) x = y ^ (x >> 29);
    return x;
}

bool plain_text(std::uint64_t w) {
    for (int i = 0; i < 8; ++i) {
        const auto b = static_cast<std::uint8_t>(w >> (8 * i));
        if (b < 0x21 || b > 0x7E) return false;
    }
    return true;
}

// Walks the final values that share their top half and maps each back to its word.
ByteVec colliding_bxml(std::uint64_t count) {
    const std::uint64_t inv_final = inverse(kFinal);
    const std::uint64_t inv_mul = inverse(kMul);
    BxmlWriter w;
    w.start("hero");
    std::uint64_t found = 0;
    for (std::uint64_t low = 0; found < count && low < (std::uint64_t{1} << 32); ++low) {
        const std::uint64_t final_value = (std::uint64_t{0x5EED} << 32) | low;
        const std::uint64_t before_final = final_value * inv_final;
        const std::uint64_t mixed = undo_xorshift29(before_final);
        const std::uint64_t word = (mixed * inv_mul) ^ (8 * kMul);
        if (!plain_text(word)) continue;
        char text[9] = {};
        std::memcpy(text, &word, 8);
        if (std::string_view(text).find("hero") != std::string_view::npos) continue;
        w.text(std::string_view(text, 8));
        ++found;
    }
    return w.finish();
}

ByteVec long_text(std::uint64_t bytes) {
    std::string s = "hero_";
    s.resize(bytes, 'n');
    return ByteVec(s.begin(), s.end());
}

ByteVec material_names(std::uint64_t count, std::uint64_t bytes) {
    MaterialSpec spec;
    const ByteVec name = long_text(bytes);
    spec.names = {std::string(name.begin(), name.end())};
    spec.params.resize(count);  // kind 1 with no value bytes, all naming string 0
    return build_material_v1(spec);
}

ByteVec material_uris(std::uint64_t count, std::uint64_t bytes) {
    MaterialSpec spec;
    const ByteVec uri = long_text(bytes);
    spec.uris = {"eaid://" + std::string(uri.begin(), uri.end())};
    for (std::uint64_t i = 0; i < count; ++i) {
        spec.names.push_back(format("p{}", i));
        MaterialParam p;
        p.kind = 2;
        p.name = i;
        p.uri = 0;
        spec.params.push_back(p);
    }
    return build_material_v1(spec);
}

// A zstd fragment that keeps only the packed bytes, so a spec of many large fragments does not
// hold their decoded bytes as well.
FragmentSpec packed_fragment(std::string_view tag, const ByteVec& payload) {
    FragmentSpec f;
    f.tag = fourcc(tag);
    f.codec = kZstd;
    f.decoded_size = payload.size();
    f.packed = pack_payload(payload, kZstd);
    return f;
}

// `resources` resources, each its own zstd range of the payload. The packed bytes are made once.
ArchiveSpec own_ranges(const ByteVec& payload, std::uint64_t resources, std::uint64_t fragments) {
    const FragmentSpec f = packed_fragment("DATA", payload);
    vantrell::Md5 digest;
    for (std::uint64_t i = 0; i < fragments; ++i) digest.update(payload);
    const vantrell::Md5Digest hash = digest.finish();
    ArchiveSpec spec;
    for (std::uint64_t i = 0; i < resources; ++i) {
        EntrySpec e = entry(format("hostile/res_{}", i), "AIData", 1, std::vector<FragmentSpec>(fragments, f));
        e.hash = hash;
        spec.entries.push_back(std::move(e));
    }
    return spec;
}

// `resources` resources, each its own zstd fragment of one single-segment frame whose content,
// and so whose window, is `window` bytes of 0x90 in RLE blocks: about 4 KiB packed for 128 MiB.
ArchiveSpec single_segment_frames(std::uint32_t window, std::uint64_t resources) {
    ByteWriter w;
    w.u32(0xFD2FB528)  // zstd frame magic
     .u8(0xA0)         // descriptor: 4-byte content size, single segment, no checksum, no dictionary
     .u32(window);     // content size, and so the window
    constexpr std::uint32_t kBlock = 128 * 1024;
    for (std::uint32_t left = window; left > 0;) {
        const std::uint32_t size = std::min(left, kBlock);
        left -= size;
        // Block header: bit 0 last block, bits 1-2 type 1 (RLE), bits 3-23 size; then the byte.
        const std::uint32_t header = (size << 3) | (1u << 1) | (left == 0 ? 1u : 0u);
        w.u8(static_cast<std::uint8_t>(header)).u16(static_cast<std::uint16_t>(header >> 8)).u8(0x90);
    }
    FragmentSpec f;
    f.tag = fourcc("BULK");
    f.codec = kZstd;
    f.decoded_size = window;
    f.packed = w.take();
    ArchiveSpec spec;
    for (std::uint64_t i = 0; i < resources; ++i) {
        EntrySpec e = entry(format("window/res_{}", i), "GfxSRVResource", 2, {f});
        // The hash of an unchanged resource is never checked, so any value does.
        e.hash = vantrell::Md5Digest{};
        spec.entries.push_back(std::move(e));
    }
    return spec;
}

// Bytes of the high half only, so no source is among them, and random enough in their low seven
// bits that the codecs work on every byte; each resource's seed makes its range its own.
ByteVec plain_bytes(std::uint64_t bytes, std::uint64_t seed) {
    ByteVec out(bytes);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::uint8_t& b : out) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        b = static_cast<std::uint8_t>(0x80 | (x >> 57));
    }
    return out;
}

ArchiveSpec large_fragments(std::uint64_t resources, std::uint64_t bytes) {
    constexpr std::uint8_t kCodes[] = {kZstd, kStored, kZlib};
    ArchiveSpec spec;
    for (std::uint64_t i = 0; i < resources; ++i) {
        const ByteVec payload = plain_bytes(bytes, i);
        EntrySpec e = entry(format("hero/large_{}", i), "GfxSRVResource", 2);
        e.fragments.push_back(fragment("BULK", payload, kCodes[i % 3]));
        e.hash = vantrell::Md5Digest{};
        spec.entries.push_back(std::move(e));
    }
    return spec;
}

// The even resources share one document's packed bytes, each at its own range; the odd ones are
// plain bytes seeded by their index.
ArchiveSpec interleaved_documents(std::uint64_t resources, std::uint64_t texts, std::uint64_t bytes) {
    // Texts of 1 KiB that start with the source: the documents are large while their change
    // records stay few, so what the run holds is the blocks, not the report.
    const std::string long_text = "hero" + std::string(1020, 'x');
    BxmlWriter w;
    w.start("root");
    for (std::uint64_t i = texts; i > 0; --i) w.text(long_text);
    const ByteVec document = w.finish();
    const FragmentSpec text = packed_fragment("DATA", document);
    vantrell::Md5 digest;
    digest.update(document);
    const vantrell::Md5Digest hash = digest.finish();
    ArchiveSpec spec;
    for (std::uint64_t i = 0; i < resources; ++i) {
        if (i % 2 == 0) {
            EntrySpec e = entry(format("hostile/text_{}", i), "AIData", 1, {text});
            e.hash = hash;
            spec.entries.push_back(std::move(e));
        } else {
            EntrySpec e = entry(format("hostile/plain_{}", i), "GfxSRVResource", 2,
                                {packed_fragment("BULK", plain_bytes(bytes, i))});
            e.hash = vantrell::Md5Digest{};
            spec.entries.push_back(std::move(e));
        }
    }
    return spec;
}

// Plain bytes of one MiB seeded by `seed`, repeated to `bytes`: the packed fragment is small, so
// the time goes to the decoded blocks' pages rather than to reading the archive.
ByteVec repeated_plain_bytes(std::uint64_t bytes, std::uint64_t seed) {
    const ByteVec unit = plain_bytes(kMiB, seed);
    ByteVec out(bytes);
    for (std::uint64_t at = 0; at < bytes; at += kMiB)
        std::copy_n(unit.begin(), std::min(kMiB, bytes - at), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

ArchiveSpec alternating_sizes(std::uint64_t resources, std::uint64_t big, std::uint64_t small) {
    ArchiveSpec spec;
    for (std::uint64_t i = 0; i < resources; ++i) {
        EntrySpec e = entry(format("hero/size_{}", i), "GfxSRVResource", 2,
                            {packed_fragment("BULK", repeated_plain_bytes(i % 2 == 0 ? big : small, i))});
        e.hash = vantrell::Md5Digest{};
        spec.entries.push_back(std::move(e));
    }
    return spec;
}

std::uint64_t arg_or(int argc, char** argv, int i, std::uint64_t fallback) {
    return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: %s SHAPE OUTPUT [COUNT] [MIB]\n", argc > 0 ? argv[0] : "make_hostile_archive");
        return 2;
    }
    const std::string_view shape = argv[1];
    ArchiveSpec spec;
    if (shape == "shared-clean") {
        spec = shared_range(ByteVec(arg_or(argc, argv, 4, 512) * kMiB, 0x90), arg_or(argc, argv, 3, 64), "GfxSRVResource", 2);
    } else if (shape == "shared-source") {
        spec = shared_range(big_bxml(arg_or(argc, argv, 4, 512) * kMiB), arg_or(argc, argv, 3, 4), "AIData", 1);
    } else if (shape == "shared-fragments") {
        spec = shared_range(big_bxml(arg_or(argc, argv, 4, 512) * kMiB), 1, "AIData", 1);
        EntrySpec& e = spec.entries[0];
        for (std::uint64_t i = 1; i < arg_or(argc, argv, 3, 255); ++i) {
            FragmentSpec shared = e.fragments[0];
            shared.packed.reset();
            shared.same_range_as = std::pair{std::size_t{0}, std::size_t{0}};
            e.fragments.push_back(shared);
        }
        e.hash = vantrell::Md5Digest{};
    } else if (shape == "parallel") {
        const std::uint64_t count = arg_or(argc, argv, 3, 8);
        const std::uint64_t size = arg_or(argc, argv, 4, 512) * kMiB;
        for (std::uint64_t i = 0; i < count; ++i) {
            FragmentSpec f;
            f.tag = fourcc("BULK");
            f.codec = kZstd;
            f.decoded_size = size;
            f.packed = pack_payload(ByteVec(size, static_cast<std::uint8_t>(0x90 + i % 64)), kZstd);
            EntrySpec e = entry(format("parallel/res_{}", i), "GfxSRVResource", 2);
            e.fragments.push_back(std::move(f));
            e.hash = vantrell::Md5Digest{};
            spec.entries.push_back(std::move(e));
        }
    } else if (shape == "bxml-changes") {
        spec = text_documents("x", arg_or(argc, argv, 3, 10000000), arg_or(argc, argv, 4, 1));
    } else if (shape == "bxml-renames") {
        spec = text_documents("hero", arg_or(argc, argv, 3, 8000000), arg_or(argc, argv, 4, 1));
    } else if (shape == "material-names") {
        spec = one_payload(material_names(arg_or(argc, argv, 3, 16384), arg_or(argc, argv, 4, 1) * kMiB), "GfxMaterialRes", 1);
    } else if (shape == "material-uris") {
        spec = one_payload(material_uris(arg_or(argc, argv, 3, 16384), arg_or(argc, argv, 4, 1) * kMiB), "GfxMaterialRes", 1);
    } else if (shape == "bxml-collide") {
        spec = one_payload(colliding_bxml(arg_or(argc, argv, 3, 60000)), "AIData", 1);
    } else if (shape == "pkg-repeated-pool") {
        spec = own_ranges(repeated_pool_pkg(arg_or(argc, argv, 3, 524288)), arg_or(argc, argv, 4, 1), 1);
    } else if (shape == "kept-new-bytes") {
        spec = own_ranges(big_bxml(arg_or(argc, argv, 4, 60) * kMiB), arg_or(argc, argv, 3, 64), 2);
    } else if (shape == "bxml-attribute-count") {
        spec = own_ranges(attribute_count_bxml(), arg_or(argc, argv, 3, 10000), 1);
    } else if (shape == "zstd-window-past") {
        spec = single_segment_frames((std::uint32_t{1} << 27) + 1, arg_or(argc, argv, 3, 64));
    } else if (shape == "zstd-window-limit") {
        spec = single_segment_frames(std::uint32_t{1} << 27, arg_or(argc, argv, 3, 64));
    } else if (shape == "large-fragments") {
        spec = large_fragments(arg_or(argc, argv, 3, 24), arg_or(argc, argv, 4, 80) * kMiB);
    } else if (shape == "bxml-interleaved") {
        spec = interleaved_documents(arg_or(argc, argv, 3, 16), 40000, arg_or(argc, argv, 4, 64) * kMiB);
    } else if (shape == "alternating-sizes") {
        spec = alternating_sizes(arg_or(argc, argv, 3, 40), arg_or(argc, argv, 4, 200) * kMiB, 34 * kMiB);
    } else {
        std::fprintf(stderr, "unknown shape %s\n", argv[1]);
        return 2;
    }
    const ByteVec bytes = build_archive(spec).bytes;
    write_file(argv[2], bytes);
    std::printf("%zu bytes\n", bytes.size());
    return 0;
}
