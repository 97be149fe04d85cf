#include <cstddef>
#include <string>
#include <vector>

#include "account/account_service.h"
#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/log.h"
#include "frame/session_info.h"
#include "model/record_json.h"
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

Task<TalentHttpResult> GetTaskLog(Context& ctx) {
  // The id arrives as a number and names the task whose stored id reads as
  // that number; absent or unreadable means task -1.
  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  const int64_t read = r.Int("task_id", -1);
  const int64_t task_id = r.error() ? -1 : read;

  // Lines of someone else's task are answered like a task without lines, so
  // that task ids cannot be probed.
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Ok();
  const auto& c = dao::VorsseeTaskLog.C;
  const auto rows = co_await dao::VorsseeTaskLog
                        .Ctx(ctx.db)
                        // Bound as a number, the text column compares numerically,
                        // so a stored "0512345678" matches 512345678.
                        .Where(c.TaskId, db::V(task_id))
                        .Where(OwnTaskIds(c.TaskId, *talent_id))
                        .OrderAsc(c.LogAt)
                        .All();
  if (!rows) co_return TaskLogFailed(rows.error());
  co_return TalentHttpResult::Ok(model::RecordsOrNull<model::VorsseeTaskLog>(*rows));
}

Task<TalentHttpResult> GetMessage(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  const auto& c = dao::VorsseeMessageInfo.C;
  const auto rows = co_await dao::VorsseeMessageInfo.Ctx(ctx.db)
                        .Where(c.TalentId, db::V(*talent_id))
                        .Where(c.IsDeleted, db::V(0))
                        .OrderDesc(c.CreatedAt)
                        .All();
  if (!rows) {
    frame::log::Std().error("GetMessage error: {}", rows.error().text);
    co_return TalentHttpResult::Fail(-2, kGetMessageFailed);
  }
  co_return TalentHttpResult::Ok(model::RecordsOrNull<model::VorsseeMessageInfo>(*rows));
}

Task<TalentHttpResult> HasUnReadMessage(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  // Deleted messages count too: deleting does not mark a message read.
  const auto& c = dao::VorsseeMessageInfo.C;
  const auto count = co_await dao::VorsseeMessageInfo.Ctx(ctx.db)
                         .Where(c.TalentId, db::V(*talent_id))
                         .Where(c.IsReaded, db::V(0))
                         .Count();
  if (!count) {
    frame::log::Std().error("GetMessage error: {}", count.error().text);
    co_return TalentHttpResult::Fail(-2, kGetMessageFailed);
  }
  co_return TalentHttpResult::Ok(*count);
}

Task<TalentHttpResult> SetMessageRead(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  const auto& c = dao::VorsseeMessageInfo.C;
  const db::Assignments read_mark{{c.IsReaded, db::V(1)}};
  const auto updated = co_await dao::VorsseeMessageInfo.Ctx(ctx.db)
                           .Where(c.TalentId, db::V(*talent_id))
                           .Update(read_mark);
  if (!updated) {
    frame::log::Std().error("UpdateMessage error: {}", updated.error().text);
    co_return TalentHttpResult::Fail(-2, kUpdateMessageFailed);
  }
  co_return TalentHttpResult::Ok();
}

Task<TalentHttpResult> DeleteMessage(Context& ctx) {
  frame::FieldReader r(ctx.req.params(), frame::Source::kForm);
  const int64_t id = r.Int("message_id");
  if (r.error()) co_return TalentHttpResult::Fail(-1, "params error");
  // Only the caller's own message may be marked; without a known caller there
  // is nobody whose message it could be.
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  // `message_id` names the row's `id`; another talent's row matches nothing
  // and is answered like an unknown id.
  const auto& c = dao::VorsseeMessageInfo.C;
  const db::Assignments deleted_mark{{c.IsDeleted, db::V(1)}};
  const auto updated = co_await dao::VorsseeMessageInfo.Ctx(ctx.db)
                           .Where(c.Id, db::V(id))
                           .Where(c.TalentId, db::V(*talent_id))
                           .Update(deleted_mark);
  if (!updated) {
    frame::log::Std().error("UpdateMessage error: {}", updated.error().text);
    co_return TalentHttpResult::Fail(-2, kUpdateMessageFailed);
  }
  co_return TalentHttpResult::Ok();
}

}  // namespace talent::account
