#include "middleware/http.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <execinfo.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include "common/text.hpp"
#include "http/json.hpp"
#include "middleware/session_slot.hpp"

namespace tessary::middleware {

namespace {

namespace asio = boost::asio;
using http::Context;
using http::Handler;

const http::FieldName kRequestID("X-Request-Id");
const http::FieldName kForwardedFor("X-Forwarded-For");

// The two stages before the access log only store values: no coroutine of their own.
asio::awaitable<Result<void>> requestID(const Handler& next, Context& ctx) {
  auto& req = ctx.Request();
  RequestIDText made;
  std::string_view id;
  if (auto it = req.find(kRequestID); it != req.end() && !it->value().empty()) {
    id = it->value();
  } else {
    id = writeRequestID(made);
  }
  ctx.Response().Header().set(kRequestID, id);
  ctx.SetText("X-Request-Id", id);
  return next(ctx);
}

asio::awaitable<Result<void>> realIP(const Handler& next, Context& ctx) {
  auto& req = ctx.Request();
  if (auto it = req.find(kForwardedFor); it != req.end() && !it->value().empty()) {
    ctx.SetText("real_ip", it->value());
  } else if (const auto addr = text::SplitHostPort(ctx.RemoteAddr())) {
    ctx.SetText("real_ip", addr->host);
  }
  return next(ctx);
}

asio::awaitable<Result<void>> accessLog(const Handler& next,
                                        log::Logger* logger,
                                        const metrics::RequestMetrics* requests,
                                        Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  auto result = co_await next(ctx);
  const cookie::SessionContext& session = PeekSession(ctx);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (requests != nullptr) {
    // An error the chain returns is answered after this stage, by the error handler; the
    // status counted is the one it answers (none when the response went out already or the
    // client has gone, whose status is what it is).
    unsigned status = ctx.Response().Status();
    if (!result && !ctx.Response().Committed() && !ctx.Cancelled())
      status = http::ErrorAnswerFor(result.error()).status;
    requests->Count(metrics::KindOf(ctx), status, elapsed);
  }
  auto& header = ctx.Response().Header();
  std::string_view request_id;
  if (auto it = header.find(kRequestID); it != header.end()) {
    request_id = std::string_view(it->value().data(), it->value().size());
  }
  const auto complete = [&](auto... more) {
    logger->Info("request complete",
                 {{"method", ctx.Method()},
                  {"path", ctx.Path()},
                  {"status", ctx.Response().Status()},
                  {"latency_ms", static_cast<std::int64_t>(latency)},
                  {"request_id", request_id},
                  {"parse_status", cookie::ToString(session.ParseStatus)},
                  {"customer_id", int64Value(session.CustomerID)},
                  {"cart_id", int64Value(session.CartID)},
                  more...});
  };
  // The status is the one that was sent; a response cut after it (the upstream broke off, the
  // handler gave up, or failed once committed, which the router then cuts) says so, since the
  // client gets no complete answer.
  if (ctx.Response().Cut() || (!result && ctx.Response().Committed())) {
    complete(log::Field{"cut", true});
  } else {
    complete();
  }
  co_return result;
}

// The stack at the catch site, one frame per line. A coroutine's frames show where it was
// resumed, which is where the failing request was running.
std::string captureStack() {
  std::array<void*, 64> frames{};
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  if (char** symbols = backtrace_symbols(frames.data(), n)) {
    for (int i = 0; i < n; ++i) {
      out.append(symbols[i]);
      out.push_back('\n');
    }
    std::free(symbols);  // NOLINT: allocated by backtrace_symbols
  }
  return out;
}

asio::awaitable<Result<void>> recoverStage(const Handler& next, log::Logger* logger, Context& ctx) {
  std::exception_ptr failure;
  std::string stack;
  bool aborted = false;
  Result<void> result;
  try {
    result = co_await next(ctx);
  } catch (const http::ErrAbortHandler&) {
    // A response given up on purpose (the client left, or the upstream broke off mid-body) is
    // not a fault of this server: no stack, and no ERROR line a client could flood the log with.
    aborted = true;
  } catch (...) {
    failure = std::current_exception();
    stack = captureStack();
  }
  if (aborted) {
    logger->Info("response aborted",
                 {{"method", ctx.Method()}, {"path", ctx.Path()}, {"client_gone", ctx.ClientGone()}});
    ctx.Response().Abort();
    co_return Result<void>{};
  }
  if (!failure)
    co_return result;
  std::string message;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown exception";
  }
  logger->Error("panic recovered", {{"error", message}, {"stack", stack}});
  if (ctx.Response().Committed()) {
    ctx.Response().Abort();
    co_return Result<void>{};
  }
  auto written = co_await http::WriteErrorBody(ctx, 500, "internal server error");
  (void)written;
  co_return Result<void>{};
}

asio::awaitable<void> handleError(log::Logger* logger, const Error& error, Context& ctx) {
  if (ctx.Response().Committed())
    co_return;
  if (ctx.Cancelled()) {
    // The client went away (or the shutdown deadline passed) and the handler stopped on it: no
    // one reads an answer, and a client that leaves in a loop must not fill the log with errors.
    logger->Info("request cancelled",
                 {{"method", ctx.Method()}, {"path", ctx.Path()}, {"error", error.Message()}});
    ctx.Response().Abort();
    co_return;
  }
  const auto answer = http::ErrorAnswerFor(error);
  logger->Error("request failed", {{"status", answer.status}, {"error", error.Message()}});
  auto written = co_await http::WriteErrorBody(ctx, answer.status, answer.message);
  (void)written;
}

}  // namespace

