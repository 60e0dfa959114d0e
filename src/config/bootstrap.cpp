// Completing the settings from a PrestaShop installation's PHP files, and the cookie name.

#include <array>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "config/config.hpp"

namespace tessary::config {

namespace {

// Installation files are a few kilobytes; anything past this is not one of them.
constexpr std::size_t kMaxInstallationFile = 16u << 20;

// One PHP single-quoted literal, escapes included: the body stops only at an unescaped quote.
constexpr std::string_view kLiteral = R"('((?:[^'\\]|\\.)*)')";

RE2::Options patternOptions() {
  RE2::Options options;
  // Bytes, not UTF-8: the files may hold any bytes, and a value must still match around them.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  return options;
}

const RE2& parametersPattern() {
  static const RE2 re(R"('((?:[^'\\]|\\.)+)'\s*=>\s*)" + std::string(kLiteral), patternOptions());
  return re;
}

const RE2& versionConstPattern() {
  static const RE2 re(R"(\bconst\s+VERSION\s*=\s*)" + std::string(kLiteral), patternOptions());
  return re;
}

// The whole file, or nullopt when it cannot be read (missing, a directory, too large...).
std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string content;
  char chunk[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0)
      break;
    if (content.size() + static_cast<std::size_t>(n) > kMaxInstallationFile) {
      ok = false;
      break;
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok)
    return std::nullopt;
  return content;
}

std::string replaceDoublePercent(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') {
      ++i;
    }
  }
  return out;
}

std::string valueOf(const std::map<std::string, std::string>& params, const std::string& key) {
  const auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

std::string md5Hex(std::string_view data) {
  // Only a broken OpenSSL build refuses MD5; a wrong name is better than a crash at request time.
  return digest::MD5Hex(data).value_or(std::string());
}

}  // namespace

std::string decodePHPSingleQuoted(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size() && (body[i + 1] == '\\' || body[i + 1] == '\'')) {
      ++i;
    }
    out.push_back(body[i]);
  }
  return out;
}

std::string parseDefine(std::string_view input, std::string_view key) {
  const RE2 re(R"(define\(')" + RE2::QuoteMeta(re2::StringPiece(key.data(), key.size())) +
                   R"(',\s*)" + std::string(kLiteral),
               patternOptions());
  if (!re.ok())
    return {};
  std::string body;
  if (!RE2::PartialMatch(re2::StringPiece(input.data(), input.size()), re, &body))
    return {};
  return decodePHPSingleQuoted(body);
}

std::map<std::string, std::string> parsePHPParameters(std::string_view input) {
  std::map<std::string, std::string> params;
  re2::StringPiece rest(input.data(), input.size());
  std::string key;
  std::string value;
  while (RE2::FindAndConsume(&rest, parametersPattern(), &key, &value)) {
    params.insert_or_assign(decodePHPSingleQuoted(key),
                            replaceDoublePercent(decodePHPSingleQuoted(value)));
  }
  return params;
}

std::string parseVersionLiteral(std::string_view input) {
  std::string body;
  if (RE2::PartialMatch(
          re2::StringPiece(input.data(), input.size()), versionConstPattern(), &body)) {
    return decodePHPSingleQuoted(body);
  }
  return parseDefine(input, "_PS_VERSION_");
}

