#pragma once

// Beast's HTTP/1 parser, which checks the syntax and the framing, with the head read into our
// flat field types (fields.hpp) and the body copied into the room it is given.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include <boost/beast/http/basic_parser.hpp>

#include "http/fields.hpp"
#include "http/plain_head.hpp"

namespace tessary::http {

/// Where a parser puts body bytes: the room given last, as Beast's buffer_body does. Once it is
/// full (or when none was given), parsing stops with http::error::need_buffer.
class BodyRoom {
 public:
  void Give(char* data, std::size_t size) {
    data_ = data;
    left_ = size;
  }
  [[nodiscard]] std::size_t Left() const { return left_; }
  /// Copies what fits; the bytes taken.
  std::size_t Copy(std::string_view body, boost::system::error_code& ec);

 private:
  char* data_ = nullptr;
  std::size_t left_ = 0;
};

/// A request (a RequestHeader) or a response (a ResponseHeader) with its fields in the order
/// received; a chunked body's trailers apart, so the head no longer changes once it is read
/// (views into it stay valid while the body is read); the body in the room given with BodyInto.
template <bool isRequest>
class MessageParser final : public boost::beast::http::basic_parser<isRequest> {
  using Base = boost::beast::http::basic_parser<isRequest>;

 public:
  using HeadType = std::conditional_t<isRequest, RequestHeader, ResponseHeader>;

  /// Takes a whole head without Beast when ReadPlainHead (a request head without a body) or
  /// ReadPlainResponseHead (an answer head with a Content-Length) can read it, exactly as Beast
  /// would; false for any other head, which is to be given to put() as usual. Only on a parser
  /// given nothing yet, and the caller has checked the head's size against its limit. A request
  /// taken so is complete. An answer's body is then the caller's to read, content_length()
  /// bytes from after the head: the parser is not given anything more.
  [[nodiscard]] bool TakePlainHead(std::string_view head) {
    if constexpr (isRequest) {
      plain_ = ReadPlainHead(head, head_, tokens_);
    } else {
      plain_ = !this->skip() && ReadPlainResponseHead(head, head_, tokens_, length_);
    }
    if (!plain_)
      head_.clear();
    return plain_;
  }

  // Beast's account of the message, given here for a head taken by TakePlainHead: complete
  // (a request) or with its body of known length to come (an answer), kept alive as Beast's
  // rules say. These hide Beast's own, which would describe a parser that has seen nothing.
  [[nodiscard]] bool got_some() const { return plain_ || Base::got_some(); }
  [[nodiscard]] bool is_header_done() const { return plain_ || Base::is_header_done(); }
  [[nodiscard]] bool is_done() const { return plain_ ? length_ == 0 : Base::is_done(); }
  [[nodiscard]] bool chunked() const { return !plain_ && Base::chunked(); }
  [[nodiscard]] bool need_eof() const { return !plain_ && Base::need_eof(); }
  [[nodiscard]] bool upgrade() const { return plain_ ? tokens_.upgrade : Base::upgrade(); }
  [[nodiscard]] bool keep_alive() const {
    if (!plain_)
      return Base::keep_alive();
    return head_.version() >= 11 ? !tokens_.close : tokens_.keep_alive;
  }
  [[nodiscard]] boost::optional<std::uint64_t> content_length() const {
    if (!plain_)
      return Base::content_length();
    return isRequest ? boost::optional<std::uint64_t>() : length_;
  }
  [[nodiscard]] boost::optional<std::uint64_t> content_length_remaining() const {
    if (!plain_)
      return Base::content_length_remaining();
    return isRequest ? boost::optional<std::uint64_t>() : length_;
  }

  [[nodiscard]] const HeadType& Head() const { return head_; }
  /// The trailers of a chunked body, complete once the message is.
  [[nodiscard]] const Fields& Trailers() const { return trailers_; }
  void BodyInto(char* data, std::size_t size) { body_.Give(data, size); }
  /// What is left of the room given by BodyInto.
  [[nodiscard]] std::size_t BodyRoom() const { return body_.Left(); }
  /// Gives the head's memory back, to the next message on this thread.
  void Release() {
    head_.release();
    trailers_.release();
  }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb method,
                       string_view method_string,
                       string_view target,
                       int version,
                       error_code&) override {
    if constexpr (isRequest)
      head_.start(method, method_string, target, static_cast<unsigned>(version));
  }
  void on_response_impl(int code, string_view reason, int version, error_code&) override {
    if constexpr (!isRequest)
      head_.start(static_cast<unsigned>(code), reason, static_cast<unsigned>(version));
  }
  void on_field_impl(boost::beast::http::field name,
                     string_view name_string,
                     string_view value,
                     error_code&) override {
    if (this->is_header_done())
      trailers_.append(name, name_string, value);
    else
      head_.append(name, name_string, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override {
    return body_.Copy(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return body_.Copy(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  HeadType head_;
  Fields trailers_;
  http::BodyRoom body_;
  bool plain_ = false;  // the head was taken by TakePlainHead
  ConnectionTokens tokens_;
  std::uint64_t length_ = 0;  // an answer's Content-Length, when plain_
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

extern template class MessageParser<true>;
extern template class MessageParser<false>;

}  // namespace tessary::http