http::Handler RequestID(http::Handler next) {
  return [next = std::move(next)](Context& ctx) { return requestID(next, ctx); };
}

http::Handler RealIP(http::Handler next) {
  return [next = std::move(next)](Context& ctx) { return realIP(next, ctx); };
}

http::Middleware AccessLog(log::Logger& logger, const metrics::RequestMetrics* requests) {
  return [logger = &logger, requests](Handler next) -> Handler {
    return [next = std::move(next), logger, requests](Context& ctx) {
      return accessLog(next, logger, requests, ctx);
    };
  };
}

http::Middleware Recover(log::Logger& logger) {
  return [logger = &logger](Handler next) -> Handler {
    return
        [next = std::move(next), logger](Context& ctx) { return recoverStage(next, logger, ctx); };
  };
}

http::ErrorHandler HTTPErrorHandler(log::Logger& logger) {
  return [logger = &logger](const Error& error, Context& ctx) {
    return handleError(logger, error, ctx);
  };
}

namespace {

// A per-thread ChaCha20 keystream, keyed once from the system's random source: request ids stay
// unpredictable without a system call per request. Ids are cut from a block of keystream that is
// refilled every kIdsPerRefill ids.
class RequestIDSource {
 public:
  static constexpr std::size_t kIDBytes = 16;
  static constexpr std::size_t kIdsPerRefill = 32;

  RequestIDSource() = default;
  RequestIDSource(const RequestIDSource&) = delete;
  RequestIDSource& operator=(const RequestIDSource&) = delete;
  ~RequestIDSource() { EVP_CIPHER_CTX_free(ctx_); }

  /// The next 16 random bytes, or false when the random source or the cipher failed.
  bool Next(std::array<unsigned char, kIDBytes>& out) {
    if (used_ == block_.size() && !refill())
      return false;
    std::memcpy(out.data(), block_.data() + used_, kIDBytes);
    used_ += kIDBytes;
    return true;
  }

 private:
  bool seed() {
    // 32 bytes of key and a 16-byte IV (block counter and nonce).
    std::array<unsigned char, 48> seed{};
    std::size_t got = 0;
    while (got < seed.size()) {
      const ssize_t n = getrandom(seed.data() + got, seed.size() - got, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR)
          continue;
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
      return false;
    if (EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, seed.data(), seed.data() + 32) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return false;
    }
    OPENSSL_cleanse(seed.data(), seed.size());
    ctx_ = ctx;
    return true;
  }

  bool refill() {
    if (ctx_ == nullptr && !seed())
      return false;  // tried again on the next id
    static const std::array<unsigned char, kIDBytes * kIdsPerRefill> zeros{};
    int len = 0;
    if (EVP_EncryptUpdate(ctx_, block_.data(), &len, zeros.data(), static_cast<int>(zeros.size())) !=
            1 ||
        static_cast<std::size_t>(len) != block_.size()) {
      return false;
    }
    used_ = 0;
    return true;
  }

  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::array<unsigned char, kIDBytes * kIdsPerRefill> block_{};
  std::size_t used_ = kIDBytes * kIdsPerRefill;
};

}  // namespace

std::string_view writeRequestID(RequestIDText& out) {
  thread_local RequestIDSource source;
  std::array<unsigned char, RequestIDSource::kIDBytes> bytes{};
  if (!source.Next(bytes)) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const auto end = fmt::format_to_n(out.data(), out.size(), "req-{}", ns);
    return {out.data(), end.out};
  }
  static_assert(RequestIDSource::kIDBytes * 2 <= std::tuple_size_v<RequestIDText>);
  const char* end =
      text::WriteHex(out.data(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  return {out.data(), end};
}

std::string newRequestID() {
  RequestIDText text;
  return std::string(writeRequestID(text));
}

log::Value int64Value(std::optional<std::int64_t> v) {
  return log::Value(v);
}

}  // namespace tessary::middleware
