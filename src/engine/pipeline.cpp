/*
 * Turns an ERP archive and rename rules into a verified new archive in a temporary file, one stage
 * at a time on a shared Progress. The stages are: read the whole input, parse it, start the pool,
 * check every resulting identifier, analyse every resource in parallel, then write and verify. The
 * input's MD5 is computed in the background beside the later stages. Identifier or analysis issues
 * end the run early as a "Blocked" report without prepared output; anything stopping the engine
 * itself returns an error.
 */
#include "engine/pipeline.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/format.hpp"
#include "engine/background_md5.hpp"
#include "engine/pool.hpp"
#include "engine/verify.hpp"
#include "engine/writer.hpp"
#include "erp/archive.hpp"
#include "base/fields.hpp"
#include "platform/cpu.hpp"
#include "platform/file_read.hpp"

namespace vantrell {

namespace {

constexpr std::string_view kReadingStage = "Reading ERP";
constexpr std::string_view kIdentifierStage = "Checking identifier conflicts";
constexpr std::string_view kAnalysisStage = "Analyzing and rebuilding resource contents";
constexpr std::string_view kWritingStage = "Writing temporary ERP and recalculating offsets";
constexpr std::string_view kReadyStage = "Ready to save";
constexpr std::string_view kConflictMessage =
    "Cannot rename: the resulting identifier conflicts with another resource (ASCII case-insensitive comparison).";

// Whole seconds and the leftover nanoseconds are converted separately so the fraction keeps its
// precision; 2.5 s elapsed gives 2 + 500000000 / 1e9 = 2.5.
double seconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = elapsed - whole;
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// Only the bytes A to Z are lowered, by adding 0x20, so "Tex_A" and "tex_a" share the key "tex_a"
// while non-ASCII letters in different cases stay distinct.
std::string fold_ascii(std::string_view text) {
    std::string key(text);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
    return key;
}

// The outcome of a conversion that issues stopped before anything was written.
ConversionOutcome blocked_outcome(Report report, BackgroundMd5& input_md5,
                                  std::chrono::steady_clock::time_point start) {
    // The background input digest is waited for here, so a blocked report carries the input's MD5
    // just as a ready one does.
    report.input_md5 = input_md5.wait();
    report.status = std::string(kStatusBlocked);
    report.elapsed_seconds = seconds_since(start);
    report.verification = std::string(kVerificationStopped);
    return ConversionOutcome{std::move(report), nullptr};
}

// A resource counts as renamed when its identifier after the rules differs from the one before.
std::uint64_t count_renamed_resources(const std::vector<ResourceResult>& results) {
    return static_cast<std::uint64_t>(
        std::ranges::count_if(results, [](const ResourceResult& r) { return r.report.before != r.report.after; }));
}

std::uint64_t count_string_changes(const std::vector<ResourceResult>& results) {
    std::uint64_t total = 0;
    for (const ResourceResult& r : results) {
        for (const FragmentReport& f : r.report.fragments) total += f.changes.size();
    }
    return total;
}

// Keeps a report when its resource was renamed, changed or kept an external mipmap name.
bool keep_reported_resource(ResourceResult& result) {
    // The replacement bytes are freed for every result as it is visited, kept or not; only the
    // report survives.
    result.replacements.clear();
    result.replacements.shrink_to_fit();
    const ResourceReport& r = result.report;
    return r.before != r.after || !r.fragments.empty() || !r.preserved_external_paths.empty();
}

// Taken by value so each kept report is moved out rather than copied; the rest go with the vector.
std::vector<ResourceReport> collect_resource_reports(std::vector<ResourceResult> results) {
    std::vector<ResourceReport> kept;
    for (ResourceResult& result : results) {
        if (keep_reported_resource(result)) kept.push_back(std::move(result.report));
    }
    return kept;
}

// The input's bytes, read whole.
Result<FileBuffer> read_stage(const std::filesystem::path& input, Progress& progress, const EngineHooks& hooks) {
    progress.set_stage(kReadingStage, 0);
    VT_TRY(FileBuffer input_bytes, with_context(read_whole_file(input), format("Cannot read {}", input.string())));
    VT_CHECK(cancellation_point(progress, hooks, Checkpoint::after_read));
    return input_bytes;
}

// Gives every entry its resulting identifier and records the invalid and the conflicting ones.
// Every entry takes part, so identifiers that already differ only in case always block.
Result<std::vector<std::string>> check_identifiers(const ErpArchive& archive, const Rules& rules, Report& report,
                                                   Progress& progress, const EngineHooks& hooks) {
    progress.set_stage(kIdentifierStage, archive.entries.size());
    std::vector<std::string> resulting;
    resulting.reserve(archive.entries.size());
    // Maps each folded resulting identifier to the first input identifier that produced it;
    // try_emplace keeps that first one. Entries "Foo" then "foo" left unchanged by the rules both
    // fold to "foo", so the second gets a conflict naming "Foo".
    std::map<std::string, std::string> first_by_key;
    for (std::size_t i = 0; i < archive.entries.size(); ++i) {
        VT_CHECK(cancellation_point(progress, hooks, Checkpoint::identifier_entry, i));
        const std::string& identifier = archive.entries[i].identifier;
        std::string renamed = rules.apply(identifier);
        // An invalid identifier still enters the conflict map and `resulting`, so resulting[i]
        // belongs to entries[i] and one entry can raise both issues.
        if (!validate_identifier(renamed)) {
            report.issues.push_back(Issue{identifier, std::nullopt, renamed, std::string(kInvalidIdentifier)});
        }
        auto [it, inserted] = first_by_key.try_emplace(fold_ascii(renamed), identifier);
        if (!inserted) {
            report.issues.push_back(Issue{identifier, it->second, renamed, std::string(kConflictMessage)});
        }
        resulting.push_back(std::move(renamed));
        progress.add_done();
    }
    return resulting;
}

// Runs every job to its end, whatever the others return, and keeps the results in order.
Result<std::vector<Result<ResourceResult>>> analyze_all(const ErpArchive& archive, const AnalysisInputs& inputs,
                                                        WorkerPool& pool) {
    const std::size_t n = archive.entries.size();
    // Sized up front so each job writes only its own slot by index and the results need no
    // reordering afterwards.
    std::vector<Result<ResourceResult>> outcomes(n);
    VT_CHECK(pool.run([&] {
        // A grain size of 1 lets the scheduler split down to single resources, spreading resources
        // of uneven cost over the workers.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                outcomes[i] = analyze_resource(i, archive.entries[i], inputs);
            }
        });
    }));
    return outcomes;
}

