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
#include "platform/file_ops.hpp"
#include "payload/bxml.hpp"
#include "payload/dispatch.hpp"

namespace vantrell {

namespace {

constexpr std::string_view kVerifyStage = "Verifying saved structure, payloads and hashes";
constexpr std::string_view kPackedMismatch = "Verification: packed data mismatch";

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

// One resource's checks, in their order. `packed_of` gives a re-opened fragment's packed bytes
// as read back (valid until its next call); the stored hash is read from `head`, which holds
// the header and the directory.
template <class PackedOf>
Status check_resource(const ErpEntry& input_entry, const ErpEntry& output_entry, const ResourceResult& result,
                      Bytes input, Bytes head, PackedOf&& packed_of, Progress& progress, const EngineHooks& hooks,
                      std::uint64_t index, DecodeBudget* budget, CheckedReplacements* checked) {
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
        // Lengths first: a damaged record never makes the read-back bigger than what it must match.
        if (out_fragment.end - out_fragment.start != expected.size()) return fail(std::string(kPackedMismatch));
        VT_TRY(const Bytes packed, packed_of(out_fragment));
        if (!std::ranges::equal(packed, expected)) return fail(std::string(kPackedMismatch));
        if (changed) {
            // Fragments that share one replacement hold the same bytes: decoded and validated
            // once, they feed the hash again. A stored fragment's view lies in the reader's
            // buffer, which the next fragment of the same replacement refills with the same
            // bytes at the same size, so the view stays what it was.
            if (!replaced || replacement->packed != last_replacement) {
                last = {};
                share.release();  // one share at a time, so no two jobs wait on each other
                if (budget) share = budget->take(3 * std::min(out_fragment.decoded_size, kMaxDecodedFragment));
                // Looked up once the share is held: the resource that held it before may have
                // checked this very replacement.
                if (alone && checked) known = checked->find(alone);
                if (known) break;
                // The fragment as it lies in the bytes read back: they are its whole packed range.
                ErpFragment read_back = out_fragment;
                read_back.start = 0;
                read_back.end = packed.size();
                VT_TRY(last, decode_fragment_view(packed, read_back));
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
               require_some(checked_add(output_entry.entry_start, output_entry.hash_offset), kBinaryRangeOverflow));
        VT_TRY(const Bytes stored, slice_at(head, pos, kErpHashSize));
        const Md5Digest computed = known ? *known : digest->finish();
        if (!std::ranges::equal(stored, computed)) return fail("Verification: resource hash mismatch");
        if (alone && checked && !known) checked->add(alone, computed);
    }
    progress.add_done();
    return {};
}

// The header and directory of the written file, read back: as much as parse_archive_head needs.
Result<ByteVec> read_head(int fd, std::uint64_t size) {
    ByteVec head(static_cast<std::size_t>(std::min(size, kErpHeaderSize)));
    VT_TRY(const std::size_t got, read_at(fd, 0, head));
    if (got < head.size()) return fail(std::string(kTruncatedBinaryData));
    const std::uint64_t need = archive_head_size(head, size);
    if (need > head.size()) {
        const std::size_t had = head.size();
        head.resize(static_cast<std::size_t>(need));
        VT_TRY(const std::size_t more, read_at(fd, had, std::span<std::uint8_t>(head).subspan(had)));
        if (more < head.size() - had) return fail(std::string(kTruncatedBinaryData));
    }
    return head;
}

// A worker's reads of packed ranges into one buffer it keeps: no fragment is read twice and the
// buffer only ever grows to the largest of them.
class PackedReader {
public:
    explicit PackedReader(int fd) : fd_(fd) {}

    Result<Bytes> operator()(const ErpFragment& fragment) {
        const std::uint64_t size = fragment.end - fragment.start;
        if (buffer_.size() < size) buffer_.resize(static_cast<std::size_t>(size));
        const std::span<std::uint8_t> into(buffer_.data(), static_cast<std::size_t>(size));
        VT_TRY(const std::size_t got, read_at(fd_, fragment.start, into));
        // The file shrank after its size was taken.
        if (got < size) return fail(std::string(kTruncatedBinaryData));
        return Bytes(into);
    }

private:
    int fd_;
    ByteVec buffer_;
};

}  // namespace

Result<VerifiedOutput> verify_output(const TempFile& written, Bytes input, const ErpArchive& archive,
                                     const std::vector<ResourceResult>& results, Progress& progress,
                                     WorkerPool& pool, const EngineHooks& hooks,
                                     std::optional<FollowingMd5>& output_md5, DecodeBudget* budget) {
    const std::size_t n = archive.entries.size();
    progress.set_stage(kVerifyStage, n);

    // The file is read back in pieces: its header and directory once, each resource's packed
    // ranges by the worker that checks it, and the whole of it by the digest, which has been
    // following the writer (or starts now) and goes on while the resources are checked. Its
    // size is taken once, here, and every read is held to it.
    VT_TRY(const std::uint64_t size, file_size(written.fd()));
    if (!output_md5) {
        VT_TRY(ReadOnlyFile reader, ReadOnlyFile::duplicate(written.fd()));
        output_md5.emplace(std::move(reader));
    }
    output_md5->finish(size);
    VT_TRY(const ByteVec head, read_head(written.fd(), size));
    VT_TRY(const ErpArchive reopened, parse_archive_head(head, size));
    if (reopened.entries.size() != n || results.size() != n) return fail("Verification: resource count changed");

    FirstFailure failure;
    CheckedReplacements checked;
    VT_CHECK(pool.run([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& piece) {
            if (failure.stopped()) return;
            PackedReader packed_of(written.fd());
            for (std::size_t i = piece.begin(); i != piece.end(); ++i) {
                Status passed = check_resource(archive.entries[i], reopened.entries[i], results[i], input, head,
                                               packed_of, progress, hooks, i, budget, &checked);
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
    VT_TRY(const ReadBackDigest digest, output_md5->wait());
    // Fewer bytes than the size taken: the file shrank while it was read back.
    if (digest.bytes != size) return fail(std::string(kTruncatedBinaryData));
    return VerifiedOutput{size, digest.md5};
}

}  // namespace vantrell
