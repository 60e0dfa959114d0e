// Round trips of a prepared primary-key SELECT through the pool, against a private MariaDB that
// this program starts with scripts/db (or the one named by TESSARY_TEST_DB_ENV).
//
//   build/bench/store/bench_store [--benchmark_filter=...]

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <mysql.h>
#include <unistd.h>

#include "store/db.hpp"
#include "support/async.hpp"
#include "support/testdb.hpp"

namespace asio = boost::asio;
using tessary::Result;
using tessary::store::DB;
using tessary::store::Param;
using tessary::store::PoolOptions;

namespace {

// Set by StartServer when it launches a server itself. Otherwise it stays empty, and StopServer
// must not be called.
std::string g_db_dir;
// main fills the names below once the database exists and before any benchmark runs; the
// benchmarks just read them.
std::string g_dsn;      // over the unix socket
std::string g_tcp_dsn;  // over TCP on 127.0.0.1
std::string g_db_name;

// The table holds exactly the IDs 1 to kRows, so an ID computed modulo kRows, plus 1, finds one
// row.
constexpr std::int64_t kRows = 1000;
// Shared by the pool benchmarks and the blocking baseline, so both time the same statement.
constexpr const char* kSelect = "SELECT id_product, name, price FROM product WHERE id_product = ?";

// Takes its arguments by value: the coroutine frame then owns them while it is suspended.
asio::awaitable<Result<std::shared_ptr<DB>>> OpenAsync(std::string dsn, PoolOptions options) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await tessary::store::OpenPresta(ex, "mariadb", dsn, options);
}

// Idle and open limits are equal, so the pool may keep every connection it opened. A failed open
// throws, since no benchmark can go on without a pool.
std::shared_ptr<DB> OpenPool(std::size_t connections, bool tcp = false) {
  auto db = tessary::testsupport::RunAsync(OpenAsync(
      tcp ? g_tcp_dsn : g_dsn, PoolOptions{.max_open = connections, .max_idle = connections}));
  if (!db) {
    throw std::runtime_error(db.error().Message());
  }
  return *db;
}

// `count` lookups, one after another, from one coroutine.
asio::awaitable<void> Lookups(std::shared_ptr<DB> db,
                              std::int64_t start,
                              std::int64_t count,
                              std::atomic<std::int64_t>* failures) {
  // A failed lookup is counted and the loop goes on, so every batch has the same number of
  // lookups. The counter is atomic because coroutines on several threads share it.
  for (std::int64_t i = 0; i < count; ++i) {
    // Wraps around the table: start 999 asks for product 1000 at i = 0 and for product 1 at i = 1.
    std::vector<Param> params{(start + i) % kRows + 1};
    auto rows = co_await db->Query(kSelect, params);
    if (!rows || rows->Size() != 1) {
      ++*failures;
    }
  }
}

// Argument 0: unix socket, 1: TCP.
void BM_PreparedSelectSingle(benchmark::State& state) {
  auto db = OpenPool(1, state.range(0) == 1);
  asio::io_context ctx;
  std::atomic<std::int64_t> failures{0};
  // Moves on with each iteration, so successive lookups ask for different products.
  std::int64_t n = 0;
  for (auto _ : state) {
    asio::co_spawn(ctx, Lookups(db, n++, 1, &failures), asio::detached);
    ctx.run();
    // Needed before the next run(), which would otherwise return at once and leave its lookup
    // undone.
    ctx.restart();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures.load());
}
BENCHMARK(BM_PreparedSelectSingle)->Arg(0)->Arg(1)->UseRealTime();

