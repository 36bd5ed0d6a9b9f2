// Writes the deterministic archives the conversion benchmark runs on.
//
//   make_bench_archive OUTPUT            about 1 GiB: 20,000 resources (SRV, AISplineData with its
//                                        TSMD companion, surface metadata), SRV and surface ones
//                                        with a bulk fragment; zstd, zlib and stored fragments mixed; about 1%
//                                        of the resources hold the source "harbor_district"
//   make_bench_archive --size MIB OUTPUT the same kind of archive of about MIB MiB (20,000
//                                        resources per 1024 MiB); 1024 gives the archive above
//   make_bench_archive --crafted OUTPUT  one resource of 255 fragments that all share a single zstd
//                                        range inflating to 512 MiB
//   make_bench_archive --meshes COUNT MIB OUTPUT
//                                        COUNT GfxMeshRes v0x50000 resources, each with a vertex
//                                        data tail of MIB MiB (every other byte 0) and one vertex
//                                        buffer URI holding "red_bay"; zstd
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.hpp"
#include "base/md5.hpp"
#include "payload/bxml.hpp"
#include "support/archive_builder.hpp"
#include "support/bxml_builder.hpp"
#include "support/bytes.hpp"
#include "support/mesh_builder.hpp"
#include "support/srv_builder.hpp"

namespace {

using vantrell::ByteVec;
using vantrell::format;
using namespace vantrell::test;

constexpr std::size_t kResources = 20000;
constexpr std::string_view kSource = "harbor_district";

// xorshift64*: the same archive on every run and machine.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1DULL;
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Half noise, half runs, so the packed fragments really are compressed. Every byte lies in
// 0x80-0xFF, where no ASCII source can match by chance.
ByteVec bulk(Random& rng, std::size_t size) {
    ByteVec out;
    out.reserve(size);
    while (out.size() < size) {
        const std::size_t run = 16 + rng.below(48);
        if (rng.below(2) == 0) {
            for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<std::uint8_t>(0x80 | rng.next()));
        } else {
            out.insert(out.end(), run, static_cast<std::uint8_t>(0x80 | rng.below(8)));
        }
    }
    out.resize(size);
    return out;
}

std::uint8_t pick_codec(Random& rng) {
    static constexpr std::uint8_t kCodecs[] = {kZstd, kZstd, kZlib, kStored, 16, 129};
    return kCodecs[rng.below(sizeof kCodecs)];
}

EntrySpec make_resource(std::size_t i, Random& rng) {
    const bool holds_source = i % 100 == 37;
    const std::string place = holds_source ? std::string(kSource) : format("district_{}", i % 97);
    const std::string id = format("world/{}/res_{}", place, i);
    EntrySpec e;
    switch (i % 3) {
        case 0:
            e = entry(id, "GfxSRVResource", 2,
                      {fragment("DATA", build_srv(format("eaid://{}/texture_{}", place, i)), pick_codec(rng))});
            break;
        case 1: {
            const ByteVec doc =
                build_bxml(bxml_element("spline", {{"ref", place}, {"id", format("{}", i)}},
                                        {bxml_element("point", {{"x", "1"}}), bxml_text_node(format("node {}", i))}));
            auto stats = vantrell::measure_tsmd(doc);
            if (!stats) std::abort();
            const std::uint8_t codec = pick_codec(rng);
            e = entry(id, "AISplineData", 1, {fragment("BXML", doc, codec), fragment("TSMD", *stats, codec)});
            break;
        }
        default: {
            SurfaceSpec surface;
            surface.version = 9;
            surface.name_field = surface_name_field(format("{}_{}.mipmaps", place, i), 4);
            surface.rows = {SurfaceRow{3, 0}, SurfaceRow{0, 0}};
            e = entry(id, "GfxSurfaceRes", 9, {fragment("MIPS", build_surface_metadata(surface), pick_codec(rng))});
            break;
        }
    }
    // The bulk of the archive's bytes, in a second fragment of the resources that may have one
    // (a spline resource is exactly its document and statistics).
    if (i % 3 != 1) e.fragments.push_back(fragment("BULK", bulk(rng, 66 * 1024 + rng.below(108 * 1024)), pick_codec(rng)));
    return e;
}

// A mesh of a large model: a few URIs before megabytes of vertex data, whose every other byte
// is 0 (16-bit values with a small high byte). The other bytes lie in 0x80-0xFF, where no ASCII
// source can match by chance.
EntrySpec make_mesh(std::size_t i, Random& rng, std::size_t tail_bytes) {
    MeshSpec mesh;
    mesh.vertex_uris = {format("eaid://meshes/red_bay/hull_{}/vertices", i)};
    mesh.index_uris = {format("eaid://meshes/hull_{}/indices", i)};
    mesh.material_uris = {format("materials/hull_{}", i)};
    mesh.lead_in.assign(64, 0);
    mesh.tail.assign(tail_bytes, 0);
    for (std::size_t b = 1; b < tail_bytes; b += 2) mesh.tail[b] = static_cast<std::uint8_t>(0x80 | rng.below(64));
    return entry(format("world/harbor/hull_{}", i), "GfxMeshRes", kMeshV5, {fragment("DATA", build_mesh(mesh), kZstd)});
}

