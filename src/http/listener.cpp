#include <algorithm>
#include <climits>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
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
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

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
// How often an acceptor at the connection limit looks again whether there is room.
constexpr auto kFullPause = std::chrono::milliseconds(10);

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

// The period of the loops' sweep of waits on clients: eight looks per shortest timeout, at most
// one a second and at least 10 ms apart.
std::chrono::milliseconds WaitPeriod(const ServerOptions& o) {
  auto period = std::chrono::milliseconds(1000);
  for (const auto t : {o.keepalive_timeout, o.body_timeout, o.send_timeout}) {
    if (t > Clock::duration::zero())
      period = std::min(period, std::chrono::duration_cast<std::chrono::milliseconds>(t / 8));
  }
  return std::max(period, std::chrono::milliseconds(10));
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
    loops.push_back(std::unique_ptr<Loop>(new Loop{ex, tcp::acceptor(acceptor_ex)}));
    loops.back()->waits.period = WaitPeriod(options);
  }
  balance_timer = std::make_unique<asio::steady_timer>(loops.front()->executor);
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
  if (!balancing && !shared_executors && loops.size() > 1 && options.balance_period.count() > 0) {
    balancing = true;
    asio::post(loops.front()->executor, [self = shared_from_this()] { self->measure(); });
  }
  return true;
}

Server::Impl::Room Server::Impl::room() const {
  if (options.max_connections == 0)
    return Room::Free;
  std::size_t open = 0;
  std::size_t idle = 0;
  for (const auto& l : loops) {
    open += l->live.load(std::memory_order_relaxed);
    idle += l->waits.idle.load(std::memory_order_relaxed);
  }
  if (open < options.max_connections)
    return Room::Free;
  // Each connection taken past the limit closes one of those waiting, and no two the same.
  return idle > shedding.load(std::memory_order_relaxed) ? Room::Shed : Room::Full;
}

void Server::Impl::makeRoom() {
  std::size_t from = kNowhere;
  std::int64_t oldest = ClientWaits::kNone;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    const auto since = loops[i]->waits.oldest.load(std::memory_order_relaxed);
    if (since < oldest) {
      oldest = since;
      from = i;
    }
  }
  if (from == kNowhere)
    return;
  shedding.fetch_add(1, std::memory_order_relaxed);
  asio::post(loops[from]->executor,
             [self = shared_from_this(), from] { Connection::shedOldest(self, from); });
}

std::size_t Server::Impl::pick() const {
  std::size_t to = 0;
  if (options.accept == AcceptMode::RoundRobin) {
    to = next_loop.load(std::memory_order_relaxed) % loops.size();
  } else {
    std::size_t fewest = 0;
    std::size_t fewest_live = SIZE_MAX;
    bool found = false;
    for (std::size_t i = 0; i < loops.size() && !found; ++i) {
      const auto live = loops[i]->live.load(std::memory_order_relaxed);
      if (live < options.fill && loops[i]->load.load(std::memory_order_relaxed) < options.busy) {
        to = i;
        found = true;
      } else if (live < fewest_live) {
        fewest = i;
        fewest_live = live;
      }
    }
    if (!found)
      to = fewest;
  }
  return to;
}

std::optional<std::size_t> Server::Impl::moveFrom(std::size_t from) {
  auto& src = *loops[from];
  // The request path's whole cost when the loop is not busy and gathers none: two relaxed
  // loads.
  const unsigned load = src.load.load(std::memory_order_relaxed);
  if (load < options.busy) {
    // The balancer's plan for gathering cheap requests: one connection goes, the first to ask.
    if (src.gather_to.load(std::memory_order_relaxed) == kNowhere)
      return std::nullopt;
    const auto to = src.gather_to.exchange(kNowhere, std::memory_order_relaxed);
    return to == kNowhere ? std::nullopt : std::optional<std::size_t>(to);
  }
  if (loops.size() < 2 || shared_executors || options.balance_period.count() == 0 ||
      !src.sheds.load(std::memory_order_relaxed))
    return std::nullopt;
  const auto now = period.load(std::memory_order_relaxed);
  if (src.moved_out == now)
    return std::nullopt;
  std::size_t best = from;
  unsigned best_load = UINT_MAX;
  std::size_t fewest = from;
  std::size_t fewest_live = SIZE_MAX;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    if (i == from)
      continue;
    const unsigned l = loops[i]->load.load(std::memory_order_relaxed);
    const auto live = loops[i]->live.load(std::memory_order_relaxed);
    if (l < best_load) {
      best = i;
      best_load = l;
    }
    if (live < fewest_live) {
      fewest = i;
      fewest_live = live;
    }
  }
  if (best_load >= options.spare) {
    // No loop has room to spare: connections are spread evenly then, as nothing tells which
    // of them cost most.
    if (fewest_live + 1 >= src.live.load(std::memory_order_relaxed))
      return std::nullopt;
    best = fewest;
  }
  src.moved_out = now;
  // The target looks busier at once by the share of one connection, so that the other busy
  // loops do not all pick it before the next measure.
  const auto live = std::max<std::size_t>(1, src.live.load(std::memory_order_relaxed));
  loops[best]->load.fetch_add(std::max<unsigned>(1, static_cast<unsigned>(load / live)),
                              std::memory_order_relaxed);
  return best;
}

