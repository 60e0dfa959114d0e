/*
 * Drives one handler coroutine to completion on a private io_context, against a request built from
 * plain strings. The context owns the response object the handler writes to, so status, header
 * fields and body bytes stay in memory and a test reads them from `ctx.response` after the run.
 * Both objects only collect state and have no reset, so each request needs a fresh context. A test
 * may set the `on_write` hook before the run to act between two writes.
 */
#pragma once

// A Context and ResponseWriter that capture what a handler answers, for running handlers
// without a server.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/context.hpp"

namespace tessary::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

class FakeResponse : public http::ResponseWriter {
 public:
  // The status starts at 200, so a handler that sets none reads as 200.
  explicit FakeResponse(bool head) : head_(head) { header_.result(200); }

  http::ResponseHeader& Header() override { return header_; }
  [[nodiscard]] unsigned Status() const override { return header_.result_int(); }
  void SetStatus(unsigned status) override { header_.result(status); }
  [[nodiscard]] bool Committed() const override { return committed_; }

  asio::awaitable<Result<void>> WriteHeader() override {
    committed_ = true;
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> Write(std::string_view data) override {
    // Set before the check below, so even a refused Write marks the response as committed.
    committed_ = true;
    if (aborted_ || finished_)
      co_return Fail("write after the response ended");
    // Recorded for HEAD too, while `body` stays empty: a handler that wrongly writes a body for
    // HEAD shows up in `writes`.
    writes.push_back(data.size());
    if (!head_)
      body.append(data);
    // Runs before Write completes, so the handler has not yet gone on to its next piece; the count
    // is 1 on the first call.
    if (on_write)
      on_write(writes.size());
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> Flush() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> Finish(const bhttp::fields* /*trailers*/) override {
    committed_ = true;
    finished_ = true;
    co_return Result<void>{};
  }
  void Abort() override { aborted_ = true; }

  [[nodiscard]] bool Finished() const { return finished_; }
  [[nodiscard]] bool Aborted() const { return aborted_; }
  // An absent field and an empty one both give ""; Has() tells them apart.
  [[nodiscard]] std::string Get(bhttp::field f) const {
    const auto it = header_.find(f);
    return it == header_.end() ? std::string() : std::string(it->value());
  }
  [[nodiscard]] bool Has(bhttp::field f) const { return header_.count(f) > 0; }

  std::string body;
  std::vector<std::size_t> writes;            // size of every Write call, in order
  std::function<void(std::size_t)> on_write;  // called after each Write with the count

 private:
  http::ResponseHeader header_;
  bool head_;
  bool committed_ = false;
  bool finished_ = false;
  bool aborted_ = false;
};

class FakeContext : public http::Context {
 public:
  // `response` is initialised from `method` before the body below moves that string away.
  FakeContext(std::string method,
              std::string target,
              std::vector<std::pair<std::string, std::string>> headers = {})
      : response(method == "HEAD") {
    request_.method_string(method);
    request_.target(target);
    request_.version(11);
    // insert() keeps repeated names as separate fields, where set() would replace the earlier one.
    for (auto& [name, value] : headers)
      request_.insert(name, value);
    method_ = std::move(method);
    target_ = std::move(target);
    // Splits at the first '?': "/dist?v=2" gives the path "/dist" and the query "v=2". Without
    // one, `q` is npos and substr keeps the whole target.
    const auto q = target_.find('?');
    escaped_path_ = target_.substr(0, q);
    if (q != std::string::npos)
      raw_query_ = target_.substr(q + 1);
    // Nothing is decoded here, so "%20" stays three characters in Path() as well.
    path_ = escaped_path_;
  }

  [[nodiscard]] const http::RequestHeader& Request() const override { return request_; }
  [[nodiscard]] std::string_view Method() const override { return method_; }
  [[nodiscard]] std::string_view Target() const override { return target_; }
  [[nodiscard]] std::string_view EscapedPath() const override { return escaped_path_; }
  [[nodiscard]] const std::string& Path() const override { return path_; }
  [[nodiscard]] std::string_view RawQuery() const override { return raw_query_; }
  [[nodiscard]] bool HasQueryParam(std::string_view name) const override {
    return raw_query_.find(name) != std::string::npos;
  }
  [[nodiscard]] std::string_view RemoteAddr() const override { return "127.0.0.1:40000"; }
  [[nodiscard]] bool IsTLS() const override { return false; }
  [[nodiscard]] bool HasBody() const override { return false; }
  asio::awaitable<Result<std::size_t>> ReadBody(asio::mutable_buffer) override {
    co_return std::size_t{0};
  }
  [[nodiscard]] const http::Fields& RequestTrailers() const override { return trailers_; }
  void Set(std::string_view key, http::Value value) override { values_.Set(key, std::move(value)); }
  void SetText(std::string_view key, std::string_view text) override { values_.SetText(key, text); }
  [[nodiscard]] const http::Value* Get(std::string_view key) const override {
    return values_.Get(key);
  }
  [[nodiscard]] http::ResponseWriter& Response() override { return response; }
  [[nodiscard]] bool Cancelled() const override { return false; }
  [[nodiscard]] asio::any_io_executor Executor() const override { return executor; }
  std::pair<beast::tcp_stream*, beast::flat_buffer*> Hijack() override {
    return {nullptr, nullptr};
  }

  FakeResponse response;
  // Empty until RunHandler sets it, and tied to an io_context that ends with that call.
  asio::any_io_executor executor;

 private:
  http::RequestHeader request_;
  std::string method_, target_, escaped_path_, raw_query_, path_;
  http::Fields trailers_;
  http::Values values_;
};

/// Runs `handler` for `ctx` on a local io_context until it completes.
inline Result<void> RunHandler(const http::Handler& handler, FakeContext& ctx) {
  asio::io_context io;
  ctx.executor = io.get_executor();
  std::optional<Result<void>> result;
  std::exception_ptr failure;
  asio::co_spawn(io, handler(ctx), [&](std::exception_ptr e, Result<void> r) {
    failure = e;
    result.emplace(std::move(r));
  });
  // The spawned coroutine counts as work until its completion callback has run, so `result` is
  // filled when run() returns normally. The callback's references to these locals are valid for
  // the same reason.
  io.run();
  // An exception that leaves the handler reaches the test as an exception; `result` then holds no
  // answer of the handler's.
  if (failure)
    std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tessary::fakes
