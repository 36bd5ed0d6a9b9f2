#include "erp/codec.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_counter.hpp"
#include "support/bytes.hpp"

namespace vantrell {
namespace {

// A file holding the packed bytes between some unrelated bytes, and the fragment that points there.
struct Packed {
    ByteVec file;
    ErpFragment fragment;
};

Packed place(const ByteVec& packed, std::uint64_t declared, Compression code) {
    Packed p;
    p.file.assign(7, 0xEE);
    p.file.insert(p.file.end(), packed.begin(), packed.end());
    p.file.insert(p.file.end(), 5, 0xDD);
    p.fragment.start = 7;
    p.fragment.end = 7 + packed.size();
    p.fragment.decoded_size = declared;
    p.fragment.codec = code;
    return p;
}

std::string decode_error(const ByteVec& packed, std::uint64_t declared, Compression code) {
    const Packed p = place(packed, declared, code);
    const auto r = decode_fragment(p.file, p.fragment);
    if (r) return "ok";
    EXPECT_EQ(r.error().chain().size(), 1u);
    return r.error().text();
}

ByteVec sample_payload(std::size_t size, std::uint32_t seed) {
    // Half repetitive text, half noise, so both codecs have work to do.
    std::mt19937 rng(seed);
    ByteVec out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = (i / 4096) % 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>("harbor_"[i % 7]);
    return out;
}

ByteVec zlib_stream(const ByteVec& payload) {
    uLongf size = compressBound(payload.size());
    ByteVec out(size);
    EXPECT_EQ(compress2(out.data(), &size, payload.data(), payload.size(), 6), Z_OK);
    out.resize(size);
    return out;
}

ByteVec zstd_frame(const ByteVec& payload) {
    ByteVec out(ZSTD_compressBound(payload.size()));
    const std::size_t size = ZSTD_compress(out.data(), out.size(), payload.data(), payload.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

std::string mismatch(std::uint64_t expected, std::uint64_t got) {
    return "Decoded size mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(got) + ".";
}

TEST(Codec, RoundTripsEveryCode) {
    const ByteVec payloads[] = {{}, {'x'}, sample_payload(1000, 1), sample_payload(700 * 1024, 2)};
    for (const Compression code : {0, 1, 3, 16, 17, 129, 144, 145}) {
        for (const ByteVec& payload : payloads) {
            SCOPED_TRACE(testing::Message() << "code " << int(code) << " size " << payload.size());
            const auto packed = encode_fragment(payload, code);
            ASSERT_TRUE(packed) << packed.error().text();
            const Packed p = place(*packed, payload.size(), code);
            const auto decoded = decode_fragment(p.file, p.fragment);
            ASSERT_TRUE(decoded) << decoded.error().text();
            EXPECT_EQ(*decoded, payload);
            const auto view = decode_fragment_view(p.file, p.fragment);
            ASSERT_TRUE(view);
            EXPECT_TRUE(std::ranges::equal(view->view, payload));
        }
    }
}

TEST(Codec, EncodesWithTheLibrariesAtTheirLevels) {
    const ByteVec payload = sample_payload(50000, 3);
    const auto zlib = encode_fragment(payload, 1);
    ASSERT_TRUE(zlib);
    EXPECT_EQ(*zlib, zlib_stream(payload));  // 78 9C: zlib framing, default level class
    const auto zstd = encode_fragment(payload, 16);
    ASSERT_TRUE(zstd);
    EXPECT_EQ(*zstd, zstd_frame(payload));
    const ByteVec stored = sample_payload(10, 4);
    EXPECT_EQ(encode_fragment(stored, 129).value(), stored);
}

TEST(Codec, StoredFragmentsAreBorrowedAndChecked) {
    const ByteVec ten(10, 'a');
    const Packed p = place(ten, 10, 144);
    auto view = decode_fragment_view(p.file, p.fragment);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->view.data(), p.file.data() + 7);
    EXPECT_EQ(view->view.size(), 10u);
    EXPECT_TRUE(view->owned.empty());

    EXPECT_EQ(decode_error(ten, 12, 0), mismatch(12, 10));
    EXPECT_EQ(decode_error(ten, 9, 145), mismatch(9, 10));
    EXPECT_EQ(decode_error({}, 0, 129), "ok");
}

TEST(Codec, FragmentPayloadKeepsItsViewAcrossCopiesAndMoves) {
    FragmentPayload owning(sample_payload(100, 5));
    const ByteVec expected = owning.owned;
    FragmentPayload copy = owning;
    EXPECT_EQ(copy.view.data(), copy.owned.data());
    FragmentPayload moved = std::move(owning);
    EXPECT_EQ(moved.view.data(), moved.owned.data());
    EXPECT_TRUE(owning.view.empty());
    copy = std::move(moved);
    EXPECT_EQ(copy.view.data(), copy.owned.data());
    EXPECT_TRUE(std::ranges::equal(copy.view, expected));

    const ByteVec file(20, 'z');
    FragmentPayload borrowed(Bytes(file).subspan(3, 4));
    FragmentPayload borrowed_copy = borrowed;
    EXPECT_EQ(borrowed_copy.view.data(), file.data() + 3);
    copy = borrowed_copy;
    EXPECT_EQ(copy.view.data(), file.data() + 3);
    EXPECT_EQ(std::move(copy).take(), ByteVec(4, 'z'));
    EXPECT_EQ(std::move(borrowed).take(), ByteVec(4, 'z'));
}

TEST(Codec, SizeCapComesFirst) {
    EXPECT_EQ(decode_error({}, 536870913, 0), "Decoded fragment exceeds 512 MiB.");
    EXPECT_EQ(decode_error({1, 2, 3}, 536870913, 1), "Decoded fragment exceeds 512 MiB.");
    EXPECT_EQ(decode_error({1, 2, 3}, 536870913, 2), "Decoded fragment exceeds 512 MiB.");
    EXPECT_EQ(decode_error({}, 536870912, 0), mismatch(536870912, 0));
}

TEST(Codec, UnsupportedCodeFailsBothWays) {
    const ByteVec payload{1, 2, 3};
    for (const Compression code : {2, 4, 128, 255}) {
        const std::string message = "Unsupported compression " + std::to_string(code);
        EXPECT_EQ(decode_error(payload, 3, code), message);
        const auto r = encode_fragment(payload, code);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), message);
    }
}

TEST(Codec, ZlibStreamFaults) {
    const ByteVec hundred = sample_payload(100, 6);
    const ByteVec stream = zlib_stream(hundred);

    EXPECT_EQ(decode_error(stream, 50, 1), mismatch(50, 51));
    EXPECT_EQ(decode_error(stream, 150, 1), mismatch(150, 100));

    ByteVec bad_header = stream;
    bad_header[1] ^= 0x01;
    EXPECT_EQ(decode_error(bad_header, 100, 1), "corrupt deflate stream");
    ByteVec bad_checksum = stream;
    bad_checksum.back() ^= 0x01;
    EXPECT_EQ(decode_error(bad_checksum, 100, 1), "corrupt deflate stream");

    // Cut short: whatever was decoded goes to the size check.
    const ByteVec big = sample_payload(100000, 7);
    ByteVec cut = zlib_stream(big);
    cut.resize(cut.size() / 2);
    const std::string error = decode_error(cut, big.size(), 1);
    EXPECT_TRUE(error.starts_with("Decoded size mismatch: expected 100000, got ")) << error;
    EXPECT_NE(error, mismatch(100000, 100000));
    EXPECT_EQ(decode_error({}, 0, 1), "ok");
    EXPECT_EQ(decode_error({}, 1, 1), mismatch(1, 0));

    // Bytes after the end of the stream are not read.
    ByteVec trailing = stream;
    trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
    EXPECT_EQ(decode_error(trailing, 100, 1), "ok");
}

TEST(Codec, ZstdStreamFaults) {
    const ByteVec hundred = sample_payload(100, 8);
    const ByteVec frame = zstd_frame(hundred);

    EXPECT_EQ(decode_error(frame, 50, 3), mismatch(50, 51));
    EXPECT_EQ(decode_error(frame, 150, 17), mismatch(150, 100));

    for (const std::size_t keep : {std::size_t{1}, std::size_t{5}, frame.size() / 2, frame.size() - 1}) {
        const ByteVec cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_EQ(decode_error(cut, 100, 16), "incomplete frame") << keep;
    }

    ByteVec two = frame;
    two.insert(two.end(), frame.begin(), frame.end());
    EXPECT_EQ(decode_error(two, 200, 3), "ok");

    const std::string unknown = ZSTD_getErrorString(ZSTD_error_prefix_unknown);
    EXPECT_EQ(decode_error({'n', 'o', 't', ' ', 'z', 's', 't', 'd'}, 8, 3), unknown);
    ByteVec trailing = frame;
    trailing.insert(trailing.end(), {'j', 'u', 'n', 'k', 'j', 'u', 'n', 'k'});
    EXPECT_EQ(decode_error(trailing, 100, 3), unknown);

    EXPECT_EQ(decode_error({}, 0, 3), "ok");
}

// A damaged frame that declares 151 bytes: decoded with buffers sized for it, it overruns them.
ByteVec damaged_zstd_frame() {
    const char* hex =
        "28b52ffd2097fc02001207110dd0e7923bc04eb853ca0500b412360a5e85bba79817bf832f9bc75c388e39affa12de01ae7c"
        "8eb99a2bbe69ac6c35476a265a0927012bbdbec413bf048e042b0123358a19009210ac0ac8862838475cd816559646d90d2c"
        "a4b6e001";
    ByteVec out;
    for (const char* p = hex; p[0] && p[1]; p += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

TEST(Codec, ZstdRefusalDoesNotDependOnEarlierFragments) {
    const ByteVec damaged = damaged_zstd_frame();
    const std::string alone = decode_error(damaged, 151, 3);
    EXPECT_EQ(alone, ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));

    // The same thread first decodes a large frame, as a worker does before it meets the damaged one.
    const ByteVec large = sample_payload(1 << 20, 3);
    EXPECT_EQ(decode_error(zstd_frame(large), large.size(), 3), "ok");
    EXPECT_EQ(decode_error(damaged, 151, 3), alone);
}

// One zstd frame of 8192 RLE blocks of 128 KiB each: 32 KiB that inflate to 1 GiB.
ByteVec zstd_bomb() {
    ByteVec f = {0x28, 0xB5, 0x2F, 0xFD,  // frame magic
                 0x00,                    // descriptor: no content size, not single-segment, no checksum
                 0x38};                   // window descriptor: 2^(10+7) = 128 KiB
    constexpr std::uint32_t kBlocks = 8192, kBlockSize = 128 * 1024;
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
        // Block header: bit 0 last block, bits 1-2 type (1 = RLE), bits 3-23 regenerated size.
        const std::uint32_t header = (i + 1 == kBlocks ? 1u : 0u) | (1u << 1) | (kBlockSize << 3);
        f.push_back(static_cast<std::uint8_t>(header));
        f.push_back(static_cast<std::uint8_t>(header >> 8));
        f.push_back(static_cast<std::uint8_t>(header >> 16));
        f.push_back('B');  // the repeated byte
    }
    return f;
}

// What a program allocates once, the first time it formats a message, beside the codecs' own.
constexpr std::uint64_t kOnceBytes = 16 * 1024;

TEST(Codec, BombStopsOneBytePastTheDeclaredSize) {
    const Packed p = place(zstd_bomb(), 1 << 20, 3);
    Result<ByteVec> r;
    const std::uint64_t peak = test::alloc_counter::peak_during([&] { r = decode_fragment(p.file, p.fragment); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), mismatch(1 << 20, (1 << 20) + 1));
    EXPECT_GE(peak, 1u << 20);  // the output went through the counter
    // The output reserved once, one byte past the declared size, beside the decoder's own.
    EXPECT_LE(peak, (1u << 20) + 1 + decode_work_bytes(p.file, p.fragment) + kOnceBytes);
}

// A zstd stream of several frames, the later ones with larger windows, as a streaming encoder
// that was not told the size writes them.
ByteVec zstd_frames(const std::vector<ByteVec>& payloads, const std::vector<int>& window_logs) {
    ByteVec out;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_logs[i])));
        EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0)));
        ByteVec frame(ZSTD_compressBound(payloads[i].size()) + 64);
        ZSTD_outBuffer ob{frame.data(), frame.size(), 0};
        ZSTD_inBuffer ib{payloads[i].data(), payloads[i].size(), 0};
        // Streamed without its size given, so the frame keeps the window it was told.
        EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_continue)));
        EXPECT_EQ(ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end), 0u);
        ZSTD_freeCCtx(cctx);
        out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(ob.pos));
    }
    return out;
}

