#include <string>

#include "account/account_service.h"
#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/log.h"
#include "frame/session_info.h"
#include "model/tables.h"

namespace talent::account {
namespace {

using frame::Json;

constexpr const char* kGetTalentInfoFailed = "Get talent info failed";
constexpr const char* kGetMessageFailed = "Get task message failed";
constexpr const char* kUpdateMessageFailed = "Update task message failed";

// Task ids of the talent's seeding tasks and sectasks; both kinds of task
// write their lines under the same `task_id` column.
db::Cond OwnTaskIds(std::string_view col, const std::string& talent_id) {
  const auto& t = dao::VorseeTaskInfo.C;
  const auto& s = dao::VorsseeSecTaskInfo.C;
  return db::Cond::Or({
      db::Cond::InSelect(col, dao::VorseeTaskInfo.kTable, t.TaskId,
                         db::Cond::Eq(t.TalentId, db::V(talent_id))),
      db::Cond::InSelect(col, dao::VorsseeSecTaskInfo.kTable, s.TaskId,
                         db::Cond::Eq(s.TalentId, db::V(talent_id))),
  });
}

TalentHttpResult TaskLogFailed(const Error& error) {
  frame::log::Std().error("GetTaskLog error: {}", error.text);
  return TalentHttpResult::Fail(-1, "Get task log failed");
}

}  // namespace

TalentHttpResult GetTaskLog(Context& ctx) {
  // The id arrives as a number and is compared as text; absent or unreadable
  // means task -1.
  frame::FieldReader r(ctx.req.params, frame::Source::kQuery);
  const int64_t read = r.Int("task_id", -1);
  const int64_t task_id = r.error() ? -1 : read;
  const std::string task_key = std::to_string(task_id);

  // Lines of someone else's task are answered like a task without lines, so
  // that task ids cannot be probed.
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Ok();
  const auto& c = dao::VorsseeTaskLog.C;
  const auto rows = dao::VorsseeTaskLog.Ctx(ctx.app.db)
                        .Where(c.TaskId, db::V(task_key))
                        .Where(OwnTaskIds(c.TaskId, *talent_id))
                        .OrderAsc(c.LogAt)
                        .All();
  if (!rows) return TaskLogFailed(rows.error());
  if (rows->empty()) return TalentHttpResult::Ok();
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(model::VorsseeTaskLog::FromRow(row).ToJson());
  return TalentHttpResult::Ok(std::move(list));
}

TalentHttpResult GetMessage(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  const auto& c = dao::VorsseeMessageInfo.C;
  const auto rows = dao::VorsseeMessageInfo.Ctx(ctx.app.db)
                        .Where(c.TalentId, db::V(*talent_id))
                        .Where(c.IsDeleted, db::V(0))
                        .OrderDesc(c.CreatedAt)
                        .All();
  if (!rows) {
    frame::log::Std().error("GetMessage error: {}", rows.error().text);
    return TalentHttpResult::Fail(-2, kGetMessageFailed);
  }
  if (rows->empty()) return TalentHttpResult::Ok();
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(model::VorsseeMessageInfo::FromRow(row).ToJson());
  return TalentHttpResult::Ok(std::move(list));
}

TalentHttpResult HasUnReadMessage(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  // Deleted messages count too: deleting does not mark a message read.
  const auto& c = dao::VorsseeMessageInfo.C;
  const auto count = dao::VorsseeMessageInfo.Ctx(ctx.app.db)
                         .Where(c.TalentId, db::V(*talent_id))
                         .Where(c.IsReaded, db::V(0))
                         .Count();
  if (!count) {
    frame::log::Std().error("GetMessage error: {}", count.error().text);
    return TalentHttpResult::Fail(-2, kGetMessageFailed);
  }
  return TalentHttpResult::Ok(*count);
}

TalentHttpResult SetMessageRead(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  const auto& c = dao::VorsseeMessageInfo.C;
  const auto updated = dao::VorsseeMessageInfo.Ctx(ctx.app.db)
                           .Where(c.TalentId, db::V(*talent_id))
                           .Update({{c.IsReaded, db::V(1)}});
  if (!updated) {
    frame::log::Std().error("UpdateMessage error: {}", updated.error().text);
    return TalentHttpResult::Fail(-2, kUpdateMessageFailed);
  }
  return TalentHttpResult::Ok();
}

TalentHttpResult DeleteMessage(Context& ctx) {
  frame::FieldReader r(ctx.req.params, frame::Source::kForm);
  const int64_t id = r.Int("message_id");
  if (r.error()) return TalentHttpResult::Fail(-1, "params error");
  // Only the caller's own message may be marked; without a known caller there
  // is nobody whose message it could be.
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  // `message_id` names the row's `id`; another talent's row matches nothing
  // and is answered like an unknown id.
  const auto& c = dao::VorsseeMessageInfo.C;
  const auto updated = dao::VorsseeMessageInfo.Ctx(ctx.app.db)
                           .Where(c.Id, db::V(id))
                           .Where(c.TalentId, db::V(*talent_id))
                           .Update({{c.IsDeleted, db::V(1)}});
  if (!updated) {
    frame::log::Std().error("UpdateMessage error: {}", updated.error().text);
    return TalentHttpResult::Fail(-2, kUpdateMessageFailed);
  }
  return TalentHttpResult::Ok();
}

}  // namespace talent::account