// Writes the large archive of `resources` resources one resource at a time, so that a
// multi-gigabyte archive needs no more memory than its directory: the packed data goes to a
// scratch file first, the directory is built from the packed sizes alone, and the file is the
// header and directory followed by the scratch file's bytes. The bytes are the ones the
// archive builder makes from the whole archive in memory.
template <class MakeResource>
std::uint64_t write_large_archive(const std::filesystem::path& output, std::size_t resources, MakeResource make_resource) {
    const std::filesystem::path scratch = output.string() + ".data";
    std::ofstream data(scratch, std::ios::binary | std::ios::trunc);
    Random rng{0x9E3779B97F4A7C15ULL};
    ArchiveSpec skeleton;
    skeleton.version = 4;
    skeleton.entries.reserve(resources);
    std::uint64_t placed = 0;
    for (std::size_t i = 0; i < resources; ++i) {
        EntrySpec e = make_resource(i, rng);
        vantrell::Md5 digest;
        for (FragmentSpec& f : e.fragments) {
            const ByteVec packed = pack_payload(f.payload, f.codec);
            data.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
            digest.update(f.payload);
            f.decoded_size = f.payload.size();
            f.packed_size = packed.size();
            f.offset = placed;
            f.packed = ByteVec{};
            f.payload = ByteVec{};
            placed += packed.size();
        }
        e.hash = digest.finish();
        skeleton.entries.push_back(std::move(e));
    }
    data.close();
    const ByteVec head = build_archive(skeleton).bytes;
    {
        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        std::ifstream in(scratch, std::ios::binary);
        out << in.rdbuf();
        if (!out) std::abort();
    }
    std::filesystem::remove(scratch);
    return head.size() + placed;
}

ArchiveSpec crafted_archive() {
    constexpr std::uint64_t kInflated = 512ULL * 1024 * 1024;
    ArchiveSpec spec;
    spec.version = 4;
    EntrySpec e = entry(format("world/{}/flood", kSource), "GfxSRVResource", 2);
    FragmentSpec first;
    first.tag = fourcc("BULK");
    first.codec = kZstd;
    first.packed = pack_payload(ByteVec(kInflated, 0x90), kZstd);
    first.decoded_size = kInflated;
    e.fragments.push_back(first);
    for (int k = 1; k < 255; ++k) {
        FragmentSpec shared = first;
        shared.packed.reset();
        shared.same_range_as = std::pair{std::size_t{0}, std::size_t{0}};
        e.fragments.push_back(shared);
    }
    // No payloads are given, so the builder's default hash would be of nothing; any value does,
    // since an unchanged resource keeps the hash it has.
    e.hash = vantrell::Md5Digest{};
    spec.entries.push_back(std::move(e));
    return spec;
}

}  // namespace

int main(int argc, char** argv) {
    const bool crafted = argc == 3 && std::strcmp(argv[1], "--crafted") == 0;
    const bool sized = argc == 4 && std::strcmp(argv[1], "--size") == 0;
    const bool meshes = argc == 5 && std::strcmp(argv[1], "--meshes") == 0;
    const long mib = sized ? std::strtol(argv[2], nullptr, 10) : meshes ? std::strtol(argv[3], nullptr, 10) : 1024;
    const long count = meshes ? std::strtol(argv[2], nullptr, 10) : 1;
    if ((argc != 2 && !crafted && !sized && !meshes) || mib <= 0 || count <= 0) {
        std::fprintf(stderr, "usage: %s [--crafted | --size MIB | --meshes COUNT MIB] OUTPUT\n",
                     argc > 0 ? argv[0] : "make_bench_archive");
        return 2;
    }
    if (meshes) {
        const auto tail = static_cast<std::size_t>(mib) << 20;
        const std::uint64_t size = write_large_archive(argv[argc - 1], static_cast<std::size_t>(count),
                                                       [&](std::size_t i, Random& rng) { return make_mesh(i, rng, tail); });
        std::printf("%llu bytes\n", static_cast<unsigned long long>(size));
        return 0;
    }
    if (crafted) {
        const ByteVec bytes = build_archive(crafted_archive()).bytes;
        write_file(argv[argc - 1], bytes);
        std::printf("%zu bytes\n", bytes.size());
        return 0;
    }
    const std::size_t resources = std::max<std::size_t>(1, kResources * static_cast<std::size_t>(mib) / 1024);
    std::printf("%llu bytes\n",
                static_cast<unsigned long long>(write_large_archive(argv[argc - 1], resources, make_resource)));
    return 0;
}
