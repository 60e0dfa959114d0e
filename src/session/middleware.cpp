#include "session/middleware.hpp"

#include <array>
#include <atomic>
#include <functional>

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
  // Never reused, so a thread's remembered cookies never outlive the codec that read them.
  std::uint64_t id = 0;
};

std::uint64_t nextStateID() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// What a thread remembers of its recent requests. A browser sends the same visitor cookie with
// every asset of a page, and decrypting it costs more than all the rest of a proxied request;
// a decoded record depends on nothing but the text and the key, so one record, never changed
// once stored, serves every request that sends the same text. The cookie name is derived from
// the Host (an MD5 of it), which is the shop's own on nearly every request: the last one is kept.
class ThreadMemory {
 public:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kMaxText = 4096;  // longer cookies are decoded each time

  /// This thread's memory for `state`; what it held for another state is dropped.
  static ThreadMemory& For(const State& state) {
    thread_local ThreadMemory memory;
    if (memory.owner_ != state.id) {
      memory = ThreadMemory();
      memory.owner_ = state.id;
    }
    return memory;
  }

  /// The cookie name for `host`; valid until this thread's next call.
  std::string_view NameFor(const config::Config& cfg, std::string_view host) {
    if (name_.empty() || host != host_) {
      name_ = cfg.DeriveCookieName(host);
      host_.assign(host);
    }
    return name_;
  }

  /// The record decoded earlier from `raw` under the cookie `name`, or null.
  [[nodiscard]] const std::shared_ptr<const SessionContext>* Find(std::string_view name,
                                                                  std::string_view raw) const {
    const Slot& slot = slotOf(raw);
    if (!slot.session || slot.raw != raw || slot.session->CookieName != name)
      return nullptr;
    return &slot.session;
  }

  /// Remembers `session`, decoded from `raw`, in place of what shared its slot.
  void Keep(std::string_view raw, std::shared_ptr<const SessionContext> session) {
    if (raw.size() > kMaxText)
      return;
    Slot& slot = slotOf(raw);
    slot.raw.assign(raw);
    slot.session = std::move(session);
  }

 private:
  struct Slot {
    std::string raw;
    std::shared_ptr<const SessionContext> session;
  };
  Slot& slotOf(std::string_view raw) {
    return raw.empty() ? anonymous_ : slots_[std::hash<std::string_view>{}(raw) % kSlots];
  }
  const Slot& slotOf(std::string_view raw) const {
    return const_cast<ThreadMemory*>(this)->slotOf(raw);
  }

  std::uint64_t owner_ = 0;
  std::string host_;
  std::string name_;
  Slot anonymous_;  // the visitor without a cookie: the most common request of all
  std::array<Slot, kSlots> slots_;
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

// The request as the stages after ours see it once we wrote the visitor cookie: its Cookie
// header carries the new value, as the browser's next requests will. A page of ours that goes
// to the shop after all (an id it does not show here) thus reaches PrestaShop with the guest
// and connection we just made, which PrestaShop takes on instead of making a second visitor
// whose cookie would replace ours. Everything else is the request's own.
class WrittenCookieRequest final : public Context {
 public:
  WrittenCookieRequest(Context& inner, std::string_view name, std::string_view value)
      : inner_(inner), request_(inner.Request()) {
    const auto headers = request_.values(http::bhttp::field::cookie);
    const std::string cookies = cookieHeaderWith(headers, name, value);
    request_.set(http::bhttp::field::cookie, cookies);
  }

  const http::RequestHeader& Request() const override { return request_; }
  std::string_view Method() const override { return inner_.Method(); }
  std::string_view Target() const override { return inner_.Target(); }
  std::string_view EscapedPath() const override { return inner_.EscapedPath(); }
  const std::string& Path() const override { return inner_.Path(); }
  std::string_view RawQuery() const override { return inner_.RawQuery(); }
  bool HasQueryParam(std::string_view name) const override { return inner_.HasQueryParam(name); }
  std::string_view RemoteAddr() const override { return inner_.RemoteAddr(); }
  bool IsTLS() const override { return inner_.IsTLS(); }
  bool HasBody() const override { return inner_.HasBody(); }
  asio::awaitable<Result<std::size_t>> ReadBody(asio::mutable_buffer buffer) override {
    return inner_.ReadBody(buffer);
  }
  const http::Fields& RequestTrailers() const override { return inner_.RequestTrailers(); }
  void Set(std::string_view key, http::Value value) override { inner_.Set(key, std::move(value)); }
  void SetText(std::string_view key, std::string_view text) override { inner_.SetText(key, text); }
  const http::Value* Get(std::string_view key) const override { return inner_.Get(key); }
  http::ResponseWriter& Response() override { return inner_.Response(); }
  bool Cancelled() const override { return inner_.Cancelled(); }
  bool ClientGone() const override { return inner_.ClientGone(); }
  asio::any_io_executor Executor() const override { return inner_.Executor(); }
  std::pair<http::beast::tcp_stream*, http::beast::flat_buffer*> Hijack() override {
    return inner_.Hijack();
  }

