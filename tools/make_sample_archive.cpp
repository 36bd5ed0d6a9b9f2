// Writes a small, deterministic sample archive for the demo: a handful of resources of several
// types whose fragments use every codec family. Usage: make_sample_archive OUTPUT
#include <cstdio>
#include <string>

#include "payload/bxml.hpp"
#include "support/archive_builder.hpp"
#include "support/bxml_builder.hpp"
#include "support/bytes.hpp"
#include "support/material_builder.hpp"
#include "support/mesh_builder.hpp"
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

// A mesh whose buffers and material are named after the car, so renaming it rewrites them.
ByteVec car_mesh(std::uint32_t version, const std::string& name) {
    vantrell::test::MeshSpec mesh;
    mesh.version = version;
    mesh.vertex_uris = {"eaid://" + name + "/vb0"};
    mesh.index_uris = {"eaid://" + name + "/ib0"};
    mesh.material_uris = {"eaid://hero_car_paint"};
    return vantrell::test::build_mesh(mesh);
}

ByteVec car_material() {
    vantrell::test::MaterialSpec material;
    material.shader = "eaid://shaders/car_paint";
    material.names = {"albedo", "hero_car_tint"};
    material.uris = {"eaid://textures/hero_car_paint.dds"};
    material.params = {vantrell::test::MaterialParam{.kind = 2, .name = 0, .uri = 0},
                       vantrell::test::MaterialParam{.kind = 1, .name = 1, .value_offset = 0, .value_size = 4}};
    material.values.assign(4, 0x3F);
    return vantrell::test::build_material(material, 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argc > 0 ? argv[0] : "make_sample_archive");
        return 2;
    }

    using namespace vantrell::test;
    const ByteVec racing_line = build_bxml(bxml_element(
        "RacingLine", {{"car", "hero_car_body"}},
        {bxml_element("Point", {{"x", "10.5"}, {"y", "2.0"}}), bxml_element("Point", {{"x", "14.0"}, {"y", "3.5"}})}));
    const auto racing_line_stats = vantrell::measure_tsmd(racing_line);
    if (!racing_line_stats) {
        std::fprintf(stderr, "%s\n", racing_line_stats.error().text().c_str());
        return 1;
    }

    vantrell::test::ArchiveSpec spec;
    spec.version = 4;
    spec.entries = {
        entry("hero_car_body", "GfxMeshRes", 65536,
              {fragment("temp", car_mesh(65536, "hero_car_body")), fragment("data", filler(4096, 2), vantrell::test::kZlib)}),
        entry("hero_car_wheel", "GfxMeshRes", 65536, {fragment("temp", car_mesh(65536, "hero_car_wheel"), 16)}),
        entry("hero_car_paint", "GfxMaterialRes", 1, {fragment("data", car_material(), vantrell::test::kZstd)}),
        // A racing line that names the car, with the statistics block derived from it.
        entry("track_racing_line", "AISplineData", 1,
              {fragment("bxml", racing_line, vantrell::test::kZlib), fragment("tsmd", *racing_line_stats)}),
        entry("hero_car_lod", "GfxMeshRes", 327680, {fragment("temp", car_mesh(327680, "hero_car_lod"), 129)}),
        entry("track_surface", "GfxSurfaceRes", 2, {fragment("data", filler(64, 7), 144)}),
        // A shader resource view naming a texture: renaming hero_car rewrites the reference too.
        entry("hero_car_body_srv", "GfxSRVResource", 2,
              {fragment("DATA", vantrell::test::build_srv("eaid://hero_car_body.dds"))}),
    };
    const ByteVec bytes = vantrell::test::build_archive(spec).bytes;
    vantrell::test::write_file(argv[1], bytes);
    return 0;
}
