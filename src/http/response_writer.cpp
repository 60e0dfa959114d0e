#include "http/response_writer.hpp"

#include <array>
#include <charconv>
#include <ctime>

#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "common/spare_texts.hpp"
#include "common/text.hpp"
#include "http/socket_write.hpp"

namespace tessary::http {

namespace {

// Body bytes kept before they go out in one write (and one chunk).
constexpr std::size_t kFlushThreshold = 32 * 1024;

// The Date field value, formatted once per second per thread.
std::string_view HTTPDateNow() {
  thread_local std::time_t last = 0;
  thread_local std::array<char, 64> text{};
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {text.data(), len};
}

asio::awaitable<Result<void>> ready(Result<void> r) {
  co_return r;
}

template <typename Out, typename Buffers>
void appendBuffers(Out& out, const Buffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::const_buffer b(*it);
    if (b.size() > 0)
      out.push_back(b);
  }
}

}  // namespace

ConnectionResponse::ConnectionResponse(beast::tcp_stream& stream, ResponseOwner& owner)
    : stream_(stream), owner_(owner) {}

void ConnectionResponse::Reset(bool head_request, unsigned request_version, bool request_keep_alive) {
  header_.reset();
  state_ = ResponseState::Open;
  framing_ = Framing::Undecided;
  head_request_ = head_request;
  request_version_ = request_version;
  keep_alive_ = request_keep_alive;
  no_body_ = false;
  content_length_.reset();
  announce_length_ = false;
  announce_date_ = false;
  body_written_ = 0;
  pending_.clear();
  problem_.clear();
}

void ConnectionResponse::Release() {
  header_.release();
  text::SpareTexts::Give(head_);
  text::SpareTexts::Give(pending_);
  std::string().swap(problem_);
}

void ConnectionResponse::SetStatus(unsigned status) {
  if (state_ == ResponseState::Open)
    header_.result(status);
}

void ConnectionResponse::commit() {
  if (state_ != ResponseState::Open)
    return;
  state_ = ResponseState::Committed;
  const unsigned status = header_.result_int();
  no_body_ = head_request_ || (status >= 100 && status < 200) || status == 204 || status == 304;
  auto cl = header_.find(bhttp::field::content_length);
  if (cl != header_.end()) {
    if (const auto v = text::ParseUint64(cl->value())) {
      content_length_ = *v;
    } else {
      header_.erase(bhttp::field::content_length);
    }
  }
}

// Chooses the body framing just before the header goes out. With the whole body at hand
// (finishing before anything was sent) its length is known and announced.
void ConnectionResponse::decideFraming(bool finishing, const bhttp::fields* trailers) {
  // Transfer codings a handler passes on (a proxied body compressed for the transfer) stay in
  // front of the chunked framing chosen here; a length cannot describe such a body.
  std::string codings(header_[bhttp::field::transfer_encoding]);
  if (text::EqualFoldASCII(codings, "chunked"))
    codings.clear();  // asking for the framing chosen here anyway
  header_.erase(bhttp::field::transfer_encoding);
  const unsigned status = header_.result_int();
  const bool informational = status >= 100 && status < 200;
  framing_ = Framing::None;
  if (content_length_ && !no_body_) {
    framing_ = Framing::Length;
  } else if (!content_length_ && !informational && status != 204 && status != 304) {
    if (finishing && (trailers == nullptr || no_body_) && (codings.empty() || no_body_)) {
      content_length_ = no_body_ ? body_written_ : pending_.size();
      if (!no_body_)
        framing_ = Framing::Length;
      // Written with the head (writeHead) rather than kept as a field: one allocation less.
      announce_length_ = !(no_body_ && body_written_ == 0 && head_request_);
    } else if (!no_body_) {
      if (request_version_ >= 11) {
        framing_ = Framing::Chunked;
        header_.set(bhttp::field::transfer_encoding,
                    codings.empty() ? std::string("chunked") : codings + ", chunked");
      } else {
        framing_ = Framing::UntilClose;
        keep_alive_ = false;
      }
    }
  }
  if (!informational) {
    if (text::EqualFoldASCII(header_[bhttp::field::connection], "close") || !owner_.MayKeepAlive())
      keep_alive_ = false;
    if (!keep_alive_) {
      header_.set(bhttp::field::connection, "close");
    } else if (request_version_ < 11) {
      header_.set(bhttp::field::connection, "keep-alive");
    }
    announce_date_ = header_.find(bhttp::field::date) == header_.end();
  }
  if (header_.reason().empty() &&
      bhttp::obsolete_reason(static_cast<bhttp::status>(status)) == "<unknown-status>") {
    // Beast's header writer would put a placeholder there; an unregistered code gets its own
    // number as its reason.
    header_.reason(std::to_string(status));
  }
}

