#pragma once

// Tests that need a shim preloaded (tests/support/*_shim.c) run their code in a child process:
// the program itself, or this test program again running only the current test. A test of the
// second kind reads
//
//     if (!test::in_shim_child()) {
//         test::expect_passed_in_child(test::rerun_under_shim(VANTRELL_HOLD_SHIM, {"VANTRELL_SHIM_HOLD=1"}));
//         return;
//     }
//     ... the test itself, with the shim loaded ...
//
// Header only: the support library is also built without GoogleTest.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.hpp"

extern char** environ;

namespace vantrell::test {

inline constexpr char kShimChildVariable[] = "VANTRELL_SHIM_CHILD";

// True in the child that rerun_under_shim started.
[[nodiscard]] inline bool in_shim_child() { return std::getenv(kShimChildVariable) != nullptr; }

// This process's environment with `shim` preloaded and the `extra` NAME=value entries set in
// place of any of the same names.
[[nodiscard]] inline std::vector<std::string> shim_environment(const std::string& shim,
                                                               const std::vector<std::string>& extra) {
    const auto replaced = [&](const char* entry) {
        if (std::strncmp(entry, "LD_PRELOAD=", 11) == 0) return true;
        for (const std::string& e : extra) {
            const std::size_t name = e.find('=') + 1;
            if (std::strncmp(entry, e.c_str(), name) == 0) return true;
        }
        return false;
    };
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=";
    for (char** e = environ; *e; ++e) {
        if (replaced(*e)) continue;
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
            asan = std::string(*e) + ":";
            continue;
        }
        env.emplace_back(*e);
    }
    env.push_back("LD_PRELOAD=" + shim);
    // The shim comes before the sanitizer's runtime in the list of loaded libraries.
    env.push_back(asan + "verify_asan_link_order=0");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Runs the current test again, alone, in a child of this test program with `shim` preloaded
// and `extra` set.
[[nodiscard]] inline RunResult rerun_under_shim(const std::string& shim, std::vector<std::string> extra) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    extra.push_back(std::string(kShimChildVariable) + "=1");
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return run_with_environment({self.string(), filter}, shim_environment(shim, extra),
                                std::filesystem::current_path());
}

// The child ran the one test and it passed.
inline void expect_passed_in_child(const RunResult& child) {
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out << child.err;
}

// Ends the child at once with the test failed, for a child that cannot go on safely (a thread
// it no longer owns may still be running).
[[noreturn]] inline void fail_in_child(const std::string& why) {
    ADD_FAILURE() << why;
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// The hold shim's controls (see tests/support/hold_shim.c), found in the child it is loaded into.
// Its waits give up after a time limit; the child then ends with the test failed, since the
// thread it waited for is somewhere it does not know.
class HoldShim {
public:
    HoldShim()
        : arm_(find<void (*)(const char*)>("vantrell_hold_arm")),
          wait_held_(find<int (*)()>("vantrell_hold_wait_held")),
          returned_(find<int (*)()>("vantrell_hold_returned")),
          release_(find<void (*)()>("vantrell_hold_release")),
          calls_(find<unsigned long (*)(const char*)>("vantrell_hold_calls")),
          wait_parked_(find<int (*)(unsigned long)>("vantrell_hold_wait_reader_parked")) {}

    // Holds the next call of that name ("pread", "fsync", "sync_file_range", "digest").
    void arm(const char* call) const { arm_(call); }
    // Waits until the armed call is held.
    void wait_held() const {
        if (wait_held_() == 0) fail_in_child("the armed call was not made within the hold shim's time limit");
    }
    // The held call has run and returned.
    [[nodiscard]] bool returned() const { return returned_() != 0; }
    // Lets the held call go.
    void release() const { release_(); }
    // How many calls of that name were made.
    [[nodiscard]] unsigned long calls(const char* call) const { return calls_(call); }
    // Waits until the thread that reads with pread waits on a condition variable after at least
    // `reads` reads, or until it makes more reads than that.
    void wait_reader_parked(unsigned long reads) const {
        if (wait_parked_(reads) == 0) {
            fail_in_child("the reader neither parked after " + std::to_string(reads) +
                          " reads nor read more within the hold shim's time limit");
        }
    }

private:
    template <typename F>
    static F find(const char* name) {
        void* at = ::dlsym(RTLD_DEFAULT, name);
        if (!at) fail_in_child(std::string(name) + " not found: is the hold shim preloaded?");
        return reinterpret_cast<F>(at);
    }

    void (*arm_)(const char*);
    int (*wait_held_)();
    int (*returned_)();
    void (*release_)();
    unsigned long (*calls_)(const char*);
    int (*wait_parked_)(unsigned long);
};

}  // namespace vantrell::test
