// Waiting for a shell reply from a coroutine without holding a thread: the reply channel's
// callback feeds a thread-safe channel that the coroutine awaits, with an optional time limit.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "shell/reply.h"

namespace tessary {

// Calls `post(Reply<T>)` (which hands the channel to the shell) and waits for the answer.
// Nothing when the channel is dropped unanswered or `limit` passes first; an answer that
// comes later is lost.
template <class T, class Post>
boost::asio::awaitable<std::optional<T>> await_reply(
    Post post, std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  namespace asio = boost::asio;
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(ex, 1);
  post(Reply<T>([channel](std::optional<T> answer) {
    (void)channel->try_send(boost::system::error_code{}, std::move(answer));
  }));
  if (!limit) {
    auto [ec, answer] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return ec ? std::nullopt : answer;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex, *limit);
  auto first = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  channel->close();
  if (first.index() != 0) co_return std::nullopt;
  auto [ec, answer] = std::get<0>(first);
  co_return ec ? std::nullopt : answer;
}

}  // namespace tessary
