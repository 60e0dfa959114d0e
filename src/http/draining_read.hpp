#pragma once

// A read that tells Asio's reactor when it emptied the socket. The reactor tries every read at
// once unless it knows the socket is empty, and it learns that only from a read that met the end
// of the stream. So the read that follows a request to a peer (an upstream's answer, a client's
// next request) starts with a recv that finds nothing: a call per read, where nginx, which keeps
// each socket's readiness itself, makes none. On a socket with TCP_INQ on (EnableDrainReports),
// the kernel says with each read how much it still holds, counting a received end of the stream
// as more; a read into a DrainingBuffer after which it holds nothing counts as having emptied the
// socket. That is sound with edge-triggered epoll, where the reactor registers every socket: a
// byte or an end of stream that arrives after that read is reported again, and on that report
// the reactor reads at once again. The next read is then queued without a call, and made when the
// socket turns readable. (A short read alone would not do: bytes and the peer's FIN that arrive
// together are reported once, and the read that takes the bytes leaves the FIN.)

#include <cerrno>
#include <cstring>
#include <type_traits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// After the socket types, which Asio's detail header uses without including them.
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

// The specialisation below stands in for Boost 1.81's own receive operation's base.
static_assert(BOOST_VERSION == 108100, "check the recv op below against this Boost's own");

namespace tessary::http {

/// A buffer to read into with `async_read_some` on a TCP socket.
struct DrainingBuffer : boost::asio::mutable_buffer {
  explicit DrainingBuffer(boost::asio::mutable_buffer buffer)
      : boost::asio::mutable_buffer(buffer) {}
};

/// Asks the kernel to say with each read of `socket` how much it still holds; without it a
/// DrainingBuffer reads as a plain buffer does. Returns false where the kernel refuses.
inline bool EnableDrainReports(boost::asio::ip::tcp::socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

/// `buffer` as the room of one read from a `Stream`: a DrainingBuffer where that is an Asio TCP
/// socket, the buffer itself for a stream of layers (TLS, Beast's), which reads through buffers
/// of its own.
template <typename Stream>
auto ReadRoom(boost::asio::mutable_buffer buffer) {
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>)
    return DrainingBuffer(buffer);
  else
    return buffer;
}

}  // namespace tessary::http

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<tessary::http::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec,
                               socket_type socket,
                               socket_ops::state_type state,
                               const tessary::http::DrainingBuffer& buffers,
                               socket_base::message_flags flags,
                               func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    iovec iov{o->buffers_.data(), o->buffers_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = ::recvmsg(o->socket_, &msg, o->flags_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    o->ec_ = {};
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (n == 0 && stream) {
      o->ec_ = boost::asio::error::eof;  // exhausted, as Asio's own read takes it
      return done_and_exhausted;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
        int left = 0;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        if (left == 0)
          return done_and_exhausted;
      }
    }
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  tessary::http::DrainingBuffer buffers_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
