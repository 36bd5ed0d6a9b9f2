// The fragment decoder on arbitrary packed bytes. Input: the compression code, the declared
// decoded size (u32, little-endian, bounded), then the packed bytes. A decoded payload has the
// declared size, the borrowing decoder gives the same bytes, and packing it again under its code
// decodes back to it.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "erp/codec.hpp"
#include "fuzz/fuzz_check.hpp"

using vantrell::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const vantrell::Bytes file(data, size);
    vantrell::ErpFragment fragment;
    fragment.codec = data[0];
    fragment.decoded_size = vantrell::load_u32(data + 1) % (vantrell::fuzz::kMaxFuzzDecoded + 1);
    fragment.start = 5;
    fragment.end = size;

    const auto decoded = vantrell::decode_fragment(file, fragment);
    const auto viewed = vantrell::decode_fragment_view(file, fragment);
    require(decoded.has_value() == viewed.has_value(), "both decoders agree on success");
    if (!decoded) {
        require(decoded.error() == viewed.error(), "both decoders give the same refusal");
        return 0;
    }
    require(decoded->size() == fragment.decoded_size, "decoded size as declared");
    require(std::ranges::equal(*decoded, viewed->view), "both decoders give the same bytes");

    const auto packed = vantrell::encode_fragment(*decoded, fragment.codec);
    require(packed.has_value(), "a decodable code can pack");
    vantrell::ErpFragment again = fragment;
    again.start = 0;
    again.end = packed->size();
    const auto round_trip = vantrell::decode_fragment(*packed, again);
    require(round_trip && *round_trip == *decoded, "packing and decoding gives the payload back");
    return 0;
}
