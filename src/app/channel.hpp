#pragma once

// A one-message channel from a job thread to the UI thread. The sending end moves onto the
// job's thread; the receiving end is polled once per frame without blocking. Releasing the
// sender without a send closes the channel; releasing the receiver makes later sends fail and
// hand the message back, so the job can release it on its own thread.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace vantrell {

template <class T>
class ChannelState {
public:
    std::mutex mutex;
    std::optional<T> message;
    bool sender_alive = true;
    bool receiver_alive = true;
};

struct ChannelEmpty {};
struct ChannelClosed {};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Hands the message over. When the receiver is gone (or a message was already sent) the
    // message comes back to the caller, who releases it.
    [[nodiscard]] std::optional<T> send(T message) {
        if (!state_) return std::optional<T>(std::move(message));
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || state_->message) return std::optional<T>(std::move(message));
        state_->message.emplace(std::move(message));
        return std::nullopt;
    }

private:
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_.reset();
    }

    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    using Polled = std::variant<ChannelEmpty, ChannelClosed, T>;

    explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // One non-blocking receive: the message, nothing yet, or closed (the sender was released
    // without sending).
    [[nodiscard]] Polled try_receive() {
        if (!state_) return ChannelClosed{};
        std::lock_guard lock(state_->mutex);
        if (state_->message) {
            Polled out(std::in_place_index<2>, std::move(*state_->message));
            state_->message.reset();
            return out;
        }
        if (!state_->sender_alive) return ChannelClosed{};
        return ChannelEmpty{};
    }

private:
    void release() {
        if (!state_) return;
        std::optional<T> unreceived;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            unreceived = std::move(state_->message);
            state_->message.reset();
        }
        state_.reset();
        // An unreceived message is released here, outside the lock.
    }

    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vantrell
