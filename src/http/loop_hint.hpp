#pragma once

// What a handler may ask of the event loop it runs on, to time its reads.

namespace tessary::http {

/// True while a request is served on an event loop that runs on one thread of its own. There a
/// post comes back only after the loop's other ready work: the requests that woke the loop
/// together with this one are among it, before any of them is counted as being served. False on
/// any other thread, and where threads share one loop.
bool OnOwnLoop();

/// When to read what a peer sends in answer to what was just written to it (an upstream's answer,
/// a client's next request), for one kind of read on one loop thread. It cannot be there the
/// moment the write has gone: a read left to the reactor then completes after the reactor's next
/// look and a trip through the scheduler (and, unless the socket is known to be empty, see
/// DrainingBuffer, first makes a call that finds nothing). On a loop of its own the read can wait
/// for one turn of the loop, its other ready work, after which under load the bytes usually are
/// there, and takes them on the spot. One that still is not costs more than its call: that
/// peer waits for the loop's next wake-up, a whole round of the loop later. So the turn is waited
/// for only while such reads find their bytes; after one that does not, the thread reads at once,
/// and one read in kProbe tries the turn again (the first among them). Waiting through a share of
/// misses (up to one in three) gave the same rate for the proxy pinned to two cores, and in about
/// one run of three a p99 half again as high.
class ReadTiming {
 public:
  /// Whether this read waits for the loop's turn; the caller says where it runs.
  bool WaitTurn(bool ownLoop) { return ownLoop && (found_ || since_probe_++ % kProbe == 0); }
  /// What a read after the turn found.
  void Found(bool bytes) { found_ = bytes; }

 private:
  static constexpr unsigned kProbe = 16;
  bool found_ = false;
  unsigned since_probe_ = 0;
};

}  // namespace tessary::http
