#pragma once

// The HTTP/1.1 response of one request on a connection: status and headers until commit, then
// the body with the framing chosen when the header goes out (Content-Length when the length is
// known, chunked for HTTP/1.1, until close for HTTP/1.0).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core/tcp_stream.hpp>

#include "common/error.hpp"
#include "http/context.hpp"

namespace tessary::http {

/// Where a response is in its life. Only Open allows status and header changes.
enum class ResponseState {
  Open,       ///< nothing committed yet
  Committed,  ///< status and headers fixed; not yet on the wire
  Streaming,  ///< the header went out; body bytes follow
  Finished,   ///< the message is complete
  Aborted,    ///< given up: the connection closes without completing the message
  Broken,     ///< a write failed, or the body fell short of its Content-Length
};

/// What the connection tells the response about the request it answers.
class ResponseOwner {
 public:
  virtual ~ResponseOwner() = default;
  /// Whether the connection may carry another request once this response is done, as far as
  /// the connection knows (draining, an unread request body it will not drain).
  [[nodiscard]] virtual bool MayKeepAlive() const = 0;
  /// Writes what is left of `buffers` after the first `done` bytes, which the socket did not
  /// take at once: the connection times the client taking them (ServerOptions::send_timeout).
  /// The error and the bytes written.
  virtual asio::awaitable<std::pair<boost::system::error_code, std::size_t>> SendRest(
      std::span<const asio::const_buffer> buffers, std::size_t done) = 0;
};

/// One request's response, owned by its connection and reset for each request. Used by one
/// coroutine at a time, on the connection's executor.
class ConnectionResponse final : public ResponseWriter {
 public:
  ConnectionResponse(beast::tcp_stream& stream, ResponseOwner& owner);

  /// Starts the response of a new request.
  void Reset(bool head_request, unsigned request_version, bool request_keep_alive);
  /// Frees what the last response held (between requests of an idle connection).
  void Release();

  [[nodiscard]] ResponseState State() const { return state_; }
  /// True while the connection may serve another request after this response.
  [[nodiscard]] bool KeepAlive() const { return keep_alive_; }
  /// Ends keep-alive (before the header goes out, it also says "Connection: close").
  void CloseAfter() { keep_alive_ = false; }
  /// True when the response ended in a way that leaves the connection unusable.
  [[nodiscard]] bool Cut() const override {
    return state_ == ResponseState::Aborted || state_ == ResponseState::Broken;
  }
  /// One diagnostic noted while finishing (a body shorter than its Content-Length); empty if none.
  [[nodiscard]] std::string_view Problem() const { return problem_; }

  // ResponseWriter.
  ResponseHeader& Header() override { return header_; }
  [[nodiscard]] unsigned Status() const override { return header_.result_int(); }
  void SetStatus(unsigned status) override;
  [[nodiscard]] bool Committed() const override { return state_ != ResponseState::Open; }
  asio::awaitable<Result<void>> WriteHeader() override;
  asio::awaitable<Result<void>> Write(std::string_view data) override;
  asio::awaitable<Result<void>> Flush() override;
  asio::awaitable<Result<void>> Finish(const bhttp::fields* trailers = nullptr) override;
  asio::awaitable<Result<void>> End(std::string_view data) override;
  void Abort() override;

 private:
  // How the body is delimited on the wire, decided when the header goes out.
  enum class Framing { Undecided, Length, Chunked, UntilClose, None };

  void commit();
  // Takes `n` more body bytes (committing first): nullptr, or why they are refused.
  const char* admit(std::size_t n);
  asio::awaitable<Result<void>> endLarge(std::string_view data);
  void decideFraming(bool finishing, const bhttp::fields* trailers);
  void writeHead();
  asio::awaitable<Result<void>> send(bool last,
                                     const bhttp::fields* trailers,
                                     std::string_view more = {});

  beast::tcp_stream& stream_;
  ResponseOwner& owner_;
  ResponseHeader header_;
  ResponseState state_ = ResponseState::Open;
  Framing framing_ = Framing::Undecided;
  bool head_request_ = false;
  unsigned request_version_ = 11;
  bool keep_alive_ = true;
  bool no_body_ = false;  // HEAD, 1xx, 204, 304: body bytes are counted and discarded
  std::optional<std::uint64_t> content_length_;
  bool announce_length_ = false;  // the head ends with Content-Length: content_length_
  bool announce_date_ = false;    // and with Date: now
  std::uint64_t body_written_ = 0;
  std::string pending_;
  std::string problem_;
  std::string head_;  // the status line and fields as sent, alive until the write completes
};

}  // namespace tessary::http
