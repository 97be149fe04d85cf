/*
 * Wraps service operations into route handlers: each wrapper awaits its operation and hands the
 * result to one shared writer, which sets status, content type and body. The login check calls no
 * operation and writes a fixed answer itself.
 */
#include "api/handler.h"

#include <string>
#include <utility>

#include "frame/log.h"

namespace talent::api {
namespace {
void WriteResult(frame::Context& ctx, frame::TalentHttpResult&& r) {
  ctx.resp.status = 200;
  ctx.resp.headers.Set("Content-Type", "application/json");
  // Read before MoveTo, which consumes the result.
  ctx.resp.envelope_code = r.code;
  std::move(r).MoveTo(ctx.resp.body);
}
}  // namespace

frame::Handler Call(ServiceOp op) {
  return [op](frame::Context& ctx) -> Task<void> { WriteResult(ctx, co_await op(ctx)); };
}

frame::Handler CallThenPrint(ServiceOp op, std::string_view line) {
  // The line is copied, since the view's text may be gone by the time a request runs.
  return [op, text = std::string(line)](frame::Context& ctx) -> Task<void> {
    auto r = co_await op(ctx);
    frame::log::Console(text);
    WriteResult(ctx, std::move(r));
  };
}

frame::Handler PrintThenCall(std::string_view line, ServiceOp op) {
  return [op, text = std::string(line)](frame::Context& ctx) -> Task<void> {
    frame::log::Console(text);
    WriteResult(ctx, co_await op(ctx));
  };
}

Task<void> IsLogin(frame::Context& ctx) {
  ctx.resp.status = 200;
  ctx.resp.Write("islogin接口检查\n");
  ctx.resp.WriteJson(frame::TalentHttpResult{0, "success！", nullptr}.ToJson());
  ctx.resp.envelope_code = 0;
  co_return;
}

}  // namespace talent::api