TEST(Codec, WhatTheCodecsHoldIsCountedAndBoundedByTheirWork) {
    // Each codec's contexts go through operator new, so the counter sees them, and they stay
    // within what decode_work_bytes and encode_work_bytes say, whatever the payload's size.
    const ByteVec small = sample_payload(3000, 5);
    const ByteVec large = sample_payload(3 << 20, 6);
    for (const Compression code : {1, 3}) {
        for (const ByteVec* payload : {&small, &large}) {
            SCOPED_TRACE(testing::Message() << "code " << int(code) << " size " << payload->size());
            Result<ByteVec> packed;
            const std::uint64_t encoding =
                test::alloc_counter::peak_during([&] { packed = encode_fragment(*payload, code); });
            ASSERT_TRUE(packed);
            const std::uint64_t work = encode_work_bytes(payload->size(), code);
            // The packed bytes, and the encoder's worst-case buffer beside them.
            EXPECT_LE(encoding, payload->size() + work + kOnceBytes);
            EXPECT_GE(encoding, packed->size() + work / 8) << "the context went past the counter";

            const Packed p = place(*packed, payload->size(), code);
            Result<ByteVec> decoded;
            const std::uint64_t decoding =
                test::alloc_counter::peak_during([&] { decoded = decode_fragment(p.file, p.fragment); });
            ASSERT_TRUE(decoded);
            // The output, reserved one byte past its size.
            EXPECT_LE(decoding, payload->size() + 1 + decode_work_bytes(p.file, p.fragment) + kOnceBytes);
            EXPECT_GE(decoding, payload->size() + decode_work_bytes(p.file, p.fragment) / 8)
                << "the context went past the counter";
        }
    }
    // A frame with a larger window after a small one: the decoder's buffers grow to the larger.
    const std::vector<ByteVec> parts = {sample_payload(40000, 7), sample_payload(3 << 20, 8)};
    const ByteVec frames = zstd_frames(parts, {10, 22});
    const Packed p = place(frames, parts[0].size() + parts[1].size(), 3);
    const std::uint64_t work = decode_work_bytes(p.file, p.fragment);
    EXPECT_GE(work, std::uint64_t{4} << 20);
    Result<ByteVec> decoded;
    const std::uint64_t decoding = test::alloc_counter::peak_during([&] { decoded = decode_fragment(p.file, p.fragment); });
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_LE(decoding, p.fragment.decoded_size + 1 + work + kOnceBytes);
    EXPECT_GE(decoding, p.fragment.decoded_size + (std::uint64_t{4} << 20));
    // Stored payloads are borrowed: nothing to hold.
    EXPECT_EQ(decode_work_bytes(p.file, ErpFragment{7, 17, 10, 0, {}, 0}), 0u);
    EXPECT_EQ(encode_work_bytes(1000, 0), 0u);
}