 private:
  Context& inner_;
  http::RequestHeader request_;
};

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
  const bool owned = ownsRequest(ctx.Method(), st.prefixes, ctx.Path(), st.matcher.get());

  ThreadMemory& memory = ThreadMemory::For(st);
  const std::string_view expectedName = memory.NameFor(st.cfg, requestCookieHost(req));
  const auto cookieHeaders = req.values(http::bhttp::field::cookie);
  const auto [foundName, raw] = findPrestaShopCookie(cookieHeaders, expectedName);
  const std::string_view cookieName = foundName.empty() ? expectedName : foundName;

  std::shared_ptr<const SessionContext> known;
  if (const auto* kept = memory.Find(cookieName, raw)) {
    known = *kept;
  } else {
    auto decoded = st.codec->Decode(raw);
    if (!decoded) {
      st.options.Metrics.decode_failures.Inc();
      if (owned) {
        // A cookie we cannot read (a wrong key in our settings, say) stays as it is:
        // PrestaShop's pages keep working for the visitor, and ours show the default record.
        if (st.options.Logger)
          st.options.Logger->Warn("prestashop cookie decode failed", {{"cookie_name", cookieName}});
        middleware::SetSession(ctx, nullptr);
        return next(ctx);
      }
      auto invalid = std::make_shared<SessionContext>();
      invalid->CookieName = std::string(cookieName);
      invalid->RawCookie = std::string(raw);
      invalid->ParseStatus = cookie::ParseStatus::Invalid;
      middleware::SetSession(ctx, std::move(invalid));
      return next(ctx);
    }
    (*decoded)->CookieName = std::string(cookieName);
    known = std::move(*decoded);
    memory.Keep(raw, known);
  }
  if (!owned) {
    middleware::SetSession(ctx, std::move(known));
    return next(ctx);
  }
  // Our pages change the record (language, market, a new visitor's ids): their own copy.
  return ownedSessionStage(next,
                           state,
                           ctx,
                           std::make_shared<SessionContext>(*known),
                           std::string(raw),
                           std::string(cookieName));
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
  const bool bootstrap = st.initializer && shouldBootstrapAnonymousSession(raw, session.get());
  if (bootstrap && robot)
    st.options.Metrics.robots_skipped.Inc();
  if (bootstrap && !robot) {
    st.options.Metrics.bootstraps.Inc();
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
      st.options.Metrics.bootstrap_failures.Inc();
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
    WrittenCookieRequest written(ctx, cookieName, session->RawCookie);
    middleware::SetSession(ctx, std::move(session));
    // The request's tag (its kind, for the metrics) is the connection's to keep: what the
    // stages after this one mark on the stand-in goes back to it.
    written.SetTag(ctx.Tag());
    auto result = co_await next(written);
    ctx.SetTag(written.Tag());
    co_return result;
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
  state->id = nextStateID();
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

bool ownsRequest(std::string_view method,
                 const std::vector<std::string>& prefixes,
                 std::string_view path,
                 const routes::RouteMatcher* matcher) {
  return (method == "GET" || method == "HEAD") && ownsProductRoute(prefixes, path, matcher);
}

std::pair<std::string_view, std::string_view> findPrestaShopCookie(
    std::span<const std::string_view> cookieHeaders, std::string_view configuredName) {
  // Calls f(name, value) for each well-formed cookie until it returns true.
  auto each = [cookieHeaders](auto&& f) {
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
        if (name.empty() || !std::all_of(name.begin(), name.end(), text::IsTokenChar)) {
          continue;
        }
        if (f(name, value))
          return;
      }
    }
  };
  std::pair<std::string_view, std::string_view> found;
  each([&](std::string_view name, std::string_view value) {
    if (name != configuredName)
      return false;
    found = {name, value};
    return true;
  });
  if (!found.first.empty())
    return found;
  const std::string prefix = cookiePrefix(configuredName);
  if (!prefix.empty()) {
    each([&](std::string_view name, std::string_view value) {
      if (!name.starts_with(prefix))
        return false;
      found = {name, value};
      return true;
    });
  }
  return found;
}

std::string cookieHeaderWith(std::span<const std::string_view> cookieHeaders,
                             std::string_view name,
                             std::string_view value) {
  std::string out;
  bool replaced = false;
  auto add = [&out](std::string_view part) {
    if (!out.empty())
      out.append("; ");
    out.append(part);
  };
  for (std::string_view h : cookieHeaders) {
    while (!h.empty()) {
      const auto semi = h.find(';');
      const std::string_view part = text::TrimOWS(h.substr(0, semi));
      h = semi == std::string_view::npos ? std::string_view() : h.substr(semi + 1);
      if (part.empty())
        continue;
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || text::TrimOWS(part.substr(0, eq)) != name) {
        add(part);
        continue;
      }
      if (replaced)
        continue;
      replaced = true;
      add(name);
      out.append("=").append(value);
    }
  }
  if (!replaced) {
    add(name);
    out.append("=").append(value);
  }
  return out;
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
