// decode_fragment against a bare loop over the same zlib and zstd calls on the same stream.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include <zlib.h>
#include <zstd.h>

#include <random>

#include "erp/codec.hpp"

namespace {

using vantrell::ByteVec;
using vantrell::ErpFragment;

// 32 << 20 is 33,554,432 bytes, the decoded size every benchmark here reports as processed.
constexpr std::size_t kPayloadSize = 32u << 20;

// Resource-like content: runs of text and of noise.
const ByteVec& payload() {
    // Built once on first use and shared by all benchmarks; the fixed seed 3 gives the same
    // content on every run.
    static const ByteVec bytes = [] {
        std::mt19937 rng(3);
        ByteVec b(kPayloadSize);
        // Bytes come in 512-byte blocks: blocks whose index mod 3 is nonzero cycle through the 15
        // characters of the literal, the rest are random. Bytes 0 to 511 are noise, 512 to 1535
        // text.
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = (i / 512) % 3 ? static_cast<std::uint8_t>("terrain/harbor_"[i % 15])
                                 : static_cast<std::uint8_t>(rng());
        return b;
    }();
    return bytes;
}

const ByteVec& packed(vantrell::Compression code) {
    // Both streams are encoded on the first call, whichever code was asked for.
    static const ByteVec zlib = vantrell::encode_fragment(payload(), 1).value();
    static const ByteVec zstd = vantrell::encode_fragment(payload(), 3).value();
    // Only code 1 selects zlib; any other code gets the zstd stream.
    return code == 1 ? zlib : zstd;
}

void BM_DecodeFragment(benchmark::State& state) {
    const auto code = static_cast<vantrell::Compression>(state.range(0));
    const ByteVec& file = packed(code);
    const ErpFragment fragment{0, file.size(), kPayloadSize, 0, 0, code};
    for (auto _ : state) {
        auto out = vantrell::decode_fragment(file, fragment);
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
    state.SetLabel(code == 1 ? "zlib" : "zstd");
}
// The arguments 1 and 3 become the Compression codes passed to packed().
BENCHMARK(BM_DecodeFragment)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_PlainZlib(benchmark::State& state) {
    const ByteVec& in = packed(1);
    for (auto _ : state) {
        // One spare byte keeps output space from running out before the stream's end is reached.
        ByteVec out(kPayloadSize + 1);
        z_stream zs{};
        // Each iteration creates and frees its own stream, so setup cost falls inside the timed
        // loop.
        inflateInit(&zs);
        zs.next_in = const_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(in.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        int rc = Z_OK;
        while (rc == Z_OK) rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(zs.total_out);
        inflateEnd(&zs);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
}
BENCHMARK(BM_PlainZlib)->Unit(benchmark::kMillisecond);

void BM_PlainZstd(benchmark::State& state) {
    const ByteVec& in = packed(3);
    for (auto _ : state) {
        ByteVec out(kPayloadSize + 1);
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        ZSTD_inBuffer ib{in.data(), in.size(), 0};
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        std::size_t rc = 1;
        while (rc != 0 && !ZSTD_isError(rc) && ib.pos < ib.size) rc = ZSTD_decompressStream(dctx, &ob, &ib);
        out.resize(ob.pos);
        ZSTD_freeDCtx(dctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
}
BENCHMARK(BM_PlainZstd)->Unit(benchmark::kMillisecond);

}  // namespace

VANTRELL_BENCHMARK_MAIN();
