// Work on the pool that stops by an exception comes back as an error value naming the stopped
// worker, with the exception's text as its cause, and a conversion that meets one returns that
// error with its temporary archive gone, as after any other failure.

#include "engine/pool.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include "support/archive_builder.hpp"
#include "support/conversion_fixture.hpp"
#include "support/srv_builder.hpp"

namespace vantrell::test {
namespace {

TEST(WorkerPool, AnExceptionInTheWorkIsTheStoppedWorker) {
    auto pool = WorkerPool::start(2);
    ASSERT_TRUE(pool);
    const Status thrown = (*pool)->run([] {
        tbb::parallel_for(0, 64, [](int i) {
            if (i == 37) throw std::bad_alloc();
        });
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().chain(), (std::vector<std::string>{std::string(kWorkerStopped), "std::bad_alloc"}));
    EXPECT_TRUE(is_worker_stop(thrown.error()));

    // Something that is not a standard exception has no text of its own to pass on.
    const Status odd = (*pool)->run([] { throw 7; });
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().chain(), std::vector<std::string>{std::string(kWorkerStopped)});

    // The pool stays usable, and an ordinary failure is no stopped worker, under context or not.
    EXPECT_TRUE((*pool)->run([] {}));
    EXPECT_FALSE(is_worker_stop(Error("std::bad_alloc")));
    Error stopped = thrown.error();
    EXPECT_TRUE(is_worker_stop(stopped.add_context("Verification")));
}

using WorkerStop = ConversionTest;

TEST_F(WorkerStop, AConversionReturnsItAndLeavesNoTemporaryFile) {
    ArchiveSpec spec;
    for (const char* name : {"hero_a", "hero_b", "hero_c", "hero_d"}) {
        spec.entries.push_back(entry(name, "GfxSRVResource", 2, {fragment("DATA", build_srv("eaid://hero/x"))}));
    }
    const ByteVec archive = build_archive(spec).bytes;
    // In an analysis job, and in a verification job once the new archive is on disk.
    for (const Checkpoint inside : {Checkpoint::analysis_start, Checkpoint::verify_resource}) {
        SCOPED_TRACE(static_cast<int>(inside));
        EngineHooks hooks;
        hooks.at_checkpoint = [inside](Checkpoint where, std::uint64_t index) {
            if (where == inside && index == 2) throw std::bad_alloc();
        };
        const auto outcome = convert(archive, make_rules({"hero"}, "villain"), hooks, 2);
        ASSERT_FALSE(outcome);
        // What the command line prints for it.
        EXPECT_EQ(outcome.error().text(), "A conversion worker stopped unexpectedly: std::bad_alloc");
        EXPECT_TRUE(leftovers().empty());
    }
}

}  // namespace
}  // namespace vantrell::test
