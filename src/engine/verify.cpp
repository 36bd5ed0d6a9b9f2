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
#include "engine/budget.hpp"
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
// validated. Every fragment stored from one replacement holds its packed bytes (the comparisons
// saw to that), so another one-fragment resource whose record declares the same code and
// decoded size would decode to the same content, and one of the same type name and version
// would be validated by the same adapter: it is checked against that digest. A record that
// differs in any of them is decoded and validated as it stands, so its damage is found.
class CheckedReplacements {
public:
    struct Key {
        const ByteVec* packed;
        std::uint64_t decoded_size;
        Compression codec;
        std::string_view type_name;
        std::uint32_t type_version;
        auto operator<=>(const Key&) const = default;
    };

    [[nodiscard]] std::optional<Md5Digest> find(const Key& key) const {
        std::lock_guard lock(mutex_);
        const auto it = digests_.find(key);
        if (it == digests_.end()) return std::nullopt;
        return it->second;
    }
    void add(const Key& key, const Md5Digest& digest) {
        std::lock_guard lock(mutex_);
        digests_.emplace(key, digest);
    }

private:
    mutable std::mutex mutex_;
    std::map<Key, Md5Digest> digests_;
};

// What every resource check of one pass reads beside its own entries.
struct CheckInputs {
    Bytes input;
    Bytes head;  // the header and the directory read back: the stored hashes lie in it
    Progress& progress;
    const EngineHooks& hooks;
    DecodeBudget* budget;
    CheckedReplacements* checked;
};

Status check_resource_metadata(const ErpEntry& input_entry, const ErpEntry& output_entry,
                               const ResourceResult& result) {
    if (output_entry.identifier != result.report.after || output_entry.type_name != input_entry.type_name ||
        output_entry.type_version != input_entry.type_version ||
        output_entry.fragments.size() != input_entry.fragments.size()) {
        return fail("Verification: resource metadata changed");
    }
    return {};
}

// A fragment's packed bytes as read back, once its metadata, length and bytes are the ones
// that were to be written.
template <class PackedOf>
Result<Bytes> read_back_matching(const ErpFragment& in_fragment, const ErpFragment& out_fragment,
                                 const FragmentReplacement* replacement, Bytes input, PackedOf& packed_of) {
    if (out_fragment.tag != in_fragment.tag || out_fragment.codec != in_fragment.codec) {
        return fail("Verification: fragment metadata changed");
    }
    const bool replaced = replacement && replacement->packed;
    const Bytes expected = replaced ? Bytes(*replacement->packed) : packed_range(input, in_fragment);
    // Lengths first: a damaged record never makes the read-back bigger than what it must match.
    if (out_fragment.end - out_fragment.start != expected.size()) return fail(std::string(kPackedMismatch));
    VT_TRY(const Bytes packed, packed_of(out_fragment));
    if (!std::ranges::equal(packed, expected)) return fail(std::string(kPackedMismatch));
    return packed;
}

// A changed resource's new content as read back, fed fragment by fragment to the digest that
// must equal its stored hash. A fragment stored from the replacement decoded last, under the
// same code and decoded size, holds the same bytes and would decode to the same content: it
// feeds the hash again without a second decode. A stored fragment's view lies in the reader's
// buffer, which such a fragment refills with the same bytes at the same size, so the view
// stays what it was.
class ReadBackHash {
public:
    ReadBackHash(const ErpEntry& output_entry, const ResourceResult& result, const CheckInputs& in)
        : entry_(output_entry),
          // A resource of one replaced fragment: its hash is its content's digest.
          alone_(result.replacements.size() == 1 && output_entry.fragments.size() == 1
                     ? result.replacements[0].packed.get()
                     : nullptr),
          budget_(in.budget),
          checked_(in.checked),
          hooks_(in.hooks) {}

    // Adds fragment j, read back as `packed`.
    [[nodiscard]] Status add(std::size_t j, const FragmentReplacement* replacement, Bytes packed) {
        if (decodes_as_last(j, replacement)) {
            VT_CHECK(validate_again_if_routed_elsewhere(j));
        } else {
            VT_CHECK(decode_read_back(j, replacement, packed));
            if (known_) return {};
        }
        digest_.update(last_.payload.view);
        if (!last_replacement_) last_.reset();
        return {};
    }

    // The content's digest is known without the rest of its fragments: a resource that shares
    // this one's only replacement already checked it.
    [[nodiscard]] bool settled() const { return known_.has_value(); }

