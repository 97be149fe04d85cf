/*
 * Stores a changed delivery address on a talent's task and returns the logistics record of a task.
 * Both operations take the talent from the session and put that id into their database condition,
 * so a task id from the request reaches only the caller's own tasks. The address is written as a
 * snapshot into the task row itself, while the logistics record is read from its own table.
 */
#include <string>

#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/session_info.h"
#include "model/tables.h"
#include "seeding/task_service.h"
#include "tasks/snapshot.h"

namespace talent::seeding {

using tasks::ChangedAddressSnap;

Task<TalentHttpResult> OnUpdateLogisticsAddress(Context& ctx) {
  // Checked before the form is read, so a request without a session talent gets -1 even when its
  // fields are bad as well.
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, "Update talent address failed");

  frame::FieldReader r(ctx.req.params(), frame::Source::kForm);
  const int64_t region_code = r.Int("region_code");
  const std::string detail_addr = r.Str("detail_addr");
  const std::string phone_number = r.Str("phone_number");
  const std::string receiver_name = r.Str("receiver_name");
  r.Int("default_tag");  // accepted, never stored: the snapshot always says 0
  const int64_t task_id = r.Int("task_id");
  // One check covers all the fields read above, including default_tag: a value the reader rejects
  // there fails the request although it is not stored.
  if (r.error()) co_return TalentHttpResult::Fail(-2, "params error");

  const auto& t = dao::VorseeTaskInfo.C;
  const db::Assignments snap{
      {t.TalentPostAddrSnap, db::V(ChangedAddressSnap(*talent_id, region_code, detail_addr,
                                                      phone_number, receiver_name))},
  };
  // Task ids are digit texts and the request names one as a number: the
  // comparison is numeric, narrowed by the caller's own tasks.
  const auto updated = co_await dao::VorseeTaskInfo.Ctx(ctx.db)
                           .Where(t.TalentId, db::V(*talent_id))
                           .Where(t.TaskId, db::V(task_id))
                           .Update(snap);
  if (!updated) co_return TalentHttpResult::Fail(-4, "update failed");
  co_return TalentHttpResult::Ok();
}

// Only a failed query answers with an error. Without a session talent, or without a matching
// record, the answer is Ok with no data.
Task<TalentHttpResult> GetTaskLogisticsInfo(Context& ctx) {
  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  const int64_t task_id = r.Int("task_id", -1);
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Ok();

  const auto& t = dao::VorseeTaskInfo.C;
  const auto& l = dao::VorseeTaskLogistics.C;
  // Both conditions apply to the same task row, so the inner select yields the requested task id
  // only if that task is the caller's.
  const auto own_task = db::Cond::And({
      db::Cond::Eq(t.TalentId, db::V(*talent_id)),
      db::Cond::Eq(t.TaskId, db::V(task_id)),
  });
  const auto row =
      co_await dao::VorseeTaskLogistics.Ctx(ctx.db)
          .Where(db::Cond::InSelect(l.TaskId, dao::VorseeTaskInfo.kTable, t.TaskId, own_task))
          .One();
  if (!row) co_return TalentHttpResult::Fail(-1, "Get logistics info failed");
  if (!row->has_value()) co_return TalentHttpResult::Ok();
  co_return TalentHttpResult::Ok(model::VorseeTaskLogistics::FromRow(**row).ToJson());
}

}  // namespace talent::seeding
