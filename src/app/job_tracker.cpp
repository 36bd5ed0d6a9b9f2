// Counts the job threads that are still running, so that closing the window can wait for them.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/jobs.hpp"

namespace vantrell {

namespace {

std::mutex g_mutex;
std::condition_variable g_job_ended;
std::size_t g_running = 0;

// The notification goes out under the lock. A waiter cannot see the count drop before the
// lock is released, and once it returns the process may end and destroy the condition variable:
// notified after unlocking, this thread could still be inside notify_all on it by then.
void job_ended() {
    std::lock_guard lock(g_mutex);
    --g_running;
    g_job_ended.notify_all();
}

}  // namespace

void start_detached_job(std::move_only_function<void()> body) {
    {
        std::lock_guard lock(g_mutex);
        ++g_running;
    }
    try {
        std::thread([body = std::move(body)]() mutable {
            {
                // The job data goes before the count drops: whoever waits for the jobs may end the
                // process at once, and a job's data can hold the last reference to a temporary file.
                auto job = std::move(body);
                try {
                    job();
                } catch (...) {
                    // An exception leaving a thread would end the whole process. The job ends
                    // without its message instead: its channel closes and the window says that
                    // the worker stopped unexpectedly.
                }
            }
            job_ended();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the body (and with it the job's sending end) is already released, so the
        // window sees a closed channel, as for a job that stopped unexpectedly.
        job_ended();
    }
}

void wait_for_running_jobs() {
    std::unique_lock lock(g_mutex);
    g_job_ended.wait(lock, [] { return g_running == 0; });
}

}  // namespace vantrell