constexpr std::uint32_t kZstdMagic = 0xFD2FB528;
constexpr std::uint64_t kWindowLimit = std::uint64_t{1} << 27;

// A raw block of the given bytes: bit 0 last block, bits 1-2 type (0 = raw), bits 3-23 size.
void raw_block(test::ByteWriter& w, std::string_view bytes, bool last) {
    const auto header = static_cast<std::uint32_t>((bytes.size() << 3) | (last ? 1 : 0));
    w.u8(static_cast<std::uint8_t>(header)).u16(static_cast<std::uint16_t>(header >> 8)).bytes(bytes);
}

// A single-segment frame: its content size is its window. The block holds ten bytes whatever
// the header claims, so a decoder that takes the frame fails only once it has made its buffers.
ByteVec single_segment_frame(std::uint32_t content_size) {
    test::ByteWriter w;
    w.u32(kZstdMagic)
     .u8(0xA0)           // descriptor: 4-byte content size, single segment, no checksum, no dictionary
     .u32(content_size);  // content size, and so the window
    raw_block(w, "ten bytes!", true);
    return w.take();
}

// A frame whose header names its window, `content` bytes of 'w' in RLE blocks of 128 KiB.
// `window_descriptor`: bits 3-7 an exponent e, bits 0-2 a mantissa m, for a window of
// 2^(10+e) + m * 2^(7+e).
ByteVec windowed_frame(std::uint8_t window_descriptor, std::uint32_t content) {
    test::ByteWriter w;
    w.u32(kZstdMagic)
     .u8(0x80)               // descriptor: 4-byte content size, not single-segment, no checksum, no dictionary
     .u8(window_descriptor)  // window
     .u32(content);          // content size
    constexpr std::uint32_t kBlock = 128 * 1024;
    for (std::uint32_t left = content; left > 0;) {
        const std::uint32_t size = std::min(left, kBlock);
        left -= size;
        // Block header as in raw_block, type 1 (RLE): the one byte after it is repeated `size` times.
        const std::uint32_t header = (size << 3) | (1u << 1) | (left == 0 ? 1u : 0u);
        w.u8(static_cast<std::uint8_t>(header)).u16(static_cast<std::uint16_t>(header >> 8)).u8('w');
    }
    return w.take();
}

