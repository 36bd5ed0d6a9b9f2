#pragma once

// Running the built program from tests: a scratch folder per test and a child process with its
// standard output and error captured.

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vantrell::test {

// A fresh folder, removed with everything in it when the object goes away. `tmp()` is meant as
// the child's TMPDIR, so a test can check that nothing was left there; `work()` holds inputs and
// outputs.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] std::filesystem::path tmp() const { return root_ / "tmp"; }
    [[nodiscard]] std::filesystem::path work() const { return root_ / "work"; }
    // The names left in tmp(), sorted; empty when the child cleaned up after itself.
    [[nodiscard]] std::vector<std::string> leftovers() const;

private:
    std::filesystem::path root_;
};

struct RunResult {
    int exit_code = -1;  // the exit status, or 128 + signal number when the child was killed
    std::string out;     // everything written to standard output
    std::string err;     // everything written to standard error
};

// Starts argv[0] (looked up on PATH when it has no slash) with exactly the environment `env`
// (NAME=value entries) in the folder `cwd`, after the caller's file actions; aborts the test
// program when the process cannot be started.
[[nodiscard]] pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                const std::filesystem::path& cwd, posix_spawn_file_actions_t& actions);

// Waits for a child and returns its exit status, or 128 + signal number when it was killed.
int wait_for_child(pid_t pid);

// Runs argv[0] with exactly the environment `env` in `cwd` and waits for it. Standard input is
// /dev/null; standard output and error are captured.
[[nodiscard]] RunResult run_with_environment(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                             const std::filesystem::path& cwd);

// Runs `program` with `args` (argv[0] is the program path), TMPDIR set to `tmpdir` and the
// current directory `cwd`, and waits for it. Standard input is /dev/null.
[[nodiscard]] RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& tmpdir, const std::filesystem::path& cwd);

}  // namespace vantrell::test