Server::Impl::~Impl() {
  {
    std::lock_guard lock(trim_mu);
    if (trimmer.joinable())
      trimmer.join();
  }
  for (auto& l : loops) {
    if (l->schedstat >= 0)
      ::close(l->schedstat);
  }
}

namespace {

// Nanoseconds the loop's thread has run or waited to run so far, and of those run; -1 when
// unknown.
struct Busy {
  std::int64_t ns = -1;
  std::int64_t run_ns = -1;
};

Busy busyTime(const Server::Impl::Loop& l) {
  if (!l.has_clock.load(std::memory_order_acquire))
    return {};
  if (l.schedstat >= 0) {
    // "<run ns> <wait ns> <timeslices>\n"
    char text[96];
    const auto n = ::pread(l.schedstat, text, sizeof text, 0);
    if (n <= 0)
      return {};
    const std::string_view stat(text, static_cast<std::size_t>(n));
    const auto gap = stat.find(' ');
    const auto end = stat.find(' ', gap + 1);
    if (gap == std::string_view::npos || end == std::string_view::npos)
      return {};
    const auto run = text::ParseUint64(stat.substr(0, gap));
    const auto wait = text::ParseUint64(stat.substr(gap + 1, end - gap - 1));
    if (!run || !wait)
      return {};
    return {static_cast<std::int64_t>(*run + *wait), static_cast<std::int64_t>(*run)};
  }
  timespec ts{};
  if (clock_gettime(l.clock, &ts) != 0)
    return {};
  const std::int64_t ns = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  return {ns, ns};
}

// Per mille of a CPU a loop's load may move from one period to the next and count as steady.
constexpr std::int64_t kSteady = 50;

bool cheapRequests(std::int64_t ran_ns, std::uint64_t requests, const ServerOptions& options) {
  const auto cheap =
      std::chrono::duration_cast<std::chrono::nanoseconds>(options.cheap_request).count();
  return requests > 0 && ran_ns < cheap * static_cast<std::int64_t>(requests);
}

}  // namespace

bool ShedsConnections(std::int64_t ran_ns,
                      std::int64_t wall_ns,
                      std::uint64_t requests,
                      const ServerOptions& options) {
  return !cheapRequests(ran_ns, requests, options) || ran_ns * 1000 >= wall_ns * options.busy;
}

std::vector<std::size_t> GatherMoves(std::vector<LoopShare>& loops, const ServerOptions& options) {
  const std::size_t n = loops.size();
  std::vector<std::size_t> moves(n, Server::Impl::kNowhere);
  if (options.gather == 0 || n < 2)
    return moves;
  enum class Role { None, Gives, Takes };
  std::vector<Role> role(n, Role::None);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return loops[a].load < loops[b].load;
  });
  const auto heavier = [&](std::size_t a, std::size_t b) {  // a ahead of b; ties: lower index
    return loops[a].load > loops[b].load || (loops[a].load == loops[b].load && a < b);
  };
  for (const std::size_t from : order) {
    LoopShare& src = loops[from];
    if (role[from] != Role::None || !src.gathers || src.live == 0 || src.load >= options.gather)
      continue;
    const unsigned share = std::max<unsigned>(1, static_cast<unsigned>(src.load / src.live));
    std::size_t best = Server::Impl::kNowhere;
    for (std::size_t to = 0; to < n; ++to) {
      const LoopShare& dst = loops[to];
      // Only onto a loop already woken for cheap requests, busier than this one, that stays
      // under the mark with one more, and not without end: a loop of many connections (idle
      // visitors' keep-alives) would take a burst of them all at once.
      if (to == from || role[to] == Role::Gives || !dst.gathers || dst.live == 0 ||
          dst.live >= 2 * options.fill || !heavier(to, from) || dst.load + share >= options.gather)
        continue;
      if (best == Server::Impl::kNowhere || heavier(to, best))
        best = to;
    }
    if (best == Server::Impl::kNowhere)
      continue;
    moves[from] = best;
    role[from] = Role::Gives;
    role[best] = Role::Takes;
    src.load -= std::min(src.load, share);
    --src.live;
    loops[best].load += share;
    ++loops[best].live;
  }
  return moves;
}

