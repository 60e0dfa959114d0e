#pragma once

// A loop's list of connections that wait for something, each dealt with once it has waited a
// whole period. Internal to the server.

#include <chrono>
#include <cstddef>
#include <cstdint>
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

}  // namespace tessary::http
