#pragma once

// Runs one awaitable to completion from a plain test body.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tessary::testsupport {

/// Runs `a` on a fresh io_context on the calling thread until it and everything it spawned on that
/// context finish; returns its value or rethrows its exception.
template <class T>
T RunAsync(boost::asio::awaitable<T> a) {
  boost::asio::io_context ctx;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ctx, std::move(a), [&failure](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (failure) {
      std::rethrow_exception(failure);
    }
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(ctx, std::move(a), [&failure, &result](std::exception_ptr e, T value) {
      if (e) {
        failure = e;
      } else {
        result.emplace(std::move(value));
      }
    });
    ctx.run();
    if (failure) {
      std::rethrow_exception(failure);
    }
    return std::move(*result);
  }
}

}  // namespace tessary::testsupport
