/*
 * Checks Progress: starting a new stage sets its total and resets the done count, add_done calls
 * from several threads all count, and a cancel request survives a later stage change.
 */
#include "engine/progress.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantrell {
namespace {

TEST(Progress, NewStageResetsDoneAndSetsTotal) {
    Progress p;
    EXPECT_EQ(p.stage(), "");
    p.set_stage("first", 5);
    for (int i = 0; i < 4; ++i) p.add_done();
    p.set_stage("second", 2);
    EXPECT_EQ(p.stage(), "second");
    EXPECT_EQ(p.done_count(), 0u);
    EXPECT_EQ(p.total_count(), 2u);
}

TEST(Progress, ConcurrentIncrementsAreNotLostAndCancelSticks) {
    Progress p;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) p.add_done();
        });
    }
    for (auto& t : threads) t.join();
    // Four threads each add 1000, so every increment must be counted.
    EXPECT_EQ(p.done_count(), 4000u);
    EXPECT_FALSE(p.cancelled());
    p.request_cancel();
    // A stage set after the cancel must leave the cancel flag set.
    p.set_stage("later", 1);
    EXPECT_TRUE(p.cancelled());
}

}  // namespace
}  // namespace vantrell
