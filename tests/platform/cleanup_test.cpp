// Files registered for removal on an interrupt: SIGINT, SIGTERM, SIGHUP and SIGQUIT remove
// exactly the registered ones and end the process with 128 + the signal number.

#include "platform/cleanup.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "support/run_program.hpp"

namespace vantrell {
namespace {

namespace fs = std::filesystem;

TEST(InterruptCleanup, SignalRemovesRegisteredFilesOnly) {
    // Forked without re-running the test, so the child sees the same scratch folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const auto& [signo, code] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}, {SIGQUIT, 131}}) {
        test::ScratchDir scratch;
        const fs::path kept = scratch.work() / "kept";
        const fs::path first = scratch.work() / ".tmpAAAAAA";
        const fs::path second = scratch.work() / ".tmpBBBBBB";
        const fs::path released = scratch.work() / ".tmpCCCCCC";
        for (const fs::path& p : {kept, first, second, released}) test::write_file(p, test::to_bytes("x"));

        EXPECT_EXIT(
            {
                if (!install_interrupt_cleanup()) std::_Exit(3);
                const CleanupSlot a = register_cleanup_path(first);
                const CleanupSlot b = register_cleanup_path(second);
                const CleanupSlot c = register_cleanup_path(released);
                if (a == kNoCleanupSlot || b == kNoCleanupSlot || c == kNoCleanupSlot) std::_Exit(4);
                unregister_cleanup_path(c);  // its holder took care of it
                ::raise(signo);
                std::_Exit(5);
            },
            ::testing::ExitedWithCode(code), "");

        EXPECT_TRUE(fs::exists(kept));
        EXPECT_TRUE(fs::exists(released));
        EXPECT_FALSE(fs::exists(first));
        EXPECT_FALSE(fs::exists(second));
    }
}

TEST(InterruptCleanup, SignalsIgnoredAtStartStayIgnored) {
    GTEST_FLAG_SET(death_test_style, "fast");
    test::ScratchDir scratch;
    const fs::path registered = scratch.work() / ".tmpAAAAAA";
    test::write_file(registered, test::to_bytes("x"));
    EXPECT_EXIT(
        {
            // As under nohup: the hang-up must not end the run, the termination still cleans up.
            (void)::signal(SIGHUP, SIG_IGN);
            if (!install_interrupt_cleanup()) std::_Exit(3);
            if (register_cleanup_path(registered) == kNoCleanupSlot) std::_Exit(4);
            ::raise(SIGHUP);
            if (!fs::exists(registered)) std::_Exit(5);
            ::raise(SIGTERM);
            std::_Exit(6);
        },
        ::testing::ExitedWithCode(143), "");
    EXPECT_FALSE(fs::exists(registered));
}

TEST(InterruptCleanup, SlotsAreReusedAndLimited) {
    // Paths the table cannot hold are not registered; nothing else goes wrong.
    EXPECT_EQ(register_cleanup_path(""), kNoCleanupSlot);
    EXPECT_EQ(register_cleanup_path(std::string(kCleanupPathBytes, 'a')), kNoCleanupSlot);
    unregister_cleanup_path(kNoCleanupSlot);
    unregister_cleanup_path(static_cast<CleanupSlot>(kCleanupSlots));

    std::vector<CleanupSlot> slots;
    for (std::size_t i = 0; i < kCleanupSlots; ++i) {
        slots.push_back(register_cleanup_path("/nonexistent/" + std::to_string(i)));
        EXPECT_NE(slots.back(), kNoCleanupSlot) << i;
    }
    EXPECT_EQ(register_cleanup_path("/nonexistent/full"), kNoCleanupSlot);
    unregister_cleanup_path(slots[7]);
    EXPECT_EQ(register_cleanup_path("/nonexistent/again"), slots[7]);
    for (CleanupSlot s : slots) unregister_cleanup_path(s);
}

}  // namespace
}  // namespace vantrell
