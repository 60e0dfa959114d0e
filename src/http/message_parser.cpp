#include "http/message_parser.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

namespace tessary::http {

namespace bhttp = boost::beast::http;

std::size_t BodyRoom::Copy(std::string_view body, boost::system::error_code& ec) {
  if (data_ == nullptr) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(left_, body.size());
  if (n > 0)
    std::memcpy(data_, body.data(), n);
  data_ += n;
  left_ -= n;
  if (n != body.size())
    ec = bhttp::error::need_buffer;
  return n;
}

void RequestParser::on_request_impl(
    bhttp::verb method, string_view method_string, string_view target, int version, error_code&) {
  head_.start(method, method_string, target, static_cast<unsigned>(version));
}

void RequestParser::on_field_impl(bhttp::field name,
                                  string_view name_string,
                                  string_view value,
                                  error_code&) {
  head_.append(name, name_string, value);
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  return body_.Copy(body, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return body_.Copy(body, ec);
}

}  // namespace tessary::http
