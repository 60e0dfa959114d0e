#pragma once

// A loop's lists of connections that wait for something: each dealt with once it has waited a
// whole period (Sweep), or timed while it waits on its client (ClientWaits). Internal to the
// server.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tessary::http {

namespace asio = boost::asio;

class Connection;

/// Connections of one loop that wait for something, each dealt with once it has waited a
/// whole period (between one and two); the timer runs only while some wait. Touched only by
/// the loop's own thread.
struct Sweep {
  struct Entry {
    static constexpr std::size_t kOut = static_cast<std::size_t>(-1);
    explicit Entry(Connection* c) : conn(c) {}
    Connection* const conn;
    std::size_t slot = kOut;  // its index in `entries`, or kOut
    std::uint64_t tick = 0;   // the period it entered in
  };
  Sweep(const asio::any_io_executor& ex, std::chrono::milliseconds p) : timer(ex), period(p) {}
  void Enter(Entry& e) {
    e.slot = entries.size();
    e.tick = tick;
    entries.push_back(&e);
  }
  void Leave(Entry& e) {
    if (e.slot == Entry::kOut)
      return;
    entries[e.slot] = entries.back();
    entries[e.slot]->slot = e.slot;
    entries.pop_back();
    e.slot = Entry::kOut;
  }
  std::vector<Entry*> entries;
  std::uint64_t tick = 0;  // periods passed
  bool armed = false;
  asio::steady_timer timer;
  const std::chrono::milliseconds period;
};

/// The connections of one loop that wait on their clients, looked at every `period` while any
/// wait (one timer for them all, as with Sweep, rather than one per connection and request):
/// kept-alive connections waiting for their next request, oldest first (the keep-alive timeout,
/// and the connection limit's room), and request bodies and responses waiting for the client to
/// send or take bytes (ServerOptions::min_rate). Touched by the loop's own thread, or under `mu`
/// where several threads run the loop's executor; `idle` and `oldest` are read by any.
struct ClientWaits {
  using Clock = std::chrono::steady_clock;
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

  /// A kept-alive connection's place in the list, oldest first.
  struct Idle {
    explicit Idle(Connection* c) : conn(c) {}
    Connection* const conn;
    Idle* prev = nullptr;
    Idle* next = nullptr;
    bool in = false;       // in the list (the sweep takes it out when it gives its verdict)
    bool waiting = false;  // the connection's wait is out
    Clock::time_point since{};
    std::uint32_t wait = 0;  // counts the connection's idle waits, so a late verdict can tell
  };
  /// A request body's or a response's waits on the client, over one window of its timeout.
  struct Transfer {
    static constexpr std::size_t kOut = static_cast<std::size_t>(-1);
    explicit Transfer(Connection* c) : conn(c) {}
    Connection* const conn;
    std::size_t slot = kOut;  // its index in `transfers` (until the sweep's verdict)
    bool waiting = false;     // a wait of the connection's is out
    std::uint32_t wait = 0;   // counts its waits
    std::uint32_t periods = 0;  // periods that found it waiting, in this window
    std::uint64_t moved = 0;    // bytes it moved in this window
    void Reset() {
      periods = 0;
      moved = 0;
    }
  };

  ClientWaits(const asio::any_io_executor& ex, std::chrono::milliseconds p) : timer(ex), period(p) {}

  void Enter(Idle& e, Clock::time_point now) {
    e.prev = tail;
    e.next = nullptr;
    (tail != nullptr ? tail->next : head) = &e;
    tail = &e;
    e.in = true;
    e.since = now;
    ++e.wait;
    idle.store(idle.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (head == &e)
      publishOldest();
  }
  void Leave(Idle& e) {
    if (!e.in)
      return;
    const bool oldest_left = e.prev == nullptr;
    (e.prev != nullptr ? e.prev->next : head) = e.next;
    (e.next != nullptr ? e.next->prev : tail) = e.prev;
    e.prev = e.next = nullptr;
    e.in = false;
    idle.store(idle.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    if (oldest_left)
      publishOldest();
  }
  void Enter(Transfer& t) {
    t.slot = transfers.size();
    ++t.wait;
    transfers.push_back(&t);
  }
  void Leave(Transfer& t) {
    if (t.slot == Transfer::kOut)
      return;
    transfers[t.slot] = transfers.back();
    transfers[t.slot]->slot = t.slot;
    transfers.pop_back();
    t.slot = Transfer::kOut;
  }
  [[nodiscard]] bool Empty() const { return head == nullptr && transfers.empty(); }

  Idle* head = nullptr;  // the connection that has waited longest
  Idle* tail = nullptr;
  std::vector<Transfer*> transfers;
  // Kept-alive connections waiting, and since when the oldest has (the steady clock's count;
  // kNone when none waits).
  std::atomic<std::size_t> idle{0};
  std::atomic<std::int64_t> oldest{kNone};
  std::mutex mu;
  bool armed = false;
  asio::steady_timer timer;
  std::chrono::milliseconds period;  // set once, before the loop serves

 private:
  void publishOldest() {
    oldest.store(head == nullptr ? kNone : head->since.time_since_epoch().count(),
                 std::memory_order_relaxed);
  }
};

}  // namespace tessary::http
