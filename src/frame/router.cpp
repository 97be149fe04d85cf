/*
 * Builds a table of routes and runs requests through middleware and handlers as nested coroutines.
 * Groups only collect a prefix and middleware; binding copies both into the router's single map,
 * keyed by method and full path. Dispatch looks the request up there and gives ChainRunner a list
 * of pointers, and each middleware receives a continuation that runs the next element. The
 * pointers lead into the router's own containers, so registration must be finished before requests
 * run.
 */
#include "frame/router.h"

#include <stdexcept>

#include "frame/log.h"

namespace talent::frame {

// Each ASCII capital starts a new word, even within a run of capitals: "GetID" becomes "get-i-d".
// Other characters are kept.
std::string UrlName(std::string_view operation) {
  std::string out;
  out.reserve(operation.size() + 8);
  for (size_t i = 0; i < operation.size(); ++i) {
    const char c = operation[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out.push_back('-');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The middleware is copied, so siblings stay independent. The order is outermost first: the
// parent's elements run before the child's own.
Router::Group Router::Group::Child(std::string_view prefix, std::vector<Middleware> extra) const {
  std::vector<Middleware> mw = middleware_;
  for (auto& m : extra) mw.push_back(std::move(m));
  return Group(*router_, prefix_ + std::string(prefix), std::move(mw));
}

void Router::Group::Bind(std::string_view method, std::string_view path, Handler handler) const {
  router_->Add(method, prefix_ + std::string(path), middleware_, std::move(handler));
}

void Router::Group::BindObject(std::string_view method, std::string_view pattern,
                               const HandlerObject& object) const {
  for (const auto& [name, handler] : object.operations) {
    Bind(method, std::string(pattern) + "/" + UrlName(name), handler);
  }
}

void Router::Add(std::string_view method, std::string path, std::vector<Middleware> chain,
                 Handler handler) {
  auto key = std::make_pair(std::string(method), std::move(path));
  // Checked before the key is moved into the map, since the message still needs it. "GET" and "*"
  // on one path are different keys and may coexist.
  if (routes_.contains(key))
    throw std::logic_error("duplicate route " + key.first + " " + key.second);
  routes_.emplace(std::move(key), Route{std::move(chain), std::move(handler)});
  // Numbers follow the map's sorted order, so an insertion can shift later ones: adding "GET /a"
  // after "GET /b" makes /a 0 and /b 1. They are final only once the last route is added.
  size_t number = 0;
  for (auto& [k, route] : routes_) route.number = number++;
}

const Router::Route* Router::Find(const std::string& method, const std::string& path) const {
  // An exact method wins over "*". Paths are compared as whole strings, without patterns.
  if (auto it = routes_.find({method, path}); it != routes_.end()) return &it->second;
  if (auto it = routes_.find({"*", path}); it != routes_.end()) return &it->second;
  return nullptr;
}

std::vector<std::string> Router::RouteList() const {
  std::vector<std::string> out;
  for (const auto& [key, route] : routes_) out.push_back(key.first + " " + key.second);
  return out;
}

std::vector<std::pair<std::string, std::string>> Router::RouteTemplates() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, route] : routes_) out.push_back(key);
  return out;
}

namespace {

constexpr std::string_view kInternalFailure = "internal server error";

// Runs element `i` of a chain: middleware in order, then the handler. A failure
// thrown by any element is caught right where it happened, so that the
// middleware around it (ErrorHandler) still sees the 500 and can act on it.
class ChainRunner {
 public:
  ChainRunner(Context& ctx, std::vector<const Middleware*> chain, const Handler* handler)
      : ctx_(ctx), chain_(std::move(chain)), handler_(handler) {}

  // The continuation captures `this` and `i`, so the runner has to outlive the whole chain; both
  // callers keep it in their coroutine frame while they await. A middleware that does not call its
  // continuation ends the chain there. With no handler, the last step does nothing.
  Task<void> Run(size_t i) {
    std::string failure;
    try {
      if (i < chain_.size()) {
        co_await (*chain_[i])(ctx_, [this, i]() -> Task<void> { return Run(i + 1); });
      } else if (handler_) {
        co_await (*handler_)(ctx_);
      }
    } catch (const ExitStop&) {
      // The "exit" stop ends only the handler; middleware around it go on.
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unknown failure";
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty()) Fail(failure);
  }

 private:
  // The exception's text goes to the log only, and the client gets the fixed body. After the first
  // failure, a later throw further out changes neither status nor body, and is not logged.
  void Fail(std::string_view text) {
    if (failed_) return;  // already reported further in; outer layers keep the first status
    failed_ = true;
    log::Std().error("{} {}: {}", ctx_.req.method, ctx_.req.path, text);
    ctx_.resp.status = 500;
    ctx_.resp.body.assign(kInternalFailure);
  }

  Context& ctx_;
  std::vector<const Middleware*> chain_;
  const Handler* handler_;
  bool failed_ = false;
};

}  // namespace

Task<void> Router::Dispatch(Context& ctx) const {
  const Route* route = Find(ctx.req.method, ctx.req.path);
  if (route) ctx.req.route = route->number;
  std::vector<const Middleware*> chain;
  chain.reserve(global_.size() + (route ? route->chain.size() : 0));
  for (const auto& m : global_) chain.push_back(&m);
  if (route) {
    for (const auto& m : route->chain) chain.push_back(&m);
  }
  ChainRunner runner(ctx, std::move(chain), route ? &route->handler : nullptr);
  co_await runner.Run(0);
  // Status 0 means nobody has set one. An answer already given by middleware is kept, even when no
  // route matched.
  if (ctx.resp.status == 0) ctx.resp.status = route ? 200 : 404;
}

Task<void> Router::Refuse(Context& ctx, int status, std::string_view text) const {
  std::vector<const Middleware*> chain;
  for (const auto& m : global_) chain.push_back(&m);
  const std::string body(text);
  // The lambda is a coroutine that reads its captures, so `refusal` and `body` must live until Run
  // has finished.
  const Handler refusal = [status, &body](Context& c) -> Task<void> {
    c.resp.status = status;
    c.resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    c.resp.body = body;
    co_return;
  };
  ChainRunner runner(ctx, std::move(chain), &refusal);
  co_await runner.Run(0);
  // A refusal keeps its status even for a method the middleware answers itself.
  ctx.resp.status = status;
  ctx.resp.body = body;
}

}  // namespace talent::frame
