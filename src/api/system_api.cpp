/*
 * Three coroutine handlers turn request parameters into a selection-service call and write its
 * outcome through the frame's writers. The error branches have no return of their own: each
 * handler relies on the writer stopping it there, so the dereference that follows finds a value.
 */
#include "api/system_api.h"

#include <cstdint>
#include <string>
#include <utility>

#include "frame/envelope.h"
#include "frame/http_types.h"
#include "frame/ids.h"
#include "selection/selection_service.h"

namespace talent::api {

Task<void> SecTaskList(frame::Context& ctx) {
  // A stage that is missing or not a number names no group: the list is empty.
  int64_t group = 0;
  if (const auto* v = ctx.req.params().Find(frame::Source::kAny, "task_stage"); v != nullptr) {
    // String2Int works on a list, so one string goes in and the first result comes out.
    if (v->is_string()) group = frame::TypeTran::String2Int({v->get<std::string>()}).front();
    if (v->is_number_integer()) group = v->get<int64_t>();
  }
  auto listed = co_await selection::ListSecTask(ctx, group);
  if (!listed) frame::Code(ctx, listed.error());
  frame::SuccessWithData(ctx, std::move(*listed));
}

Task<void> AssignmentList(frame::Context& ctx) {
  auto listed = co_await selection::ListAssignment(ctx);
  if (!listed) frame::Code(ctx, listed.error());
  frame::SuccessWithData(ctx, std::move(*listed));
}

Task<void> AssignmentAdd(frame::Context& ctx) {
  auto req = selection::ReadAddAssignmentReq(ctx.req.params());
  if (!req) frame::ParamErr(ctx, req.error());
  const Status added = co_await selection::AddAssignment(ctx, std::move(*req));
  if (!added) frame::Code(ctx, added.error());
  frame::SuccessWithData(ctx, frame::Json::object());
}

}  // namespace talent::api
