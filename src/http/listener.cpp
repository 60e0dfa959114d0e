#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/socket.h>

#include "common/text.hpp"
#include "http/connection.hpp"
#include "http/server.hpp"
#include "http/server_impl.hpp"

namespace tessary::http {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The allocator's caches are trimmed at most this often, when the last connection has closed.
constexpr auto kTrimInterval = std::chrono::seconds(1);
// Connections taken from the backlog at once after an accept completes (see acceptLoop).
constexpr std::size_t kAcceptBurst = 256;

// Under AddressSanitizer glibc's allocator is never used, and a first malloc_trim would set up
// its arenas, racing with a second thread's.
#if defined(__SANITIZE_ADDRESS__)
void trimAllocator() {}
#else
void trimAllocator() {
  malloc_trim(0);
}
#endif

bool IsTransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec.value() == ENFILE;
}

// A strand over the io_context's own executor type when that is what we were given: a strand
// over the type-erased executor pays a second layer of type erasure on every completion.
asio::any_io_executor strandOver(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>())
    return asio::make_strand(*io);
  return asio::make_strand(ex);
}

}  // namespace

Server::Impl::Impl(std::vector<asio::any_io_executor> executors,
                   bool shared,
                   Handler h,
                   log::Logger* d,
                   ServerOptions o)
    : shared_executors(shared), handler(std::move(h)), options(o) {
  for (auto& ex : executors) {
    // With several threads on one executor the acceptor gets a strand of its own.
    auto acceptor_ex = shared ? strandOver(ex) : ex;
    loops.push_back(std::make_unique<Loop>(Loop{ex, tcp::acceptor(acceptor_ex)}));
  }
  if (d == nullptr) {
    own_diagnostics = std::make_unique<log::Logger>();
    d = own_diagnostics.get();
  }
  diagnostics = d;
}

asio::any_io_executor Server::Impl::connectionExecutor(std::size_t loop) const {
  const auto& ex = loops[loop]->executor;
  return shared_executors ? strandOver(ex) : ex;
}

bool Server::Impl::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  if (shutting_down)
    return false;
  conns.insert(c);
  return true;
}

void Server::Impl::remove(const std::shared_ptr<Connection>& c) {
  bool trim = false;
  {
    std::lock_guard lock(mu);
    conns.erase(c);
    tunnels.erase(c);
    const auto now = Clock::now();
    if (conns.empty() && tunnels.empty() && now - last_trim >= kTrimInterval) {
      last_trim = now;
      trim = true;
    }
  }
  // The buffers of a burst of connections sit in the allocator's caches once they close; handing
  // them back keeps the process near its idle size.
  if (trim)
    trimAllocator();
}

void Server::Impl::toTunnels(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  if (conns.erase(c) > 0)
    tunnels.insert(c);
}

std::size_t Server::Impl::draining() const {
  std::lock_guard lock(mu);
  return conns.size();
}

std::size_t Server::Impl::open() const {
  std::lock_guard lock(mu);
  return conns.size() + tunnels.size();
}

Server::Server(asio::any_io_executor executor,
               Handler handler,
               log::Logger& diagnostics,
               ServerOptions options)
    : impl_(std::make_shared<Impl>(
          std::vector{std::move(executor)}, true, std::move(handler), &diagnostics, options)) {}

Server::Server(asio::any_io_executor executor, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(
          std::vector{std::move(executor)}, true, std::move(handler), nullptr, options)) {}

Server::Server(std::vector<asio::any_io_executor> loops,
               Handler handler,
               log::Logger& diagnostics,
               ServerOptions options)
    : impl_(std::make_shared<Impl>(
          std::move(loops), false, std::move(handler), &diagnostics, options)) {}

Server::~Server() {
  boost::system::error_code ec;
  for (auto& loop : impl_->loops)
    loop->acceptor.close(ec);
}