TEST(Codec, ZstdFrameAtTheWindowLimitDecodesAndIsCounted) {
    // 2^27 exactly, with a content size past the first 256 KiB of output space the decoder is
    // given, so it decodes through its buffers and checks the window against its limit; those
    // buffers are sized to the content, so the frame costs no 128 MiB to decode.
    const std::uint32_t content = 300000;
    const Packed p = place(windowed_frame(0x88, content), content, 3);
    const std::uint64_t work = decode_work_bytes(p.file, p.fragment);
    EXPECT_GE(work, kWindowLimit);  // counted as the window it asks for, not as the buffers it gets
    Result<ByteVec> decoded;
    const std::uint64_t decoding = test::alloc_counter::peak_during([&] { decoded = decode_fragment(p.file, p.fragment); });
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, ByteVec(content, 'w'));
    EXPECT_LE(decoding, content + 1 + work + kOnceBytes);
}

TEST(Codec, ZstdFramesPastTheWindowLimitAreRefusedBeforeAnythingIsAllocated) {
    const std::string too_large = ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge);
    test::ByteWriter limit_frame;
    limit_frame.u32(kZstdMagic)
        .u8(0x00)   // descriptor: no content size, not single-segment, no checksum, no dictionary
        .u8(0x88);  // window: 2^27
    raw_block(limit_frame, "ten bytes!", true);
    ByteVec past_then_limit = windowed_frame(0x89, 10);  // window 2^27 + 2^24, content 10 bytes
    const ByteVec at_limit = limit_frame.take();
    past_then_limit.insert(past_then_limit.end(), at_limit.begin(), at_limit.end());
    struct Case {
        const char* name;
        ByteVec packed;
        std::uint64_t declared;
    };
    const Case cases[] = {
        // One byte past the limit, in a fragment that declares ten bytes.
        {"single segment of 2^27 + 1", single_segment_frame(kWindowLimit + 1), 10},
        // The decoder takes a frame whose content fits its output space in one pass that never
        // looks at the window, and would then give the next frame a 128 MiB buffer.
        {"small content, then a full window", past_then_limit, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Packed p = place(c.packed, c.declared, 3);
        Result<ByteVec> decoded;
        const std::uint64_t decoding = test::alloc_counter::peak_during([&] { decoded = decode_fragment(p.file, p.fragment); });
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().text(), too_large);
        EXPECT_LE(decoding, kOnceBytes);
    }
}

