#include "middleware/middleware.h"

#include <algorithm>
#include <stdexcept>

#include "common/metrics.h"
#include "db/pool.h"
#include "frame/config.h"
#include "frame/envelope.h"
#include "frame/session.h"
#include "redis/redis.h"

namespace talent::middleware {

std::string AllowOrigin(const frame::Request& req) {
  if (auto origin = req.headers.Get("Origin"); origin && !origin->empty()) return *origin;
  if (auto referer = req.headers.Get("Referer"); referer && !referer->empty()) {
    // The "/" of "https://" must not count, so look only from the 7th character on.
    size_t slash = referer->rfind('/');
    if (slash != std::string::npos && slash >= 6) return referer->substr(0, slash);
    return *referer;
  }
  return "*";
}

std::optional<std::string> CorsGrant(const frame::Request& req,
                                     const std::vector<std::string>& allowed) {
  std::string origin = AllowOrigin(req);
  if (allowed.empty() || std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) {
    return origin;
  }
  return std::nullopt;
}

Task<void> MiddlewareCORS(frame::Context& ctx, const frame::Next& next) {
  auto& h = ctx.resp.headers;
  // The allowed origin is the caller's own, so a cache must keep one answer
  // per Origin. Browsers send Origin on every cross-origin request; the
  // Referer fallback serves clients that make no cross-origin checks.
  h.Set("Vary", "Origin");
  // Without a grant the browser keeps the answer from the page that asked.
  if (const std::optional<std::string> granted =
          CorsGrant(ctx.req, ctx.app.config.server.cors_allowed_origins)) {
    h.Set("Access-Control-Allow-Origin", *granted);
    h.Set("Access-Control-Allow-Credentials", "true");
    h.Set("Access-Control-Expose-Headers",
          "Content-Length,Access-Control-Allow-Origin,Access-Control-Allow-Headers,"
          "Content-Language,Expires,Last-Modified,Pragma,FooBar");
    h.Set("Access-Control-Max-Age", "1728000");
    h.Set("Access-Control-Allow-Methods", "GET,PUT,POST,DELETE,PATCH,HEAD,CONNECT,OPTIONS,TRACE");
    h.Set("Access-Control-Allow-Headers",
          "Authorization,Content-Length,X-CSRF-Token,Token,session,X_Requested_With,Accept,Origin,"
          "Host,Connection,Accept-Encoding,Accept-Language,DNT,X-CustomHeader,Keep-Alive,"
          "User-Agent,X-Requested-With,If-Modified-Since,Cache-Control,Content-Type,Pragma");
  }
  if (ctx.req.method == "OPTIONS") {
    if (ctx.resp.status == 0) ctx.resp.status = 200;
    co_return;
  }
  co_await next();
}

Task<void> ErrorHandler(frame::Context& ctx, const frame::Next& next) {
  co_await next();
  if (ctx.resp.status >= 500) {
    ctx.resp.body.assign(kErrorLine);
  }
}

namespace {
void Refuse(frame::Context& ctx, int code, std::string_view msg) {
  frame::Json j = frame::Json::object();
  j["code"] = code;
  j["msg"] = msg;
  ctx.resp.status = 200;
  ctx.resp.WriteJson(j);
  ctx.resp.envelope_code = code;
}

void Count(frame::Context& ctx, metrics::Counter counter) {
  if (auto* m = ctx.app.components.metrics) m->Add(counter);
}
}  // namespace

Task<void> DuplicateVerify(frame::Context& ctx, const frame::Next& next) {
  std::string key = ctx.req.target + ctx.req.remote_ip;
  // One atomic SET NX EX: of two identical requests arriving together only one
  // can set the mark. If Redis fails the request passes, unmarked.
  Result<bool> set = false;
  const auto& carried = ctx.session.carried_id();
  if (carried && !carried->empty()) {
    // The caller's session is read by the next guard: it leaves with the mark,
    // in one round trip.
    std::vector<redis::Command> commands;
    commands.push_back({"SET", std::move(key), "1", "NX", "EX", "1"});
    commands.push_back({"GET", *carried});
    auto replies = co_await ctx.redis().Pipeline(std::move(commands));
    set = redis::Client::AsSetNx(replies[0]);
    ctx.session.Preload(redis::Client::AsOptionalString(replies[1]));
  } else {
    set = co_await ctx.redis().SetNxEx(std::move(key), "1", 1);
  }
  if (set.ok() && !*set) {
    Refuse(ctx, 500, "操作过于频繁");
    Count(ctx, metrics::Counter::kGuardDuplicate);
    co_return;
  }
  co_await next();
}

Task<void> WxAuth(frame::Context& ctx, const frame::Next& next) {
  const std::string token = ctx.req.headers.GetOr("Token");
  if (!token.empty()) {
    auto entry = co_await ctx.session.Get(token);
    if (!entry) throw std::runtime_error("session read failed: " + entry.error().text);
    if (*entry) {
      // Its writes count against this talent's share of the database pool.
      const auto& map = **entry;
      if (map.is_object()) {
        if (const auto id = map.find("talentId"); id != map.end()) {
          ctx.db.SetCaller("talent " + (id->is_string() ? id->get<std::string>() : id->dump()));
        }
      }
      co_await next();
      co_return;
    }
  }
  Refuse(ctx, 403, "请重新登录");
  Count(ctx, metrics::Counter::kGuardLogin);
}

}  // namespace talent::middleware
