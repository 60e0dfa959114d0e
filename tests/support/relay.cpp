/*
 * Forwards bytes both ways between local clients and the target port, with the socket work done on
 * one thread that runs io_. The accept loop opens an upstream connection for each client and
 * spawns two relay coroutines, one per direction. Freeze only sets an atomic flag that they check
 * after each read, while Shut hands its work to that thread.
 */
#include "support/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>

namespace tessary::testsupport {

namespace asio = boost::asio;

namespace {

// A server process the test starts later must not inherit the relay's sockets: a listening
// socket kept open there would still take connections after Shut.
void closeOnExec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

Relay::Relay(int target_port)
    : target_(target_port), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
  // The acceptor binds to port 0, so the system picks a free port that is known only now.
  port_ = acceptor_.local_endpoint().port();
  closeOnExec(acceptor_.native_handle());
  // Queued before the thread starts; without pending work, run() would return at once.
  asio::co_spawn(io_, accept(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

Relay::~Relay() {
  io_.stop();
  // The thread uses the other members, so it must end before they are destroyed.
  thread_.join();
}

int Relay::Port() const {
  return port_;
}

void Relay::Freeze() {
  frozen_ = true;
}

void Relay::Shut() {
  // sockets_ has no lock, so the closing runs on the relay's thread. get() waits for it, so the
  // port is closed once Shut returns.
  asio::post(io_, asio::use_future([this] {
               boost::system::error_code ignored;
               acceptor_.close(ignored);
               for (auto& s : sockets_)
                 s->close(ignored);
             }))
      .get();
}

asio::awaitable<void> Relay::accept() {
  for (;;) {
    auto [ec, client] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return;
    auto upstream = std::make_shared<tcp::socket>(io_);
    auto [cec] = co_await upstream->async_connect(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(target_)},
        asio::as_tuple(asio::use_awaitable));
    // Leaving this pass destroys client, which closes that connection; the loop goes on accepting.
    if (cec)
      continue;
    closeOnExec(client.native_handle());
    closeOnExec(upstream->native_handle());
    auto down = std::make_shared<tcp::socket>(std::move(client));
    sockets_.push_back(down);
    sockets_.push_back(upstream);
    asio::co_spawn(io_, relay(down, upstream, &frozen_), asio::detached);
    asio::co_spawn(io_, relay(upstream, down, &frozen_), asio::detached);
  }
}

asio::awaitable<void> Relay::relay(std::shared_ptr<tcp::socket> from,
                                   std::shared_ptr<tcp::socket> to,
                                   std::atomic<bool>* frozen) {
  char buf[16384];
  for (;;) {
    auto [ec, n] =
        co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec)
      break;
    // Reading goes on while frozen, but those bytes are lost, not held back.
    if (frozen->load())
      continue;  // swallowed
    auto [wec, w] =
        co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec)
      break;
  }
  boost::system::error_code ignored;
  // Passes on the end of this direction only; the opposite coroutine can still deliver data.
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace tessary::testsupport