TEST(Codec, SkippableZstdFramesAreCountedAsTheDecoderSizesThem) {
    // A skippable frame declares no window, yet the decoder reads it through buffers made for
    // the smallest window it knows; what it allocates for them must be within what is counted.
    test::ByteWriter w;
    w.u32(0x184D2A50)  // skippable frame magic
        .u32(4992)     // the frame's content size: 5000 bytes in all
        .bytes(std::string(4992, 's'));
    const ByteVec skippable = w.take();
    ByteVec then_data = skippable;
    const ByteVec data = zstd_frame(ByteVec(10, 'c'));
    then_data.insert(then_data.end(), data.begin(), data.end());
    for (const auto& [packed, declared] : {std::pair{skippable, 0}, std::pair{then_data, 10}}) {
        SCOPED_TRACE(declared);
        const Packed p = place(packed, declared, 3);
        const std::uint64_t work = decode_work_bytes(p.file, p.fragment);
        Result<ByteVec> decoded;
        const std::uint64_t decoding = test::alloc_counter::peak_during([&] { decoded = decode_fragment(p.file, p.fragment); });
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(*decoded, ByteVec(declared, 'c'));
        // Nothing is formatted on success, so the decoder and the output are all there is.
        EXPECT_LE(decoding, declared + 1 + work);
    }
}

