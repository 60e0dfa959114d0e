#pragma once

// Helpers for settings tests: an environment restored after each case, and scratch folders.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace tessary::config::testing {

/// Every variable `Load` reads.
inline const std::vector<std::string> kSettingKeys = {
    "APP_ADDR",
    "METRICS_ADDR",
    "APP_ENV",
    "APP_DB_DSN",
    "ASSET_DIR",
    "ASSET_MANIFEST_PATH",
    "PRESTASHOP_BASE_URL",
    "PRESTASHOP_PROXY_TARGET",
    "PRESTASHOP_VERSION",
    "PRESTASHOP_COOKIE_KEY",
    "PRESTASHOP_COOKIE_IV",
    "PRESTASHOP_COOKIE_NAME",
    "PRESTASHOP_DB_DSN",
    "PRESTASHOP_DB_DIALECT",
    "PRESTASHOP_TABLE_PREFIX",
    "DB_PREFIX",
    "PRESTASHOP_PROJECT_ROOT",
    "PRESTASHOP_BOOTSTRAP_PATH",
    "ROUTE_OWNERSHIP_CONFIG",
    "PRESTASHOP_SHOP_ID",
    "DB_MAX_OPEN_CONNS",
    "DB_MAX_IDLE_CONNS",
    "DB_POOL_TIMEOUT",
    "PAGE_DB_TIMEOUT",
    "PRESTASHOP_PROXY_HOST",
    "NAV_CACHE_TTL",
    "PROXY_CONNECT_TIMEOUT",
    "PROXY_READ_TIMEOUT",
    "KEEPALIVE_TIMEOUT",
    "CLIENT_BODY_TIMEOUT",
    "SEND_TIMEOUT",
    "CLIENT_MIN_RATE",
    "MAX_CONNECTIONS",
    "PRESTASHOP_DB_HOST",
    "DB_HOST",
    "PRESTASHOP_DB_PORT",
    "DB_PORT",
    "PRESTASHOP_DB_NAME",
    "DB_NAME",
    "PRESTASHOP_DB_USER",
    "DB_USER",
    "PRESTASHOP_DB_PASS",
    "DB_PASS",
};

/// Clears the setting variables (and `extra`) for one test and puts back what was there before.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::initializer_list<std::string> extra = {}) {
    std::vector<std::string> keys = kSettingKeys;
    keys.insert(keys.end(), extra.begin(), extra.end());
    for (const std::string& key : keys) {
      const char* v = std::getenv(key.c_str());
      saved_[key] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(key.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [key, value] : saved_) {
      if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(key.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  /// Sets a variable this guard restores (it must be a setting key or one of `extra`).
  void Set(const std::string& key, const std::string& value) {
    if (!saved_.contains(key))
      throw std::logic_error("unguarded variable " + key);
    ::setenv(key.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

/// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-config-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
  [[nodiscard]] std::string Str() const { return path_.string(); }

  /// Writes `content` to `relative`, creating its folders.
  std::string Write(const std::string& relative, std::string_view content) const {
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
      throw std::runtime_error("cannot write " + file.string());
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

/// Runs the test in another working directory and returns to the old one afterwards.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path old_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string DataFile(const std::string& relative) {
  return ReadFile(std::string(TESSARY_DATA_DIR) + "/" + relative);
}

}  // namespace tessary::config::testing
