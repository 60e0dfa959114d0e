/*
 * Holds handlers by method and path, wraps them in the middleware and answers requests from the
 * finished table. The registration calls fill the shared Impl; the first Handler() call sorts the
 * prefixes and builds a wrapped chain for each registered method, and requests then read that
 * table without a lock. A request enters dispatch, which walks the matching routes through
 * eachMatch, picks a chain or the 404 or 405 one, and passes a returned error to the error
 * handler. Registration has to come before Handler(), because the chains are built once.
 */
#include "http/router.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "http/json.hpp"

namespace tessary::http {

namespace {

struct Route {
  std::string path;  // exact path or prefix; empty for the catch-all
  std::vector<std::pair<std::string, http::Handler>> methods;
  std::vector<http::Handler> chains;  // built by Handler()

  // chains runs parallel to methods: chains[i] is the handler of methods[i] inside the middleware.
  // It is empty until Handler() has run, so find must not be called earlier.
  const http::Handler* find(std::string_view method) const {
    for (std::size_t i = 0; i < methods.size(); ++i) {
      if (methods[i].first == method)
        return &chains[i];
    }
    return nullptr;
  }
  void add(std::string_view method, http::Handler h) {
    // A repeated method replaces the handler in place, so a name occurs once and the last
    // registration wins.
    for (auto& [m, existing] : methods) {
      if (m == method) {
        existing = std::move(h);
        return;
      }
    }
    methods.emplace_back(std::string(method), std::move(h));
  }
};

// Looks a path up without copying it into a std::string first.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Methods outside the list share rank 9, and allowFor then sorts them by name: PROPFIND, POST and
// GET come out as "GET, POST, PROPFIND".
int methodRank(std::string_view m) {
  static constexpr std::string_view kOrder[] = {
      "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"};
  for (int i = 0; i < 9; ++i) {
    if (kOrder[i] == m)
      return i;
  }
  return 9;
}

}  // namespace

struct Router::Impl {
  std::unordered_map<std::string, Route, PathHash, std::equal_to<>> exact;
  std::vector<Route> prefixes;  // longest first once built
  Route catch_all;
  std::vector<Middleware> middleware;
  ErrorHandler on_error;
  http::Handler not_found_chain;
  http::Handler not_allowed_chain;
  bool built = false;

  http::Handler wrap(http::Handler h) const {
    // Wraps from the last middleware to the first, so with A added before B the result is A(B(h))
    // and A runs first.
    for (auto it = middleware.rbegin(); it != middleware.rend(); ++it)
      h = (*it)(std::move(h));
    return h;
  }

  // Routes whose path matches, in precedence order.
  template <typename F>
  void eachMatch(std::string_view path, F&& f) const {
    // The callback returns true to stop the walk. Returning false lets a less specific route have
    // its turn.
    if (auto it = exact.find(path); it != exact.end()) {
      if (f(it->second))
        return;
    }
    for (const auto& r : prefixes) {
      if (path.starts_with(r.path) && f(r))
        return;
    }
    if (!catch_all.methods.empty())
      f(catch_all);
  }

