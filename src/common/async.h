// Coroutine helpers for the service loop: spawning with a logging completion, and running
// blocking work on a worker pool while the caller awaits it.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "common/error_text.h"
#include "common/text.h"

namespace tv {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// Spawns `task` on `ex`; an exception that leaves it is logged at error and dropped.
template <class Executor>
void spawn_logged(Executor ex, awaitable<void> task, std::shared_ptr<spdlog::logger> logger, std::string what) {
    boost::asio::co_spawn(ex, std::move(task),
                          [logger = std::move(logger), what = std::move(what)](std::exception_ptr e) {
                              if (!e) return;
                              try {
                                  std::rethrow_exception(e);
                              } catch (const std::exception& ex) {
                                  if (logger) logger->error("{} failed: {}", what, log_safe(error_text(ex), 500));
                              } catch (...) {
                                  if (logger) logger->error("{} failed: unknown error", what);
                              }
                          });
}

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the result
// (or the exception). Blocking work (joins, file syncs, HTTP requests) never runs on the loop.
// Pass a named function object: g++ 12 destroys a lambda temporary written inside the co_await
// expression twice (a capture's destructor runs twice: shared_ptr counts go wrong). The same
// holds for the result of a conditional expression (a ? f(x) : x) used as a co_await argument.
template <class F>
auto run_blocking(boost::asio::thread_pool& pool, F fn) -> awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto ex = co_await boost::asio::this_coro::executor;
    std::optional<Stored> result = co_await boost::asio::async_initiate<
        decltype(boost::asio::use_awaitable), void(std::exception_ptr, std::optional<Stored>)>(
        [&pool, ex](auto handler, F f) {
            boost::asio::post(pool, [handler = std::move(handler), f = std::move(f), ex]() mutable {
                std::exception_ptr err;
                std::optional<Stored> value;
                try {
                    // What the work holds is released here, before the caller resumes, not
                    // later on this thread while the caller runs on.
                    F work = std::move(f);
                    if constexpr (std::is_void_v<R>) {
                        work();
                        value = true;
                    } else {
                        value.emplace(work());
                    }
                } catch (...) {
                    err = std::current_exception();
                }
                boost::asio::post(ex, [handler = std::move(handler), err, value = std::move(value)]() mutable {
                    std::move(handler)(err, std::move(value));
                });
            });
        },
        boost::asio::use_awaitable, std::move(fn));
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace tv
