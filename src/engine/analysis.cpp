#include "engine/analysis.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.hpp"
#include "base/md5.hpp"
#include "erp/codec.hpp"
#include "payload/adapter.hpp"
#include "payload/bxml.hpp"
#include "payload/dispatch.hpp"
#include "payload/srv.hpp"

namespace vantrell {

namespace {

constexpr std::string_view kSurfaceType = "GfxSurfaceRes";
constexpr std::string_view kSplineType = "AISplineData";
constexpr std::string_view kDerivedTsmdFormat = "TSMD derived from BXML";

bool same_bytes(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

// Adds 1 to the done counter however the job ends.
struct DoneOnReturn {
    Progress& progress;
    ~DoneOnReturn() { progress.add_done(); }
};

// What one fragment leaves behind for the later steps. Decoded bytes are kept only where a
// later step reads them again (the two fragments of a TSMD companion pair); a fragment whose
// rewrite changed it keeps just the new bytes. Everything else is decoded again if the
// resource's hash needs it, so a job never holds more than it must.
struct FragmentWork {
    std::optional<FragmentPayload> kept;
    bool has_rewrite = false;
    std::optional<ByteVec> tsmd_block;       // the rewrite's statistics (BXML only)
    std::optional<PayloadRewrite> changed;   // a rewrite whose bytes differ from the input
};

// A packed range already decoded and searched by this job without finding a source. Decoding is
// deterministic, so a later fragment with the same range, code and size would decode to the
// same bytes and find nothing either; archives may point hundreds of records at one range.
struct SearchedRange {
    std::uint64_t start, end, decoded_size;
    std::uint8_t codec;
    bool tsmd;

    [[nodiscard]] bool same_as(const ErpFragment& f) const {
        return start == f.start && end == f.end && decoded_size == f.decoded_size && codec == f.codec;
    }
};

Result<FragmentPayload> decode_for_analysis(Bytes file, const ErpFragment& fragment, std::uint64_t k) {
    auto decoded = decode_fragment_view(file, fragment);
    if (!decoded) return fail(std::move(decoded.error().add_context(format("Fragment {}: decompression failed", k))));
    return decoded;
}

Result<PayloadRewrite> fragment_error_context(Result<PayloadRewrite> rewrite, const ErpFragment& fragment,
                                              std::uint64_t k) {
    if (!rewrite) rewrite.error().add_context(format("Fragment {} ({})", k, tag_text(fragment.tag)));
    return rewrite;
}

Error extra_occurrences_error(std::uint64_t k) {
    return Error(format("Fragment {}: extra source occurrences outside external filename", k));
}

// The external mipmap name is the one place a source may sit in surface metadata; it is kept
// as stored and reported with the name it would have had.
Result<PreservedExternalPath> preserve_surface_name(Bytes payload, const ErpEntry& entry, std::uint64_t k,
                                                    const Rules& rules) {
    auto parsed = parse_surface_metadata(payload, entry.type_version);
    if (!parsed) {
        return fail(std::move(parsed.error().add_context(
            format("Fragment {}: matching surface data is not recognized external metadata", k))));
    }
    // The search runs on a copy so the stored bytes stay untouched.
    ByteVec blanked(payload.begin(), payload.end());
    const std::uint64_t end = std::min<std::uint64_t>(parsed->filename_range.end, blanked.size());
    const std::uint64_t start = std::min(parsed->filename_range.start, end);
    std::fill(blanked.begin() + static_cast<std::ptrdiff_t>(start), blanked.begin() + static_cast<std::ptrdiff_t>(end),
              std::uint8_t{0});
    if (rules.contains_any_source(blanked)) return fail(extra_occurrences_error(k));
    std::string proposed = rules.apply(parsed->external_filename);
    return PreservedExternalPath{k, std::move(parsed->external_filename), std::move(proposed),
                                 std::string(kPreservedPathReason)};
}

// Re-derives the statistics fragment of an AISplineData [BXML, TSMD] pair from the rewritten
// document, after checking that the stored statistics are the ones the stored document has.
Status derive_tsmd_companion(const ErpEntry& entry, std::vector<FragmentWork>& work,
                             std::optional<std::uint64_t> first_tsmd) {
    const bool any_block = std::ranges::any_of(work, [](const FragmentWork& w) { return w.tsmd_block.has_value(); });
    if (!any_block || !first_tsmd) return {};
    // The pair keeps its decoded bytes exactly when the type and the count match (see above).
    if (entry.type_name != kSplineType || work.size() != 2 || *first_tsmd != 1 || !work[0].kept ||
        !has_bxml_magic(work[0].kept->view)) {
        return fail("Unsupported TSMD companion layout");
    }
    VT_TRY(const ByteVec stored_stats, measure_tsmd(work[0].kept->view));
    if (!same_bytes(stored_stats, work[1].kept->view)) return fail("Existing TSMD does not match its BXML");
    if (!work[0].has_rewrite) return fail("Missing rewritten BXML");
    if (!work[0].tsmd_block) return fail("Missing TSMD statistics");

    PayloadRewrite derived{*work[0].tsmd_block, {}, std::nullopt, std::string(kDerivedTsmdFormat)};
    work[1].has_rewrite = true;
    work[1].tsmd_block.reset();
    if (same_bytes(derived.bytes, work[1].kept->view)) {
        work[1].changed.reset();
    } else {
        work[1].changed = std::move(derived);
    }
    return {};
}

Result<ResourceResult> analyze(std::uint64_t index, const ErpEntry& entry, const AnalysisInputs& in) {
    VT_CHECK(cancellation_point(in.progress, in.hooks, Checkpoint::analysis_start, index));

    const std::uint64_t count = entry.fragments.size();
    // Only an AISplineData pair can need its input bytes again after the fragment loop.
    const bool companion_candidate = entry.type_name == kSplineType && count == 2;
    const bool surface = entry.type_name == kSurfaceType && (entry.type_version == 8 || entry.type_version == 9);

    std::vector<FragmentWork> work(count);
    std::vector<PreservedExternalPath> preserved;
    std::optional<std::uint64_t> first_tsmd;
    std::vector<SearchedRange> clean_ranges;

    for (std::uint64_t k = 0; k < count; ++k) {
        VT_CHECK(cancellation_point(in.progress, in.hooks, Checkpoint::analysis_fragment, k));
        const ErpFragment& fragment = entry.fragments[k];
        // A companion pair keeps its bytes, so it is always decoded.
        if (!companion_candidate && fragment.end > fragment.start) {
            const auto seen = std::ranges::find_if(clean_ranges, [&](const SearchedRange& r) { return r.same_as(fragment); });
            if (seen != clean_ranges.end()) {
                if (!first_tsmd && seen->tsmd) first_tsmd = k;
                continue;
            }
        }
        VT_TRY(FragmentPayload decoded, decode_for_analysis(in.file, fragment, k));
        const Bytes payload = decoded.view;
        const bool tsmd = is_tsmd_payload(payload);
        if (!first_tsmd && tsmd) first_tsmd = k;

        FragmentWork& w = work[k];
        if (!in.rules.contains_any_source(payload)) {
            clean_ranges.push_back({fragment.start, fragment.end, fragment.decoded_size, fragment.codec, tsmd});
        } else {
            if (surface) {
                VT_TRY(PreservedExternalPath kept_name, preserve_surface_name(payload, entry, k, in.rules));
                preserved.push_back(std::move(kept_name));
            } else {
                VT_TRY(PayloadRewrite rewrite,
                       fragment_error_context(
                           rewrite_payload(payload, entry.type_name, entry.type_version, k, in.rules), fragment, k));
                w.has_rewrite = true;
                w.tsmd_block = std::move(rewrite.tsmd);
                rewrite.tsmd.reset();
                // A rewrite that reproduces the input changes nothing and is not kept.
                if (!same_bytes(rewrite.bytes, payload)) w.changed = std::move(rewrite);
            }
        }
        if (companion_candidate) w.kept = std::move(decoded);
    }

    VT_CHECK(derive_tsmd_companion(entry, work, first_tsmd));

    const bool resource_changed = std::ranges::any_of(work, [](const FragmentWork& w) { return w.changed.has_value(); });

    std::vector<FragmentReplacement> replacements;
    replacements.reserve(count);
    std::vector<FragmentReport> fragment_reports;
    std::optional<Md5> digest;
    if (resource_changed) digest.emplace();

    for (std::uint64_t k = 0; k < count; ++k) {
        const ErpFragment& fragment = entry.fragments[k];
        FragmentWork& w = work[k];
        if (w.changed) {
            const ByteVec& bytes = w.changed->bytes;
            if (is_tsmd_payload(bytes)) {
                if (bytes.size() != kTsmdSize) return fail("Invalid TSMD size");
            } else {
                VT_CHECK(validate_payload(bytes, entry.type_name, entry.type_version, k));
            }
            VT_TRY(ByteVec packed, encode_fragment(bytes, fragment.codec));
            digest->update(bytes);
            FragmentReport report;
            report.index = k;
            report.name = tag_text(fragment.tag);
            report.format = std::move(w.changed->format);
            report.compression = fragment.codec;
            report.original_offset = fragment.start;
            report.output_offset = 0;
            report.original_decoded_bytes = fragment.decoded_size;
            report.output_decoded_bytes = bytes.size();
            report.original_packed_bytes = fragment.end - fragment.start;
            report.output_packed_bytes = packed.size();
            report.changes = std::move(w.changed->changes);
            fragment_reports.push_back(std::move(report));
            replacements.push_back(FragmentReplacement{std::move(packed), bytes.size()});
            w.changed.reset();
        } else {
            if (resource_changed) {
                if (w.kept) {
                    digest->update(w.kept->view);
                } else {
                    VT_TRY(FragmentPayload again, decode_for_analysis(in.file, fragment, k));
                    digest->update(again.view);
                }
            }
            replacements.push_back(FragmentReplacement{});
        }
        w.kept.reset();
    }

    VT_TRY(const std::uint64_t hash_pos,
           require_checked(checked_add(entry.entry_start, entry.hash_offset), kBinaryRangeOverflow));
    VT_TRY(const Bytes stored_hash, slice_at(in.file, hash_pos, kErpHashSize));

    ResourceResult result;
    result.replacements = std::move(replacements);
    ResourceReport& report = result.report;
    report.index = index;
    report.before = entry.identifier;
    report.after = in.new_identifiers[index];
    report.kind = entry.type_name;
    report.version = entry.type_version;
    report.old_hash = to_hex(stored_hash);
    report.new_hash = digest ? to_hex(digest->finish()) : report.old_hash;
    report.fragments = std::move(fragment_reports);
    report.preserved_external_paths = std::move(preserved);
    return result;
}

}  // namespace

Result<ResourceResult> analyze_resource(std::uint64_t index, const ErpEntry& entry, const AnalysisInputs& in) {
    DoneOnReturn done{in.progress};
    return analyze(index, entry, in);
}

}  // namespace vantrell
