#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/log.h"
#include "frame/session_info.h"
#include "model/tables.h"
#include "seeding/task_service.h"

namespace talent::seeding {
namespace {

// Which row of the task starts the clock.
enum class EventRow {
  kLogistics,     // the sample was signed for
  kLastReviewed,  // the newest reviewed version (a rejection)
  kApproved,      // the approved version
};

// One line of the deadline table: the event row, its start and written
// columns, and the hours allowed.
struct Deadline {
  EventRow event;
  std::string_view table;
  std::string_view id_col;
  std::string_view start_col;
  int64_t model::InfoAutoTask::*hours;
  std::string_view write_col;
};

const auto& kLogistics = dao::VorseeTaskLogistics;
const auto& kScript = dao::VorsseeScriptInfo;
const auto& kSketch = dao::VorsseeSketchInfo;
const auto& kLink = dao::VorsseeLinkInfo;
const auto& kData = dao::VorsseeDataInfo;
using Hours = model::InfoAutoTask;

// Indexed by the event type 1 to 10.
const std::array<Deadline, 10> kDeadlines{{
    {EventRow::kLogistics, kLogistics.kTable, kLogistics.C.LogisticsId, kLogistics.C.SignedTime,
     &Hours::script_default, kLogistics.C.AutoScriptBreakAt},
    {EventRow::kLastReviewed, kScript.kTable, kScript.C.ScriptId, kScript.C.RejectAt,
     &Hours::script_default, kScript.C.AutoScriptBreakAt},
    {EventRow::kApproved, kScript.kTable, kScript.C.ScriptId, kScript.C.AgreeAt,
     &Hours::draft_default_in_mv, kScript.C.AutoSketchBreakAt},
    {EventRow::kLogistics, kLogistics.kTable, kLogistics.C.LogisticsId, kLogistics.C.SignedTime,
     &Hours::draft_default_in_pic, kLogistics.C.AutoSketchBreakAt},
    {EventRow::kLastReviewed, kSketch.kTable, kSketch.C.SketchId, kSketch.C.RejectAt,
     &Hours::draft_default_in_mv, kSketch.C.AutoSketchBreakAt},
    {EventRow::kLastReviewed, kSketch.kTable, kSketch.C.SketchId, kSketch.C.RejectAt,
     &Hours::draft_default_in_pic, kSketch.C.AutoSketchBreakAt},
    {EventRow::kApproved, kSketch.kTable, kSketch.C.SketchId, kSketch.C.AgreeAt,
     &Hours::link_breach, kSketch.C.AutoLinkBreakAt},
    {EventRow::kLastReviewed, kLink.kTable, kLink.C.LinkId, kLink.C.RejectAt, &Hours::link_breach,
     kLink.C.AutoLinkBreakAt},
    {EventRow::kApproved, kLink.kTable, kLink.C.LinkId, kLink.C.AgreeAt, &Hours::case_close_default,
     kLink.C.AutoDataBreakAt},
    {EventRow::kLastReviewed, kData.kTable, kData.C.DataId, kData.C.RejectAt,
     &Hours::case_close_default, kData.C.AutoDataBreakAt},
}};

// The event row of `d` for the task; nullopt when there is none. Every event
// table names its task in a `task_id` column and its flags `is_review`, `is_ok`.
Task<Result<std::optional<db::Row>>> ReadEventRow(Context& ctx, const Deadline& d,
                                                  const std::string& task_id) {
  const auto& s = kScript.C;
  db::Query q(ctx.db, d.table);
  q.Where(s.TaskId, db::V(task_id));
  switch (d.event) {
    case EventRow::kLogistics:
      break;
    case EventRow::kLastReviewed:
      // The last of the reviewed rows in ascending id order.
      q.Where(s.IsReview, db::V(1)).OrderDesc(d.id_col);
      break;
    case EventRow::kApproved:
      q.Where(s.IsOk, db::V(1)).OrderAsc(d.id_col);
      break;
  }
  co_return co_await q.One();
}

// Every failure after the request is read answers alike; its cause goes to
// the standard log.
TalentHttpResult Failed(std::string_view cause) {
  frame::log::Std().error("GetMessage error:{}", cause);
  return TalentHttpResult::Fail(-2, "Get task message failed");
}

template <class T>
Result<T> Required(const Result<std::optional<db::Row>>& row, const char* missing) {
  if (!row) return row.error();
  if (!row->has_value()) return Error{missing};
  return T::FromRow(**row);
}

}  // namespace

Task<TalentHttpResult> GetAutoTime(Context& ctx) {
  frame::FieldReader r(ctx.req.params(), frame::Source::kForm);
  const int64_t task_id = r.Int("task_id");
  const int64_t type = r.Int("type");
  if (r.error()) co_return TalentHttpResult::Fail(-1, "params error");

  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return Failed(talent_id.error().text);

  const auto& t = dao::VorseeTaskInfo.C;
  // Task ids are digit texts and the request names one as a number: the
  // comparison is numeric, narrowed by the caller's own tasks.
  const auto task_row = co_await dao::VorseeTaskInfo.Ctx(ctx.db)
                            .Where(t.TalentId, db::V(*talent_id))
                            .Where(t.TaskId, db::V(task_id))
                            .One();
  const auto task = Required<model::VorseeTaskInfo>(task_row, "task not found");
  if (!task) co_return Failed(task.error().text);

  const auto& p = dao::ProjectInfo.C;
  const auto project_row =
      co_await dao::ProjectInfo.Ctx(ctx.db).Where(p.ProjectId, db::V(task->project_id)).One();
  const auto project = Required<model::ProjectInfo>(project_row, "project not found");
  if (!project) co_return Failed(project.error().text);

  const auto& a = dao::InfoAutoTask.C;
  const auto hours_row = co_await dao::InfoAutoTask.Ctx(ctx.db)
                             .Where(a.AutoTaskId, db::V(project->auto_task_id))
                             .One();
  const auto hours = Required<model::InfoAutoTask>(hours_row, "info_auto_task not found");
  if (!hours) co_return Failed(hours.error().text);

  const auto now = db::DateTime::Now();
  if (type < 1 || type > static_cast<int64_t>(kDeadlines.size())) {
    co_return TalentHttpResult::Ok(now.ToString());
  }
  const Deadline& d = kDeadlines[static_cast<size_t>(type - 1)];

  const auto event = co_await ReadEventRow(ctx, d, task->task_id);
  if (!event) co_return Failed(event.error().text);
  if (!event->has_value()) co_return Failed("event row not found");
  const auto start = db::AsDateTime((*event)->at(d.start_col));
  if (!start) co_return Failed("start time is null");

  const db::DateTime deadline = start->AddHours((*hours).*d.hours);
  const db::Assignments write{{d.write_col, db::V(deadline)}};
  const auto written =
      co_await db::Query(ctx.db, d.table).Where(d.id_col, (*event)->at(d.id_col)).Update(write);
  if (!written) co_return Failed(written.error().text);
  co_return TalentHttpResult::Ok(deadline.ToString());
}

}  // namespace talent::seeding
