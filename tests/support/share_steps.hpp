#pragma once

// Two jobs that meet at the decode budget while each grows its share for a payload. The first
// job to show the share it holds for a payload of the stage is held there until another thread
// has waited for a share since the stage began (or shows its own), so the other job's share
// cannot grow at once and takes the road that gives it back and waits for the larger one. A wait
// that comes before the first job is held counts too. Every share the stage shows is kept beside
// the one the test expects for its payload, with whether its own thread had waited.
//
// Usage:
//     ShareSteps steps(ShareStage::validation, [](Bytes payload, std::uint64_t k) { return ...; });
//     auto outcome = convert(input, rules, steps.hooks(steps.budget_for(a, b)), 2);
//     steps.expect_whole_shares_on_both_roads();

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/fields.hpp"
#include "engine/hooks.hpp"
#include "support/archive_builder.hpp"

namespace vantrell::test {

class ShareSteps {
public:
    // The share a payload of the stage needs, at its fragment index.
    using Expected = std::function<std::uint64_t(Bytes payload, std::uint64_t fragment)>;

    ShareSteps(ShareStage stage, Expected expected);

    // The budget in which either payload's share fits beside the other's decoded size but both
    // shares do not: midway between the two, so that what the jobs keep on the way (their change
    // records) leaves it so. 0 when there is none.
    [[nodiscard]] std::uint64_t budget_for(Bytes a, Bytes b) const;

    // Hooks for a conversion under a budget of `budget_bytes`.
    [[nodiscard]] EngineHooks hooks(std::uint64_t budget_bytes);

    // Expects two shares shown, each at least what its payload needs: the first grown at once,
    // the second once its job had waited (given back, waited for and decoded again).
    void expect_whole_shares_on_both_roads() const;

private:
    struct Seen {
        std::uint64_t held = 0;
        std::uint64_t expected = 0;
        bool waited = false;  // the thread that shows it had waited for a share in the stage
    };

    void show(const ShareUse& use);
    void waiting();

    const ShareStage stage_;
    const Expected expected_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    bool started_ = false;  // the stage's first job has begun: waits count from here
    int waits_ = 0;
    std::set<std::thread::id> waited_;
    // The first job was held longer than any schedule takes and let go, so a broken step fails
    // the test instead of hanging it.
    bool gave_up_ = false;
};

// Two resources of one mesh fragment each, with renamed URIs ("old") beside 64 KiB of vertex
// data, so that a grown share is several times the payload. Their contents differ, so neither
// job's work is taken over from the other's. They are stored, so that a decode's share is the
// payload alone and no codec context.
[[nodiscard]] std::vector<EntrySpec> two_renamed_meshes();

}  // namespace vantrell::test