void Server::Impl::measure() {
  bool stop = false;
  {
    std::lock_guard lock(mu);
    if (shutting_down || (conns.empty() && tunnels.empty())) {
      balancing = false;
      stop = true;
    }
  }
  const auto now = Clock::now();
  const auto wall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_measure).count();
  for (auto& l : loops) {
    const Busy busy = stop ? Busy{} : busyTime(*l);
    const auto served = l->served.load(std::memory_order_relaxed);
    if (busy.ns < 0) {
      l->last_busy_ns = -1;
      l->load.store(0, std::memory_order_relaxed);
      continue;
    }
    if (l->last_busy_ns >= 0 && wall > 0) {
      // Averaged over a few periods, so that a moment's burst moves nothing.
      const auto used =
          std::clamp<std::int64_t>((busy.ns - l->last_busy_ns) * 1000 / wall, 0, 1000);
      // (A move into the loop may have raised it past a whole CPU until now.)
      const auto before = std::min(l->load.load(std::memory_order_relaxed), 1000U);
      l->load.store(static_cast<unsigned>((3 * before + used) / 4), std::memory_order_relaxed);
      const auto ran = busy.run_ns - l->last_run_ns;
      l->sheds.store(ShedsConnections(ran, wall, served - l->last_served, options),
                     std::memory_order_relaxed);
      // Moves made from loads still rising (connections that have just come) would crowd the
      // loops that happened to rise first.
      const bool steady = used + kSteady > before && used < before + kSteady;
      l->gathers = steady && cheapRequests(ran, served - l->last_served, options);
    } else {
      l->gathers = false;
    }
    l->last_busy_ns = busy.ns;
    l->last_run_ns = busy.run_ns;
    l->last_served = served;
  }
  last_measure = now;
  if (stop) {
    for (auto& l : loops)
      l->gather_to.store(kNowhere, std::memory_order_relaxed);
    return;
  }
  gather();
  period.fetch_add(1, std::memory_order_relaxed);
  balance_timer->expires_after(options.balance_period);
  balance_timer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec)
      self->measure();
  });
}

void Server::Impl::gather() {
  if (shared_executors)
    return;
  std::vector<LoopShare> shares;
  shares.reserve(loops.size());
  for (const auto& l : loops) {
    shares.push_back({std::min(l->load.load(std::memory_order_relaxed), 1000U),
                      l->live.load(std::memory_order_relaxed),
                      l->gathers});
  }
  const auto measured = shares;
  const auto moves = GatherMoves(shares, options);
  for (std::size_t i = 0; i < loops.size(); ++i) {
    // A plan a loop did not use in its period is dropped: the loads it was made from are old.
    loops[i]->gather_to.store(moves[i], std::memory_order_relaxed);
    // The loads the moves leave, so that the next measures start from them.
    if (shares[i].load != measured[i].load)
      loops[i]->load.store(shares[i].load, std::memory_order_relaxed);
  }
}

void Server::Impl::remove(const std::shared_ptr<Connection>& c) {
  bool last = false;
  {
    std::lock_guard lock(mu);
    conns.erase(c);
    tunnels.erase(c);
    last = conns.empty() && tunnels.empty();
  }
  // The buffers of a burst of connections sit in the allocator's caches once they close; handing
  // them back keeps the process near its idle size.
  if (last)
    trimMemory();
}

void Server::Impl::trimMemory() {
  {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    if (now - last_trim < kTrimInterval)
      return;
    last_trim = now;
  }
  // On a thread of its own: after 10,000 pages at once the trim takes 20-35 ms, which the loop
  // that found the moment would otherwise spend away from its connections.
  if (trimming.exchange(true))
    return;
  std::lock_guard lock(trim_mu);
  if (trimmer.joinable())
    trimmer.join();  // done: `trimming` was clear
  trimmer = std::thread([this] {
    pthread_setname_np(pthread_self(), "malloc trim");
    trimAllocator();
    trimming.store(false);
  });
}

void Server::Impl::releaseAfterBurst(const std::shared_ptr<Impl>& impl) {
  std::size_t none = 0;
  if (!impl->releasing.compare_exchange_strong(none, impl->loops.size()))
    return;
  for (auto& l : impl->loops) {
    asio::post(l->executor, [impl] {
      ReleaseThreadPools();
      // The last loop to let go of its pools hands the memory back.
      if (impl->releasing.fetch_sub(1) == 1)
        impl->trimMemory();
    });
  }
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

std::size_t ConnectionLimitFor(std::uint64_t open_files) {
  const std::uint64_t reserve = std::min<std::uint64_t>(128, open_files / 4);
  const std::uint64_t limit = (open_files - reserve) / 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, SIZE_MAX / 2));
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

std::size_t Server::CutAtShutdown() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cut_at_shutdown;
}

