#include "session/middleware.hpp"

#include "catalog/service.hpp"
#include "common/text.hpp"
#include "http/json.hpp"
#include "middleware/session_slot.hpp"
#include "session/robots.hpp"
#include "session/selection.hpp"

namespace tessary::session {
namespace {

using cookie::SessionContext;
using http::Context;

struct State {
  config::Config cfg;
  std::shared_ptr<const cookie::Codec> codec;
  std::shared_ptr<const AnonymousSessionInitializer> initializer;
  std::shared_ptr<const LanguageResolver> languageResolver;
  std::shared_ptr<const routes::RouteMatcher> matcher;
  std::vector<std::string> prefixes;
  Options options;
};

class catalogLanguages final : public LanguageResolver {
 public:
  explicit catalogLanguages(std::shared_ptr<const catalog::Service> catalog)
      : catalog_(std::move(catalog)) {}
  asio::awaitable<std::int64_t> ResolveLanguageID(std::string path,
                                                  std::int64_t fallback) const override {
    co_return co_await catalog_->ResolveLanguageID(std::move(path), fallback);
  }

 private:
  std::shared_ptr<const catalog::Service> catalog_;
};

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

const http::FieldName kReferer("Referer");
const http::FieldName kForwardedFor("X-Forwarded-For");
const http::FieldName kForwardedProto("X-Forwarded-Proto");
const http::FieldName kUserAgent("User-Agent");
const http::FieldName kHost("Host");

std::string_view header(const http::RequestHeader& req, const http::FieldName& name) {
  auto it = req.find(name);
  if (it == req.end())
    return {};
  return {it->value().data(), it->value().size()};
}

Visit visitOf(const Context& ctx) {
  const auto& req = ctx.Request();
  return Visit{
      .Referer = header(req, kReferer),
      .ForwardedFor = header(req, kForwardedFor),
      .RemoteAddr = ctx.RemoteAddr(),
      .EscapedPath = ctx.EscapedPath(),
      .RawQuery = ctx.RawQuery(),
  };
}

asio::awaitable<Result<void>> ownedSessionStage(const http::Handler& next,
                                                std::shared_ptr<const State> state,
                                                Context& ctx,
                                                std::shared_ptr<SessionContext> session,
                                                std::string raw,
                                                std::string cookieName);

// Everything but a page of ours is settled here, without a coroutine of its own: the record is
// stored and the request goes on at once.
asio::awaitable<Result<void>> sessionStage(const http::Handler& next,
                                           const std::shared_ptr<const State>& state,
                                           Context& ctx) {
  const State& st = *state;
  const auto& req = ctx.Request();
  const bool owned = ownsProductRoute(st.prefixes, ctx.Path(), st.matcher.get());

  std::string expectedName = st.cfg.DeriveCookieName(requestCookieHost(req));
  const auto cookieHeaders = req.values(http::bhttp::field::cookie);
  auto [foundName, raw] = findPrestaShopCookie(cookieHeaders, expectedName);
  std::string cookieName = foundName.empty() ? std::move(expectedName) : std::move(foundName);

  auto decoded = st.codec->Decode(raw);
  if (!decoded) {
    if (owned) {
      // A cookie we cannot read (a wrong key in our settings, say) stays as it is: PrestaShop's
      // pages keep working for the visitor, and ours show the default record.
      if (st.options.Logger)
        st.options.Logger->Warn("prestashop cookie decode failed", {{"cookie_name", cookieName}});
      middleware::SetSession(ctx, nullptr);
      return next(ctx);
    }
    auto invalid = std::make_shared<SessionContext>();
    invalid->CookieName = std::move(cookieName);
    invalid->RawCookie = std::move(raw);
    invalid->ParseStatus = cookie::ParseStatus::Invalid;
    middleware::SetSession(ctx, std::move(invalid));
    return next(ctx);
  }
  std::shared_ptr<SessionContext> session = std::move(*decoded);
  session->CookieName = cookieName;
  if (!owned) {
    middleware::SetSession(ctx, std::move(session));
    return next(ctx);
  }
  return ownedSessionStage(
      next, state, ctx, std::move(session), std::move(raw), std::move(cookieName));
}

asio::awaitable<Result<void>> ownedSessionStage(const http::Handler& next,
                                                std::shared_ptr<const State> state,
                                                Context& ctx,
                                                std::shared_ptr<SessionContext> session,
                                                std::string raw,
                                                std::string cookieName) {
  const State& st = *state;
  const auto& req = ctx.Request();
  // Crawlers get the page in the asked language and market, but no visitor rows and no cookie.
  const bool robot = IsRobot(header(req, kUserAgent));
  if (st.initializer && !robot && shouldBootstrapAnonymousSession(raw, session.get())) {
    const Visit visit = visitOf(ctx);
    Result<void> boot;
    if (raw.empty() || session->Values.empty()) {
      auto fresh = co_await st.initializer->NewAnonymous(visit, cookieName);
      if (fresh) {
        session = std::move(*fresh);
      } else {
        boot = Fail(fresh.error());
      }
    } else {
      boot = co_await st.initializer->CompleteAnonymous(visit, *session);
    }
    if (!boot) {
      // A visitor who left cancelled the queries; that is no fault of the shop's database.
      if (st.options.Logger && !ctx.Cancelled()) {
        st.options.Logger->Error("prestashop session bootstrap failed",
                                 {{"error", boot.error().Message()}});
      }
      middleware::SetSession(ctx, nullptr);
      co_return co_await next(ctx);
    }
  }

  const std::int64_t language =
      co_await resolveRequestLanguageID(ctx, session.get(), st.languageResolver.get());
  applyRequestLanguage(session.get(), language);
  applyRequestMarket(session.get(), requestMarketSelection(ctx.RawQuery()));

  if (!robot && shouldSetSessionCookie(raw, session.get())) {
    auto value = st.codec->Encode(session.get());
    if (!value)
      co_return Fail(Error::HTTP(500, "prestashop cookie encode failed"));
    session->RawCookie = std::move(*value);
    const auto now = st.options.Clock ? st.options.Clock() : std::chrono::system_clock::now();
    setPrestaShopCookie(ctx, st.prefixes, st.options.Cookie, cookieName, session->RawCookie, now);
    if (auto location = clearMarketSelectionURL(ctx.Path(), ctx.RawQuery()))
      co_return co_await http::Redirect(ctx, 303, *location);
  }
  middleware::SetSession(ctx, std::move(session));
  co_return co_await next(ctx);
}

}  // namespace

std::shared_ptr<const LanguageResolver> CatalogLanguages(
    std::shared_ptr<const catalog::Service> catalog) {
  return std::make_shared<catalogLanguages>(std::move(catalog));
}

http::Middleware Session(config::Config cfg,
                         std::shared_ptr<const cookie::Codec> codec,
                         std::shared_ptr<const AnonymousSessionInitializer> initializer,
                         std::shared_ptr<const LanguageResolver> languageResolver,
                         std::shared_ptr<const routes::RouteMatcher> matcher,
                         Options options) {
  auto state = std::make_shared<State>();
  state->prefixes = cfg.ParseRouteOwnership();
  state->cfg = std::move(cfg);
  state->codec = std::move(codec);
  state->initializer = std::move(initializer);
  state->languageResolver = std::move(languageResolver);
  state->matcher = std::move(matcher);
  state->options = std::move(options);
  std::shared_ptr<const State> shared = std::move(state);
  return [shared](http::Handler next) -> http::Handler {
    return
        [next = std::move(next), shared](Context& ctx) { return sessionStage(next, shared, ctx); };
  };
}

std::string_view requestCookieHost(const http::RequestHeader& req) {
  return header(req, kHost);
}

void setPrestaShopCookie(http::Context& ctx,
                         const std::vector<std::string>& ownedPrefixes,
                         const CookieSettings& settings,
                         std::string_view name,
                         std::string_view value,
                         std::chrono::system_clock::time_point now) {
  const auto& req = ctx.Request();
  const CookieWrite write{
      .Name = std::string(name),
      .Value = std::string(value),
      .Path = settings.Path ? *settings.Path : requestCookiePath(ctx.Path(), ownedPrefixes),
      .Domain = requestCookieDomain(requestCookieHost(req)),
      .Secure = requestCookieSecure(ctx.IsTLS(), header(req, kForwardedProto)),
  };
  ctx.Response().Header().insert(http::bhttp::field::set_cookie,
                                 setCookieHeader(write, settings, now));
}

asio::awaitable<std::int64_t> resolveRequestLanguageID(const http::Context& ctx,
                                                       const SessionContext* session,
                                                       const LanguageResolver* resolver) {
  if (resolver == nullptr)
    co_return 0;
  co_return co_await resolver->ResolveLanguageID(ctx.Path(), sessionLanguageID(session));
}

bool ownsProductRoute(const std::vector<std::string>& prefixes,
                      std::string_view path,
                      const routes::RouteMatcher* matcher) {
  if (matcher != nullptr)
    return matcher->Owns(path);
  for (const auto& p : prefixes) {
    if (!p.empty() && path.starts_with(p))
      return true;
  }
  return false;
}

std::pair<std::string, std::string> findPrestaShopCookie(
    std::span<const std::string_view> cookieHeaders, std::string_view configuredName) {
  std::vector<std::pair<std::string_view, std::string_view>> cookies;
  for (std::string_view h : cookieHeaders) {
    while (!h.empty()) {
      const auto semi = h.find(';');
      std::string_view part = text::TrimOWS(h.substr(0, semi));
      h = semi == std::string_view::npos ? std::string_view() : h.substr(semi + 1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos)
        continue;
      const std::string_view name = text::TrimOWS(part.substr(0, eq));
      std::string_view value = text::TrimOWS(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // Only real cookie names: the found name is written back in a Set-Cookie header.
      if (name.empty() ||
          !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); })) {
        continue;
      }
      cookies.emplace_back(name, value);
    }
  }
  if (cookies.empty())
    return {};
  for (const auto& [name, value] : cookies) {
    if (name == configuredName)
      return {std::string(name), std::string(value)};
  }
  const std::string prefix = cookiePrefix(configuredName);
  if (!prefix.empty()) {
    for (const auto& [name, value] : cookies) {
      if (name.starts_with(prefix))
        return {std::string(name), std::string(value)};
    }
  }
  return {};
}

std::string cookiePrefix(std::string_view configuredName) {
  if (configuredName.empty())
    return {};
  if (configuredName.starts_with("PrestaShop-"))
    return "PrestaShop-";
  const auto dash = configuredName.find('-');
  if (dash == std::string_view::npos)
    return {};
  return std::string(configuredName.substr(0, dash + 1));
}

bool shouldBootstrapAnonymousSession(std::string_view rawCookie, const SessionContext* session) {
  if (session == nullptr || rawCookie.empty())
    return true;
  if (session->IsLoggedIn)
    return false;
  if (!session->GuestID || !session->CurrencyID || !session->LanguageID)
    return true;
  auto present = [session](const char* key) {
    auto it = session->Values.find(key);
    return it != session->Values.end() && !it->second.empty();
  };
  return !present("id_connections") || !present("iso_code_country");
}

bool shouldSetSessionCookie(std::string_view rawCookie, const SessionContext* session) {
  if (session == nullptr)
    return false;
  if (rawCookie.empty())
    return true;
  return rawCookie != session->RawCookie;
}

}  // namespace tessary::session
