// `tessary --version` as a real process: the release, and the commit that the checkout is at now
// (the build looks the commit up again every time, so it never lags a commit or a checkout).

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace tessary {
namespace {

// The trimmed output of a git command on the source tree, or nothing when it fails.
std::optional<std::string> git(const std::string& args) {
  const std::string command =
      "git -C '" + std::string(TESSARY_SOURCE_DIR) + "' " + args + " 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr)
    return std::nullopt;
  std::string out;
  std::array<char, 256> buf{};
  while (const auto n = std::fread(buf.data(), 1, buf.size(), p))
    out.append(buf.data(), n);
  if (::pclose(p) != 0)
    return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

TEST(Version, NamesTheReleaseAndTheCommitOfTheCheckout) {
  const auto r = e2e::RunCommand({"--version"}, {}, "/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string prefix = "tessary " TESSARY_VERSION " (commit ";
  ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
  ASSERT_TRUE(r.out.ends_with(")\n")) << r.out;
  std::string commit = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 2);

  const auto top = git("rev-parse --show-toplevel");
  const auto head = git("rev-parse HEAD");
  std::error_code ec;
  if (!top || !head || !std::filesystem::equivalent(*top, TESSARY_SOURCE_DIR, ec)) {
    EXPECT_EQ(commit, "unknown");
    return;
  }
  if (commit.ends_with("-dirty"))
    commit.resize(commit.size() - 6);
  EXPECT_GE(commit.size(), 12u) << commit;
  EXPECT_TRUE(head->starts_with(commit)) << commit << " is not HEAD " << *head;
}

TEST(Version, TakesNoArguments) {
  const auto r = e2e::RunCommand({"--version", "extra"}, {}, "/");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("usage: tessary"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tessary
