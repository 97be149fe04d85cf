/*
 * Each writer turns its request into one row, inserts it through the table's access object, and
 * hands back either Ok or the insert's error.
 */
#include "system/message_service.h"

#include "dao/tables.h"

namespace talent::system {
namespace {

// An absent time is stored as SQL NULL; the current time is not filled in.
db::Value DateOrNull(const std::optional<db::DateTime>& v) {
  return v ? db::Value(*v) : db::Value(db::Null{});
}

}  // namespace

Task<Status> AddMessage(db::Statements& ex, AddMessageReq req) {
  const auto& c = dao::VorsseeMessageInfo.C;
  // A new request field reaches the table only once it is paired with its column here.
  const db::Assignments row{
      {c.MessageId, db::V(req.message_id)},      {c.MessageType, db::V(req.message_type)},
      {c.TalentId, db::V(req.talent_id)},        {c.ProjectName, db::V(req.project_name)},
      {c.CreatedAt, DateOrNull(req.created_at)}, {c.IsReaded, db::V(req.is_readed)},
      {c.IsDeleted, db::V(req.is_deleted)},
  };
  const auto inserted = co_await dao::VorsseeMessageInfo.Ctx(ex).Insert(row);
  if (!inserted) co_return inserted.error();
  co_return Status::Ok();
}

Task<Status> AddTaskLog(db::Statements& ex, AddSecTaskLogReq req) {
  const auto& c = dao::VorsseeTaskLog.C;
  const db::Assignments row{
      {c.TaskId, db::V(req.task_id)},
      {c.Content, db::V(req.content)},
      {c.LogAt, DateOrNull(req.log_at)},
  };
  const auto inserted = co_await dao::VorsseeTaskLog.Ctx(ex).Insert(row);
  // On success the insert's own result is dropped, so the caller learns only that the write went
  // through.
  if (!inserted) co_return inserted.error();
  co_return Status::Ok();
}

}  // namespace talent::system
