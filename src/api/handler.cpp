#include "api/handler.h"

#include <string>

#include "frame/log.h"

namespace talent::api {
namespace {
void WriteResult(frame::Context& ctx, const frame::TalentHttpResult& r) {
  ctx.resp.status = 200;
  ctx.resp.WriteJson(r.ToJson());
}
}  // namespace

frame::Handler Call(ServiceOp op) {
  return [op](frame::Context& ctx) { WriteResult(ctx, op(ctx)); };
}

frame::Handler CallThenPrint(ServiceOp op, std::string_view line) {
  return [op, text = std::string(line)](frame::Context& ctx) {
    auto r = op(ctx);
    frame::log::Console(text);
    WriteResult(ctx, r);
  };
}

frame::Handler PrintThenCall(std::string_view line, ServiceOp op) {
  return [op, text = std::string(line)](frame::Context& ctx) {
    frame::log::Console(text);
    WriteResult(ctx, op(ctx));
  };
}

void IsLogin(frame::Context& ctx) {
  ctx.resp.status = 200;
  ctx.resp.Write("islogin接口检查\n");
  ctx.resp.WriteJson(frame::TalentHttpResult{0, "success！", nullptr}.ToJson());
}

}  // namespace talent::api
