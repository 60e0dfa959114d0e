/*
 * Turns boost::json values into text and sends that text as a response, along with redirects and
 * error bodies. Encoding is one recursive walk that appends to a single string. Both JSON
 * overloads end in the same helper, which fills in the content type, sets the status and ends the
 * response. An error body is built as a JSON object and takes that same path, so the "pretty"
 * query parameter applies to it too.
 */
#include "http/json.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "common/text.hpp"

namespace tessary::http {

namespace {

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // The shortest digits that read back as the same double fit easily: fixed form is used only
  // below 1e21, so 64 bytes suffice and ec goes unchecked.
  std::array<char, 64> buf{};
  const double a = std::fabs(d);
  // 1e20 is written out as 100000000000000000000, while 1e21 becomes 1e+21. Zero needs its own
  // test because it lies below 1e-6.
  const auto fmt = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed
                                                       : std::chars_format::scientific;
  auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, fmt);
  out.append(buf.data(), p);
}

void indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// `depth` is the nesting level of `v` itself: its items are indented one level deeper, its closing
// bracket at `depth`.
void encode(std::string& out, const boost::json::value& v, bool pretty, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      break;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64:
      out.append(std::to_string(v.get_int64()));
      break;
    case boost::json::kind::uint64:
      out.append(std::to_string(v.get_uint64()));
      break;
    case boost::json::kind::double_:
      appendNumber(out, v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      text::AppendJSONString(out, std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out.push_back('[');
      bool first = true;
      for (const auto& item : a) {
        if (!first)
          out.push_back(',');
        first = false;
        if (pretty)
          indent(out, depth + 1);
        encode(out, item, pretty, depth + 1);
      }
      // An empty array stays "[]" even when pretty, with no line break inside.
      if (pretty && !a.empty())
        indent(out, depth);
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : o) {
        if (!first)
          out.push_back(',');
        first = false;
        if (pretty)
          indent(out, depth + 1);
        text::AppendJSONString(out, std::string_view(key.data(), key.size()));
        out.append(pretty ? ": " : ":");
        encode(out, item, pretty, depth + 1);
      }
      if (pretty && !o.empty())
        indent(out, depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string EncodeJSON(const boost::json::value& value, bool pretty) {
  std::string out;
  encode(out, value, pretty, 0);
  return out;
}

namespace {

// Not a coroutine: header and status are set at the call, and `body` must stay valid until the
// returned awaitable has finished.
asio::awaitable<Result<void>> writeJSON(Context& ctx, unsigned status, std::string_view body) {
  auto& w = ctx.Response();
  if (w.Header().find(bhttp::field::content_type) == w.Header().end()) {
    w.Header().set(bhttp::field::content_type, "application/json");
  }
  w.SetStatus(status);
  return w.End(body);
}

}  // namespace

asio::awaitable<Result<void>> JSON(Context& ctx, unsigned status, const boost::json::value& value) {
  std::string body = EncodeJSON(value, ctx.HasQueryParam("pretty"));
  body.push_back('\n');
  // Awaited here, not returned, so that the local `body` outlives the write.
  co_return co_await writeJSON(ctx, status, body);
}

asio::awaitable<Result<void>> JSON(Context& ctx, unsigned status, const EncodedJSON& body) {
  const std::string& text = ctx.HasQueryParam("pretty") ? body.pretty : body.compact;
  return writeJSON(ctx, status, text);
}

asio::awaitable<Result<void>> Redirect(Context& ctx, unsigned status, std::string_view location) {
  if (status < 300 || status > 308)
    co_return Fail("invalid redirect status code");
  auto& w = ctx.Response();
  w.Header().set(bhttp::field::location, location);
  w.SetStatus(status);
  co_return co_await w.Finish();
}

// Status and message are replaced separately: a 404 without a message keeps 404 with the default
// text.
ErrorAnswer ErrorAnswerFor(const Error& error) {
  ErrorAnswer a{500, "internal server error"};
  if (const Error* h = error.FindHTTP()) {
    a.status = static_cast<unsigned>(h->HTTPStatus());
    if (h->HTTPMessage())
      a.message = *h->HTTPMessage();
  }
  return a;
}

asio::awaitable<Result<void>> WriteErrorBody(Context& ctx,
                                             unsigned status,
                                             std::string_view message) {
  boost::json::object body;
  body["error"] = message;
  // The object converts to a temporary value, which lives until this await completes.
  co_return co_await JSON(ctx, status, body);
}

}  // namespace tessary::http