    // Compares the digest with the hash stored in the directory read back.
    [[nodiscard]] Status check_stored(Bytes head) {
        VT_TRY(const std::uint64_t pos,
               require_some(checked_add(entry_.entry_start, entry_.hash_offset), kBinaryRangeOverflow));
        VT_TRY(const Bytes stored, slice_at(head, pos, kErpHashSize));
        const Md5Digest computed = known_ ? *known_ : digest_.finish();
        if (!std::ranges::equal(stored, computed)) return fail("Verification: resource hash mismatch");
        if (alone_ && checked_ && !known_) checked_->add(checked_key(), computed);
        return {};
    }

private:
    // Whether fragment j would decode to the content decoded last: it was compared with the
    // same replacement's packed bytes, and its record declares the same code and decoded size.
    [[nodiscard]] bool decodes_as_last(std::size_t j, const FragmentReplacement* replacement) const {
        if (!replacement || !replacement->packed || replacement->packed != last_replacement_) return false;
        const ErpFragment& record = entry_.fragments[j];
        const ErpFragment& decoded = entry_.fragments[last_index_];
        return record.codec == decoded.codec && record.decoded_size == decoded.decoded_size;
    }

    // The adapter that validates a payload is picked by the fragment index too (some formats are
    // routed only as a resource's first fragment), so the same content at another index has
    // passed only if it is routed to the adapter that validated it.
    [[nodiscard]] Status validate_again_if_routed_elsewhere(std::size_t j) const {
        const Bytes view = last_.payload.view;
        if (is_tsmd_payload(view)) return {};
        const auto route = [&](std::size_t index) {
            return route_number(view, entry_.type_name, entry_.type_version, index);
        };
        if (route(j) == route(last_index_)) return {};
        return validate_payload(view, entry_.type_name, entry_.type_version, j);
    }

    // Decodes fragment j and validates a replaced one, under a share of its own; or learns the
    // digest from a resource that checked it before. The share is the decoded size, grown to
    // what the fragment's validator holds once the bytes show which one it is; a share that
    // cannot grow at once is given back and the fragment decoded again under the larger one.
    [[nodiscard]] Status decode_read_back(std::size_t j, const FragmentReplacement* replacement, Bytes packed) {
        const bool replaced = replacement && replacement->packed;
        const ErpFragment& out_fragment = entry_.fragments[j];
        last_.reset();  // one share at a time, so no two jobs wait on each other
        last_replacement_ = nullptr;
        // The fragment as it lies in the bytes read back: they are its whole packed range.
        ErpFragment read_back = out_fragment;
        read_back.start = 0;
        read_back.end = packed.size();
        // The decoded bytes and the codec's own.
        const std::uint64_t decoding =
            std::min(out_fragment.decoded_size, kMaxDecodedFragment) + decode_work_bytes(packed, read_back);
        if (budget_) last_.grant = budget_->take(decoding);
        // Looked up once the share is held: the resource that held it before may have checked
        // this very replacement.
        if (alone_ && checked_) known_ = checked_->find(checked_key());
        if (known_) return {};
        VT_TRY(last_.payload, decode_fragment_view(packed, read_back));
        const Bytes view = last_.payload.view;
        if (replaced && !is_tsmd_payload(view)) {
            DecodeBudget::Grant& share = last_.grant;
            if (budget_) {
                const std::uint64_t need = validation_share(
                    view, rewrite_cost(view, entry_.type_name, entry_.type_version, j), entry_.type_version);
                if (need > share.bytes() && !share.try_grow(need - share.bytes())) {
                    last_.reset();
                    share = budget_->take(std::max(need, decoding));
                    VT_TRY(last_.payload, decode_fragment_view(packed, read_back));
                }
            }
            const Bytes validated = last_.payload.view;
            if (hooks_.share_in_use) hooks_.share_in_use({ShareStage::validation, validated, j, share.bytes()});
            VT_CHECK(validate_payload(validated, entry_.type_name, entry_.type_version, j));
        }
        last_replacement_ = replaced ? replacement->packed : nullptr;
        last_index_ = j;
        return {};
    }

    // Only asked for a resource of one fragment (`alone_` is set).
    [[nodiscard]] CheckedReplacements::Key checked_key() const {
        const ErpFragment& only = entry_.fragments[0];
        return {alone_, only.decoded_size, only.codec, entry_.type_name, entry_.type_version};
    }

    const ErpEntry& entry_;
    const ByteVec* alone_;
    DecodeBudget* budget_;
    CheckedReplacements* checked_;
    const EngineHooks& hooks_;
    Md5 digest_;
    std::optional<Md5Digest> known_;
    // The fragment decoded last, under its share.
    HeldPayload last_;
    // The replacement of the fragment decoded last (none for a stored fragment) and its index.
    std::shared_ptr<const ByteVec> last_replacement_;
    std::size_t last_index_ = 0;
};