// The report as the stages after reading start it: status "Checking", verification not yet done.
Report starting_report(const std::filesystem::path& input, const Rules& rules, const ErpArchive& archive,
                       std::uint64_t workers, std::uint64_t input_bytes) {
    Report report;
    report.schema_version = 1;
    report.status = std::string(kStatusChecking);
    report.input = input;
    report.rules = rules;
    report.erp_version = archive.version;
    report.resource_count = archive.entries.size();
    report.workers = workers;
    report.input_bytes = input_bytes;
    report.verification = std::string(kVerificationNotCompleted);
    return report;
}

// The analysis results in resource order; every failed job becomes an issue instead.
std::vector<ResourceResult> collect_results(std::vector<Result<ResourceResult>> outcomes, const ErpArchive& archive,
                                            Report& report) {
    std::vector<ResourceResult> results;
    results.reserve(outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // A failed job becomes an issue with neither other resource nor target and its resource is
        // missing from `results`; that issue makes convert block before the shorter list is used.
        if (outcomes[i]) {
            results.push_back(std::move(*outcomes[i]));
        } else {
            report.issues.push_back(
                Issue{archive.entries[i].identifier, std::nullopt, std::nullopt, outcomes[i].error().text()});
        }
    }
    return results;
}

// Analyses every resource on the pool under the decode budget; the results come in resource
// order, and every failed job is an issue of the report instead.
Result<std::vector<ResourceResult>> analysis_stage(Bytes file, const ErpArchive& archive,
                                                   const std::vector<std::string>& resulting, const Rules& rules,
                                                   Report& report, Progress& progress, WorkerPool& pool,
                                                   const EngineHooks& hooks, DecodeBudget& budget) {
    progress.set_stage(kAnalysisStage, archive.entries.size());
    // The shared ranges outlive every job because analyze_all returns only after the pool's work
    // has ended; they are freed before the results are collected.
    auto shared = std::make_unique<SharedRanges>(archive);
    const AnalysisInputs inputs{file, resulting, rules, progress, hooks, &budget, shared.get()};
    VT_TRY(std::vector<Result<ResourceResult>> outcomes, analyze_all(archive, inputs, pool));
    shared.reset();
    // Jobs that met the flag failed with the cancellation; it ends here as an error, not as issues.
    VT_CHECK(cancellation_point(progress, hooks, Checkpoint::analysis_done));
    return collect_results(std::move(outcomes), archive, report);
}

