#include <string>

#include "api/handler.h"
#include "dao/tables.h"
#include "frame/json_writer.h"
#include "frame/log.h"

namespace talent::api {

Task<void> Ping(frame::Context& ctx) {
  if (ctx.app.ping_error) co_return;  // the start-up read failed: empty body
  if (!ctx.app.ping_row) {
    ctx.resp.WriteJson(nullptr);
    co_return;
  }
  // Unauthenticated liveness route: no password and no personal columns.
  frame::Json row = ctx.app.ping_row->ToJsonSorted();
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

}  // namespace talent::api
