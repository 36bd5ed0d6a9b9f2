/*
 * Couples two conversion jobs at the decode budget through engine hooks. hooks() installs three
 * callbacks: a checkpoint marks the stage as started, budget waits are counted and their threads
 * remembered, and each share shown is recorded, with the first one held on changed_. All state is
 * guarded by mutex_. The check at the end reads what the callbacks stored once the conversion has
 * returned.
 */
#include "support/share_steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "support/mesh_builder.hpp"

namespace vantrell::test {

ShareSteps::ShareSteps(ShareStage stage, Expected expected) : stage_(stage), expected_(std::move(expected)) {}

// Example: expected 100 for a and 80 for b, with sizes 10 and 20, gives one = max(120, 90) = 120
// and both = 180, so the budget is 150.
std::uint64_t ShareSteps::budget_for(Bytes a, Bytes b) const {
    const std::uint64_t grown_a = expected_(a, 0);
    const std::uint64_t grown_b = expected_(b, 0);
    const std::uint64_t one = std::max(grown_a + b.size(), grown_b + a.size());
    const std::uint64_t both = grown_a + grown_b;
    return one < both ? one + (both - one) / 2 : 0;
}

EngineHooks ShareSteps::hooks(std::uint64_t budget_bytes) {
    EngineHooks hooks;
    hooks.decode_budget_bytes = budget_bytes;
    // The callbacks capture this, so the object must outlive every conversion that uses these
    // hooks.
    hooks.share_in_use = [this](const ShareUse& use) { show(use); };
    hooks.before_budget_wait = [this](const BudgetWait&) { waiting(); };
    // The stage starts with its first job.
    const Checkpoint start = stage_ == ShareStage::rewrite ? Checkpoint::analysis_start : Checkpoint::verify_resource;
    hooks.at_checkpoint = [this, start](Checkpoint where, std::uint64_t) {
        if (where != start) return;
        std::lock_guard lock(mutex_);
        started_ = true;
    };
    return hooks;
}

void ShareSteps::show(const ShareUse& use) {
    if (use.stage != stage_) return;
    // Computed before the lock is taken, so the test's function runs unlocked.
    const std::uint64_t expected = expected_(use.payload, use.fragment);
    std::unique_lock lock(mutex_);
    seen_.push_back(Seen{use.held, expected, waited_.contains(std::this_thread::get_id())});
    changed_.notify_all();
    // Only the first share shown is held; later ones are just recorded and wake it.
    if (seen_.size() != 1) return;
    // Returns false only on timeout with the predicate still false; the first job then goes on and
    // the check fails.
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return waits_ > 0 || seen_.size() > 1; })) {
        gave_up_ = true;
    }
}

void ShareSteps::waiting() {
    {
        std::lock_guard lock(mutex_);
        // Waits from before the stage's first job do not count.
        if (!started_) return;
        ++waits_;
        waited_.insert(std::this_thread::get_id());
    }
    changed_.notify_all();
}

void ShareSteps::expect_whole_shares_on_both_roads() const {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(gave_up_) << "the other job neither waited nor showed its share";
    // ASSERT leaves the function on failure, so the indexing below stays in range.
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_FALSE(seen_[0].waited) << "the first share grew at once";
    EXPECT_TRUE(seen_[1].waited) << "the second job waited for its share";
    for (const Seen& s : seen_) EXPECT_GE(s.held, s.expected);
}

std::vector<EntrySpec> two_renamed_meshes() {
    std::vector<EntrySpec> entries;
    for (const auto& [name, fill] : {std::pair{"rock", 0x5A}, std::pair{"bay", 0xA5}}) {
        MeshSpec mesh;
        mesh.vertex_uris = {std::string("eaid://vb/old_") + name};
        mesh.index_uris = {std::string("eaid://ib/old_") + name};
        // 1 << 16 is the 64 KiB tail; the two fill bytes make the payloads differ.
        mesh.tail = ByteVec(std::size_t{1} << 16, static_cast<std::uint8_t>(fill));
        entries.push_back(entry(name, "GfxMeshRes", kMeshV5, {fragment("DATA", build_mesh(mesh), kStored)}));
    }
    return entries;
}

}  // namespace vantrell::test
