#pragma once

// Writing to a socket without a trip through the scheduler when the kernel takes the bytes at
// once. Asio posts the completion of an asynchronous write that finished immediately, which
// wakes another I/O thread and moves the coroutine there; a small answer or a request head
// fits the send buffer almost always, so one sendmsg on the spot is the common case. Reading
// what a socket already holds is the same on the way in.

#include <cstddef>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

namespace tessary::http {

/// Writes what `socket` (in non-blocking mode) accepts of `buffers` right now, and returns the
/// bytes written; `ec` is set only for a failure, not for a send buffer that is full.
template <typename Socket, typename ConstBufferSequence>
std::size_t WriteNow(Socket& socket,
                     const ConstBufferSequence& buffers,
                     boost::system::error_code& ec) {
  ec = {};
  if (!socket.non_blocking())
    return 0;
  const std::size_t done = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again)
    ec = {};
  return done;
}

/// Reads what `socket` (in non-blocking mode) holds right now into `buffers`, and returns the
/// bytes read; `ec` is set for a failure or the end of the stream, not for nothing there yet.
template <typename Socket, typename MutableBufferSequence>
std::size_t ReadNow(Socket& socket,
                    const MutableBufferSequence& buffers,
                    boost::system::error_code& ec) {
  ec = {};
  if (!socket.non_blocking())
    return 0;
  const std::size_t done = socket.read_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again)
    ec = {};
  return done;
}

/// Writes what is left of `buffers` after the first `done` bytes through `stream`, in a frame of
/// its own: the callers that write at once keep theirs small. The error and the bytes written.
template <typename AsyncStream, typename ConstBufferSequence>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> WriteRest(
    AsyncStream& stream, const ConstBufferSequence& buffers, std::size_t done) {
  boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
  rest.consume(done);
  auto [ec, n] = co_await boost::asio::async_write(
      stream, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return std::pair{ec, n};
}

}  // namespace tessary::http