// The status line and the fields in one piece, as Beast's writer puts them, then the length and
// date the framing chose: a send costs one buffer for the head instead of four per field.
void ConnectionResponse::writeHead() {
  const unsigned status = header_.result_int();
  std::string_view reason = header_.reason();
  if (reason.empty()) {
    const auto known = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    reason = std::string_view(known.data(), known.size());
  }
  const std::string_view date = announce_date_ ? HTTPDateNow() : std::string_view();
  std::size_t bound = sizeof("HTTP/1.1 ") + 10 + 1 + reason.size() + 2 + 2 +
                      sizeof("Content-Length: \r\n") + 20 + sizeof("Date: \r\n") + date.size();
  for (const auto f : header_)
    bound += f.name_string().size() + 2 + f.value().size() + 2;
  text::SpareTexts::Take(head_);
  head_.resize_and_overwrite(bound, [&](char* data, std::size_t) {
    char* out = text::CopyTo(data, "HTTP/1.1 ");
    out = std::to_chars(out, out + 10, status).ptr;
    *out++ = ' ';
    out = text::CopyTo(out, reason);
    out = text::CopyTo(out, "\r\n");
    for (const auto f : header_) {
      out = text::CopyTo(out, f.name_string());
      out = text::CopyTo(out, ": ");
      out = text::CopyTo(out, f.value());
      out = text::CopyTo(out, "\r\n");
    }
    if (announce_length_) {
      out = text::CopyTo(out, "Content-Length: ");
      out = std::to_chars(out, out + 20, *content_length_).ptr;
      out = text::CopyTo(out, "\r\n");
    }
    if (announce_date_) {
      out = text::CopyTo(out, "Date: ");
      out = text::CopyTo(out, date);
      out = text::CopyTo(out, "\r\n");
    }
    out = text::CopyTo(out, "\r\n");
    return static_cast<std::size_t>(out - data);
  });
}

// Sends the header (the first time), the pending body bytes followed by `more` (the caller's
// buffer, written in place so large pieces are not copied), and with `last` the body's end,
// which finishes the response.
asio::awaitable<Result<void>> ConnectionResponse::send(bool last,
                                             const bhttp::fields* trailers,
                                             std::string_view more) {
  // Head, chunk header, pending bytes, the caller's, chunk end, last chunk: trailers alone
  // take more.
  boost::container::small_vector<asio::const_buffer, 8> bufs;
  if (state_ == ResponseState::Committed) {
    decideFraming(last, trailers);
    writeHead();
    bufs.push_back(asio::buffer(head_));
    state_ = ResponseState::Streaming;
  }
  const bool chunked = framing_ == Framing::Chunked;
  const std::size_t body = pending_.size() + more.size();
  std::optional<bhttp::chunk_header> chunk_head;
  if (body > 0) {
    if (chunked) {
      chunk_head.emplace(body);
      appendBuffers(bufs, *chunk_head);
    }
    if (!pending_.empty())
      bufs.push_back(asio::buffer(pending_));
    if (!more.empty())
      bufs.push_back(asio::buffer(more.data(), more.size()));
    if (chunked)
      appendBuffers(bufs, bhttp::chunk_crlf());
  }
  std::optional<bhttp::chunk_last<bhttp::fields>> chunk_end;
  std::optional<bhttp::chunk_last<>> plain_end;
  if (last && chunked) {
    if (trailers != nullptr) {
      chunk_end.emplace(*trailers);
      appendBuffers(bufs, *chunk_end);
    } else {
      plain_end.emplace();
      appendBuffers(bufs, *plain_end);
    }
  }
  // The common case, a socket that takes it all, costs no coroutine of its own.
  boost::system::error_code ec;
  const std::size_t done = bufs.empty() ? 0 : WriteNow(stream_.socket(), bufs, ec);
  if (!ec && done < asio::buffer_size(bufs))
    ec = (co_await owner_.SendRest(std::span(bufs.data(), bufs.size()), done)).first;
  pending_.clear();
  if (ec) {
    state_ = ResponseState::Broken;
    keep_alive_ = false;
    co_return Fail(fmt::format("write response: {}", ec.message()));
  }
  if (last) {
    state_ = ResponseState::Finished;
    if (content_length_ && !no_body_ && body_written_ < *content_length_) {
      // The client was promised more bytes than it got; only closing tells it so.
      problem_ = "response shorter than its Content-Length";
      state_ = ResponseState::Broken;
      keep_alive_ = false;
    }
  }
  co_return Result<void>{};
}