std::size_t Server::OpenConnections() const {
  return impl_->open();
}

std::size_t Server::Loops() const {
  return impl_->loops.size();
}

Server::LoopStats Server::LoopStatistics(std::size_t loop) const {
  const auto& l = *impl_->loops.at(loop);
  return {l.live.load(std::memory_order_relaxed),
          l.served.load(std::memory_order_relaxed),
          l.moves.load(std::memory_order_relaxed)};
}

void Server::Impl::startConnection(const std::shared_ptr<Impl>& impl,
                                   tcp::socket socket,
                                   std::size_t loop,
                                   bool kept_alive) {
  auto& here = *impl->loops[loop];
  if (!impl->shared_executors && !here.has_clock.load(std::memory_order_relaxed)) {
    // The balancer reads how busy this thread is from the first loop.
    here.schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (here.schedstat >= 0 || pthread_getcpuclockid(pthread_self(), &here.clock) == 0)
      here.has_clock.store(true, std::memory_order_release);
  }
  auto conn = std::make_shared<Connection>(impl, std::move(socket), loop, kept_alive);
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
          impl->diag().Error("http: connection failed", {{"error", std::string_view(ex.what())}});
        } catch (...) {
          impl->diag().Error("http: connection failed");
        }
        impl->remove(conn);
      }));
}

namespace {

// Accepts on loop `index`'s acceptor. With one acceptor for several loops, it places each
// connection (Server::Impl::pick); otherwise each starts on the loop that accepted it.
asio::awaitable<Result<void>> acceptLoop(std::shared_ptr<Server::Impl> impl,
                                         std::size_t index,
                                         bool hand_out) {
  auto& acceptor = impl->loops[index]->acceptor;
  impl->accepting.fetch_add(1);
  struct Done {
    std::atomic<std::size_t>& count;
    ~Done() { count.fetch_sub(1); }
  } done{impl->accepting};
  const auto pick = [&impl, index, hand_out] { return hand_out ? impl->pick() : index; };
  const auto handOff = [&impl, index, hand_out](auto socket, std::size_t to) {
    impl->loops[to]->live.fetch_add(1, std::memory_order_relaxed);
    if (hand_out)
      impl->next_loop.fetch_add(1, std::memory_order_relaxed);
    if (to == index) {
      Server::Impl::startConnection(impl, std::move(socket), to, false);
    } else {
      // The connection's state is made on its own loop's thread, so it comes from that
      // thread's allocator arena and goes back there, instead of mixing into the accepting
      // loop's memory with what that loop keeps.
      asio::post(impl->loops[to]->executor, [impl, s = std::move(socket), to]() mutable {
        Server::Impl::startConnection(impl, std::move(s), to, false);
      });
    }
  };
  // Connections are taken without blocking, as many as wait (up to a burst), each placed as it
  // is taken so that the choice sees the loops as they are then; the loop waits for the
  // listening socket in between. One accept per turn of a busy loop would keep the last of a
  // burst of hundreds in the backlog for as many turns, their first requests waiting meanwhile.
  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);
  if (ec)
    co_return Fail(fmt::format("accept: {}", ec.message()));
  bool full = false;  // at the connection limit with none to close: the backlog holds them
  for (;;) {
    for (std::size_t taken = 0; taken < kAcceptBurst; ++taken) {
      const auto room = impl->room();
      if (room == Server::Impl::Room::Full) {
        if (!std::exchange(full, true)) {
          impl->diag().Warn(
              "http: connection limit reached: new ones wait until one closes",
              {{"max_connections", static_cast<std::uint64_t>(impl->options.max_connections)}});
        }
        break;
      }
      full = false;
      const std::size_t to = pick();
      auto socket = acceptor.accept(impl->connectionExecutor(to), ec);
      if (ec)
        break;
      if (room == Server::Impl::Room::Shed)
        impl->makeRoom();
      handOff(std::move(socket), to);
    }
    if (full) {
      // Readiness of the listening socket says nothing now: what it holds waits for room.
      asio::steady_timer pause(acceptor.get_executor(), kFullPause);
      co_await pause.async_wait(kTuple);
      std::lock_guard lock(impl->mu);
      if (impl->shutting_down || !acceptor.is_open())
        co_return Result<void>{};
      continue;
    }
    if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
      ec = waited;
      if (!ec)
        continue;
    }
    {
      std::lock_guard lock(impl->mu);
      if (impl->shutting_down)
        co_return Result<void>{};
    }
    if (ec == asio::error::operation_aborted)
      co_return Result<void>{};
    if (IsTransientAcceptError(ec)) {
      impl->diag().Warn("http: accept error; retrying", {{"error", ec.message()}});
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    co_return Fail(fmt::format("accept: {}", ec.message()));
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
    impl_->cut_at_shutdown = conns.size();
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