void bootstrap(Config& cfg, LoadReport* report) {
  if (cfg.PrestaShopProjectRoot.empty() && !cfg.PrestaShopBootstrap.empty()) {
    cfg.PrestaShopProjectRoot = dirPath(dirPath(cfg.PrestaShopBootstrap));
  }
  if (cfg.PrestaShopProjectRoot.empty())
    return;
  const std::string& root = cfg.PrestaShopProjectRoot;

  // In 1.7 and later the parameters file is the installation's configuration and the settings
  // file a deprecated stub; a 1.6 shop has only the settings file. So parameters come first and
  // the settings defines fill what they lack.
  const std::optional<std::string> parametersFile =
      readWholeFile(joinPath({root, "app", "config", "parameters.php"}));
  const std::optional<std::string> settingsFile =
      readWholeFile(joinPath({root, "config", "settings.inc.php"}));
  std::map<std::string, std::string> params;
  if (parametersFile)
    params = parsePHPParameters(*parametersFile);
  auto define = [&settingsFile](std::string_view name) {
    return settingsFile ? parseDefine(*settingsFile, name) : std::string();
  };

  if (cfg.PrestaShopCookieKey.empty()) {
    // new_cookie_key is the php-encryption key 1.7/8 encrypt the cookie with; _COOKIE_KEY_ and
    // secret are other keys, kept as the last resort so the codec can say why they do not load.
    cfg.PrestaShopCookieKey = valueOf(params, "new_cookie_key");
    if (cfg.PrestaShopCookieKey.empty())
      cfg.PrestaShopCookieKey = define("_COOKIE_KEY_");
    if (cfg.PrestaShopCookieKey.empty())
      cfg.PrestaShopCookieKey = valueOf(params, "secret");
  }
  if (cfg.PrestaShopLegacyCookieKey.empty()) {
    // _COOKIE_KEY_: 1.7/8 define it from the parameters' cookie_key, 1.6 in its settings file.
    cfg.PrestaShopLegacyCookieKey = valueOf(params, "cookie_key");
    if (cfg.PrestaShopLegacyCookieKey.empty())
      cfg.PrestaShopLegacyCookieKey = define("_COOKIE_KEY_");
  }
  if (cfg.PrestaShopCookieIV.empty()) {
    cfg.PrestaShopCookieIV = valueOf(params, "cookie_iv");
    if (cfg.PrestaShopCookieIV.empty())
      cfg.PrestaShopCookieIV = define("_COOKIE_IV_");
  }
  if (cfg.PrestaShopTablePrefix == "ps_") {
    std::string prefix = valueOf(params, "database_prefix");
    if (prefix.empty())
      prefix = define("_DB_PREFIX_");
    if (!prefix.empty())
      cfg.PrestaShopTablePrefix = std::move(prefix);
  }
  if (cfg.PrestaShopDBDSN.empty() && parametersFile) {
    cfg.PrestaShopDBDSN = mysqlDSN(valueOf(params, "database_host"),
                                   valueOf(params, "database_port"),
                                   valueOf(params, "database_name"),
                                   valueOf(params, "database_user"),
                                   valueOf(params, "database_password"));
  }
  if (cfg.PrestaShopVersion.empty()) {
    // Where each release line keeps its version: 8.1+, 1.7.5 to 8.0, 1.7.0 to 1.7.4.
    for (const auto& file : {joinPath({root, "src", "Core", "Version.php"}),
                             joinPath({root, "app", "AppKernel.php"}),
                             joinPath({root, "config", "autoload.php"})}) {
      const std::optional<std::string> content = readWholeFile(file);
      if (!content)
        continue;
      std::string version = parseVersionLiteral(*content);
      if (version.empty())
        continue;
      cfg.PrestaShopVersion = std::move(version);
      if (report != nullptr)
        report->PrestaShopVersionSource = file;
      break;
    }
  }
  if (cfg.PrestaShopBootstrap.empty()) {
    cfg.PrestaShopBootstrap = joinPath({root, "config", "config.inc.php"});
  }
}


std::string Config::DeriveCookieName(std::string_view host) const {
  if (!PrestaShopCookieName.empty())
    return PrestaShopCookieName;
  std::string domain;
  if (!host.empty()) {
    // Behind our proxy PrestaShop sees this very Host header, so no fallback: an address or a
    // dotless name gives PrestaShop's domain-less name too.
    domain = normalizedCookieDomain(host);
  } else {
    domain = normalizedCookieDomain(PrestaShopBaseURL);
    if (domain.empty())
      domain = normalizedCookieDomain(PrestaShopProxyTarget);
  }
  std::string input;
  input.reserve(PrestaShopVersion.size() + 4 + PrestaShopShopID.size() + domain.size());
  input.append(PrestaShopVersion).append("ps-s").append(PrestaShopShopID).append(domain);
  return "PrestaShop-" + md5Hex(input);
}

cookie::Config Config::CookieConfig() const {
  cookie::Config c;
  c.Version = PrestaShopVersion;
  c.CookieName = DeriveCookieName("");
  c.CookieKey = PrestaShopCookieKey;
  c.CookieIV = PrestaShopCookieIV;
  c.ProjectRoot = PrestaShopProjectRoot;
  c.BootstrapPath = PrestaShopBootstrap;
  return c;
}

}  // namespace tessary::config
