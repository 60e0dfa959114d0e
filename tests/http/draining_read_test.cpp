#include "http/draining_read.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

// This test program's own recv and recvmsg, which the reads call instead of the C library's: they
// count the calls made on one descriptor, the only way to see a read that was left out.
namespace {
std::atomic<int> g_watched{-1};
std::atomic<int> g_calls{0};
}  // namespace

extern "C" ssize_t recv(int fd, void* data, size_t size, int flags) {
  if (fd == g_watched.load())
    ++g_calls;
  return syscall(SYS_recvfrom, fd, data, size, flags, nullptr, nullptr);
}

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  if (fd == g_watched.load())
    ++g_calls;
  return syscall(SYS_recvmsg, fd, msg, flags);
}

namespace tessary {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A client and the server's end of one loopback connection, read on one io_context.
struct Pair {
  asio::io_context io{1};
  // Keeps poll() running the reactor while no read waits.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::socket server{io};
  tcp::socket client{io};
  char room[64] = {};

  explicit Pair(bool reports = true) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    if (reports) {
      EXPECT_TRUE(http::EnableDrainReports(server));
    }
    g_watched = server.native_handle();
    g_calls = 0;
  }
  ~Pair() { g_watched = -1; }

  // Sends `bytes` to the server's end and lets the loop take the report that it is readable,
  // as a loop does with reports of sockets no read waits on.
  void send(const std::string& bytes) {
    asio::write(client, asio::buffer(bytes));
    poll();
  }
  void poll() {
    io.restart();
    io.poll();
  }

  // Starts a read of the server's end; `done` holds its outcome once it completes.
  struct Outcome {
    boost::system::error_code ec;
    std::string bytes;
  };
  std::optional<Outcome> done;
  void startRead(bool draining) {
    done.reset();
    auto handler = [this](boost::system::error_code ec, std::size_t n) {
      done = Outcome{ec, std::string(room, n)};
    };
    if (draining)
      server.async_read_some(http::DrainingBuffer(asio::buffer(room)), handler);
    else
      server.async_read_some(asio::buffer(room), handler);
  }
  // Runs the loop until the read completes or a second has passed.
  bool finish() {
    io.restart();
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (!done && std::chrono::steady_clock::now() < until)
      io.run_one_for(50ms);
    return done.has_value();
  }
};

TEST(DrainingRead, AfterAReadThatEmptiedTheSocketTheNextWaitsWithoutACall) {
  // Beside it, what is saved: a plain buffer, or a socket without the kernel's reports, has its
  // next read tried at once, in vain.
  struct Case {
    const char* name;
    bool draining;
    bool reports;
    int wastedCalls;
  };
  for (const Case& c : {Case{"draining", true, true, 0},
                        Case{"plain buffer", false, true, 1},
                        Case{"no reports", true, false, 1}}) {
    SCOPED_TRACE(c.name);
    Pair p(c.reports);
    p.send("GET / HTTP/1.1\r\n\r\n");
    p.startRead(c.draining);
    ASSERT_TRUE(p.finish());
    EXPECT_EQ(p.done->bytes, "GET / HTTP/1.1\r\n\r\n");
    const int before = g_calls;

    p.startRead(c.draining);
    p.poll();
    EXPECT_FALSE(p.done.has_value());
    EXPECT_EQ(g_calls - before, c.wastedCalls);

    p.send("next");
    ASSERT_TRUE(p.finish());
    EXPECT_EQ(p.done->bytes, "next");
    EXPECT_EQ(g_calls - before, c.wastedCalls + 1);
  }
}

TEST(DrainingRead, WhatArrivesBetweenTwoReadsOrWithTheLastIsStillRead) {
  // Bytes, or the end of the stream, that the loop learns of while no read waits, or an end of
  // stream that came in one report with the bytes read last: the next read must find them.
  enum class After { Bytes, Close, BytesAndClose };
  struct Case {
    const char* name;
    After after;
  };
  for (const Case& c : {Case{"bytes", After::Bytes},
                        Case{"end of stream", After::Close},
                        Case{"bytes and end of stream together", After::BytesAndClose}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.after == After::BytesAndClose) {
      asio::write(p.client, asio::buffer(std::string("first")));
      p.client.close();
      p.poll();
    } else {
      p.send("first");
    }
    p.startRead(true);
    ASSERT_TRUE(p.finish());
    EXPECT_EQ(p.done->bytes, "first");

    if (c.after == After::Bytes) {
      p.send("second");
    } else if (c.after == After::Close) {
      p.client.close();
      p.poll();
    }
    p.startRead(true);
    ASSERT_TRUE(p.finish());
    if (c.after == After::Bytes) {
      EXPECT_FALSE(p.done->ec);
      EXPECT_EQ(p.done->bytes, "second");
    } else {
      EXPECT_EQ(p.done->ec, asio::error::eof);
    }
  }
}

TEST(DrainingRead, AReadThatFillsItsRoomLeavesTheRestToTheNext) {
  // A full read says nothing about what is left: the next read tries at once and finds it.
  Pair p;
  std::string bytes(sizeof p.room, 'a');
  bytes.append("rest");
  p.send(bytes);
  p.startRead(true);
  ASSERT_TRUE(p.finish());
  EXPECT_EQ(p.done->bytes.size(), sizeof p.room);
  p.startRead(true);
  ASSERT_TRUE(p.finish());
  EXPECT_EQ(p.done->bytes, "rest");
}

}  // namespace
}  // namespace tessary
