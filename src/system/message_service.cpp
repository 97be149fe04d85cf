#include "system/message_service.h"

#include "dao/tables.h"

namespace talent::system {
namespace {

db::Value DateOrNull(const std::optional<db::DateTime>& v) {
  return v ? db::Value(*v) : db::Value(db::Null{});
}

}  // namespace

Status AddMessage(db::Executor& ex, const AddMessageReq& req) {
  const auto& c = dao::VorsseeMessageInfo.C;
  const auto inserted = dao::VorsseeMessageInfo.Ctx(ex).Insert({
      {c.MessageId, db::V(req.message_id)},
      {c.MessageType, db::V(req.message_type)},
      {c.TalentId, db::V(req.talent_id)},
      {c.ProjectName, db::V(req.project_name)},
      {c.CreatedAt, DateOrNull(req.created_at)},
      {c.IsReaded, db::V(req.is_readed)},
      {c.IsDeleted, db::V(req.is_deleted)},
  });
  if (!inserted) return inserted.error();
  return Status::Ok();
}

Status AddTaskLog(db::Executor& ex, const AddSecTaskLogReq& req) {
  const auto& c = dao::VorsseeTaskLog.C;
  const auto inserted = dao::VorsseeTaskLog.Ctx(ex).Insert({
      {c.TaskId, db::V(req.task_id)},
      {c.Content, db::V(req.content)},
      {c.LogAt, DateOrNull(req.log_at)},
  });
  if (!inserted) return inserted.error();
  return Status::Ok();
}

}  // namespace talent::system