// One resource's checks, in their order. `packed_of` gives a re-opened fragment's packed bytes
// as read back (valid until its next call).
template <class PackedOf>
Status check_resource(const ErpEntry& input_entry, const ErpEntry& output_entry, const ResourceResult& result,
                      PackedOf& packed_of, std::uint64_t index, const CheckInputs& in) {
    VT_CHECK(cancellation_point(in.progress, in.hooks, Checkpoint::verify_resource, index));
    VT_CHECK(check_resource_metadata(input_entry, output_entry, result));
    // Only a changed resource has a new hash to check.
    std::optional<ReadBackHash> hash;
    if (!result.report.fragments.empty()) hash.emplace(output_entry, result, in);
    for (std::size_t j = 0; j < output_entry.fragments.size(); ++j) {
        const FragmentReplacement* replacement = j < result.replacements.size() ? &result.replacements[j] : nullptr;
        VT_TRY(const Bytes packed, read_back_matching(input_entry.fragments[j], output_entry.fragments[j],
                                                      replacement, in.input, packed_of));
        if (!hash) continue;
        VT_CHECK(hash->add(j, replacement, packed));
        if (hash->settled()) break;
    }
    if (hash) VT_CHECK(hash->check_stored(in.head));
    in.progress.add_done();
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

// Checks every resource on the pool, each worker reading its packed ranges through its own
// reader. The first failure any worker met is the pass's; the others stop at their next resource.
Status check_all_resources(const ErpArchive& archive, const ErpArchive& reopened,
                           const std::vector<ResourceResult>& results, int fd, WorkerPool& pool,
                           const CheckInputs& in) {
    FirstFailure failure;
    VT_CHECK(pool.run([&] {
        const tbb::blocked_range<std::size_t> all(0, archive.entries.size());
        tbb::parallel_for(all, [&](const tbb::blocked_range<std::size_t>& piece) {
            if (failure.stopped()) return;
            PackedReader packed_of(fd);
            for (std::size_t i = piece.begin(); i != piece.end(); ++i) {
                Status passed =
                    check_resource(archive.entries[i], reopened.entries[i], results[i], packed_of, i, in);
                if (!passed) {
                    failure.keep(std::move(passed).error());
                    return;
                }
                if (failure.stopped()) return;
            }
        });
    }));
    if (auto error = failure.take()) return fail(std::move(*error));
    return {};
}

// The read-back digest goes on to the file's end as its size was taken; it starts now when it
// did not follow the writer.
Status digest_to_end(const TempFile& written, std::uint64_t size, std::optional<FollowingMd5>& output_md5) {
    if (!output_md5) {
        VT_TRY(ReadOnlyFile reader, ReadOnlyFile::duplicate(written.fd()));
        output_md5.emplace(std::move(reader));
    }
    output_md5->finish(size);
    return {};
}

// The header and directory read back and parsed as any input archive's, and every resource
// checked against them.
Status check_read_back(int fd, std::uint64_t size, const ErpArchive& archive,
                       const std::vector<ResourceResult>& results, WorkerPool& pool, Bytes input,
                       Progress& progress, const EngineHooks& hooks, DecodeBudget* budget) {
    const std::size_t n = archive.entries.size();
    VT_TRY(const ByteVec head, read_head(fd, size));
    VT_TRY(const ErpArchive reopened, parse_archive_head(head, size));
    if (reopened.entries.size() != n || results.size() != n) return fail("Verification: resource count changed");

    CheckedReplacements checked;
    const CheckInputs in{input, head, progress, hooks, budget, &checked};
    return check_all_resources(archive, reopened, results, fd, pool, in);
}

}  // namespace

Result<VerifiedOutput> verify_output(const TempFile& written, Bytes input, const ErpArchive& archive,
                                     const std::vector<ResourceResult>& results, Progress& progress,
                                     WorkerPool& pool, const EngineHooks& hooks,
                                     std::optional<FollowingMd5>& output_md5, DecodeBudget* budget) {
    progress.set_stage(kVerifyStage, archive.entries.size());

    // The file is read back in pieces: its header and directory once, each resource's packed
    // ranges by the worker that checks it, and the whole of it by the digest, which has been
    // following the writer (or starts now) and goes on while the resources are checked. Its
    // size is taken once, here, and every read is held to it.
    VT_TRY(const std::uint64_t size, file_size(written.fd()));
    VT_CHECK(digest_to_end(written, size, output_md5));
    if (Status checked = check_read_back(written.fd(), size, archive, results, pool, input, progress, hooks, budget);
        !checked) {
        // A file that cannot be read whole fails as that, before anything found in it; only a
        // cancellation does not wait for the rest of the file to be read.
        if (!progress.cancelled()) {
            if (Result<ReadBackDigest> digest = output_md5->wait(); !digest) return fail(std::move(digest).error());
        }
        return fail(std::move(checked).error());
    }

    VT_CHECK(cancellation_point(progress, hooks, Checkpoint::verify_done));
    VT_TRY(const ReadBackDigest digest, output_md5->wait());
    // Fewer bytes than the size taken: the file shrank while it was read back.
    if (digest.bytes != size) return fail(std::string(kTruncatedBinaryData));
    return VerifiedOutput{size, digest.md5};
}

}  // namespace vantrell
