// Job threads are counted so that closing the window can wait for them: waiting returns only
// after every job and everything it held is gone, and a job that throws ends without a message.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/jobs.hpp"

namespace vantrell {
namespace {

TEST(JobTracker, WaitingReturnsAfterTheJobAndItsDataAreGone) {
    wait_for_running_jobs();  // nothing runs: returns at once

    std::atomic<bool> data_released{false};
    std::shared_ptr<int> data(new int(0), [&](int* p) {
        delete p;
        // Late on purpose: a waiter that returned before this point would see the flag unset.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        data_released = true;
    });
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    start_detached_job([data = std::move(data), started]() { started.wait(); });

    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        wait_for_running_jobs();
        waited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waited) << "the job is still running";
    go.set_value();
    waiter.join();
    EXPECT_TRUE(data_released);
}

TEST(JobTracker, AnEscapingExceptionClosesTheChannel) {
    auto [sender, receiver] = make_channel<WorkerMessage>();
    start_detached_job([sender = std::move(sender)]() mutable {
        throw std::runtime_error("unexpected");
        // never reached: the message is not sent
        (void)sender.send(WorkerMessage{WorkerMessage::Save{std::string("x")}});
    });
    wait_for_running_jobs();
    EXPECT_TRUE(std::holds_alternative<ChannelClosed>(receiver.try_receive()));
}

}  // namespace
}  // namespace vantrell
