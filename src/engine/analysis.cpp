#include "engine/analysis.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/format.hpp"
#include "base/md5.hpp"
#include "erp/codec.hpp"
#include "payload/adapter.hpp"
#include "payload/bxml.hpp"
#include "payload/dispatch.hpp"
#include "payload/srv.hpp"
#include "payload/surface.hpp"

namespace vantrell {

namespace {

constexpr std::string_view kDerivedTsmdFormat = "TSMD derived from BXML";

bool same_bytes(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

// The decoded size a budget share counts for a fragment: a larger declared size fails to
// decode before anything is held.
std::uint64_t held_size(const ErpFragment& f) { return std::min(f.decoded_size, kMaxDecodedFragment); }

// Adds 1 to the done counter however the job ends.
struct DoneOnReturn {
    Progress& progress;
    ~DoneOnReturn() { progress.add_done(); }
};

// A changed fragment's new content, validated and packed again.
struct PackedPayload {
    std::shared_ptr<const ByteVec> packed;
    std::uint64_t decoded_size = 0;
    // Of the new content alone, when asked for: the hash of a resource of this one fragment.
    std::optional<Md5Digest> digest;
};

// An adapter's rewrite of a payload that holds a source.
struct Rewritten {
    bool tsmd_block = false;  // the adapter measured statistics (BXML)
    bool changed = false;     // the new bytes differ from the payload as read
    ChangeList changes;       // only when changed
    std::string format;
    // Only when changed. Its failure is the job's only when no earlier step failed, so it
    // waits in here until the fragment loop and the companion step have passed.
    std::optional<Result<PackedPayload>> packed;
};

// The external mipmap name that surface metadata keeps, or why it cannot be kept.
struct KeptName {
    enum class Fault { none, unparsed, extra } fault = Fault::none;
    std::optional<Error> cause;  // the parser's error when unparsed
    std::string path;
    std::string proposed;
};

// What one fragment's analysis comes to, before its index and tag are added to the errors.
struct FragmentOutcome {
    bool tsmd = false;  // the payload as read is a TSMD block
    std::optional<Error> decode_error;
    bool holds_source = false;
    std::optional<KeptName> surface;
    std::optional<Error> rewrite_error;
    std::optional<Rewritten> rewrite;
    ByteVec prefix;  // the payload's first bytes, which decide its route
};

// What a job keeps of one fragment beside the outcome: for a TSMD companion pair, the decoded
// bytes, which the companion step reads again, the rewrite's statistics and the new bytes, all
// under the pair's one share.
struct FragmentWork {
    std::shared_ptr<const FragmentOutcome> outcome;
    std::optional<FragmentPayload> kept;
    std::optional<ByteVec> tsmd_block;
    std::optional<ByteVec> new_bytes;
};

// The new hash of a resource of several fragments, fed in fragment order while each fragment's
// final bytes are held, from the first fragment the job rewrites itself on, so none it rewrote
// is decoded again for it. The fragments before that one are decoded again when it comes, each
// as it will be written: from the input when unchanged, from its new packed bytes when another
// job worked its outcome out. Such an outcome after the start is fed from its packed bytes once
// the scan reaches it; what could not be fed on the way is fed after the scan.
struct ResourceHash {
    bool on_the_way = false;  // fed during the scan: not for a TSMD companion pair
    bool started = false;     // a fragment changed, and every fragment before it was fed
    std::uint64_t fed = 0;    // the fragments fed so far, in order
    Md5 md5;

    // Feeds fragment k's final bytes, when it is the next one due.
    void feed(std::uint64_t k, Bytes bytes) {
        if (!started || fed != k) return;
        md5.update(bytes);
        ++fed;
    }
    // Starts over from the first fragment, after the scan.
    void drop() { *this = ResourceHash(); }
};

// What decoding a fragment holds at once: its decoded bytes and the codec's own.
std::uint64_t decode_need(Bytes file, const ErpFragment& f) { return held_size(f) + decode_work_bytes(file, f); }

// What decoding a fragment again adds to what a job holds: nothing for a stored one, whose
// payload is borrowed from the file.
std::uint64_t decode_again_need(Bytes file, const ErpFragment& f) {
    return is_stored_compression(f.codec) ? 0 : decode_need(file, f);
}

// Decodes a fragment under a share of its own, of at least `weight` and at least what the
// decoding itself holds.
Result<HeldPayload> decode_held(const AnalysisInputs& in, DecodeBudget* budget, Bytes file, const ErpFragment& fragment,
                                std::uint64_t weight, std::uint64_t k) {
    HeldPayload held;
    if (budget) held.grant = budget->take(std::max(weight, decode_need(file, fragment)));
    if (in.hooks.at_checkpoint) in.hooks.at_checkpoint(Checkpoint::analysis_decode, k);
    VT_TRY(held.payload, decode_fragment_view(file, fragment));
    return held;
}

Error decompression_error(Error cause, std::uint64_t k) {
    return std::move(cause.add_context(format("Fragment {}: decompression failed", k)));
}

Error extra_occurrences_error(std::uint64_t k) {
    return Error(format("Fragment {}: extra source occurrences outside external filename", k));
}

// The external mipmap name is the one place a source may sit in surface metadata; it is kept
// as stored and reported with the name it would have had.
KeptName keep_surface_name(Bytes payload, std::uint32_t type_version, const Rules& rules) {
    KeptName kept;
    auto parsed = parse_surface_metadata(payload, type_version);
    if (!parsed) {
        kept.fault = KeptName::Fault::unparsed;
        kept.cause = std::move(parsed).error();
        return kept;
    }
    // The search runs on a copy so the stored bytes stay untouched.
    ByteVec blanked(payload.begin(), payload.end());
    const std::uint64_t end = std::min<std::uint64_t>(parsed->filename_range.end, blanked.size());
    const std::uint64_t start = std::min(parsed->filename_range.start, end);
    std::fill(blanked.begin() + static_cast<std::ptrdiff_t>(start), blanked.begin() + static_cast<std::ptrdiff_t>(end),
              std::uint8_t{0});
    if (rules.contains_any_source(blanked)) {
        kept.fault = KeptName::Fault::extra;
        return kept;
    }
    kept.proposed = rules.apply(parsed->external_filename);
    kept.path = std::move(parsed->external_filename);
    return kept;
}

Result<PackedPayload> pack(const ByteVec& bytes, const ErpEntry& entry, std::uint64_t k, Compression code,
                           bool with_digest) {
    if (is_tsmd_payload(bytes)) {
        if (bytes.size() != kTsmdSize) return fail("Invalid TSMD size");
    } else {
        VT_CHECK(validate_payload(bytes, entry.type_name, entry.type_version, k));
    }
    VT_TRY(ByteVec packed, encode_fragment(bytes, code));
    // The encoder's buffer is sized for the worst case; the replacement lives until the
    // archive is written, so it keeps only what it holds.
    packed.shrink_to_fit();
    PackedPayload out{std::make_shared<const ByteVec>(std::move(packed)), bytes.size(), std::nullopt};
    if (with_digest) out.digest = md5_of(bytes);
    return out;
}

// How a job's fragments are held under the budget: each decode under a share of its own, or,
// for a TSMD companion pair, which keeps its decoded bytes from one fragment to the next, all
// under the job's one share, grown as its fragments need. A job share that cannot grow at once
// is found short: the job gives it back and starts over under what it needed.
struct Shares {
    DecodeBudget* budget = nullptr;      // without it nothing is bounded
    DecodeBudget::Grant* job = nullptr;  // the companion pair's share; without it, one per decode
    std::uint64_t job_need = 0;          // what the job's share must come to so far
    bool job_short = false;
    // The change records of the pair's scan so far. A scan that starts over makes them again, so
    // they are kept only once it has finished.
    std::uint64_t job_records = 0;

    [[nodiscard]] DecodeBudget* per_decode() const { return job ? nullptr : budget; }

    // The change records of a rewrite stay in the report when the job is done, so the budget
    // goes on counting them.
    void keep_records(const ChangeList& changes) {
        if (job) {
            job_records += changes.held_bytes();
        } else if (budget) {
            budget->keep(changes.held_bytes());
        }
    }
};

// Grows the share of a payload that holds a source to what its rewrite holds. A share that
// cannot grow at once is given back and the payload decoded again under the larger one, so no
// job waits while it holds a share.
Status grow_for_rewrite(const AnalysisInputs& in, Shares& shares, const ErpEntry& entry, std::uint64_t k,
                        HeldPayload& held) {
    if (!shares.budget) return {};
    const ErpFragment& fragment = entry.fragments[k];
    const Bytes payload = held.payload.view;
    const std::uint64_t need =
        rewrite_share(payload, rewrite_cost(payload, entry.type_name, entry.type_version, k), entry.type_version,
                      in.rules, shares.budget->capacity(), fragment.codec);
    if (shares.job) {
        shares.job_need += need - std::min(need, held_size(fragment));
        if (shares.job_need > shares.job->bytes() && !shares.job->try_grow(shares.job_need - shares.job->bytes())) {
            shares.job_short = true;
        }
        return {};
    }
    if (need <= held.grant.bytes() || held.grant.try_grow(need - held.grant.bytes())) return {};
    held.reset();
    // They decoded once, so they decode again: decoding is deterministic.
    VT_TRY(held, decode_held(in, shares.budget, in.file, fragment, need, k));
    return {};
}

// What feeding a fragment's new content to the hash last decoded, so that a run of fragments with
// the same content decodes it once.
struct LastDecoded {
    HeldPayload held;
    std::tuple<const std::uint8_t*, std::uint64_t, Compression, std::uint64_t> source{};
};

// Feeds fragment k to the hash from the packed range `from` of `file`, decoded under a share of
// its own (none without a budget) unless it is the range decoded last.
Status feed_from(const AnalysisInputs& in, DecodeBudget* budget, Bytes file, const ErpFragment& from,
                 std::uint64_t k, ResourceHash& hash, LastDecoded& last) {
    const auto source = std::tuple(file.data() + from.start, from.end - from.start, from.codec, from.decoded_size);
    if (source != last.source) {
        last.held.reset();
        auto again = decode_held(in, budget, file, from, held_size(from), k);
        if (!again) return fail(decompression_error(std::move(again).error(), k));
        last.held = std::move(*again);
        last.source = source;
    }
    hash.feed(k, last.held.payload.view);
    return {};
}

bool is_changed(const FragmentWork& w) { return w.outcome->rewrite && w.outcome->rewrite->changed; }

// A changed fragment whose packing failed has no content to hash: the job fails with the packing's
// error once the scan is done.
bool is_packed(const FragmentWork& w) { return !is_changed(w) || w.outcome->rewrite->packed->has_value(); }

// Where fragment k's content as it will be written is found: in bytes the job holds, or in a
// packed range to decode, the input's when the fragment is unchanged and its new packed bytes
// when it changed. Only for a fragment that `is_packed`.
struct WrittenContent {
    std::optional<Bytes> at_hand;
    Bytes file;
    ErpFragment range;
};

WrittenContent written_content(const AnalysisInputs& in, const ErpEntry& entry, const FragmentWork& w,
                               std::uint64_t k) {
    if (is_changed(w) && w.new_bytes) return {Bytes(*w.new_bytes), {}, {}};
    if (w.kept && !is_changed(w)) return {w.kept->view, {}, {}};
    if (!is_changed(w)) return {std::nullopt, in.file, entry.fragments[k]};
    const PackedPayload& p = **w.outcome->rewrite->packed;
    const ErpFragment& stored = entry.fragments[k];
    return {std::nullopt, *p.packed, ErpFragment{0, p.packed->size(), p.decoded_size, 0, stored.tag, stored.codec}};
}

// What feeding fragment k's content as it will be written adds to what the job holds.
std::uint64_t written_need(const AnalysisInputs& in, const ErpEntry& entry, const FragmentWork& w, std::uint64_t k) {
    const WrittenContent c = written_content(in, entry, w, k);
    return c.at_hand ? 0 : decode_again_need(c.file, c.range);
}

// Feeds fragment k's content as it will be written to the hash, decoding it when its bytes are
// not at hand.
Status feed_decoded(const AnalysisInputs& in, DecodeBudget* budget, const ErpEntry& entry,
                    const FragmentWork& w, std::uint64_t k, ResourceHash& hash, LastDecoded& last) {
    const WrittenContent c = written_content(in, entry, w, k);
    if (c.at_hand) {
        hash.feed(k, *c.at_hand);
        return {};
    }
    return feed_from(in, budget, c.file, c.range, k, hash, last);
}

void report_hash_step(const AnalysisInputs& in, HashStep step, std::uint64_t index) {
    if (in.hooks.hash_step) in.hooks.hash_step(step, index);
}

// Starts the hash at fragment k, the first that this job rewrote, by feeding the ones before
// it as they will be written (a changed outcome that another job worked out may be among
// them), decoded again one at a time under the share that k's rewrite holds, grown for them.
// A share that cannot grow at once (the job must not wait while it holds one), a decoding that
// fails now or a cancel leaves the hash to be worked out after the scan; the flag is read
// before each fragment, so a cancel is seen at once.
void start_hash(const AnalysisInputs& in, const ErpEntry& entry, std::uint64_t k, DecodeBudget::Grant& grant,
                const std::vector<FragmentWork>& scanned, ResourceHash& hash) {
    std::uint64_t more = 0;
    for (std::uint64_t j = 0; j < k; ++j) {
        if (!is_packed(scanned[j])) {
            hash.on_the_way = false;
            return;
        }
        more = std::max(more, written_need(in, entry, scanned[j], j));
    }
    if (more > 0 && !grant.try_grow(more)) {
        report_hash_step(in, HashStep::put_off, k);
        hash.on_the_way = false;
        return;
    }
    hash.started = true;
    report_hash_step(in, HashStep::started, k);
    if (k > 0) report_hash_step(in, HashStep::caught_up, k);
    LastDecoded last;  // under `grant`: it takes no share of its own
    for (std::uint64_t j = 0; j < k; ++j) {
        if (!cancellation_point(in.progress, in.hooks, Checkpoint::analysis_hash, j) ||
            !feed_decoded(in, nullptr, entry, scanned[j], j, hash, last)) {
            hash.drop();
            return;
        }
    }
}

// The adapter's rewrite of a held payload that holds a source. `keep_input` keeps the
// statistics beside the outcome and the decoded bytes in `held`; otherwise the input is dropped
// before the new bytes are validated and packed. A pair's new bytes go to `work`.
Result<Rewritten> rewrite_held(const AnalysisInputs& in, Shares& shares, const ErpEntry& entry, std::uint64_t k,
                               HeldPayload& held, bool keep_input, bool shared, FragmentWork& work,
                               const std::vector<FragmentWork>& scanned, ResourceHash& hash) {
    if (in.hooks.share_in_use) {
        const std::uint64_t held_bytes = shares.job ? shares.job->bytes() : held.grant.bytes();
        in.hooks.share_in_use({ShareStage::rewrite, held.payload.view, k, held_bytes});
    }
    VT_TRY(PayloadRewrite rewrite,
           rewrite_payload(held.payload.view, entry.type_name, entry.type_version, k, in.rules));
    Rewritten r;
    r.tsmd_block = rewrite.tsmd.has_value();
    if (keep_input) work.tsmd_block = std::move(rewrite.tsmd);
    // A rewrite that reproduces the input changes nothing and is not kept.
    r.changed = !same_bytes(rewrite.bytes, held.payload.view);
    if (!r.changed) return r;
    // Nothing could decode the new bytes again, the verification's read-back included.
    const std::uint64_t limit = std::min(kMaxDecodedFragment, in.hooks.rewritten_fragment_limit.value_or(kMaxDecodedFragment));
    if (rewrite.bytes.size() > limit) {
        return fail("Rewritten fragment would exceed 512 MiB.");
    }
    r.changes = std::move(rewrite.changes);
    shares.keep_records(r.changes);
    r.format = std::move(rewrite.format);
    // The input is not needed to validate and pack the new bytes.
    if (!keep_input) held.payload = FragmentPayload();
    const bool alone = entry.fragments.size() == 1;
    r.packed = pack(rewrite.bytes, entry, k, entry.fragments[k].codec, alone || shared);
    if (hash.on_the_way && *r.packed) {
        // All the share still counts is the new bytes: the rest goes back to the other jobs
        // before they are hashed.
        held.grant.shrink_to(rewrite.bytes.capacity());
        if (!hash.started) start_hash(in, entry, k, held.grant, scanned, hash);
        hash.feed(k, rewrite.bytes);
    }
    // A pair holds its share to the end, and the share counts the new bytes, so they wait there
    // for the resource's hash. Any other job gives its share back before its next fragment: what
    // it kept then would lie outside the budget, so the hash takes its new bytes here, while the
    // share still counts them (measured: keeping them under the budget instead left so little
    // for the other jobs' shares that 64 workers ran slower and peaked higher).
    if (shares.job) work.new_bytes = std::move(rewrite.bytes);
    return r;
}

// Works out one fragment's outcome. `work` receives what the job keeps beside it; `keep_input`
// keeps the decoded bytes and the statistics (a TSMD companion pair). A `shared` outcome
// serves other resources too, so it carries the digest that a one-fragment resource takes as
// its hash. The decoded payload is held under a share of the budget: its size while it is
// searched, what its rewrite holds while it is rewritten. A job share found short leaves the
// outcome unfinished.
FragmentOutcome work_out(const AnalysisInputs& in, Shares& shares, const ErpEntry& entry, std::uint64_t k,
                         bool keep_input, bool shared, FragmentWork& work, const std::vector<FragmentWork>& scanned,
                         ResourceHash& hash) {
    const ErpFragment& fragment = entry.fragments[k];
    FragmentOutcome o;
    auto held = decode_held(in, shares.per_decode(), in.file, fragment, held_size(fragment), k);
    if (!held) {
        o.decode_error = std::move(held).error();
        return o;
    }
    const Bytes payload = held->payload.view;
    o.tsmd = is_tsmd_payload(payload);
    const Bytes prefix = payload.first(std::min(payload.size(), kRoutePrefixSize));
    o.prefix.assign(prefix.begin(), prefix.end());
    if (in.rules.contains_any_source(payload)) {
        o.holds_source = true;
        if (Status grown = grow_for_rewrite(in, shares, entry, k, *held); !grown) {
            o.decode_error = std::move(grown).error();
            return o;
        }
        if (shares.job_short) return o;
        if (resource_rule(entry.type_name, entry.type_version) == ResourceRule::keep_external_mipmap_name) {
            o.surface = keep_surface_name(held->payload.view, entry.type_version, in.rules);
        } else if (auto rewrite = rewrite_held(in, shares, entry, k, *held, keep_input, shared, work, scanned, hash)) {
            o.rewrite = std::move(*rewrite);
        } else {
            o.rewrite_error = std::move(rewrite).error();
        }
    }
    if (!(o.rewrite && o.rewrite->changed)) hash.feed(k, held->payload.view);
    if (keep_input) work.kept = std::move(held->payload);
    return o;
}

}  // namespace

// The shared outcomes: per packed range, the one every route shares (no source, or the decode
// failed), or one per route. One lock guards them all; a range being worked out is marked busy
// and the others needing it wait without holding a budget share.
struct SharedRanges::Impl {
    struct RangeKey {
        std::uint64_t start, end, decoded_size;
        std::uint8_t codec;
        auto operator<=>(const RangeKey&) const = default;
    };
    // The route and everything else the outcome depends on. Without a route the refusal names
    // the type and the fragment, so they are part of the key then.
    struct RouteKey {
        std::optional<std::size_t> route;
        std::uint32_t type_version;
        bool surface;
        std::string type_name;
        std::uint64_t fragment_index;
        auto operator<=>(const RouteKey&) const = default;
    };
    struct Slot {
        bool busy = false;
        std::shared_ptr<const FragmentOutcome> any_route;
        ByteVec prefix;
        bool prefix_known = false;
        std::map<RouteKey, std::shared_ptr<const FragmentOutcome>> by_route;
    };

