#include "erp/codec.hpp"

#include <zlib.h>
// The custom allocator and size estimates are in zstd's static-linking section; the shared
// library exports them.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>

#include "base/format.hpp"

namespace vantrell {

namespace {

constexpr std::size_t kZlibBufferSize = 32768;
constexpr int kZlibLevel = 6;
constexpr int kZstdLevel = 3;
// Output grows by this much inside its reservation: a stream that claims a large size but
// holds little only ever touches the pages it fills.
constexpr std::size_t kOutputStep = 256 * 1024;

enum class Codec { stored, zlib, zstd, unsupported };

// The codecs allocate through operator new, like everything else the shares of the decode
// budget count, so whatever counts operator new sees their contexts too.
void* codec_allocate(std::size_t size) noexcept { return ::operator new(size, std::nothrow); }
void codec_release(void* p) noexcept { ::operator delete(p); }

voidpf zlib_allocate(voidpf, uInt items, uInt size) {
    return codec_allocate(std::size_t{items} * std::size_t{size});
}
void zlib_release(voidpf, voidpf p) { codec_release(p); }

void* zstd_allocate(void*, std::size_t size) { return codec_allocate(size); }
void zstd_release(void*, void* p) { codec_release(p); }
constexpr ZSTD_customMem kZstdMemory{zstd_allocate, zstd_release, nullptr};

z_stream counted_zlib_stream() {
    z_stream zs{};
    zs.zalloc = zlib_allocate;
    zs.zfree = zlib_release;
    return zs;
}

// What zlib's streams hold beside the data, at the window and memory level used here
// (deflateInit's 15 and 8), rounded up over its state's size: the inflate state with its 32 KiB
// window, and the deflate state with its window, hash chains and pending buffer.
constexpr std::uint64_t kInflateBytes = 48 * 1024;
constexpr std::uint64_t kDeflateBytes = 288 * 1024;
// The largest window a zstd frame may ask for: 128 MiB. Every decode context is told it, and the
// frame walk that counts the decoder's buffers refuses what lies past it, so what is counted and
// what is decoded stop at the same byte. Left to itself the decoder would take one byte more
// (its default limit is 2^27 + 1), and a single-segment frame declaring that size would get a
// buffer of 128 MiB that a few bytes of fragment ask for.
constexpr int kZstdWindowLogMax = 27;
constexpr std::uint64_t kZstdWindowLimit = std::uint64_t{1} << kZstdWindowLogMax;
// The smallest window the decoder sizes its buffers to, whatever a frame declares (its internal
// ZSTD_WINDOWLOG_ABSOLUTEMIN): a frame of a few bytes gets it, and so does a skippable frame,
// which declares none.
constexpr int kZstdWindowLogMin = 10;
constexpr std::uint64_t kZstdWindowFloor = std::uint64_t{1} << kZstdWindowLogMin;

Codec codec_of(Compression code) {
    switch (code) {
        case 0:
        case 129:
        case 144:
        case 145: return Codec::stored;
        case 1: return Codec::zlib;
        case 3:
        case 16:
        case 17: return Codec::zstd;
        default: return Codec::unsupported;
    }
}

}  // namespace

bool is_known_compression(std::uint8_t code) { return codec_of(code) != Codec::unsupported; }

bool is_stored_compression(Compression code) { return codec_of(code) == Codec::stored; }

namespace {

std::unexpected<Error> unsupported(Compression code) {
    return fail(format("Unsupported compression {}", static_cast<unsigned>(code)));
}

std::unexpected<Error> size_mismatch(std::uint64_t expected, std::uint64_t got) {
    return fail(format("Decoded size mismatch: expected {}, got {}.", expected, got));
}

// Decoder output capped at `limit` bytes, reserved once and filled in steps.
class BoundedOutput {
public:
    explicit BoundedOutput(std::size_t limit) : limit_(limit) { buf_.reserve(limit); }

    // The free space after the bytes written so far; empty once the limit is reached.
    std::span<std::uint8_t> space() {
        if (written_ == buf_.size() && buf_.size() < limit_)
            buf_.resize(buf_.size() + std::min(kOutputStep, limit_ - buf_.size()));
        return {buf_.data() + written_, buf_.size() - written_};
    }
    void commit(std::size_t n) { written_ += n; }

    ByteVec finish() && {
        buf_.resize(written_);
        return std::move(buf_);
    }

private:
    ByteVec buf_;
    std::size_t limit_;
    std::size_t written_ = 0;
};

Result<ByteVec> inflate_zlib(Bytes packed, std::size_t limit) {
    z_stream zs = counted_zlib_stream();
    if (int rc = inflateInit(&zs); rc != Z_OK) return fail(zError(rc));
    const std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);

