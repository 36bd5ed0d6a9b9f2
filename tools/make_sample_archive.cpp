// Writes a small, deterministic sample archive for the demo: a handful of resources of several
// types whose fragments use every codec family. Usage: make_sample_archive OUTPUT
#include <cstdio>
#include <string>

#include "support/archive_builder.hpp"
#include "support/bytes.hpp"
#include "support/srv_builder.hpp"

namespace {

using vantrell::ByteVec;
using vantrell::test::entry;
using vantrell::test::fragment;

// Repetitive but varied bytes, so the packed fragments really are compressed.
ByteVec filler(std::size_t size, std::uint8_t seed) {
    ByteVec out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i / 7) * 31 + seed);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argc > 0 ? argv[0] : "make_sample_archive");
        return 2;
    }

    vantrell::test::ArchiveSpec spec;
    spec.version = 4;
    spec.entries = {
        entry("hero_car_body", "GfxMeshRes", 65536,
              {fragment("temp", filler(96, 1)), fragment("data", filler(4096, 2), vantrell::test::kZlib)}),
        entry("hero_car_wheel", "GfxMeshRes", 65536, {fragment("temp", filler(2048, 3), 16)}),
        entry("hero_car_paint", "GfxMaterialRes", 1, {fragment("data", filler(512, 4), vantrell::test::kZstd)}),
        entry("track_racing_line", "AISplineData", 1, {fragment("bxml", filler(1024, 5), vantrell::test::kZlib)}),
        entry("hero_car_lod", "GfxMeshRes", 327680, {fragment("temp", filler(300, 6), 129)}),
        entry("track_surface", "GfxSurfaceRes", 2, {fragment("data", filler(64, 7), 144)}),
        // A shader resource view naming a texture: renaming hero_car rewrites the reference too.
        entry("hero_car_body_srv", "GfxSRVResource", 2,
              {fragment("DATA", vantrell::test::build_srv("eaid://hero_car_body.dds"))}),
    };
    const ByteVec bytes = vantrell::test::build_archive(spec).bytes;
    vantrell::test::write_file(argv[1], bytes);
    return 0;
}