// N coroutines over N pooled connections on a small thread pool; one iteration is one lookup
// by each coroutine.
void BM_PreparedSelectConcurrent(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto db = OpenPool(n, state.range(1) == 1);
  // Lookups per coroutine in one iteration, which spreads the cost of creating the context and
  // threads. Eight coroutines make 8 * 50 = 400 lookups.
  constexpr std::int64_t kBatch = 50;
  std::atomic<std::int64_t> failures{0};
  std::int64_t lookups = 0;
  for (auto _ : state) {
    asio::io_context ctx;
    for (std::size_t c = 0; c < n; ++c) {
      // Queued before any thread starts; a thread calling run() on a context without work would
      // return immediately. Starting points lie 7 apart, so coroutine 3 begins at 21, which is
      // product 22.
      asio::co_spawn(
          ctx, Lookups(db, static_cast<std::int64_t>(c) * 7, kBatch, &failures), asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&ctx] { ctx.run(); });
    }
    // All threads must be done before ctx is destroyed at the end of the iteration.
    for (auto& t : threads) {
      t.join();
    }
    lookups += static_cast<std::int64_t>(n) * kBatch;
  }
  // Counts lookups rather than iterations, so the rate compares directly with the single and
  // blocking benchmarks.
  state.SetItemsProcessed(lookups);
  state.counters["failures"] = static_cast<double>(failures.load());
}
// Arguments: coroutines (and connections), then 0: unix socket, 1: TCP.
BENCHMARK(BM_PreparedSelectConcurrent)->Args({8, 0})->Args({32, 0})->Args({32, 1})->UseRealTime();

// The server's model: L event loops with one thread each, C coroutines on each, sharing one pool
// of L*C connections. One iteration is one batch of lookups by every coroutine.
void BM_PreparedSelectLoops(benchmark::State& state) {
  const auto loops = static_cast<std::size_t>(state.range(0));
  const auto per_loop = static_cast<std::size_t>(state.range(1));
  // One connection for each coroutine: 4 loops of 8 coroutines open up to 32.
  auto db = OpenPool(loops * per_loop);
  constexpr std::int64_t kBatch = 50;
  std::atomic<std::int64_t> failures{0};
  std::int64_t lookups = 0;
  // The loops live for the whole run, as the server's do.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (std::size_t l = 0; l < loops; ++l) {
    // The hint of 1 tells asio that a single thread will run this context.
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  for (auto _ : state) {
    for (std::size_t l = 0; l < loops; ++l) {
      // The previous iteration's run() left the context stopped, so it is restarted before new
      // work is queued. On the first iteration this changes nothing.
      contexts[l]->restart();
      for (std::size_t c = 0; c < per_loop; ++c) {
        // l * per_loop + c numbers the coroutines across all loops: with 8 per loop, loop 2 and
        // coroutine 3 give 19, so its lookups start at 133, product 134.
        asio::co_spawn(
            *contexts[l],
            Lookups(db, static_cast<std::int64_t>(l * per_loop + c) * 7, kBatch, &failures),
            asio::detached);
      }
    }
    std::vector<std::thread> threads;
    for (auto& ctx : contexts) {
      // One thread per context, so the coroutines of a loop do not run in parallel with each
      // other. The captured reference names the vector's element and stays valid after this loop.
      threads.emplace_back([&ctx] { ctx->run(); });
    }
    for (auto& t : threads) {
      t.join();
    }
    lookups += static_cast<std::int64_t>(loops * per_loop) * kBatch;
  }
  state.SetItemsProcessed(lookups);
  state.counters["failures"] = static_cast<double>(failures.load());
}
// Arguments: loops, coroutines (and connections) per loop.
BENCHMARK(BM_PreparedSelectLoops)->Args({4, 8})->UseRealTime();