    BoundedOutput out(limit);
    std::size_t fed = 0;
    while (true) {
        if (zs.avail_in == 0 && fed < packed.size()) {
            const std::size_t chunk = std::min(kZlibBufferSize, packed.size() - fed);
            zs.next_in = const_cast<Bytef*>(packed.data() + fed);
            zs.avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        const auto space = out.space();
        if (space.empty()) break;
        zs.next_out = space.data();
        zs.avail_out = static_cast<uInt>(space.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        out.commit(space.size() - zs.avail_out);
        // Bytes after the end of the stream are not part of it.
        if (rc == Z_STREAM_END) break;
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return fail("corrupt deflate stream");
        if (rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) return fail(zError(rc));
        // Input ran out before the end marker: what was decoded goes on to the size check.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == packed.size()) break;
    }
    return std::move(out).finish();
}

// The frame magics of zstd's formats before the current one: v0.1, then v0.2 to v0.7.
bool is_legacy_zstd_magic(std::uint32_t magic) { return magic == 0xFD2FB51E || (magic >= 0xFD2FB522 && magic <= 0xFD2FB527); }

// Walks a zstd stream's frames as the decoder will meet them, and gives what the decoder holds
// at most for them, or the refusal of a frame it must not be given. The decoder keeps one set
// of buffers, resized to each frame's window as it comes, so it holds at once what the frame
// with the largest window needs. A frame whose header cannot be read, or whose end cannot be
// found, ends the walk: the decoder fails on that frame itself.
Result<std::uint64_t> zstd_stream_work(Bytes packed) {
    std::uint64_t most = ZSTD_estimateDCtxSize();
    while (!packed.empty()) {
        // The library hands legacy frames to decoders of their own, which allocate their window
        // with malloc, past the counted allocator and past the window limit. Nothing writes
        // them any more.
        if (const Result<std::uint32_t> magic = read_u32(packed, 0); magic && is_legacy_zstd_magic(*magic))
            return fail("legacy zstd frame");
        ZSTD_frameHeader header;
        if (ZSTD_getFrameHeader(&header, packed.data(), packed.size()) != 0) break;
        const std::uint64_t window = header.frameType == ZSTD_frame ? header.windowSize : 0;
        // Refused here rather than left to the decoder's own limit: a frame whose content size
        // fits the output space it is given is decoded in one pass that never checks the window,
        // and the frames after it would then go uncounted. The text is the decoder's own for this
        // refusal.
        if (window > kZstdWindowLimit) return fail(ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge));
        const std::uint64_t sized = std::max(window, kZstdWindowFloor);
        most = std::max<std::uint64_t>(most, ZSTD_estimateDStreamSize(static_cast<std::size_t>(sized)));
        const std::size_t frame = ZSTD_findFrameCompressedSize(packed.data(), packed.size());
        if (ZSTD_isError(frame)) break;
        packed = packed.subspan(frame);
    }
    return most;
}

Result<ByteVec> decompress_zstd(Bytes packed, std::size_t limit) {
    // Before a context is made, so a refused frame costs nothing.
    VT_CHECK(zstd_stream_work(packed));
    // A context of its own for every stream. A reused one keeps the buffers earlier streams
    // needed, and with larger buffers a damaged stream is decoded further and fails with another
    // error, so what a refusal says would hang on which fragments a thread happened to decode
    // before.
    const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx_advanced(kZstdMemory),
                                                                       &ZSTD_freeDCtx);
    if (!context) return fail(ZSTD_getErrorString(ZSTD_error_memory_allocation));
    ZSTD_DCtx* const dctx = context.get();
    if (const std::size_t rc = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kZstdWindowLogMax); ZSTD_isError(rc))
        return fail(ZSTD_getErrorName(rc));

    BoundedOutput out(limit);
    // No frames at all decode to nothing.
    if (packed.empty()) return std::move(out).finish();
    const std::size_t in_chunk = ZSTD_DStreamInSize();
    ZSTD_inBuffer in{packed.data(), 0, 0};
    std::size_t fed = 0;
    while (true) {
        if (in.pos == in.size && fed < packed.size()) {
            const std::size_t chunk = std::min(in_chunk, packed.size() - fed);
            in = {packed.data() + fed, chunk, 0};
            fed += chunk;
        }
        const auto space = out.space();
        if (space.empty()) break;
        ZSTD_outBuffer ob{space.data(), space.size(), 0};
        const std::size_t rc = ZSTD_decompressStream(dctx, &ob, &in);
        if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
        out.commit(ob.pos);
        if (in.pos == in.size && fed == packed.size()) {
            if (rc == 0) break;  // the last frame is complete and flushed
            // Output space is left, so the decoder is waiting for input that is not there.
            if (ob.pos < ob.size) return fail("incomplete frame");
        }
    }
    return std::move(out).finish();
}

