/*
 * Checks GfxSurfaceRes metadata and locates the external mipmap file name in it. It reads a length
 * byte and a name field of that length, then, for version 9 only, a reserved byte that must be
 * zero. Next come a 32-bit row count, rows of 25 bytes (26 in version 9) and exactly 8 trailing
 * bytes. The result pairs the name, stripped of trailing zero bytes, with the byte range of the
 * whole field.
 */
#include "payload/surface.hpp"

#include <string_view>

#include "base/utf8.hpp"

namespace vantrell {

namespace {

constexpr std::string_view kMipmapsSuffix = ".mipmaps";

}  // namespace

Result<SurfaceMetadata> parse_surface_metadata(Bytes payload, std::uint32_t type_version) {
    if (type_version != 8 && type_version != 9) return fail("Unsupported surface metadata version");
    if (payload.empty()) return fail("Empty mipmap metadata");
    ByteReader reader(payload);
    VT_TRY(const std::uint64_t field_length, reader.u8());
    // The field and its length byte must both fit, so a 10-byte payload allows a field of at most
    // 9 bytes.
    if (field_length >= payload.size()) return fail(std::string(kTruncatedBinaryData));

    VT_TRY(const Bytes field, reader.bytes(field_length));
    VT_CHECK(validate_utf8(field));
    std::string_view name = as_text(field);
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    if (name.empty()) return fail("Invalid external mipmap filename");
    if (name.find('\0') != std::string_view::npos) return fail("Embedded NUL in external mipmap filename");
    if (!name.ends_with(kMipmapsSuffix)) return fail("Invalid external mipmap filename");

    if (type_version == 9) {
        VT_TRY(std::uint8_t reserved, reader.u8());
        if (reserved != 0) return fail("Unknown surface reserved field");
    }
    VT_TRY(std::uint32_t rows, reader.u32());
    const std::uint64_t rows_start = reader.position();
    const std::uint64_t row_size = type_version == 9 ? 26 : 25;
    VT_TRY(std::uint64_t rows_end, table_end(payload, rows_start, rows, row_size));
    // Exactly 8 bytes must follow the last row; any other amount is refused.
    if (payload.size() - rows_end != 8) return fail("Unknown mipmap metadata layout");

    // Only the leading bytes of each row are checked: the reserved byte in version 9, then the
    // compression code. The other bytes are not examined.
    for (std::uint64_t row = rows_start; row < rows_end; row += row_size) {
        ByteReader fields(payload, row);
        if (type_version == 9) {
            VT_TRY(const std::uint8_t reserved, fields.u8());
            if (reserved != 0) return fail("Unknown mipmap row reserved field");
        }
        VT_TRY(const std::uint8_t compression, fields.u8());
        if (compression != 0 && compression != 3 && compression != 4) return fail("Unknown mipmap compression");
    }
    // The range starts at 1, just past the length byte, and covers the stripped zero bytes as
    // well.
    return SurfaceMetadata{std::string(name), ByteRange{1, 1 + field_length}};
}

}  // namespace vantrell