TEST(Codec, LegacyZstdFramesAreRefusedBeforeTheDecoderIsReached) {
    // A v0.7 frame, which the library still decodes: with its own decoder, which allocates the
    // 128 MiB window with malloc, where the counter cannot see it. Refused before any context is
    // made, the counter sees nothing large either.
    test::ByteWriter legacy;
    legacy.u32(0xFD2FB527)  // v0.7 magic
        .u8(0x00)            // descriptor: no content size, window given, no checksum, no dictionary
        .u8(0x88)            // window: 2^27
        .u8(0x40).u8(0x00).u8(0x0A).bytes("legacy-v07")  // raw block (type in bits 6-7) of 10 bytes
        .u8(0xC0).u8(0x00).u8(0x00);                      // end block
    const ByteVec v07 = legacy.take();
    ByteVec after_current = zstd_frame(ByteVec(10, 'c'));
    after_current.insert(after_current.end(), v07.begin(), v07.end());
    for (const auto& [packed, declared] : {std::pair{v07, 10}, std::pair{after_current, 20}}) {
        SCOPED_TRACE(declared);
        const Packed p = place(packed, declared, 3);
        Result<ByteVec> decoded;
        const std::uint64_t decoding = test::alloc_counter::peak_during([&] { decoded = decode_fragment(p.file, p.fragment); });
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().text(), "legacy zstd frame");
        EXPECT_LE(decoding, kOnceBytes);
    }
}

}  // namespace
}  // namespace vantrell
