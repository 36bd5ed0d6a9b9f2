#include "payload/pvs.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace vantrell {

namespace {

constexpr std::uint64_t kObjectDataSize = 8;
// The longest name whose area (rounded down to 4, plus 4) still has a 32-bit size.
constexpr std::uint64_t kMaxNameLength = 4294967291ULL;

// A name already written to the output, by position: the output may reallocate as it grows.
struct NameAt {
    std::uint64_t offset;
    std::uint64_t length;
};

struct NameHash {
    const ByteVec* out;
    std::size_t operator()(const NameAt& n) const {
        return std::hash<std::string_view>{}(as_text(Bytes(out->data() + n.offset, n.length)));
    }
};

struct NameEqual {
    const ByteVec* out;
    bool operator()(const NameAt& a, const NameAt& b) const {
        return a.length == b.length && std::equal(out->begin() + static_cast<std::ptrdiff_t>(a.offset),
                                                  out->begin() + static_cast<std::ptrdiff_t>(a.offset + a.length),
                                                  out->begin() + static_cast<std::ptrdiff_t>(b.offset));
    }
};

}  // namespace

FieldCount pvs_fields(Bytes payload) {
    const auto count = read_u32(payload, 0);
    if (!count) return {};
    return {std::min<std::uint64_t>(*count, payload.size() / 16), payload.size()};
}

Result<ByteVec> rewrite_pvs(Bytes payload, AdapterContext& ctx) {
    ByteReader reader(payload);
    VT_TRY(const std::uint64_t count, reader.u32());
    // Every record takes at least 16 bytes, which bounds the count before anything is allocated.
    VT_CHECK(table_end(payload, 4, count, 16));

    ByteVec out;
    out.reserve(payload.size());
    push_bytes(out, payload.first(4));

    std::unordered_set<NameAt, NameHash, NameEqual> names(count, NameHash{&out}, NameEqual{&out});
    for (std::uint64_t i = 0; i < count; ++i) {
        VT_TRY(const std::uint64_t alloc, reader.u32());
        VT_TRY(const std::uint64_t used, reader.u32());
        if (alloc == 0 || alloc % 4 != 0 || used > alloc) return fail("Invalid PVS allocation");
        const std::uint64_t name_at = reader.position();
        VT_TRY(Bytes area, reader.bytes(alloc));
        if (std::any_of(area.begin() + static_cast<std::ptrdiff_t>(used), area.end(),
                        [](std::uint8_t b) { return b != 0; })) {
            return fail("Invalid PVS padding");
        }

        // A 0 as the last used byte is a counted terminator, kept as the record's choice.
        const std::uint64_t terminator = used > 0 && area[used - 1] == 0 ? 1 : 0;
        Bytes name = area.first(used - terminator);
        if (auto fault = utf8_fault(name)) return fail(std::move(*fault));
        if (std::find(name.begin(), name.end(), 0) != name.end()) return fail("PVS embedded NUL");

        const std::string renamed = rename_field(ctx, as_text(name), name_at, "visibility_object");
        // The name goes in after its two size fields, which are filled in once it is accepted.
        const std::uint64_t record = out.size();
        out.resize(record + 8);
        push_bytes(out, as_bytes(renamed));
        if (!names.insert(NameAt{record + 8, renamed.size()}).second) {
            return fail(format("Renaming creates a duplicate PVS object: {}", renamed));
        }
        if (renamed.size() > kMaxNameLength) return fail(std::string(k32BitSizeOverflow));
        const std::uint64_t new_alloc = renamed.size() / 4 * 4 + 4;
        VT_CHECK(write_u32_at(out, record, new_alloc));
        VT_CHECK(write_u32_at(out, record + 4, renamed.size() + terminator));
        out.insert(out.end(), new_alloc - renamed.size(), 0);

        VT_TRY(Bytes object, reader.bytes(kObjectDataSize));
        push_bytes(out, object);
    }
    if (reader.position() != payload.size()) return fail("Unknown PVS trailer");
    return out;
}

}  // namespace vantrell