// Renamed resources differ in identifier, modified ones have at least one changed fragment, and
// string changes total the change-list entries of every changed fragment.
void count_changes(const std::vector<ResourceResult>& results, Report& report) {
    report.renamed_resources = count_renamed_resources(results);
    report.modified_payload_resources = static_cast<std::uint64_t>(std::ranges::count_if(
        results, [](const ResourceResult& r) { return !r.report.fragments.empty(); }));
    report.string_changes = count_string_changes(results);
}

struct WrittenArchive {
    TempFile file;
    VerifiedOutput verified;
};

// Writes the new archive to a temporary file and verifies it as read back.
Result<WrittenArchive> write_and_verify(Bytes file, const ErpArchive& archive, std::vector<ResourceResult>& results,
                                        Progress& progress, WorkerPool& pool, const EngineHooks& hooks,
                                        DecodeBudget& budget) {
    progress.set_stage(kWritingStage, results.size());
    // The read-back digest of the written file follows the writer piece by piece, on its own
    // descriptor. A look at the file before it is read back holds it off until the verification.
    std::optional<FollowingMd5> output_md5;
    // Builds the follower on the writer's first report, over its own duplicate of the temporary
    // file's descriptor, then moves it on by each count written; verify_output finishes it, or
    // starts it if the writer never called.
    const WrittenSoFar follow_writer = [&](const TempFile& out, std::uint64_t bytes) -> Status {
        if (!output_md5) {
            VT_TRY(ReadOnlyFile reader, ReadOnlyFile::duplicate(out.fd()));
            output_md5.emplace(std::move(reader));
        }
        output_md5->advance(bytes);
        return {};
    };
    VT_TRY(TempFile written, write_output_archive(file, archive, results, progress, hooks,
                                                  hooks.before_verify ? WrittenSoFar{} : follow_writer));
    if (hooks.before_verify) hooks.before_verify(written);
    VT_TRY(VerifiedOutput verified,
           verify_output(written, file, archive, results, progress, pool, hooks, output_md5, &budget));
    return WrittenArchive{std::move(written), std::move(verified)};
}