Result<asio::ip::tcp::endpoint> ParseListenAddress(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return Fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  const std::string_view port_text = addr.substr(colon + 1);
  const auto parsed_port = text::ParseUint64(port_text);
  if (!parsed_port || *parsed_port > 65535) {
    return Fail(fmt::format("invalid port {:?}", std::string(port_text)));
  }
  const auto port = static_cast<unsigned short>(*parsed_port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty())
    return tcp::endpoint(asio::ip::address_v6::any(), port);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (!ec)
    return tcp::endpoint(address, port);
  // A host name: resolved once at start.
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(std::string(host), std::string(port_text), ec);
  if (ec || results.empty()) {
    return Fail(fmt::format("lookup {}: {}", std::string(host), ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

Result<void> Server::Listen(std::string_view addr) {
  auto wrap = [&](std::string_view why) {
    return Fail(fmt::format("listen tcp {}: {}", std::string(addr), std::string(why)));
  };
  auto ep = ParseListenAddress(addr);
  if (!ep)
    return wrap(ep.error().Message());
  // One acceptor per loop on the same port (the kernel spreads new connections over them), or a
  // single acceptor that hands connections to the loops in turn.
  const bool reuse_port = impl_->loops.size() > 1 && impl_->options.accept == AcceptMode::ReusePort;
  const std::size_t acceptors = reuse_port ? impl_->loops.size() : 1;
  boost::system::error_code ec;
  // A probe is only bound, without SO_REUSEPORT and never listening.
  auto open_bind = [&](tcp::acceptor& acc, const tcp::endpoint& e, bool probe) {
    ec = {};
    if (acc.is_open())
      acc.close(ec);
    acc.open(e.protocol(), ec);
    if (ec)
      return;
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (reuse_port && !probe) {
      acc.set_option(ReusePort(true), ec);
      if (ec)
        return;
    }
    if (e.address().is_v6() && e.address().is_unspecified()) {
      acc.set_option(asio::ip::v6_only(false), ec);
    }
    ec = {};
    acc.bind(e, ec);
    if (ec || probe)
      return;
    acc.listen(asio::socket_base::max_listen_connections, ec);
  };
  tcp::endpoint at = *ep;
  // The first socket bound decides the address: with no IPv6 on this machine, "every interface"
  // means every IPv4 interface instead.
  auto bind_first = [&](tcp::acceptor& acc, bool probe) {
    open_bind(acc, at, probe);
    if (ec && at.address().is_v6() && at.address().is_unspecified()) {
      at = tcp::endpoint(asio::ip::address_v4::any(), at.port());
      open_bind(acc, at, probe);
    }
  };
  if (reuse_port) {
    // Sockets sharing a port with SO_REUSEPORT share it with any other process of the same user
    // that asks too: a second server started on our address would silently take part of our
    // connections. A plain bind first finds the port taken, as it would without SO_REUSEPORT,
    // and picks the port when none was given.
    tcp::acceptor probe(impl_->loops[0]->executor);
    bind_first(probe, true);
    if (ec)
      return wrap(ec.message());
    at.port(probe.local_endpoint(ec).port());
    boost::system::error_code ignored;
    probe.close(ignored);
  }
  for (std::size_t i = 0; i < acceptors; ++i) {
    auto& acc = impl_->loops[i]->acceptor;
    if (i == 0)
      bind_first(acc, false);
    else
      open_bind(acc, at, false);
    if (ec) {
      for (std::size_t j = 0; j <= i; ++j) {
        boost::system::error_code ignored;
        impl_->loops[j]->acceptor.close(ignored);
      }
      return wrap(ec.message());
    }
    if (i == 0) {
      // Port 0 picked a port: the other loops listen on that one.
      impl_->port = acc.local_endpoint(ec).port();
      at.port(impl_->port);
    }
  }
  return {};
}

unsigned short Server::Port() const {
  return impl_->port;
}

std::size_t Server::OpenConnections() const {
  return impl_->open();
}

std::size_t Server::Loops() const {
  return impl_->loops.size();
}

namespace {

void startConnection(const std::shared_ptr<Server::Impl>& impl,
                     tcp::socket socket,
                     std::size_t loop) {
  auto conn = std::make_shared<Connection>(impl, std::move(socket), loop);
  if (!impl->add(conn))
    return;
  auto ex = conn->Executor();
  asio::co_spawn(
      ex,
      conn->Run(),
      asio::bind_cancellation_slot(conn->cancel_signal_.slot(), [conn, impl](std::exception_ptr e) {
        if (!e)
          return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          impl->diag().Plain(fmt::format("http: connection failed: {}", ex.what()));
        } catch (...) {
          impl->diag().Plain("http: connection failed");
        }
        impl->remove(conn);
      }));
}

// Accepts on loop `index`'s acceptor. With one acceptor for several loops, the connections go
// to the loops in turn; otherwise each stays on the loop that accepted it.
asio::awaitable<Result<void>> acceptLoop(std::shared_ptr<Server::Impl> impl,
                                         std::size_t index,
                                         bool hand_out) {
  auto& acceptor = impl->loops[index]->acceptor;
  impl->accepting.fetch_add(1);
  struct Done {
    std::atomic<std::size_t>& count;
    ~Done() { count.fetch_sub(1); }
  } done{impl->accepting};
  std::size_t next = index;
  const auto handOff = [&impl, index](auto socket, std::size_t target) {
    if (target == index) {
      startConnection(impl, std::move(socket), target);
    } else {
      // The connection's state is made on its own loop's thread, so it comes from that
      // thread's allocator arena and goes back there, instead of mixing into the accepting
      // loop's memory with what that loop keeps.
      asio::post(impl->loops[target]->executor, [impl, s = std::move(socket), target]() mutable {
        startConnection(impl, std::move(s), target);
      });
    }
  };
  // Non-blocking, so that the rest of a burst is taken without waiting (below).
  boost::system::error_code nbec;
  acceptor.non_blocking(true, nbec);
  for (;;) {
    const std::size_t target = hand_out ? next++ % impl->loops.size() : index;
    auto [ec, socket] = co_await acceptor.async_accept(impl->connectionExecutor(target), kTuple);
    if (ec) {
      {
        std::lock_guard lock(impl->mu);
        if (impl->shutting_down)
          co_return Result<void>{};
      }
      if (ec == asio::error::operation_aborted)
        co_return Result<void>{};
      if (IsTransientAcceptError(ec)) {
        impl->diag().Plain(fmt::format("http: accept error: {}; retrying", ec.message()));
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      co_return Fail(fmt::format("accept: {}", ec.message()));
    }
    handOff(std::move(socket), target);
    // The rest of a burst is taken now: one accept per turn of a busy loop would keep the last
    // connections of a burst of hundreds in the backlog for as many turns, their first
    // requests waiting meanwhile. An error leaves the next asynchronous accept to meet it.
    for (std::size_t more = 0; more < kAcceptBurst && !nbec; ++more) {
      const std::size_t again = hand_out ? next % impl->loops.size() : index;
      boost::system::error_code aec;
      auto extra = acceptor.accept(impl->connectionExecutor(again), aec);
      if (aec)
        break;
      ++next;
      handOff(std::move(extra), again);
    }
  }
}

// Runs every acceptor's loop and completes when all have; the first failure is the result.
struct AcceptJoin {
  std::mutex mu;
  std::size_t left = 0;
  Result<void> result;
  std::move_only_function<void(Result<void>)> done;
};

}  // namespace

asio::awaitable<Result<void>> Server::Serve() {
  std::vector<std::size_t> accepting;
  for (std::size_t i = 0; i < impl_->loops.size(); ++i) {
    if (impl_->loops[i]->acceptor.is_open())
      accepting.push_back(i);
  }
  if (accepting.empty())
    co_return Fail("serve: not listening");
  const bool hand_out = accepting.size() == 1 && impl_->loops.size() > 1;
  auto impl = impl_;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<void>)>(
      [&](auto handler) {
        // Owned by the accept loops alone: when the io_contexts go away with the loops still
        // pending, it goes with them and takes this coroutine along.
        auto join = std::make_shared<AcceptJoin>();
        join->left = accepting.size();
        join->done = [h = std::move(handler)](Result<void> r) mutable {
          // Resumes Serve on its own executor, not on the thread of the last acceptor.
          auto ex = asio::get_associated_executor(h);
          asio::dispatch(
              ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        };
        for (std::size_t i : accepting) {
          asio::co_spawn(impl->loops[i]->acceptor.get_executor(),
                         acceptLoop(impl, i, hand_out),
                         [join](std::exception_ptr e, Result<void> r) {
                           std::move_only_function<void(Result<void>)> done;
                           Result<void> result;
                           {
                             std::lock_guard lock(join->mu);
                             if (e)
                               r = Fail("accept: failed");
                             if (!r && join->result)
                               join->result = std::move(r);
                             if (--join->left > 0)
                               return;
                             done = std::move(join->done);
                             result = std::move(join->result);
                           }
                           done(std::move(result));
                         });
        }
      },
      asio::use_awaitable);
}

namespace {

// Waits while `count` is above zero, until `until`. Connections end on their own executors;
// polling the count keeps this free of cross-thread signalling, and shutdown happens once.
asio::awaitable<void> waitWhile(asio::steady_timer& tick,
                                const std::function<std::size_t()>& count,
                                Clock::time_point until) {
  while (count() > 0 && Clock::now() < until) {
    tick.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await tick.async_wait(kTuple);
    if (ec)
      break;
  }
}

}  // namespace

asio::awaitable<Result<void>> Server::Shutdown(std::chrono::steady_clock::duration deadline) {
  const auto until = Clock::now() + deadline;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
    conns.assign(impl_->conns.begin(), impl_->conns.end());
  }
  for (auto& loop : impl_->loops) {
    asio::post(loop->acceptor.get_executor(), [impl = impl_, l = loop.get()] {
      boost::system::error_code ec;
      l->acceptor.close(ec);
    });
  }
  for (auto& c : conns) {
    asio::post(c->Executor(), [c] { c->BeginDrain(); });
  }
  conns.clear();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  std::function<std::size_t()> draining = [impl = impl_.get()] { return impl->draining(); };
  std::function<std::size_t()> open = [impl = impl_.get()] { return impl->open(); };
  co_await waitWhile(tick, draining, until);
  const bool drained = impl_->draining() == 0;
  // The accept loops end too before this returns, so that no loop is left holding work that
  // completes on another one while the caller tears the loops down.
  std::function<std::size_t()> accepting = [impl = impl_.get()] { return impl->accepting.load(); };
  co_await waitWhile(tick, accepting, Clock::now() + std::chrono::seconds(1));
  // What is left (tunnels, and requests past the deadline) is cut now.
  {
    std::lock_guard lock(impl_->mu);
    conns.assign(impl_->conns.begin(), impl_->conns.end());
    conns.insert(conns.end(), impl_->tunnels.begin(), impl_->tunnels.end());
  }
  for (auto& c : conns) {
    asio::post(c->Executor(), [c] { c->CancelNow(); });
  }
  const bool cut = !conns.empty();
  conns.clear();
  // Give the cancelled handlers a moment to unwind before the caller tears things down.
  if (cut)
    co_await waitWhile(tick, open, Clock::now() + std::chrono::seconds(1));
  if (drained)
    co_return Result<void>{};
  co_return Fail("context deadline exceeded");
}

}  // namespace tessary::http
