#pragma once

// An upstream answer as the proxy reads it. Beast's parser checks the syntax and the framing;
// the fields land in one flat buffer, in the order received, instead of a node each in a
// case-insensitive tree: an answer's head is read once, copied on once and looked up a few
// times, so the tree's allocations and comparisons were most of what reading it cost.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/container/small_vector.hpp>

#include "http/message_parser.hpp"

namespace tessary::proxy {

/// The status line and fields of an answer, then the trailers of its chunked body, in the
/// order received.
class AnswerHead {
 public:
  /// One field, as Beast's field iterators present it.
  class Field {
   public:
    Field(boost::beast::http::field id, std::string_view name, std::string_view value)
        : id_(id), name_(name), value_(value) {}
    [[nodiscard]] boost::beast::http::field name() const { return id_; }
    [[nodiscard]] std::string_view name_string() const { return name_; }
    [[nodiscard]] std::string_view value() const { return value_; }

   private:
    boost::beast::http::field id_;
    std::string_view name_;
    std::string_view value_;
  };

  class Iterator {
   public:
    Iterator(const AnswerHead* head, std::size_t i) : head_(head), i_(i) {}
    Field operator*() const { return head_->At(i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    const AnswerHead* head_;
    std::size_t i_;
  };

  [[nodiscard]] unsigned Status() const { return status_; }
  [[nodiscard]] std::string_view Reason() const { return {text_.data(), reason_len_}; }
  [[nodiscard]] std::size_t Size() const { return entries_.size(); }
  [[nodiscard]] Field At(std::size_t i) const;
  [[nodiscard]] Iterator begin() const { return {this, 0}; }
  [[nodiscard]] Iterator end() const { return {this, entries_.size()}; }
  /// The first `name` field's value; empty when there is none.
  [[nodiscard]] std::string_view Get(boost::beast::http::field name) const;
  /// The values of every `name` field, in order.
  [[nodiscard]] boost::container::small_vector<std::string_view, 2> Values(
      boost::beast::http::field name) const;

  void Start(unsigned status, std::string_view reason);
  void Add(boost::beast::http::field id, std::string_view name, std::string_view value);

 private:
  // Offsets into text_, which grows as fields come.
  struct Entry {
    boost::beast::http::field id;
    std::uint32_t at;
    std::uint32_t name_len;
    std::uint32_t value_len;
  };
  std::string text_;  // the reason, then each field's name and value
  boost::container::small_vector<Entry, 16> entries_;
  unsigned status_ = 0;
  std::size_t reason_len_ = 0;
};

/// Beast's response parser with the head kept as an AnswerHead, and the body copied into the
/// room given by BodyInto (see http::BodyRoom).
class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  AnswerParser();
  [[nodiscard]] const AnswerHead& Head() const { return head_; }
  void BodyInto(char* data, std::size_t size) { body_.Give(data, size); }
  /// What is left of the room given by BodyInto.
  [[nodiscard]] std::size_t BodyRoom() const { return body_.Left(); }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(
      boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int, error_code&) override;
  void on_field_impl(boost::beast::http::field name,
                     string_view name_string,
                     string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  AnswerHead head_;
  http::BodyRoom body_;
};

/// The field names that the answer's Connection header lists: hop-by-hop as well.
[[nodiscard]] boost::container::small_vector<std::string_view, 4> ConnectionNamed(
    const AnswerHead& head);
/// True when the comma-separated values of `name` contain `token` (case insensitive).
[[nodiscard]] bool HasToken(const AnswerHead& head,
                            boost::beast::http::field name,
                            std::string_view token);

}  // namespace tessary::proxy
