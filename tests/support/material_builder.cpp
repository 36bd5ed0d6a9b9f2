#include "support/material_builder.hpp"

#include "support/bytes.hpp"

namespace vantrell::test {

namespace {

// Bytes the adapter never interprets, distinct per position so that a moved or dropped byte shows.
ByteWriter& filler(ByteWriter& w, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) w.u8(static_cast<std::uint8_t>(0xA0 | (w.size() & 0x0F)));
    return w;
}

ByteVec pool_bytes(const std::vector<std::string>& strings) {
    ByteWriter w;
    for (const std::string& s : strings) w.cstr(s);
    return std::move(w).take();
}

bool refers_to_uri(const MaterialParam& p) { return p.kind == 2 || p.kind == 3; }

std::uint32_t name_offset(const MaterialSpec& spec, const MaterialParam& p) {
    if (p.name_offset) return *p.name_offset;
    return p.name < spec.names.size() ? material_pool_offset(spec.names, p.name) : 0;
}

std::uint32_t uri_offset(const MaterialSpec& spec, const MaterialParam& p) {
    if (p.uri_offset) return *p.uri_offset;
    return p.uri < spec.uris.size() ? material_pool_offset(spec.uris, p.uri) : 0;
}

std::uint32_t uri_length(const MaterialSpec& spec, const MaterialParam& p) {
    if (p.uri_length) return *p.uri_length;
    return p.uri < spec.uris.size() ? static_cast<std::uint32_t>(spec.uris[p.uri].size() + 1) : 0;
}

std::uint32_t count(const MaterialSpec& spec) {
    return spec.count ? *spec.count : static_cast<std::uint32_t>(spec.params.size());
}

}  // namespace

std::uint32_t material_pool_offset(const std::vector<std::string>& pool, std::size_t index) {
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < index; ++i) offset += pool[i].size() + 1;
    return static_cast<std::uint32_t>(offset);
}

ByteVec build_material_v1(const MaterialSpec& spec) {
    ByteWriter w;
    w.u32(count(spec));  // 0: parameter count
    for (const MaterialParam& p : spec.params) {
        w.u32(name_offset(spec, p))  // +0: name, from the name pool's start
            .u32(p.kind);            // +4: kind
        if (refers_to_uri(p)) {
            w.u32(uri_length(spec, p))   // +8: URI length, NUL included
                .u32(uri_offset(spec, p));  // +12: URI, from the URI pool's start
        } else {
            w.u32(p.value_offset)  // +8: first value field
                .u32(p.value_size);  // +12: second value field
        }
    }
    w.bytes(spec.values)                 // value area; the shader follows it
        .cstr(spec.shader)               // shader URI
        .bytes(pool_bytes(spec.names))   // name pool
        .bytes(pool_bytes(spec.uris))    // texture and sampler URI pool
        .bytes(spec.tail);               // tail
    return std::move(w).take();
}

ByteVec build_material_v2(const MaterialSpec& spec) {
    const ByteVec names = pool_bytes(spec.names);
    const ByteVec uris = pool_bytes(spec.uris);
    const ByteVec& mirror = spec.mirror ? *spec.mirror : uris;

    std::array<std::uint32_t, 5> sections{};
    if (spec.sections) {
        sections = *spec.sections;
    } else {
        std::uint64_t at = spec.preamble.size();
        sections[0] = static_cast<std::uint32_t>(at);  // shader
        at += spec.shader.size() + 1;
        sections[1] = static_cast<std::uint32_t>(at);  // name pool
        at += names.size();
        sections[2] = static_cast<std::uint32_t>(at);  // URI pool
        at += uris.size();
        sections[3] = static_cast<std::uint32_t>(at);  // mirrored URI pool
        at += mirror.size();
        sections[4] = static_cast<std::uint32_t>(at);  // tail
    }

    ByteWriter w;
    w.u32(count(spec));                                   // 0: parameter count
    filler(w, 8);                                         // 4: not interpreted
    for (std::uint32_t start : sections) w.u32(start);  // 12 to 28: section starts, from the table's end
    for (const MaterialParam& p : spec.params) {
        const bool heap = p.kind == 1 && p.sub_kind == 3;
        w.u32(name_offset(spec, p))  // +0: name, from the name pool's start
            .u32(p.kind);            // +4: kind
        filler(w, 4);                // +8: not interpreted
        w.u32(p.kind == 1 ? p.sub_kind : 0)                   // +12: sub-kind
            .u32(refers_to_uri(p) ? uri_length(spec, p) : 0);  // +16: URI length, NUL included
        filler(w, 8);                                          // +20: not interpreted
        w.u32(refers_to_uri(p) ? uri_offset(spec, p) : 0)  // +28: URI, from the URI pool's start
            .u32(heap ? uri_offset(spec, p) : 0);          // +32: heap URI, likewise
    }
    w.bytes(spec.preamble)  // not interpreted
        .cstr(spec.shader)  // shader URI
        .bytes(names)       // name pool
        .bytes(uris)        // texture and sampler URI pool
        .bytes(mirror)      // its mirrored copy
        .bytes(spec.tail);  // tail
    return std::move(w).take();
}

ByteVec build_material(const MaterialSpec& spec, std::uint32_t version) {
    return version == 2 ? build_material_v2(spec) : build_material_v1(spec);
}

}  // namespace vantrell::test
