/*
 * Answers the routes that stand apart from the talent operations: a row read at start-up, the
 * storing of an authorization code, and two health checks. The health checks share one writer; the
 * first asks no other component, while readiness asks the database, then Redis, and looks at the
 * stop flag before and after.
 */
#include <string>
#include <string_view>
#include <vector>

#include "api/handler.h"
#include "dao/tables.h"
#include "db/pool.h"
#include "frame/json_writer.h"
#include "frame/log.h"
#include "redis/redis.h"

namespace talent::api {

Task<void> Ping(frame::Context& ctx) {
  if (ctx.app.ping_failed) co_return;  // the start-up read failed: empty body
  // Kept distinct from a failed read: the body here is JSON null, not empty.
  if (!ctx.app.ping_row) {
    ctx.resp.WriteJson(nullptr);
    co_return;
  }
  // Unauthenticated liveness route: no password and no personal columns.
  frame::Json row = *ctx.app.ping_row;
  // Erased from a copy, so the row held by the application stays whole.
  for (const char* hidden : {"password", "real_name", "phone", "email"}) row.erase(hidden);
  ctx.resp.WriteJson(row);
}

Task<void> DouyinAuth(frame::Context& ctx) {
  ctx.resp.Write("here to auth");
  frame::log::Console("begin to auth");
  frame::FieldReader in(ctx.req.params(), frame::Source::kAny);
  const std::string code = in.Str("code");
  const std::string state = in.Str("state");

  const auto& c = dao::InfoAuth.C;
  const db::Assignments row{{c.Id, db::V(0)}, {c.Code, db::V(code)}, {c.State, db::V(state)}};
  auto saved = co_await dao::InfoAuth.Ctx(ctx.db).Save(row);
  ctx.resp.headers.Set("Content-Type", "application/json");
  if (!saved) {
    frame::Json err = frame::Json::object();
    err["error"] = saved.error().text;
    frame::AppendJson(ctx.resp.body, err);
    co_return;
  }
  // The message and the record are two separate objects, appended in this order behind the text
  // written at the start.
  frame::Json msg = frame::Json::object();
  msg["message"] = "Auth info saved successfully";
  frame::AppendJson(ctx.resp.body, msg);
  frame::Json rec = frame::Json::object();
  rec["id"] = 0;
  rec["code"] = code;
  rec["state"] = state;
  frame::AppendJson(ctx.resp.body, rec);
  frame::log::Console("over");
}

namespace {
// Readiness must answer before a load balancer's probe gives up.
constexpr int kReadyDeadlineMs = 1000;

// The no-store header keeps caches from answering a later probe with an old state.
void WriteStatus(frame::Context& ctx, int status, std::string_view word,
                 const std::vector<std::string>& failing) {
  frame::Json j = frame::Json::object();
  j["status"] = word;
  j["failing"] = failing;
  ctx.resp.status = status;
  ctx.resp.headers.Set("Cache-Control", "no-store");
  ctx.resp.WriteJson(j);
}
}  // namespace

Task<void> Healthz(frame::Context& ctx) {
  WriteStatus(ctx, 200, "ok", {});
  co_return;
}

Task<void> Readyz(frame::Context& ctx) {
  // Answered before any check, so a stopping server does not make the probe wait for the database
  // or Redis.
  if (ctx.app.stopping) {
    WriteStatus(ctx, 503, "stopping", {"shutdown"});
    co_return;
  }
  std::vector<std::string> failing;
  // A database failure does not end the checks, so both names can be listed. They run in turn, so
  // their waiting times add up.
  if (const Status db = co_await ctx.app.components.pool->Ping(kReadyDeadlineMs); !db) {
    failing.push_back("database");
  }
  // The Redis client's own command deadline (redis.default.timeoutMs) applies.
  std::vector<redis::Command> ping{{"PING"}};
  const auto replies = co_await ctx.redis().Pipeline(std::move(ping));
  // An empty reply list counts as a failure and is tested first, so that the first reply is read
  // only when there is one.
  if (replies.empty() || !replies[0].ok()) failing.push_back("redis");
  // A stop that began while the checks ran wins.
  if (ctx.app.stopping) {
    WriteStatus(ctx, 503, "stopping", {"shutdown"});
    co_return;
  }
  if (failing.empty()) {
    WriteStatus(ctx, 200, "ready", {});
  } else {
    WriteStatus(ctx, 503, "unready", failing);
  }
}

}  // namespace talent::api