  std::string allowFor(std::string_view path) const {
    std::vector<std::string_view> methods;
    eachMatch(path, [&](const Route& r) {
      for (const auto& [m, h] : r.methods) {
        if (std::find(methods.begin(), methods.end(), m) == methods.end())
          methods.push_back(m);
      }
      // Not stopping here joins the methods of the exact, prefix and catch-all routes that match.
      return false;
    });
    std::stable_sort(methods.begin(), methods.end(), [](std::string_view a, std::string_view b) {
      const int ra = methodRank(a);
      const int rb = methodRank(b);
      return ra != rb ? ra < rb : a < b;
    });
    std::string allow;
    for (auto m : methods) {
      if (!allow.empty())
        allow.append(", ");
      allow.append(m);
    }
    return allow;
  }
};

namespace {

asio::awaitable<Result<void>> notFound(Context&) {
  co_return Fail(Error::HTTP(404, "Not Found"));
}

asio::awaitable<Result<void>> methodNotAllowed(const Router::Impl* impl, Context& ctx) {
  // Allow is set before the error is returned, since the error handler receives just the error and
  // the context.
  ctx.Response().Header().set(bhttp::field::allow, impl->allowFor(ctx.EscapedPath()));
  co_return Fail(Error::HTTP(405, "Method Not Allowed"));
}

asio::awaitable<void> defaultErrorHandler(const Error& error, Context& ctx) {
  if (ctx.Response().Committed())
    co_return;
  const auto answer = ErrorAnswerFor(error);
  auto r = co_await WriteErrorBody(ctx, answer.status, answer.message);
  (void)r;
}

asio::awaitable<Result<void>> dispatch(const Router::Impl* impl, Context& ctx) {
  const std::string_view method = ctx.Method();
  const http::Handler* chosen = nullptr;
  bool path_matched = false;
  // A route without the method still sets path_matched, which turns the answer from 404 into 405.
  // A catch-all matches any path, so once one is registered an unknown method gets 405 everywhere.
  impl->eachMatch(ctx.EscapedPath(), [&](const Route& r) {
    path_matched = true;
    chosen = r.find(method);
    return chosen != nullptr;
  });
  const http::Handler& h =
      chosen ? *chosen : (path_matched ? impl->not_allowed_chain : impl->not_found_chain);
  auto result = co_await h(ctx);
  if (!result) {
    // A failure after the status line went out cannot become an error answer; the response
    // is cut instead, so neither the browser nor a cache takes the partial body as complete.
    const bool committed = ctx.Response().Committed();
    // committed was read before this call because the error handler commits the response by
    // writing its answer; reading it afterwards would cut that answer too.
    co_await impl->on_error(result.error(), ctx);
    if (committed)
      ctx.Response().Abort();
  }
  co_return Result<void>{};
}

}  // namespace

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Add(std::string_view method, std::string_view path, http::Handler handler) {
  auto& r = impl_->exact[std::string(path)];
  r.path = path;
  r.add(method, std::move(handler));
}

void Router::AddPrefix(std::string_view method, std::string_view prefix, http::Handler handler) {
  for (auto& r : impl_->prefixes) {
    if (r.path == prefix) {
      r.add(method, std::move(handler));
      return;
    }
  }
  Route r;
  r.path = prefix;
  r.add(method, std::move(handler));
  impl_->prefixes.push_back(std::move(r));
}

void Router::AddCatchAll(std::string_view method, http::Handler handler) {
  impl_->catch_all.add(method, std::move(handler));
}

void Router::Use(Middleware middleware) {
  impl_->middleware.push_back(std::move(middleware));
}

void Router::SetErrorHandler(ErrorHandler handler) {
  impl_->on_error = std::move(handler);
}

http::Handler Router::Handler() {
  Impl* impl = impl_.get();
  if (!impl->built) {
    impl->built = true;
    // Longest first makes the first hit in eachMatch the most specific one: "/dist/a" is tried
    // before "/dist". Different prefixes of equal length cannot match the same path, so their
    // order is irrelevant.
    std::stable_sort(impl->prefixes.begin(),
                     impl->prefixes.end(),
                     [](const Route& a, const Route& b) { return a.path.size() > b.path.size(); });
    auto build = [impl](Route& r) {
      r.chains.clear();
      for (auto& [m, h] : r.methods)
        r.chains.push_back(impl->wrap(h));
    };
    for (auto& [p, r] : impl->exact)
      build(r);
    for (auto& r : impl->prefixes)
      build(r);
    build(impl->catch_all);
    impl->not_found_chain = impl->wrap(notFound);
    impl->not_allowed_chain =
        impl->wrap([impl](Context& ctx) { return methodNotAllowed(impl, ctx); });
    if (!impl->on_error)
      impl->on_error = defaultErrorHandler;
  }
  // The returned handler keeps a bare pointer to Impl, which the Router owns.
  const Impl* frozen = impl;
  return [frozen](Context& ctx) { return dispatch(frozen, ctx); };
}

}  // namespace tessary::http
