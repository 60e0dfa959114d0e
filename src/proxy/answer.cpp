/*
 * Collects the head of an upstream answer in one flat text buffer while Beast parses, and serves
 * lookups from it. The parser's callbacks start the head with the reason, then append each field,
 * while body bytes go to the room the caller gave. Entries hold offsets because the text may move
 * as it grows. Views handed out point into that text, so they must not be used after a later Start
 * or Add.
 */
#include "proxy/answer.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

#include "common/text.hpp"
#include "proxy/rewrite.hpp"

namespace tessary::proxy {

namespace bhttp = boost::beast::http;

namespace {

// Room for a usual answer's head at once (nginx's is about 200 bytes); it grows past that.
constexpr std::size_t kHeadRoom = 512;

}  // namespace

AnswerHead::Field AnswerHead::At(std::size_t i) const {
  // The index is not checked: it must be below Size(). The value begins where the name ends, with
  // no separator between them.
  const Entry& e = entries_[i];
  return {e.id,
          std::string_view(text_.data() + e.at, e.name_len),
          std::string_view(text_.data() + e.at + e.name_len, e.value_len)};
}

std::string_view AnswerHead::Get(bhttp::field name) const {
  // Matches by id alone, and names Beast does not know all share field::unknown, so such a field
  // cannot be told apart here.
  for (const Entry& e : entries_) {
    if (e.id == name)
      return {text_.data() + e.at + e.name_len, e.value_len};
  }
  return {};
}

boost::container::small_vector<std::string_view, 2> AnswerHead::Values(bhttp::field name) const {
  boost::container::small_vector<std::string_view, 2> out;
  for (const Entry& e : entries_) {
    if (e.id == name)
      out.emplace_back(text_.data() + e.at + e.name_len, e.value_len);
  }
  return out;
}

void AnswerHead::Start(unsigned status, std::string_view reason) {
  text_.clear();
  entries_.clear();
  text_.reserve(kHeadRoom);
  text_.append(reason);
  status_ = status;
  reason_len_ = reason.size();
}

// The entry goes in before the text grows, since its offset is the size at that moment. After the
// reason "OK", a "Date" field with a 29-byte value gets offset 2, and the next field 35.
void AnswerHead::Add(bhttp::field id, std::string_view name, std::string_view value) {
  // The parser's header limit (at most 4 GiB) bounds every offset.
  entries_.push_back({id,
                      static_cast<std::uint32_t>(text_.size()),
                      static_cast<std::uint32_t>(name.size()),
                      static_cast<std::uint32_t>(value.size())});
  text_.append(name);
  text_.append(value);
}

AnswerParser::AnswerParser() = default;

void AnswerParser::on_response_impl(int code, string_view reason, int, error_code&) {
  head_.Start(static_cast<unsigned>(code), reason);
}

void AnswerParser::on_field_impl(bhttp::field name,
                                 string_view name_string,
                                 string_view value,
                                 error_code&) {
  head_.Add(name, name_string, value);
}

std::size_t AnswerParser::on_body_impl(string_view body, error_code& ec) {
  return body_.Copy(body, ec);
}

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return body_.Copy(body, ec);
}

// The names are views into the head's text, so the head must outlive the result unchanged.
boost::container::small_vector<std::string_view, 4> ConnectionNamed(const AnswerHead& head) {
  boost::container::small_vector<std::string_view, 4> named;
  for (std::string_view v : head.Values(bhttp::field::connection))
    http::ForEachToken(v, [&](std::string_view t) { named.push_back(t); });
  return named;
}

bool HasToken(const AnswerHead& head, bhttp::field name, std::string_view token) {
  bool found = false;
  for (std::string_view v : head.Values(name)) {
    // Once set, found stays true: later tokens are still visited but no longer compared.
    http::ForEachToken(
        v, [&](std::string_view t) { found = found || text::EqualFoldASCII(t, token); });
  }
  return found;
}

}  // namespace tessary::proxy