// The calls below are no coroutines of their own: each hands over send's, or a ready result.

asio::awaitable<Result<void>> ConnectionResponse::WriteHeader() {
  if (state_ == ResponseState::Aborted)
    return ready(Fail("response aborted"));
  commit();
  return ready({});
}

const char* ConnectionResponse::admit(std::size_t n) {
  if (state_ == ResponseState::Aborted || state_ == ResponseState::Finished)
    return "write after the response ended";
  if (state_ == ResponseState::Broken)
    return "write response: connection broken";
  commit();
  if (!no_body_ && content_length_ && body_written_ + n > *content_length_)
    return "wrote more than the declared Content-Length";
  body_written_ += n;
  return nullptr;
}

asio::awaitable<Result<void>> ConnectionResponse::Write(std::string_view data) {
  if (const char* refused = admit(data.size()))
    return ready(Fail(refused));
  if (no_body_)
    return ready({});
  if (pending_.size() + data.size() >= kFlushThreshold)
    return send(false, nullptr, data);
  text::SpareTexts::Take(pending_);
  pending_.append(data);
  return ready({});
}

asio::awaitable<Result<void>> ConnectionResponse::End(std::string_view data) {
  if (data.empty())
    return Finish();
  if (const char* refused = admit(data.size()))
    return ready(Fail(refused));
  if (no_body_)
    return send(true, nullptr);
  if (pending_.size() + data.size() >= kFlushThreshold)
    return endLarge(data);
  text::SpareTexts::Take(pending_);
  pending_.append(data);
  return send(true, nullptr);
}

asio::awaitable<Result<void>> ConnectionResponse::endLarge(std::string_view data) {
  if (auto r = co_await send(false, nullptr, data); !r)
    co_return r;
  co_return co_await send(true, nullptr);
}

asio::awaitable<Result<void>> ConnectionResponse::Flush() {
  if (state_ == ResponseState::Aborted || state_ == ResponseState::Finished)
    return ready(Fail("flush after the response ended"));
  if (state_ == ResponseState::Broken)
    return ready(Fail("write response: connection broken"));
  commit();
  return send(false, nullptr);
}

asio::awaitable<Result<void>> ConnectionResponse::Finish(const bhttp::fields* trailers) {
  if (state_ == ResponseState::Finished)
    return ready({});
  if (state_ == ResponseState::Aborted)
    return ready(Fail("response aborted"));
  if (state_ == ResponseState::Broken)
    return ready(Fail("write response: connection broken"));
  commit();
  return send(true, trailers);
}

void ConnectionResponse::Abort() {
  state_ = ResponseState::Aborted;
  keep_alive_ = false;
  pending_.clear();
}

}  // namespace tessary::http