ConversionOutcome ready_outcome(Report report, WrittenArchive written, std::vector<ResourceResult> results,
                                Progress& progress, std::chrono::steady_clock::time_point start) {
    // Size and MD5 are the verified read-back values.
    report.output_bytes = written.verified.bytes;
    report.output_md5 = written.verified.md5;
    report.status = std::string(kStatusReadyToSave);
    report.verification = std::string(kVerificationPassed);
    report.elapsed_seconds = seconds_since(start);
    report.resources = collect_resource_reports(std::move(results));
    // set_stage resets done to 0, so done is set to 1 after it to show the final stage complete.
    progress.set_stage(kReadyStage, 1);
    progress.done.store(1, std::memory_order_relaxed);

    // The prepared output gets a clone of the report as it stands, with no output path, and takes
    // over the temporary file; the original goes to the caller.
    auto prepared = std::make_shared<PreparedOutput>(PreparedOutput{report.clone(), std::move(written.file)});
    return ConversionOutcome{std::move(report), std::move(prepared)};
}

Result<ConversionOutcome> convert(const std::filesystem::path& input, const Rules& rules, Progress& progress,
                                  std::optional<std::uint64_t> workers, const EngineHooks& hooks) {
    VT_CHECK(rules.validate());
    const auto start = std::chrono::steady_clock::now();

    VT_TRY(const FileBuffer input_bytes, read_stage(input, progress, hooks));
    // A view into input_bytes, which lives until convert returns, so every later stage may read
    // it.
    const Bytes file = input_bytes.bytes();
    VT_TRY(const ErpArchive archive, parse_archive(file));
    const std::uint64_t n = archive.entries.size();
    const std::uint64_t processors = hooks.processor_count ? hooks.processor_count() : processor_count();
    VT_TRY(const std::uint64_t worker_count, settle_worker_count(workers, n, processors));
    VT_TRY(const std::unique_ptr<WorkerPool> pool, WorkerPool::start(worker_count));

    Report report = starting_report(input, rules, archive, worker_count, file.size());
    // The input's digest is taken while the later stages run; every outcome that carries the
    // report waits for it first.
    BackgroundMd5 input_md5(file);

    VT_TRY(const std::vector<std::string> resulting, check_identifiers(archive, rules, report, progress, hooks));
    if (!report.issues.empty()) return blocked_outcome(std::move(report), input_md5, start);

    // One budget bounds decoding across both analysis and verification; a hook may set its size.
    DecodeBudget budget(hooks.decode_budget_bytes.value_or(kDecodeBudgetBytes), hooks.before_budget_wait,
                        hooks.after_budget_give_back);
    VT_TRY(std::vector<ResourceResult> results,
           analysis_stage(file, archive, resulting, rules, report, progress, *pool, hooks, budget));
    // Past here every job succeeded, so `results` holds one result per entry in archive order, as
    // writing and verification index it.
    if (!report.issues.empty()) return blocked_outcome(std::move(report), input_md5, start);
    count_changes(results, report);

    VT_TRY(WrittenArchive written, write_and_verify(file, archive, results, progress, *pool, hooks, budget));
    report.input_md5 = input_md5.wait();
    return ready_outcome(std::move(report), std::move(written), std::move(results), progress, start);
}

}  // namespace

// A given count must lie in 1 to kMaxWorkers. Without one, fewer than kSingleWorkerBelow resources
// get one worker, larger archives the processor count clamped to 1..kMaxAutomaticWorkers: 500
// resources on 16 processors gives 8, on 0 processors gives 1.
Result<std::uint64_t> settle_worker_count(std::optional<std::uint64_t> given, std::uint64_t resource_count,
                                          std::uint64_t processors) {
    if (given) {
        if (*given == 0 || *given > kMaxWorkers) return fail("Worker count must be between 1 and 64.");
        return *given;
    }
    if (resource_count < kSingleWorkerBelow) return 1;
    return std::clamp<std::uint64_t>(processors, 1, kMaxAutomaticWorkers);
}

Result<ConversionOutcome> convert_archive(const std::filesystem::path& input, Rules rules, Progress& progress,
                                          std::optional<std::uint64_t> workers, const EngineHooks& hooks) {
    // The rules are taken over by the call and released with it on every road.
    const Rules owned = std::move(rules);
    return convert(input, owned, progress, workers, hooks);
}

}  // namespace vantrell