    static RangeKey range_key(const ErpFragment& f) { return {f.start, f.end, f.decoded_size, f.codec}; }

    static RouteKey route_key(Bytes prefix, const ErpEntry& entry, std::uint64_t k) {
        RouteKey key{route_number(prefix, entry.type_name, entry.type_version, k), entry.type_version,
                     resource_rule(entry.type_name, entry.type_version) == ResourceRule::keep_external_mipmap_name,
                     {}, 0};
        if (!key.route || key.surface) key.type_name = entry.type_name;
        if (!key.route) key.fragment_index = k;
        return key;
    }

    // The outcome of fragment k of the entry, worked out by `work` unless another record of
    // the same range and route had it first; nothing when the range is not shared.
    template <class Work>
    std::shared_ptr<const FragmentOutcome> outcome(const ErpEntry& entry, std::uint64_t k, Work&& work) {
        const auto found = slots.find(range_key(entry.fragments[k]));
        if (found == slots.end()) return nullptr;
        Slot& slot = found->second;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !slot.busy; });
        if (slot.any_route) return slot.any_route;
        if (slot.prefix_known) {
            const auto it = slot.by_route.find(route_key(slot.prefix, entry, k));
            if (it != slot.by_route.end()) return it->second;
        }
        slot.busy = true;
        lock.unlock();
        // The mark is cleared however the work ends, so the others never wait for nothing.
        struct Unmark {
            Impl& impl;
            Slot& slot;
            ~Unmark() {
                {
                    std::lock_guard guard(impl.mutex);
                    slot.busy = false;
                }
                impl.changed.notify_all();
            }
        } unmark{*this, slot};
        auto result = std::make_shared<const FragmentOutcome>(work());
        std::lock_guard guard(mutex);
        if (result->decode_error || !result->holds_source) {
            slot.any_route = result;
        } else {
            slot.prefix = result->prefix;
            slot.prefix_known = true;
            slot.by_route.emplace(route_key(slot.prefix, entry, k), result);
        }
        return result;
    }

