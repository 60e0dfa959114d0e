#include "session/robots.hpp"

#include <algorithm>
#include <string>

#include "common/text.hpp"

namespace tessary::session {
namespace {

// The one list of crawler tokens, lower case, matched anywhere in the User-Agent.
constexpr std::string_view kRobotTokens[] = {
    "bot",
    "crawl",
    "spider",
    "slurp",
    "facebookexternalhit",
    "bingpreview",
    "mediapartners",
};

}  // namespace

bool IsRobot(std::string_view userAgent) {
  if (text::TrimOWS(userAgent).empty())
    return true;
  const std::string lower = text::ToLowerASCII(userAgent);
  return std::any_of(std::begin(kRobotTokens),
                     std::end(kRobotTokens),
                     [&lower](std::string_view t) { return lower.find(t) != std::string::npos; });
}

}  // namespace tessary::session