// Baseline for the ratio: the same prepared lookup over the client library's blocking calls,
// with no pool, no coroutine and no copying into rows.
void BM_BlockingClientBaseline(benchmark::State& state) {
  auto server = tessary::testsupport::Server();
  MYSQL* m = mysql_init(nullptr);
  unsigned int protocol = state.range(0) == 1 ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  // The host has to agree with the protocol: the client library takes "localhost" to mean the unix
  // socket.
  const char* host = state.range(0) == 1 ? "127.0.0.1" : "localhost";
  if (mysql_real_connect(m,
                         host,
                         "root",
                         nullptr,
                         g_db_name.c_str(),
                         static_cast<unsigned int>(server.port),
                         server.socket.c_str(),
                         0) == nullptr) {
    // The message belongs to the connection handle, so it is passed on before the handle is
    // closed.
    state.SkipWithError(mysql_error(m));
    mysql_close(m);
    return;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(m);
  mysql_stmt_prepare(stmt, kSelect, std::strlen(kSelect));
  std::int64_t id = 0;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  // Bound once by address: each execute reads the current value of id, so the loop just assigns a
  // new one.
  param.buffer = &id;
  mysql_stmt_bind_param(stmt, &param);
  // Columns arrive as text. The longest values, such as "Product 1000" and "1500.000000", fit well
  // within 64 bytes.
  char cells[3][64];
  unsigned long lengths[3];
  MYSQL_BIND result[3]{};
  for (int i = 0; i < 3; ++i) {
    result[i].buffer_type = MYSQL_TYPE_STRING;
    result[i].buffer = cells[i];
    result[i].buffer_length = sizeof cells[i];
    result[i].length = &lengths[i];
  }
  mysql_stmt_bind_result(stmt, result);
  std::int64_t n = 0;
  std::int64_t failures = 0;
  for (auto _ : state) {
    id = n++ % kRows + 1;
    // The calls depend on each other in this order, and || stops at the first failure. A missing
    // row also counts, as fetch then returns a nonzero code.
    if (mysql_stmt_execute(stmt) != 0 || mysql_stmt_store_result(stmt) != 0 ||
        mysql_stmt_fetch(stmt) != 0) {
      ++failures;
    }
    // Runs after failures too: the stored result has to be released before the statement is
    // executed again.
    mysql_stmt_free_result(stmt);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
  // The statement goes before the connection it was prepared on.
  mysql_stmt_close(stmt);
  mysql_close(m);
}
BENCHMARK(BM_BlockingClientBaseline)->Arg(0)->Arg(1)->UseRealTime();

// Returns whether this program launched the server, which tells main whether to stop it. A server
// named by the environment is left running.
bool StartServer() {
  if (const char* env = std::getenv("TESSARY_TEST_DB_ENV"); env != nullptr && *env != '\0') {
    return false;
  }
  // The process ID in the name keeps simultaneous runs in separate directories.
  g_db_dir =
      (std::filesystem::temp_directory_path() / ("tessary-bench-db-" + std::to_string(::getpid())))
          .string();
  std::string cmd = std::string(TESSARY_SOURCE_DIR) + "/scripts/db start " + g_db_dir;
  if (std::system(cmd.c_str()) != 0) {
    throw std::runtime_error("scripts/db start failed");
  }
  ::setenv("TESSARY_TEST_DB_ENV", (g_db_dir + "/env").c_str(), 1);
  return true;
}

// Stops the server before deleting the directory it works in.
void StopServer() {
  std::string cmd = std::string(TESSARY_SOURCE_DIR) + "/scripts/db stop " + g_db_dir;
  (void)std::system(cmd.c_str());
  std::filesystem::remove_all(g_db_dir);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool started = StartServer();
  auto tdb = tessary::testsupport::CreateDatabase("bench");
  // seq_1_to_1000 is a virtual table of MariaDB's Sequence engine that yields each number once, so
  // the IDs have no gaps. Product 1000 costs 1500.
  std::string load =
      "CREATE TABLE product (id_product INT UNSIGNED PRIMARY KEY, name VARCHAR(128) NOT NULL, "
      "price DECIMAL(20,6) NOT NULL); INSERT INTO product SELECT seq, CONCAT('Product ', seq), "
      "seq * 1.5 FROM seq_1_to_" +
      std::to_string(kRows);
  tessary::testsupport::ExecSQL(tdb, load);
  // Must be set before the benchmarks run, as OpenPool and the baseline connect with these.
  g_dsn = tdb.unix_dsn;
  g_tcp_dsn = tdb.tcp_dsn;
  g_db_name = tdb.name;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (started) {
    StopServer();
  }
  return 0;
}