    std::map<RangeKey, Slot> slots;  // only ranges that more than one record points at
    std::mutex mutex;
    std::condition_variable changed;
};

SharedRanges::SharedRanges(const ErpArchive& archive) : impl_(std::make_unique<Impl>()) {
    std::map<Impl::RangeKey, std::uint64_t> uses;
    for (const ErpEntry& e : archive.entries) {
        for (const ErpFragment& f : e.fragments) {
            if (f.end > f.start) ++uses[Impl::range_key(f)];
        }
    }
    for (const auto& [key, count] : uses) {
        if (count > 1) impl_->slots.try_emplace(key);
    }
}

SharedRanges::~SharedRanges() = default;

namespace {

// Re-derives the statistics fragment of an AISplineData [BXML, TSMD] pair from the rewritten
// document, after checking that the stored statistics are the ones the stored document has.
Status derive_tsmd_companion(const ErpEntry& entry, std::vector<FragmentWork>& work,
                             std::optional<std::uint64_t> first_tsmd) {
    const bool any_block = std::ranges::any_of(work, [](const FragmentWork& w) {
        return w.outcome->rewrite && w.outcome->rewrite->tsmd_block;
    });
    if (!any_block || !first_tsmd) return {};
    // The pair keeps its decoded bytes exactly when the type and the count match.
    if (resource_rule(entry.type_name, entry.type_version) != ResourceRule::derive_tsmd_statistics || work.size() != 2 || *first_tsmd != 1 || !work[0].kept ||
        !has_bxml_magic(work[0].kept->view)) {
        return fail("Unsupported TSMD companion layout");
    }
    VT_TRY(const ByteVec stored_stats, measure_tsmd(work[0].kept->view));
    if (!same_bytes(stored_stats, work[1].kept->view)) return fail("Existing TSMD does not match its BXML");
    if (!work[0].outcome->rewrite) return fail("Missing rewritten BXML");
    if (!work[0].tsmd_block) return fail("Missing TSMD statistics");

    FragmentOutcome derived = *work[1].outcome;
    Rewritten r;
    r.format = std::string(kDerivedTsmdFormat);
    r.changed = !same_bytes(*work[0].tsmd_block, work[1].kept->view);
    if (r.changed) r.packed = pack(*work[0].tsmd_block, entry, 1, entry.fragments[1].codec, false);
    derived.rewrite_error.reset();
    derived.rewrite = std::move(r);
    work[1].outcome = std::make_shared<const FragmentOutcome>(std::move(derived));
    work[1].new_bytes = std::move(work[0].tsmd_block);
    work[0].tsmd_block.reset();
    return {};
}

// Finishes the resource's new hash: the fragments not fed during the scan are fed in order, one
// decoded at a time under the budget. A TSMD companion pair holds its new bytes for this.
Result<Md5Digest> resource_digest(const AnalysisInputs& in, DecodeBudget* budget, const ErpEntry& entry,
                                  const std::vector<FragmentWork>& work, bool pair, ResourceHash& hash) {
    if (work.size() == 1 && is_changed(work[0])) {
        if (const auto& digest = (*work[0].outcome->rewrite->packed)->digest) {
            report_hash_step(in, HashStep::one_fragment, 0);
            return *digest;
        }
    }
    // Fed from where the scan stopped feeding it (the first fragment when it never started).
    if (pair || hash.fed < work.size()) report_hash_step(in, pair ? HashStep::pair : HashStep::after_scan, hash.fed);
    hash.started = true;
    LastDecoded last;
    for (std::uint64_t k = hash.fed; k < work.size(); ++k) {
        VT_CHECK(cancellation_point(in.progress, in.hooks, Checkpoint::analysis_hash, k));
        VT_CHECK(feed_decoded(in, budget, entry, work[k], k, hash, last));
    }
    return hash.md5.finish();
}

// What the fragment loop of one resource leaves: each fragment's work, the external mipmap
// names kept as stored, and where the first TSMD fragment is.
struct FragmentScan {
    std::vector<FragmentWork> work;
    ResourceHash hash;
    std::vector<PreservedExternalPath> preserved;
    std::optional<std::uint64_t> first_tsmd;
};

// Takes one fragment's outcome into the scan; a failed one ends the scan with its error, in the
// fragment's words.
Status take_outcome(FragmentScan& scan, const FragmentOutcome& o, std::uint64_t k, const ErpFragment& fragment) {
    if (o.decode_error) return fail(decompression_error(*o.decode_error, k));
    if (!scan.first_tsmd && o.tsmd) scan.first_tsmd = k;
    if (o.surface) {
        switch (o.surface->fault) {
            case KeptName::Fault::unparsed:
                return fail(std::move(Error(*o.surface->cause).add_context(
                    format("Fragment {}: matching surface data is not recognized external metadata", k))));
            case KeptName::Fault::extra: return fail(extra_occurrences_error(k));
            case KeptName::Fault::none: break;
        }
        scan.preserved.push_back(
            PreservedExternalPath{k, o.surface->path, o.surface->proposed, std::string(kPreservedPathReason)});
    }
    if (o.rewrite_error) {
        Error error = *o.rewrite_error;
        return fail(std::move(error.add_context(format("Fragment {} ({})", k, tag_text(fragment.tag)))));
    }
    return {};
}

// Works out every fragment of the entry in order; the first fragment that fails ends the scan
// with its error, in the fragment's words. A job share found short ends it unfinished.
Result<FragmentScan> scan_fragments(const AnalysisInputs& in, Shares& shares, const ErpEntry& entry,
                                    bool companion_candidate, SharedRanges::Impl* shared) {
    const std::uint64_t count = entry.fragments.size();
    FragmentScan scan;
    scan.work.resize(count);
    // A resource of one fragment takes its hash from the packing; a companion pair holds its
    // new bytes to the end.
    scan.hash.on_the_way = count > 1 && !companion_candidate;
    for (std::uint64_t k = 0; k < count; ++k) {
        VT_CHECK(cancellation_point(in.progress, in.hooks, Checkpoint::analysis_fragment, k));
        const ErpFragment& fragment = entry.fragments[k];
        FragmentWork& w = scan.work[k];
        // A shared outcome leaves nothing in `w` but itself; a job's own may keep more.
        bool own = false;
        if (shared) {
            w.outcome = shared->outcome(entry, k, [&] {
                FragmentWork unused;
                own = true;
                return work_out(in, shares, entry, k, false, true, unused, scan.work, scan.hash);
            });
        }
        if (!w.outcome) {
            own = true;
            w.outcome = std::make_shared<const FragmentOutcome>(
                work_out(in, shares, entry, k, companion_candidate, false, w, scan.work, scan.hash));
        }
        if (shares.job_short) return scan;
        VT_CHECK(take_outcome(scan, *w.outcome, k, fragment));
        // An outcome that another job worked out left its bytes with that job: once the hash
        // has started, they are decoded from its packing; before, the start or the end of the
        // job feeds them. A packing that failed fails the job once the scan is done.
        if (!own && is_changed(w)) {
            report_hash_step(in, scan.hash.started ? HashStep::shared_fed : HashStep::shared_before, k);
        }
        if (scan.hash.started && scan.hash.fed == k && is_packed(w)) {
            LastDecoded last;  // given back before the next fragment: one share at a time
            VT_CHECK(feed_decoded(in, shares.per_decode(), entry, w, k, scan.hash, last));
        }
    }
    return scan;
}

// The new packed bytes of every changed fragment, with its report; unchanged fragments get an
// empty replacement.
Status encode_changes(const ErpEntry& entry, const std::vector<FragmentWork>& work,
                      std::vector<FragmentReplacement>& replacements, std::vector<FragmentReport>& reports) {
    replacements.reserve(work.size());
    for (std::uint64_t k = 0; k < work.size(); ++k) {
        const ErpFragment& fragment = entry.fragments[k];
        const FragmentWork& w = work[k];
        if (!is_changed(w)) {
            replacements.push_back(FragmentReplacement{});
            continue;
        }
        const Rewritten& r = *w.outcome->rewrite;
        if (!*r.packed) return fail(r.packed->error());
        const PackedPayload& p = **r.packed;
        FragmentReport report;
        report.index = k;
        report.name = tag_text(fragment.tag);
        report.format = r.format;
        report.compression = fragment.codec;
        report.original_offset = fragment.start;
        report.output_offset = 0;
        report.original_decoded_bytes = fragment.decoded_size;
        report.output_decoded_bytes = p.decoded_size;
        report.original_packed_bytes = fragment.end - fragment.start;
        report.output_packed_bytes = p.packed->size();
        report.changes = r.changes;
        reports.push_back(std::move(report));
        replacements.push_back(FragmentReplacement{p.packed, p.decoded_size});
    }
    return {};
}

// The report's fields beside its fragments: the names, the type and the stored and new hashes.
Status describe_resource(std::uint64_t index, const ErpEntry& entry, const AnalysisInputs& in,
                         ResourceResult& result) {
    VT_TRY(const std::uint64_t hash_pos,
           require_some(checked_add(entry.entry_start, entry.hash_offset), kBinaryRangeOverflow));
    VT_TRY(const Bytes stored_hash, slice_at(in.file, hash_pos, kErpHashSize));

    ResourceReport& report = result.report;
    report.index = index;
    report.before = entry.identifier;
    report.after = in.new_identifiers[index];
    report.kind = entry.type_name;
    report.version = entry.type_version;
    report.old_hash = to_hex(stored_hash);
    report.new_hash = result.new_digest ? to_hex(*result.new_digest) : report.old_hash;
    return {};
}

Result<ResourceResult> analyze(std::uint64_t index, const ErpEntry& entry, const AnalysisInputs& in) {
    VT_CHECK(cancellation_point(in.progress, in.hooks, Checkpoint::analysis_start, index));

    const std::uint64_t count = entry.fragments.size();
    // Only an AISplineData pair can need its input bytes again after the fragment loop. It
    // holds both fragments at once, so it takes one share for the whole job instead of one
    // per decode, and works its fragments out on its own.
    const bool companion_candidate =
        resource_rule(entry.type_name, entry.type_version) == ResourceRule::derive_tsmd_statistics && count == 2;
    DecodeBudget::Grant job_share;
    Shares shares{in.budget};
    std::uint64_t job_size = 0;
    // The pair's share holds both decoded fragments, the codec's context for one decode at a
    // time, and the packing of the statistics derived at the end.
    const auto pair_base = [&] {
        const ErpFragment& document = entry.fragments[0];
        const ErpFragment& statistics = entry.fragments[1];
        return held_size(document) + held_size(statistics) +
               std::max(decode_work_bytes(in.file, document), decode_work_bytes(in.file, statistics)) +
               encode_work_bytes(kTsmdSize, statistics.codec);
    };
    if (companion_candidate && in.budget) {
        shares.job = &job_share;
        job_size = pair_base();
    }
    SharedRanges::Impl* shared = companion_candidate || !in.shared ? nullptr : &in.shared->impl();

    FragmentScan scan;
    do {
        // A pair whose share was found short gives it back with everything it decoded, waits for
        // what it needed and works its fragments out again: they come to the same outcomes.
        if (shares.job) {
            scan = {};
            job_share.release();
            job_share = in.budget->take(job_size);
            shares.job_need = pair_base();
            shares.job_short = false;
            shares.job_records = 0;
        }
        VT_TRY(scan, scan_fragments(in, shares, entry, companion_candidate, shared));
        job_size = shares.job_need;
    } while (shares.job_short);
    if (in.budget) in.budget->keep(shares.job_records);
    VT_CHECK(derive_tsmd_companion(entry, scan.work, scan.first_tsmd));

    ResourceResult result;
    ResourceReport& report = result.report;
    VT_CHECK(encode_changes(entry, scan.work, result.replacements, report.fragments));
    if (std::ranges::any_of(scan.work, is_changed)) {
        VT_TRY(result.new_digest,
               resource_digest(in, shares.per_decode(), entry, scan.work, companion_candidate, scan.hash));
    }
    scan.work.clear();

    VT_CHECK(describe_resource(index, entry, in, result));
    report.preserved_external_paths = std::move(scan.preserved);
    return result;
}

}  // namespace

Result<ResourceResult> analyze_resource(std::uint64_t index, const ErpEntry& entry, const AnalysisInputs& in) {
    DoneOnReturn done{in.progress};
    return analyze(index, entry, in);
}

}  // namespace vantrell