Result<ByteVec> deflate_zlib(Bytes payload) {
    z_stream zs = counted_zlib_stream();
    if (int rc = deflateInit(&zs, kZlibLevel); rc != Z_OK) return fail(zError(rc));
    const std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&zs, &deflateEnd);

    ByteVec out;
    out.reserve(deflateBound(&zs, static_cast<uLong>(payload.size())));
    std::uint8_t buffer[kZlibBufferSize];
    // avail_in is 32 bits wide, so very large payloads go in several pieces.
    constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
    std::size_t pos = 0;
    int flush = Z_NO_FLUSH;
    do {
        const std::size_t piece = std::min(kMaxPiece, payload.size() - pos);
        zs.next_in = const_cast<Bytef*>(payload.data() + pos);
        zs.avail_in = static_cast<uInt>(piece);
        pos += piece;
        flush = pos == payload.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = buffer;
            zs.avail_out = kZlibBufferSize;
            if (const int rc = deflate(&zs, flush); rc == Z_STREAM_ERROR) return fail(zError(rc));
            out.insert(out.end(), buffer, buffer + (kZlibBufferSize - zs.avail_out));
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    return out;
}

Result<ByteVec> compress_zstd(Bytes payload) {
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx_advanced(kZstdMemory),
                                                                   &ZSTD_freeCCtx);
    if (!cctx) return fail(ZSTD_getErrorString(ZSTD_error_memory_allocation));
    if (const std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
        ZSTD_isError(rc))
        return fail(ZSTD_getErrorName(rc));

    ByteVec out(ZSTD_compressBound(payload.size()));
    ZSTD_inBuffer in{payload.data(), payload.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    while (true) {
        const std::size_t rc = ZSTD_compressStream2(cctx.get(), &ob, &in, ZSTD_e_end);
        if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
        if (rc == 0) break;
        if (ob.pos == ob.size) {
            out.resize(out.size() * 2);
            ob.dst = out.data();
            ob.size = out.size();
        }
    }
    out.resize(ob.pos);
    return out;
}

}  // namespace

Result<FragmentPayload> decode_fragment_view(Bytes file, const ErpFragment& fragment) {
    const std::uint64_t declared = fragment.decoded_size;
    if (declared > kMaxDecodedFragment) return fail("Decoded fragment exceeds 512 MiB.");
    VT_TRY(const std::uint64_t packed_size,
           require_some(checked_sub(fragment.end, fragment.start), kBinaryRangeOverflow));
    VT_TRY(const Bytes packed, slice_at(file, fragment.start, packed_size));

    // One byte past the declared size is enough to tell that a stream holds more.
    const auto limit = static_cast<std::size_t>(declared + 1);
    Result<ByteVec> decoded;
    switch (codec_of(fragment.codec)) {
        case Codec::stored:
            // Compared before anything is copied: a stored fragment costs no more than it declares.
            if (packed.size() != declared) return size_mismatch(declared, packed.size());
            return FragmentPayload(packed);
        case Codec::zlib: decoded = inflate_zlib(packed, limit); break;
        case Codec::zstd: decoded = decompress_zstd(packed, limit); break;
        case Codec::unsupported: return unsupported(fragment.codec);
    }
    if (!decoded) return fail(std::move(decoded).error());
    if (decoded->size() != declared) return size_mismatch(declared, decoded->size());
    return FragmentPayload(std::move(*decoded));
}

Result<ByteVec> decode_fragment(Bytes file, const ErpFragment& fragment) {
    VT_TRY(FragmentPayload payload, decode_fragment_view(file, fragment));
    return std::move(payload).take();
}

Result<ByteVec> encode_fragment(Bytes payload, Compression code) {
    switch (codec_of(code)) {
        case Codec::stored: return ByteVec(payload.begin(), payload.end());
        case Codec::zlib: return deflate_zlib(payload);
        case Codec::zstd: return compress_zstd(payload);
        case Codec::unsupported: break;
    }
    return unsupported(code);
}

std::uint64_t decode_work_bytes(Bytes file, const ErpFragment& fragment) {
    switch (codec_of(fragment.codec)) {
        case Codec::zlib: return kInflateBytes;
        case Codec::zstd: break;
        case Codec::stored:
        case Codec::unsupported: return 0;
    }
    // A range outside the file, or a stream with a frame the walk refuses, is refused before a
    // context is made.
    if (fragment.end < fragment.start || fragment.end > file.size()) return 0;
    return zstd_stream_work(file.subspan(fragment.start, fragment.end - fragment.start)).value_or(0);
}

std::uint64_t encode_work_bytes(std::uint64_t size, Compression code) {
    // The encoder's buffer is sized for the worst case and the packed bytes are then copied into
    // one of their own size, so both can exceed the payload by what the worst case adds.
    switch (codec_of(code)) {
        case Codec::zlib: {
            // deflateBound at the default window and memory level, with the zlib wrapper.
            const std::uint64_t extra = (size >> 12) + (size >> 14) + (size >> 25) + 13;
            return kDeflateBytes + 2 * extra;
        }
        case Codec::zstd: {
            const auto bytes = static_cast<std::size_t>(std::min(size, kMaxDecodedFragment + 1));
            const std::uint64_t extra = ZSTD_compressBound(bytes) - bytes;
            return ZSTD_estimateCStreamSize_usingCParams(ZSTD_getCParams(kZstdLevel, bytes, 0)) + 2 * extra;
        }
        case Codec::stored:
        case Codec::unsupported: break;
    }
    return 0;
}

}  // namespace vantrell
