// A mutex for coroutines of one thread (the service loop): lock() suspends until the turn comes,
// in the order asked, without blocking the thread. For operations that suspend between steps
// that must not interleave with another's (the service's start and stop).
#pragma once

#include <deque>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tv {

class AsyncMutex {
public:
    // The turn held; it ends when the guard is destroyed.
    class Turn {
    public:
        explicit Turn(AsyncMutex* owner) : owner_(owner) {}
        Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (owner_) owner_->unlock();
        }

    private:
        AsyncMutex* owner_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Turn> lock() {
        if (locked_) {
            // Resumed by unlock(), which hands the turn over without clearing locked_.
            auto ex = co_await boost::asio::this_coro::executor;
            co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
                [this, ex](auto handler) { waiting_.push_back({ex, std::move(handler)}); }, boost::asio::use_awaitable);
        }
        locked_ = true;
        co_return Turn(this);
    }

    bool locked() const { return locked_; }

private:
    void unlock() {
        if (waiting_.empty()) {
            locked_ = false;
            return;
        }
        Waiter next = std::move(waiting_.front());
        waiting_.pop_front();
        // Posted, never run inline: the waiter resumes in a later turn of its loop.
        boost::asio::post(next.ex, [resume = std::move(next.resume)]() mutable { std::move(resume)(); });
    }

    struct Waiter {
        boost::asio::any_io_executor ex;
        boost::asio::any_completion_handler<void()> resume;
    };
    bool locked_ = false;
    std::deque<Waiter> waiting_;
};

}  // namespace tv
