/*
 * Implements cookie decoding and encoding as plain functions from settings and input text to a
 * CommandResult, with no input or output of their own. Both build a codec from the settings first,
 * so a bad configuration is reported before the input is looked at. Decoding then renders the
 * session as JSON, while encoding parses JSON into a session and gives it to the codec. Each
 * failing step is wrapped with its own prefix and returned with status 1 and an empty standard
 * output.
 */
#include "app/cookie_command.hpp"

#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "cookie/codec.hpp"
#include "cookie/payload.hpp"
#include "common/text.hpp"

namespace tessary::app {

using cookie::NewCodec;
using cookie::ChecksumAccepted;
using cookie::kChecksumKey;
using cookie::kSeparator;
using cookie::SessionContext;
using cookie::usesSHA256Checksum;
namespace {

CommandResult failure(std::string message) {
  return {.Status = 1, .Stdout = {}, .Stderr = std::move(message) + "\n"};
}

// Writes its own leading comma, so it may only follow an earlier member of the object. A missing
// id becomes null, which keeps it distinct from an id of 0.
void appendID(std::string& out, std::string_view name, const std::optional<std::int64_t>& id) {
  out.append(",\"").append(name).append("\":");
  out.append(id ? std::to_string(*id) : "null");
}

// Builds the line by hand so that the members keep a fixed order. Keys and values come from the
// cookie and go through the JSON escaper; the other parts are literals, numbers and the status
// name.
std::string describe(const SessionContext& s, bool checksumOK) {
  std::string out = "{\"parse_status\":\"";
  out.append(ToString(s.ParseStatus)).append("\",\"entries\":[");
  for (std::size_t i = 0; i < s.OrderedKeys.size(); ++i) {
    const std::string& k = s.OrderedKeys[i];
    if (i > 0)
      out.push_back(',');
    out.push_back('[');
    text::AppendJSONString(out, k);
    out.push_back(',');
    // The order comes from OrderedKeys but the value from the map, so a key listed twice prints
    // the same value both times. A key with no value in the map prints as an empty string.
    auto it = s.Values.find(k);
    text::AppendJSONString(out, it == s.Values.end() ? std::string_view() : it->second);
    out.push_back(']');
  }
  out.push_back(']');
  appendID(out, "customer_id", s.CustomerID);
  appendID(out, "cart_id", s.CartID);
  appendID(out, "language_id", s.LanguageID);
  appendID(out, "currency_id", s.CurrencyID);
  appendID(out, "shop_id", s.ShopID);
  appendID(out, "guest_id", s.GuestID);
  out.append(",\"logged_in\":").append(s.IsLoggedIn ? "true" : "false");
  out.append(",\"checksum_ok\":").append(checksumOK ? "true" : "false");
  out.append("}\n");
  return out;
}

// The entries of an encode request, validated, as a record to encode.
Result<SessionContext> readEntries(std::string_view input) {
  // With an error code passed in, a syntax error is reported through ec instead of thrown, and
  // becomes an ordinary failure below.
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(input, ec);
  if (ec)
    return Fail(fmt::format("invalid JSON: {}", ec.message()));
  const auto* obj = doc.if_object();
  const boost::json::value* entries = obj ? obj->if_contains("entries") : nullptr;
  if (entries == nullptr || !entries->is_array()) {
    return Fail(R"(expected {"entries": [[key, value], ...]})");
  }
  SessionContext session;
  std::size_t n = 0;
  for (const auto& item : entries->get_array()) {
    // Counted before the checks, so messages number entries from 1, and skipped checksum entries
    // count as well.
    ++n;
    const auto* pair = item.if_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() ||
        !(*pair)[1].is_string()) {
      return Fail(fmt::format("entry {}: not a [key, value] pair of strings", n));
    }
    const std::string_view k = (*pair)[0].get_string();
    const std::string_view v = (*pair)[1].get_string();
    // Such texts would change how the payload splits into entries when read back.
    if (k.empty())
      return Fail(fmt::format("entry {}: empty key", n));
    if (k.find('|') != std::string_view::npos) {
      return Fail(fmt::format("entry {}: key holds \"|\"", n));
    }
    if (k.find(kSeparator) != std::string_view::npos) {
      return Fail(fmt::format("entry {}: key holds \"\xC2\xA4\"", n));
    }
    if (k == kChecksumKey)
      continue;  // the codec writes its own
    // Unlike a key, a value may hold "|"; only the entry separator is refused here.
    if (v.find(kSeparator) != std::string_view::npos) {
      return Fail(fmt::format("entry {}: value holds \"\xC2\xA4\"", n));
    }
    // Given [["a","1"],["b","2"],["a","3"]], the map ends with a=3 and b=2 while OrderedKeys holds
    // a, b, a. The two containers must be filled together, since one carries the values and the
    // other the places.
    session.Values.insert_or_assign(std::string(k), std::string(v));
    session.OrderedKeys.emplace_back(k);
  }
  return session;
}

}  // namespace

CommandResult DecodeCommand(const cookie::Config& cfg, std::string_view input) {
  auto codec = NewCodec(cfg);
  if (!codec)
    return failure(codec.error().Wrap("create cookie codec").Message());
  // Trimming lets a value be piped in with the newline that tools such as echo add.
  auto session = (*codec)->Decode(text::TrimASCIISpace(input));
  if (!session)
    return failure(session.error().Wrap("decode cookie").Message());
  // The check runs on the decoded plaintext, and its outcome is only reported: a mismatch here
  // still gives status 0, with checksum_ok false.
  const bool ok =
      ChecksumAccepted((*session)->Plaintext, cfg.CookieIV, usesSHA256Checksum(cfg.Version));
  return {.Status = 0, .Stdout = describe(**session, ok), .Stderr = {}};
}

CommandResult EncodeCommand(const cookie::Config& cfg, std::string_view input) {
  auto codec = NewCodec(cfg);
  if (!codec)
    return failure(codec.error().Wrap("create cookie codec").Message());
  auto session = readEntries(input);
  if (!session)
    return failure(session.error().Wrap("read entries").Message());
  auto value = (*codec)->Encode(&*session);
  if (!value)
    return failure(value.error().Wrap("encode cookie").Message());
  return {.Status = 0, .Stdout = *value + "\n", .Stderr = {}};
}

}  // namespace tessary::app
