/*
 * Takes in a talent's uploaded assignments for selection tasks and lists the reviewed ones. An
 * upload goes through two halves: the request is read into an AddAssignmentReq, then AddAssignment
 * checks that the task belongs to the session's talent and carries out the writes in turn: the
 * assignment row, the task's stage and status, a task log entry and a message to the talent. The
 * ownership check has to come first, since the later steps work from the task id alone or rely on
 * its result. The listing applies the same ownership rule inside its query.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/session_info.h"
#include "model/tables.h"
#include "selection/selection_service.h"
#include "system/message_service.h"
#include "tasks/json_fields.h"

namespace talent::selection {
namespace {

using frame::Json;

// An uploaded assignment ends the task's work: the ended stage, assignment
// uploaded.
constexpr int64_t kStageAssignmentUploaded = 9;
constexpr uint64_t kAssignmentUploaded = 2;
// Message 29 tells the talent the assignment arrived; type 2 is a task message.
constexpr int64_t kAssignmentMessageId = 29;
constexpr int64_t kTaskMessageType = 2;
// Answered both for an unknown task id and for another talent's task, so the caller cannot tell
// the two apart.
constexpr const char* kNotYourTask = "selection task not found";
constexpr int64_t kSubmitted = 1;
constexpr int64_t kNotReviewed = 0;
constexpr int64_t kNotAccepted = 0;

// An absent time is stored as NULL, not as a default date.
db::Value DateOrNull(const std::optional<db::DateTime>& v) {
  return v ? db::Value(*v) : db::Value(db::Null{});
}

// A date-time key of the request: absent or empty is none, anything else must
// read as a date-time.
std::optional<db::DateTime> ReadDateTime(frame::FieldReader& r, std::string_view key,
                                         std::optional<Error>& error) {
  const std::string text = r.Str(key);
  if (text.empty()) return std::nullopt;
  auto parsed = db::DateTime::Parse(text);
  // Only the first bad key is kept. A bad value also comes back as nullopt, just like an absent
  // one, so the caller must check error to tell them apart.
  if (!parsed && !error) error = Error{std::string(key) + " is not a date-time: " + text};
  return parsed;
}

}  // namespace

// All keys are read before any failure is looked at: the reader holds its own error, while
// bad_time is shared by the four date-time keys.
Result<AddAssignmentReq> ReadAddAssignmentReq(const frame::Params& params) {
  frame::FieldReader r(params, frame::Source::kAny);
  AddAssignmentReq req;
  req.task_id = r.Str("task_id");
  req.link_url = r.Str("link_url");
  req.photo_url = r.Str("photo_url");
  req.revise_opinion = r.Str("revise_opinion");
  // These fallbacks repeat the defaults of AddAssignmentReq; change both together.
  req.is_submit = r.Int("is_submit", 1);
  req.is_review = r.Int("is_review", 0);
  req.is_ok = r.Int("is_ok", 0);
  std::optional<Error> bad_time;
  req.create_at = ReadDateTime(r, "create_at", bad_time);
  req.submit_at = ReadDateTime(r, "submit_at", bad_time);
  req.agree_at = ReadDateTime(r, "agree_at", bad_time);
  req.reject_at = ReadDateTime(r, "reject_at", bad_time);
  // A failure held by the reader is answered ahead of a date-time that did not parse.
  if (r.error()) return *r.error();
  if (bad_time) return *bad_time;
  return req;
}

Task<Status> AddAssignment(Context& ctx, AddAssignmentReq req) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return talent_id.error();

  // Only the caller's own task takes an assignment; nothing is written otherwise.
  const auto& t = dao::VorsseeSecTaskInfo.C;
  // Both conditions sit in one count, so 0 means that no task has this id and this talent
  // together.
  const auto owned = co_await dao::VorsseeSecTaskInfo.Ctx(ctx.db)
                         .Where(t.TaskId, db::V(req.task_id))
                         .Where(t.TalentId, db::V(*talent_id))
                         .Count();
  if (!owned) co_return owned.error();
  if (*owned == 0) co_return Error{kNotYourTask};

  // Review is the platform's: a new assignment is submitted and not yet
  // reviewed, whatever review state the uploader sends.
  const auto& a = dao::VorsseeAssignmentInfo.C;
  // Of the request's times only create_at and submit_at are stored, as NULL when absent. With
  // is_review at 0 the row stays out of ListAssignment, which selects is_review 1.
  const db::Assignments row{
      {a.TaskId, db::V(req.task_id)},          {a.LinkUrl, db::V(req.link_url)},
      {a.PhotoUrl, db::V(req.photo_url)},      {a.ReviseOpinion, db::V("")},
      {a.IsSubmit, db::V(kSubmitted)},         {a.IsReview, db::V(kNotReviewed)},
      {a.IsOk, db::V(kNotAccepted)},           {a.CreateAt, DateOrNull(req.create_at)},
      {a.SubmitAt, DateOrNull(req.submit_at)}, {a.AgreeAt, db::Value(db::Null{})},
      {a.RejectAt, db::Value(db::Null{})},
  };
  const auto inserted = co_await dao::VorsseeAssignmentInfo.Ctx(ctx.db).Insert(row);
  if (!inserted) co_return inserted.error();

  // From here on a failure does not take back what is already written: if the log entry fails, the
  // assignment row and the new stage remain.
  const Status moved = co_await UpdateStageAndStatus(ctx.db, req.task_id, kStageAssignmentUploaded,
                                                     kAssignmentUploaded);
  if (!moved) co_return moved;

  system::AddSecTaskLogReq log;
  log.task_id = req.task_id;
  log.content = "上传作业";
  // The log and the message carry the server's time, independent of the submit_at sent by the
  // uploader.
  log.log_at = db::DateTime::Now();
  const Status logged = co_await system::AddTaskLog(ctx.db, std::move(log));
  if (!logged) co_return logged;

  // Needed only for the selection's name in the message. A missing selection ends the call here,
  // after the row, stage and log are written.
  const auto selection = co_await GetDetailByTaskId(ctx.db, req.task_id);
  if (!selection) co_return selection.error();

  system::AddMessageReq message;
  message.message_id = kAssignmentMessageId;
  message.message_type = kTaskMessageType;
  message.talent_id = *talent_id;
  message.project_name = selection->selection_name;
  message.created_at = db::DateTime::Now();
  message.is_readed = 0;
  message.is_deleted = 0;
  // The message is the last step, so its status is the answer for the whole upload.
  co_return co_await system::AddMessage(ctx.db, std::move(message));
}

Task<Result<Json>> ListAssignment(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return talent_id.error();

  // Reviewed assignments of the caller's own tasks only.
  const auto& a = dao::VorsseeAssignmentInfo.C;
  const auto& t = dao::VorsseeSecTaskInfo.C;
  const db::Cond own_tasks = db::Cond::Eq(t.TalentId, db::V(*talent_id));
  // The subquery keeps the ownership test in the database. Assignments with the same submit_at are
  // ordered by assignment id, which keeps the list stable between calls.
  const auto rows =
      co_await dao::VorsseeAssignmentInfo.Ctx(ctx.db)
          .Where(a.IsReview, db::V(1))
          .Where(db::Cond::InSelect(a.TaskId, dao::VorsseeSecTaskInfo.kTable, t.TaskId, own_tasks))
          .OrderAsc(a.SubmitAt)
          .OrderAsc(a.AssignmentId)
          .All();
  if (!rows) co_return rows.error();
  Json list = Json::array();
  for (const auto& row : *rows) {
    const auto x = model::VorsseeAssignmentInfo::FromRow(row);
    Json j = Json::object();
    j["task_id"] = x.task_id;
    j["link_url"] = x.link_url;
    j["photo_url"] = x.photo_url;
    j["revise_opinion"] = x.revise_opinion;
    j["is_submit"] = x.is_submit;
    j["is_review"] = x.is_review;
    j["is_ok"] = x.is_ok;
    j["create_at"] = tasks::DateTimeJson(x.create_at);
    j["submit_at"] = tasks::DateTimeJson(x.submit_at);
    j["agree_at"] = tasks::DateTimeJson(x.agree_at);
    j["reject_at"] = tasks::DateTimeJson(x.reject_at);
    list.push_back(std::move(j));
  }
  Json data = Json::object();
  data["assignment_list"] = tasks::ListOrNull(std::move(list));
  co_return data;
}

}  // namespace talent::selection
