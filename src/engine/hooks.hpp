#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "engine/progress.hpp"
#include "platform/temp_file.hpp"

namespace vantrell {

// The places where a conversion looks at the cancel flag.
enum class Checkpoint {
    after_read,        // the input was read, before it is parsed
    identifier_entry,  // before each entry of the identifier stage (index = entry)
    analysis_start,    // at the start of each analysis job (index = resource)
    analysis_fragment, // before each fragment of a job (index = fragment)
    analysis_decode,   // before each decode of a job, the flag unread (index = fragment)
    analysis_hash,     // before each fragment that a job's hash feeds after its scan (index = fragment)
    analysis_done,     // after every analysis job returned
    directory_entry,   // before each entry of the new directory (index = entry)
    data_entry,        // before each entry's data is written (index = entry)
    verify_resource,   // at the start of each resource's verification (index = resource)
    verify_done,       // after every verification job returned
};

// What a thread about to wait for a share of the decode budget sees.
struct BudgetWait {
    std::uint64_t held = 0;    // of the budget, by the waiting thread itself
    std::uint64_t in_use = 0;  // of the budget, by every thread
    std::uint64_t wanted = 0;  // the share it waits for, cut to what the budget has left
};

// Where a thread works on a decoded payload that its share must cover beyond the payload's size.
enum class ShareStage {
    rewrite,     // the analysis, right before the adapter rewrites the payload
    validation,  // the verification, right before a replaced payload read back is validated
};

// What a thread about to work on a decoded payload holds of the decode budget for it.
struct ShareUse {
    ShareStage stage = ShareStage::rewrite;
    Bytes payload;               // valid only during the call
    std::uint64_t fragment = 0;  // the payload's index in its resource
    // The share the thread holds while it works on the payload: for a TSMD companion pair, the
    // job's one share for both fragments.
    std::uint64_t held = 0;
};

// How the new hash of a changed resource is fed, for tests that check every way is taken.
enum class HashStep {
    started,        // a job's own rewrite started it during the scan (index = that fragment)
    caught_up,      // the start fed the fragments before that one (index = how many)
    put_off,        // the start's share could not grow at once: all is fed after the scan (index = fragment)
    shared_before,  // a changed outcome that another job worked out came before the start (index = fragment)
    shared_fed,     // one came after the start and was fed during the scan (index = fragment)
    after_scan,     // fed after the scan from a fragment on (index = the first fed then)
    one_fragment,   // a resource of one fragment took the digest of its packing
    pair,           // a TSMD companion pair fed the new bytes it held, after its scan
};

// Seams for tests: the processor count the automatic worker rule sees, a call at each
// checkpoint right before the flag is read, and a look at the written file before it is read
// back; a smaller decode budget, so that a few small resources already make jobs wait for
// their shares, a call right before any thread waits for one and right after one gives one
// back, and a look at the share a thread holds right before it rewrites or validates a
// payload; a call at each step of a resource's hash, and a smaller limit on a rewritten
// fragment. A conversion run without them behaves exactly as one that was never given any.
struct EngineHooks {
    std::function<std::uint64_t()> processor_count;
    std::function<void(Checkpoint, std::uint64_t index)> at_checkpoint;
    std::function<void(const TempFile&)> before_verify;
    std::optional<std::uint64_t> decode_budget_bytes;
    std::function<void(const BudgetWait&)> before_budget_wait;
    // Right after a thread gave a share back, with what the budget still counts (the shares
    // held and the bytes kept), before any waiting thread is woken.
    std::function<void(std::uint64_t counted)> after_budget_give_back;
    std::function<void(const ShareUse&)> share_in_use;
    std::function<void(HashStep, std::uint64_t index)> hash_step;
    // Below the largest fragment the codecs decode, the size past which a rewrite is refused, so
    // that a test need not build a document of hundreds of MiB to reach the refusal.
    std::optional<std::uint64_t> rewritten_fragment_limit;
};

// Fails with "Conversion cancelled." when the flag is set.
[[nodiscard]] inline Status cancellation_point(const Progress& progress, const EngineHooks& hooks,
                                               Checkpoint where, std::uint64_t index = 0) {
    if (hooks.at_checkpoint) hooks.at_checkpoint(where, index);
    if (progress.cancelled()) return fail(std::string(kConversionCancelled));
    return {};
}

}  // namespace vantrell
