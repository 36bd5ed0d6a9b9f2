/*
 * Gives tests scratch folders and captured child processes. ScratchDir makes a unique folder under
 * the caller's TMPDIR (or /tmp) with `tmp` and `work` inside, and removes it on destruction.
 * run_program copies this process's environment with its own TMPDIR and calls
 * run_with_environment. That function points standard input at /dev/null and standard output and
 * error at pipes, starts the child through spawn_child, and reads both pipes until they close.
 * Only then does it collect the exit status with wait_for_child.
 */
#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vantrell::test {

namespace {

// Reports the current errno, so callers must set it before calling, as spawn_child does.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test support: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// An unset or empty TMPDIR falls back to /tmp.
std::filesystem::path system_tmp() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

}  // namespace

ScratchDir::ScratchDir() {
    std::string pattern = (system_tmp() / "vantrell-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so `pattern` then holds the created folder's path.
    if (!::mkdtemp(pattern.data())) die("mkdtemp");
    root_ = pattern;
    std::filesystem::create_directory(tmp());
    std::filesystem::create_directory(work());
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> ScratchDir::leftovers() const {
    std::vector<std::string> names;
    // Lists only the top level of tmp(), by file name.
    for (const auto& item : std::filesystem::directory_iterator(tmp())) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::filesystem::path& cwd, posix_spawn_file_actions_t& actions) {
    // The strings are copied because posix_spawnp takes non-const char pointers; the copies must
    // outlive the call, and both arrays end with nullptr.
    std::vector<std::string> env_strings(env);
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings(argv);
    std::vector<char*> args;
    for (std::string& s : argv_strings) args.push_back(s.data());
    args.push_back(nullptr);

    // Added after the caller's actions, so those run before the change of folder.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    if (spawned != 0) {
        // posix_spawnp returns its error rather than setting errno.
        errno = spawned;
        die("posix_spawn");
    }
    return pid;
}

int wait_for_child(pid_t pid) {
    int status = 0;
    // Retries when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    // A child killed by signal 9 reports 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult run_with_environment(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const std::filesystem::path& cwd) {
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the original pipe ends out of the child; the dup2 copies on 1 and 2 are
    // still inherited.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) die("pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    const pid_t pid = spawn_child(argv, env, cwd, actions);
    // The parent's write ends are closed next; otherwise read would never return 0 and the loop
    // below would not end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    // Both pipes are drained together, so a child that fills one cannot block on it.
    RunResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    char buffer[65536];
    while (open_pipes > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Skips closed pipes and pipes with no events; a hang-up also sets revents, and read
            // then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the closed pipe drops out of later rounds.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    result.exit_code = wait_for_child(pid);
    return result;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& tmpdir, const std::filesystem::path& cwd) {
    std::vector<std::string> env;
    // Drops any inherited TMPDIR so that only the one added below remains.
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
    }
    env.push_back("TMPDIR=" + tmpdir.string());
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_with_environment(argv, env, cwd);
}

}  // namespace vantrell::test
