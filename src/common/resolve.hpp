#pragma once

// Name resolution that a caller can stop waiting for. The resolver runs getaddrinfo on a thread of
// its own, which nothing can interrupt, and cancelling its operation still waits for the call to
// return. Here the lookup runs detached and hands its answer over a channel, so the caller's wait
// ends at its time limit or on its own cancellation, whatever the name server does.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessary {

/// How a bounded lookup ended.
struct Resolved {
  enum class Outcome { Done, TimedOut, Cancelled };
  Outcome outcome = Outcome::Done;
  boost::system::error_code error;  ///< the resolver's, when Done
  boost::asio::ip::tcp::resolver::results_type results;
};

namespace detail {

using ResolveChannel = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, boost::asio::ip::tcp::resolver::results_type)>;

inline boost::asio::awaitable<void> LookUp(std::shared_ptr<ResolveChannel> ch,
                                           std::string host,
                                           std::string port) {
  boost::asio::ip::tcp::resolver resolver(co_await boost::asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(
      host, port, boost::asio::as_tuple(boost::asio::use_awaitable));
  // Buffered when nobody waits any more; freed with the channel.
  ch->try_send(ec, std::move(results));
}

}  // namespace detail

/// Resolves `host`:`port` from a coroutine, waiting at most `limit`. A cancellation of the
/// calling coroutine ends the wait at once (Outcome::Cancelled).
inline boost::asio::awaitable<Resolved> ResolveWithin(std::string host,
                                                      std::string port,
                                                      std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<detail::ResolveChannel>(ex, 1);
  asio::co_spawn(ex, detail::LookUp(ch, std::move(host), std::move(port)), [](std::exception_ptr) {
    // Only allocation failure can throw here; the waiter then times out.
  });
  asio::steady_timer timer(ex, limit);
  auto received = ch->async_receive(asio::as_tuple(asio::use_awaitable));
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(received) || std::move(waited);
  auto first = co_await std::move(race);
  Resolved out;
  if (first.index() == 0) {
    auto& [ec, results] = std::get<0>(first);
    if (ec == asio::error::operation_aborted ||
        ec == asio::experimental::error::channel_cancelled) {
      out.outcome = Resolved::Outcome::Cancelled;
    } else {
      out.error = ec;
      out.results = std::move(results);
    }
    co_return out;
  }
  auto [ec] = std::get<1>(first);
  out.outcome = ec ? Resolved::Outcome::Cancelled : Resolved::Outcome::TimedOut;
  co_return out;
}

}  // namespace tessary
