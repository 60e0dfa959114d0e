#include "session/robots.hpp"

#include <algorithm>
#include <string>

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
  if (userAgent.find_first_not_of(" \t") == std::string_view::npos)
    return true;
  std::string lower(userAgent);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return std::any_of(std::begin(kRobotTokens),
                     std::end(kRobotTokens),
                     [&lower](std::string_view t) { return lower.find(t) != std::string::npos; });
}

}  // namespace tessary::session
