/*
 * Copies body bytes into the room a parser was given, and compiles both MessageParser
 * instantiations once for every includer.
 */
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
  // With 10 bytes left and 25 offered, 10 are taken and parsing stops; an exact fit is no error.
  if (n != body.size())
    ec = bhttp::error::need_buffer;
  return n;
}

// The header declares these extern, so includers link against the code generated here.
template class MessageParser<true>;
template class MessageParser<false>;

}  // namespace tessary::http
