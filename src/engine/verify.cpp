#include "engine/verify.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/md5.hpp"
#include "engine/background_md5.hpp"
#include "erp/codec.hpp"
#include "payload/bxml.hpp"
#include "payload/dispatch.hpp"

namespace vantrell {

namespace {

constexpr std::string_view kVerifyStage = "Verifying saved structure, payloads and hashes";

Bytes packed_range(Bytes file, const ErpFragment& fragment) {
    return file.subspan(fragment.start, fragment.end - fragment.start);
}

// The first failure any piece of the pass met; later ones are dropped.
class FirstFailure {
public:
    void keep(Error error) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::move(error);
        stop_.store(true, std::memory_order_relaxed);
    }
    [[nodiscard]] bool stopped() const { return stop_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::optional<Error> take() { return std::move(error_); }

private:
    std::mutex mutex_;
    std::optional<Error> error_;
    std::atomic<bool> stop_{false};
};

// The content digests of replacements that a one-fragment resource already decoded and
// validated. Every fragment stored from one replacement holds its packed bytes (the comparison
// saw to that), so the other one-fragment resources that share it are checked against it.
class CheckedReplacements {
public:
    [[nodiscard]] std::optional<Md5Digest> find(const ByteVec* replacement) const {
        std::lock_guard lock(mutex_);
        const auto it = digests_.find(replacement);
        if (it == digests_.end()) return std::nullopt;
        return it->second;
    }
    void add(const ByteVec* replacement, const Md5Digest& digest) {
        std::lock_guard lock(mutex_);
        digests_.emplace(replacement, digest);
    }

private:
    mutable std::mutex mutex_;
    std::map<const ByteVec*, Md5Digest> digests_;
};

Status check_resource(const ErpEntry& input_entry, const ErpEntry& output_entry, const ResourceResult& result,
                      Bytes input, Bytes output, Progress& progress, const EngineHooks& hooks, std::uint64_t index,
                      DecodeBudget* budget, CheckedReplacements* checked) {
    VT_CHECK(cancellation_point(progress, hooks, Checkpoint::verify_resource, index));
    if (output_entry.identifier != result.report.after || output_entry.type_name != input_entry.type_name ||
        output_entry.type_version != input_entry.type_version ||
        output_entry.fragments.size() != input_entry.fragments.size()) {
        return fail("Verification: resource metadata changed");
    }

    const bool changed = !result.report.fragments.empty();
    std::optional<Md5> digest;
    if (changed) digest.emplace();
    // A resource of one replaced fragment: its hash is its content's digest.
    const ByteVec* alone = result.replacements.size() == 1 && output_entry.fragments.size() == 1
                               ? result.replacements[0].packed.get()
                               : nullptr;
    std::optional<Md5Digest> known;
    DecodeBudget::Grant share;
    FragmentPayload last;
    std::shared_ptr<const ByteVec> last_replacement;

    for (std::size_t j = 0; j < output_entry.fragments.size(); ++j) {
        const ErpFragment& in_fragment = input_entry.fragments[j];
        const ErpFragment& out_fragment = output_entry.fragments[j];
        if (out_fragment.tag != in_fragment.tag || out_fragment.codec != in_fragment.codec) {
            return fail("Verification: fragment metadata changed");
        }
        const FragmentReplacement* replacement = j < result.replacements.size() ? &result.replacements[j] : nullptr;
        const bool replaced = replacement && replacement->packed;
        const Bytes expected = replaced ? Bytes(*replacement->packed) : packed_range(input, in_fragment);
        if (!std::ranges::equal(packed_range(output, out_fragment), expected)) {
            return fail("Verification: packed data mismatch");
        }
        if (changed) {
            // Fragments that share one replacement hold the same bytes: decoded and validated
            // once, they feed the hash again.
            if (!replaced || replacement->packed != last_replacement) {
                last = {};
                share.release();  // one share at a time, so no two jobs wait on each other
                if (budget) share = budget->take(3 * std::min(out_fragment.decoded_size, kMaxDecodedFragment));
                // Looked up once the share is held: the resource that held it before may have
                // checked this very replacement.
                if (alone && checked) known = checked->find(alone);
                if (known) break;
                VT_TRY(last, decode_fragment_view(output, out_fragment));
                if (replaced && !is_tsmd_payload(last.view)) {
                    VT_CHECK(validate_payload(last.view, output_entry.type_name, output_entry.type_version, j));
                }
                last_replacement = replaced ? replacement->packed : nullptr;
            }
            digest->update(last.view);
            if (!last_replacement) {
                last = {};
                share.release();
            }
        }
    }

    if (changed) {
        VT_TRY(const std::uint64_t pos,
               require_checked(checked_add(output_entry.entry_start, output_entry.hash_offset), kBinaryRangeOverflow));
        VT_TRY(const Bytes stored, slice_at(output, pos, kErpHashSize));
        const Md5Digest computed = known ? *known : digest->finish();
        if (!std::ranges::equal(stored, computed)) return fail("Verification: resource hash mismatch");
        if (alone && checked && !known) checked->add(alone, computed);
    }
    progress.add_done();
    return {};
}

}  // namespace

Status verify_resource(const ErpEntry& input_entry, const ErpEntry& output_entry, const ResourceResult& result,
                       Bytes input, Bytes output, Progress& progress, const EngineHooks& hooks, std::uint64_t index,
                       DecodeBudget* budget) {
    return check_resource(input_entry, output_entry, result, input, output, progress, hooks, index, budget, nullptr);
}

Result<VerifiedOutput> verify_output(const TempFile& written, Bytes input, const ErpArchive& archive,
                                     const std::vector<ResourceResult>& results, Progress& progress,
                                     WorkerPool& pool, const EngineHooks& hooks, DecodeBudget* budget) {
    const std::size_t n = archive.entries.size();
    progress.set_stage(kVerifyStage, n);

    // The whole-file digest follows the read and goes on while the resources are checked; a
    // failure anywhere drops it. The buffer outlives the digest's thread.
    FileBuffer read_back;
    BackgroundMd5 output_md5;
    VT_CHECK(written.read_all(read_back, [&](Bytes piece) { output_md5.feed(piece); }));
    const Bytes output = read_back.bytes();
    VT_TRY(const ErpArchive reopened, parse_archive(output));
    if (reopened.entries.size() != n || results.size() != n) return fail("Verification: resource count changed");

    FirstFailure failure;
    CheckedReplacements checked;
    VT_CHECK(pool.run([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& piece) {
            if (failure.stopped()) return;
            for (std::size_t i = piece.begin(); i != piece.end(); ++i) {
                Status passed = check_resource(archive.entries[i], reopened.entries[i], results[i], input, output,
                                               progress, hooks, i, budget, &checked);
                if (!passed) {
                    failure.keep(std::move(passed).error());
                    return;
                }
                if (failure.stopped()) return;
            }
        });
    }));
    if (auto error = failure.take()) return fail(std::move(*error));

    VT_CHECK(cancellation_point(progress, hooks, Checkpoint::verify_done));
    return VerifiedOutput{output.size(), output_md5.wait()};
}

}  // namespace vantrell
