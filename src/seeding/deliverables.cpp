/*
 * Saves, submits and reads back versions of four task deliverables: script, sketch, link and data.
 * One set of coroutines does the work for all four, steered by a constant Deliverable that names
 * the table, the status column, the request reader and the answer codes. Save parses the form,
 * checks that the task belongs to the session's talent, stores an unsubmitted version and advances
 * the task's status from 1 to 2 or 3 to 4. Submit accepts only statuses 2 and 4, so a save has to
 * come first; it marks the version, moves the task stage, writes a log line and sends a message.
 * Reviewed and UnderWay read versions back, limited to the caller's own tasks.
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
#include "seeding/task_service.h"
#include "system/message_service.h"

namespace talent::seeding {
namespace {

using frame::Json;

constexpr const char* kGetTaskInfoFailed = "Get task info failed";
constexpr const char* kTaskFindFailed = "VorseeTaskInfo find failed";
constexpr const char* kTaskUpdateFailed = "VorseeTaskInfo update failed";
// Pending on whichever deliverable is submitted next.
constexpr int64_t kDefaultOnAny = 9;

// The columns every version table shares, named by its own access object.
struct VersionTable {
  std::string_view table;
  std::string_view id;
  std::string_view task_id;
  std::string_view is_submit;
  std::string_view is_review;
  std::string_view is_ok;
  std::string_view create_at;
  std::string_view submit_at;
};

// The id column is passed separately because its member name differs per table (ScriptId, SketchId
// and so on), while the other columns share theirs. The braces fill VersionTable by position, so
// their order must match its fields.
template <class Dao, class IdColumn>
constexpr VersionTable VersionTableOf(const Dao& dao, IdColumn id) {
  return {dao.kTable,     id,         dao.C.TaskId,   dao.C.IsSubmit,
          dao.C.IsReview, dao.C.IsOk, dao.C.CreateAt, dao.C.SubmitAt};
}

// A save request: the task, the columns of the new version and, for a sketch,
// its pictures with their symbol.
struct SaveRequest {
  std::string task_id;
  db::Assignments fields;
  std::vector<std::string> photos;
  // Goes to two places: the sketch's own Type column and the Symbol of each of its pictures.
  int64_t photo_symbol = 0;
};

using SaveReader = Result<SaveRequest> (*)(const frame::Params&);

// Decides what happens to the row id on a second save: an in-place update keeps it, delete and
// insert gives the version a new one.
enum class Replace {
  kInPlace,          // update the unsubmitted versions
  kDeleteAndInsert,  // drop the unsubmitted version (with its pictures), insert anew
};

// Failure codes of a submit that differ between the script and the others.
struct SubmitCodes {
  // Filled by position in each descriptor, in the order in which Submit can fail: counting the
  // waiting versions, marking one submitted, moving the stage, writing the log.
  int count;
  int version_update;
  int stage_update;
  int log_insert;
};

// Everything that tells one deliverable from another.
struct Deliverable {
  VersionTable v;
  std::string_view record;  // record name in failure texts
  // Must name the same task column as the member pointer below: Save reads the old status through
  // the pointer and writes the new one through this name.
  std::string_view status_col;
  uint64_t model::VorseeTaskInfo::*status;
  SaveReader read;
  Replace replace;
  bool has_photos;
  // Compared with the task's cur_default_type in ClearDefault, to tell whether a pending default
  // concerns this deliverable.
  int64_t default_type;
  // Written to the task's TaskStage when a version is submitted.
  int64_t stage;
  std::string_view log_text;
  int64_t message_id;
  // Makes UnderWay sort by submit time before taking one row; without it, which of several
  // matching rows comes back is left to the database.
  bool under_way_by_submit_at;
  SubmitCodes codes;

  // Builds a failure text from the record name, for example "VorsseeLinkInfo" and "find failed"
  // give "VorsseeLinkInfo find failed".
  std::string Text(std::string_view what) const {
    return std::string(record) + " " + std::string(what);
  }
};

// Keeps empty pieces and never returns an empty vector: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty piece. Nothing is trimmed.
std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    pieces.push_back(text.substr(start, comma - start));
  }
  // The text after the last comma, or the whole text when it holds none.
  pieces.push_back(text.substr(start));
  return pieces;
}

// The readers fetch all their fields first and check for an error once, here, so a request filled
// from unreadable fields never reaches Save.
Result<SaveRequest> Finish(frame::FieldReader& r, SaveRequest req) {
  if (r.error()) return *r.error();
  return req;
}

Result<SaveRequest> ReadScript(const frame::Params& params) {
  frame::FieldReader r(params, frame::Source::kForm);
  const auto& c = dao::VorsseeScriptInfo.C;
  SaveRequest req;
  req.task_id = r.Str("task_id");
  req.fields = {{c.Title, db::V(r.Str("title"))}, {c.Content, db::V(r.Str("content"))}};
  return Finish(r, std::move(req));
}

Result<SaveRequest> ReadSketch(const frame::Params& params) {
  frame::FieldReader r(params, frame::Source::kForm);
  const auto& c = dao::VorsseeSketchInfo.C;
  SaveRequest req;
  req.task_id = r.Str("task_id");
  const std::string title = r.Str("title");
  req.photo_symbol = r.Int("type");
  const std::string content = r.Str("content");
  // Only the sketch splits its photo_url, into one picture row per piece; link and data keep
  // theirs as a single text in a column of the version itself.
  req.photos = SplitAtCommas(r.Str("photo_url"));
  req.fields = {
      {c.Title, db::V(title)}, {c.Type, db::V(req.photo_symbol)}, {c.Content, db::V(content)}};
  return Finish(r, std::move(req));
}

Result<SaveRequest> ReadLink(const frame::Params& params) {
  frame::FieldReader r(params, frame::Source::kForm);
  const auto& c = dao::VorsseeLinkInfo.C;
  SaveRequest req;
  req.task_id = r.Str("task_id");
  const std::string link_url = r.Str("link_url");
  req.fields = {{c.LinkUrl, db::V(link_url)}, {c.PhotoUrl, db::V(r.Str("photo_url"))}};
  return Finish(r, std::move(req));
}

Result<SaveRequest> ReadData(const frame::Params& params) {
  frame::FieldReader r(params, frame::Source::kForm);
  const auto& c = dao::VorsseeDataInfo.C;
  SaveRequest req;
  req.task_id = r.Str("task_id");
  const int64_t play = r.Int("play_number");
  const int64_t like = r.Int("like_number");
  const int64_t comment = r.Int("comment_number");
  const int64_t collect = r.Int("collect_number");
  req.fields = {{c.PlayNumber, db::V(play)},
                {c.LikeNumber, db::V(like)},
                {c.CommentNumber, db::V(comment)},
                {c.CollectNumber, db::V(collect)},
                {c.PhotoUrl, db::V(r.Str("photo_url"))}};
  return Finish(r, std::move(req));
}

// Has to stay above the four descriptors, since their initialisers take the status columns from
// it.
const auto& kTask = dao::VorseeTaskInfo.C;

// The values follow the field order of Deliverable. The script is the only one replaced in place
// and the only one with its own set of submit codes; 1 is its default type, 8 its stage and 10 its
// message id.
const Deliverable kScript{
    VersionTableOf(dao::VorsseeScriptInfo, dao::VorsseeScriptInfo.C.ScriptId),
    "VorsseeScriptInfo",
    kTask.ScriptStatus,
    &model::VorseeTaskInfo::script_status,
    ReadScript,
    Replace::kInPlace,
    false,
    1,
    8,
    "上传脚本",
    10,
    true,
    {-3, -5, -6, -7},
};

// The only descriptor with has_photos set, which brings in the VorsseeSketchPhoto steps in
// StoreVersion, Reviewed and UnderWay.
const Deliverable kSketch{
    VersionTableOf(dao::VorsseeSketchInfo, dao::VorsseeSketchInfo.C.SketchId),
    "VorsseeSketchInfo",
    kTask.SketchStatus,
    &model::VorseeTaskInfo::sketch_status,
    ReadSketch,
    Replace::kDeleteAndInsert,
    true,
    3,
    10,
    "上传初稿",
    11,
    true,
    {-1, -3, -4, -5},
};

// Link and data turn off the submit-time ordering, so UnderWay takes whichever unreviewed row the
// database returns first.
const Deliverable kLink{
    VersionTableOf(dao::VorsseeLinkInfo, dao::VorsseeLinkInfo.C.LinkId),
    "VorsseeLinkInfo",
    kTask.LinkStatus,
    &model::VorseeTaskInfo::link_status,
    ReadLink,
    Replace::kDeleteAndInsert,
    false,
    5,
    12,
    "上传链接",
    12,
    false,
    {-1, -3, -4, -5},
};

const Deliverable kData{
    VersionTableOf(dao::VorsseeDataInfo, dao::VorsseeDataInfo.C.DataId),
    "VorsseeDataInfo",
    kTask.DataStatus,
    &model::VorseeTaskInfo::data_status,
    ReadData,
    Replace::kDeleteAndInsert,
    false,
    7,
    14,
    "上传数据",
    13,
    false,
    {-1, -3, -4, -5},
};

// Starts without any condition. An Update or Delete built on it reaches whatever rows its Where
// calls select, so those must come before the final call.
db::Query Versions(Context& ctx, const Deliverable& d) { return db::Query(ctx.db, d.v.table); }

// Restricts a version query to tasks of `talent_id`.
db::Cond OfTalent(const Deliverable& d, const std::string& talent_id) {
  // Ownership is decided through the task table: a version counts as the talent's when its task id
  // is among the tasks that carry this talent id.
  return db::Cond::InSelect(d.v.task_id, dao::VorseeTaskInfo.kTable, kTask.TaskId,
                            db::Cond::Eq(kTask.TalentId, db::V(talent_id)));
}

// The caller's task with this id; nullopt when there is none, when it is
// another talent's, or when the session names no talent.
Task<Result<std::optional<model::VorseeTaskInfo>>> OwnTask(Context& ctx, std::string task_id) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return std::optional<model::VorseeTaskInfo>{};
  const auto row = co_await dao::VorseeTaskInfo.Ctx(ctx.db)
                       .Where(kTask.TaskId, db::V(task_id))
                       .Where(kTask.TalentId, db::V(*talent_id))
                       .One();
  // A failed query stays distinct from "no such task" here, although Save and Submit give the same
  // answer for both.
  if (!row) co_return row.error();
  if (!row->has_value()) co_return std::optional<model::VorseeTaskInfo>{};
  co_return model::VorseeTaskInfo::FromRow(**row);
}

// The task id of the read operations, from any source; unreadable reads as empty.
std::string TaskIdParam(const Context& ctx) {
  frame::FieldReader r(ctx.req.params(), frame::Source::kAny);
  return r.Str("task_id");
}

// Replaces the unsubmitted version by the request's; an answer on failure.
Task<std::optional<TalentHttpResult>> StoreVersion(Context& ctx, const Deliverable& d,
                                                   const SaveRequest& req) {
  // Taken once, so that a sketch and its pictures carry the same creation time.
  const auto now = db::DateTime::Now();
  db::Assignments row = req.fields;
  // Added before the branch, so an in-place update also renews the creation time instead of
  // keeping that of the first save.
  row.emplace_back(d.v.create_at, db::V(now));

  if (d.replace == Replace::kInPlace) {
    // The count chooses between update and insert: with no unsubmitted script the code falls
    // through to the shared insert below.
    const auto count = co_await Versions(ctx, d)
                           .Where(d.v.task_id, db::V(req.task_id))
                           .Where(d.v.is_submit, db::V(0))
                           .Count();
    if (!count) co_return TalentHttpResult::Fail(-2, d.Text("find failed"));
    if (*count > 0) {
      // Writes just the request's columns and the creation time; the task id and the three flags
      // stay as they are in the row.
      const auto updated = co_await Versions(ctx, d)
                               .Where(d.v.task_id, db::V(req.task_id))
                               .Where(d.v.is_submit, db::V(0))
                               .Update(row);
      if (!updated) co_return TalentHttpResult::Fail(-4, d.Text("update failed"));
      co_return std::nullopt;
    }
  } else {
    // Without a current version there is nothing to drop, and the insert below stores the first
    // one.
    const auto current = co_await Versions(ctx, d)
                             .Where(d.v.task_id, db::V(req.task_id))
                             .Where(d.v.is_submit, db::V(0))
                             .One();
    if (!current) co_return TalentHttpResult::Fail(-2, d.Text("find failed"));
    if (current->has_value()) {
      const int64_t id = db::AsInt((*current)->at(d.v.id));
      // Pictures refer to the sketch by its id, so they are deleted while that id is still at hand
      // and before the sketch row goes.
      if (d.has_photos) {
        const auto& p = dao::VorsseeSketchPhoto.C;
        const auto dropped =
            co_await dao::VorsseeSketchPhoto.Ctx(ctx.db).Where(p.SketchId, db::V(id)).Delete();
        if (!dropped) co_return TalentHttpResult::Fail(-3, "VorsseeSketchPhoto delete failed");
      }
      const auto deleted = co_await Versions(ctx, d).Where(d.v.id, db::V(id)).Delete();
      if (!deleted) co_return TalentHttpResult::Fail(-3, d.Text("delete failed"));
    }
  }

  // Needed for a new row only. The zero flags are what later steps look for: Submit picks versions
  // with is_submit 0, and UnderWay those with is_review 0.
  row.emplace_back(d.v.task_id, db::V(req.task_id));
  row.emplace_back(d.v.is_submit, db::V(0));
  row.emplace_back(d.v.is_review, db::V(0));
  row.emplace_back(d.v.is_ok, db::V(0));
  const auto inserted = co_await Versions(ctx, d).Insert(row);
  if (!inserted) co_return TalentHttpResult::Fail(-3, d.Text("insert failed"));

  if (d.has_photos) {
    const auto& p = dao::VorsseeSketchPhoto.C;
    // The pictures can only be stored after the version, because they need the id its insert
    // produced. They go in one by one in request order, and an error stops the loop at once.
    for (const auto& url : req.photos) {
      const db::Assignments photo{
          {p.SketchId, db::V(inserted->insert_id)},
          {p.PhotoUrl, db::V(url)},
          {p.Symbol, db::V(req.photo_symbol)},
          {p.CreateAt, db::V(now)},
      };
      const auto added = co_await dao::VorsseeSketchPhoto.Ctx(ctx.db).Insert(photo);
      if (!added) co_return TalentHttpResult::Fail(-3, "VorsseeSketchPhoto insert failed");
    }
  }
  co_return std::nullopt;
}

// Parses, checks ownership, stores, then advances the status, with codes -1 to -6 telling the
// failing step. The descriptor is held by reference across suspensions, which works because the
// four descriptors live as long as the program.
Task<TalentHttpResult> Save(Context& ctx, const Deliverable& d) {
  const auto req = d.read(ctx.req.params());
  if (!req) co_return TalentHttpResult::Fail(-1, req.error().text);

  // The task is looked up before anything is stored, so that a version is
  // never kept for a task that is missing or another talent's.
  const auto task = co_await OwnTask(ctx, req->task_id);
  // A failed lookup, a missing task, another talent's task and a session without a talent all get
  // the same answer.
  if (!task || !task->has_value()) co_return TalentHttpResult::Fail(-5, kGetTaskInfoFailed);

  // StoreVersion returns an answer only on failure; an empty optional means carry on.
  if (auto failed = co_await StoreVersion(ctx, d, *req)) co_return std::move(*failed);

  // The value read before the version was stored, picked from the task through the descriptor's
  // member pointer.
  const uint64_t status = (**task).*d.status;
  // Only 1 and 3 advance, to 2 and 4, the two values Submit accepts. Saving again at 2 replaces
  // the version and leaves the status at 2.
  if (status == 1 || status == 3) {
    const db::Assignments next{{d.status_col, db::V(status + 1)}};
    const auto updated = co_await dao::VorseeTaskInfo.Ctx(ctx.db)
                             .Where(kTask.TaskId, db::V((*task)->task_id))
                             .Update(next);
    if (!updated) co_return TalentHttpResult::Fail(-6, kTaskUpdateFailed);
  }
  co_return TalentHttpResult::Ok();
}

// Clears a default pending on this deliverable (or on any): the late version
// has arrived.
Task<std::optional<TalentHttpResult>> ClearDefault(Context& ctx, const Deliverable& d,
                                                   const model::VorseeTaskInfo& task) {
  // For the script (default type 1), a pending 1 or 9 goes on to be cleared, while a pending 3,
  // which is the sketch's, returns here with nothing written.
  if (task.cur_default_type != d.default_type && task.cur_default_type != kDefaultOnAny) {
    co_return std::nullopt;
  }
  // Undoes the effect of the default on the money: the real payment goes back to the full payment
  // and the break rate to 0.
  const db::Assignments cleared{
      {kTask.CurDefaultType, db::V(0)},
      {kTask.RealPayment, db::V(task.all_payment)},
      {kTask.ErrBreakRate, db::V(0)},
  };
  const auto updated = co_await dao::VorseeTaskInfo.Ctx(ctx.db)
                           .Where(kTask.TaskId, db::V(task.task_id))
                           .Update(cleared);
  if (!updated) co_return TalentHttpResult::Fail(-2, kTaskUpdateFailed);

  const auto& k = dao::VorseeContractInfo.C;
  // Contract rows of this task in state 1, 3 or 4 move to 2; rows in another state are left alone.
  const db::Assignments settled{{k.DefaultStatus, db::V(2)}};
  std::vector<db::Value> open_states{db::V(1), db::V(3), db::V(4)};
  const auto cases = co_await dao::VorseeContractInfo.Ctx(ctx.db)
                         .Where(k.TaskId, db::V(task.task_id))
                         .Where(db::Cond::In(k.DefaultStatus, std::move(open_states)))
                         .Update(settled);
  if (!cases) co_return TalentHttpResult::Fail(-2, "VorseeContractInfo update failed");
  co_return std::nullopt;
}

// The writes run in a fixed order: pending default, version, stage, log, message. Each failure
// returns at once with its own code or text, so the answer shows how far the call got.
Task<TalentHttpResult> Submit(Context& ctx, const Deliverable& d) {
  const auto* raw = ctx.req.params().Find(frame::Source::kAny, "task_id");
  // A missing id or one that is not a string becomes empty text instead of a parse error; a JSON
  // number 12, for instance, is looked up as "".
  const std::string task_id = raw && raw->is_string() ? raw->get<std::string>() : std::string();

  const auto found = co_await OwnTask(ctx, task_id);
  if (!found || !found->has_value()) co_return TalentHttpResult::Fail(-1, kTaskFindFailed);
  const model::VorseeTaskInfo& task = **found;

  if (auto failed = co_await ClearDefault(ctx, d, task)) co_return std::move(*failed);

  // Counted rather than fetched, because the submission requires exactly one waiting version.
  const auto waiting = co_await Versions(ctx, d)
                           .Where(d.v.task_id, db::V(task.task_id))
                           .Where(d.v.is_submit, db::V(0))
                           .Count();
  if (!waiting) co_return TalentHttpResult::Fail(d.codes.count, d.Text("find failed"));
  const uint64_t status = task.*d.status;
  // With nothing to submit the answer is still Ok. A repeated call ends here: the first one set
  // is_submit, so the count is now 0.
  if (*waiting != 1 || (status != 2 && status != 4)) co_return TalentHttpResult::Ok();

  // One time for the version, the log line and the message, so the three records of a submission
  // agree.
  const auto now = db::DateTime::Now();
  const db::Assignments submitted{{d.v.is_submit, db::V(1)}, {d.v.submit_at, db::V(now)}};
  const auto marked = co_await Versions(ctx, d)
                          .Where(d.v.task_id, db::V(task.task_id))
                          .Where(d.v.is_submit, db::V(0))
                          .Update(submitted);
  if (!marked) co_return TalentHttpResult::Fail(d.codes.version_update, d.Text("update failed"));

  // Only the stage moves here; the deliverable's own status column keeps its 2 or 4.
  const db::Assignments stage{{kTask.TaskStage, db::V(d.stage)}};
  const auto moved = co_await dao::VorseeTaskInfo.Ctx(ctx.db)
                         .Where(kTask.TaskId, db::V(task.task_id))
                         .Update(stage);
  if (!moved) co_return TalentHttpResult::Fail(d.codes.stage_update, kTaskUpdateFailed);

  system::AddSecTaskLogReq line{task.task_id, std::string(d.log_text), now};
  const Status logged = co_await system::AddTaskLog(ctx.db, std::move(line));
  if (!logged) co_return TalentHttpResult::Fail(d.codes.log_insert, "VorsseeTaskLog insert failed");

  // The project is read for its name alone, which goes into the message. Version, stage and log
  // are already written by now, so -8 and -9 concern the notification.
  const auto& p = dao::ProjectInfo.C;
  const auto project =
      co_await dao::ProjectInfo.Ctx(ctx.db).Where(p.ProjectId, db::V(task.project_id)).One();
  if (!project || !project->has_value()) {
    co_return TalentHttpResult::Fail(-8, "ProjectInfo find failed");
  }
  system::AddMessageReq message;
  message.message_id = d.message_id;
  message.message_type = 2;
  message.talent_id = task.talent_id;
  message.project_name = db::AsString((*project)->at(p.ProjectName));
  message.created_at = now;
  const Status sent = co_await system::AddMessage(ctx.db, std::move(message));
  if (!sent) co_return TalentHttpResult::Fail(-9, "VorsseeMessageInfo insert failed");
  co_return TalentHttpResult::Ok();
}

// Sketches with their pictures, read in one query for all of them.
Task<Result<Json>> SketchesWithPhotos(Context& ctx, const db::Rows& sketches) {
  // Both callers pass at least one sketch: Reviewed returns earlier on an empty result and
  // UnderWay passes exactly one row. The id list is therefore never empty.
  std::vector<db::Value> ids;
  for (const auto& row : sketches) ids.push_back(row.at(dao::VorsseeSketchInfo.C.SketchId));
  const auto& p = dao::VorsseeSketchPhoto.C;
  const auto photos = co_await dao::VorsseeSketchPhoto.Ctx(ctx.db)
                          .Where(db::Cond::In(p.SketchId, std::move(ids)))
                          .OrderAsc(p.Id)
                          .All();
  if (!photos) co_return photos.error();
  Json out = Json::array();
  // Yields one element per sketch in the order given, so Reviewed keeps its submit-time order and
  // UnderWay can take element 0.
  for (const auto& row : sketches) {
    const auto sketch = model::VorsseeSketchInfo::FromRow(row);
    Json item = sketch.ToJson();
    Json pictures = Json::array();
    // The single query returned the pictures of all sketches together, so each sketch picks out
    // its own by sketch_id; they stay in ascending Id order.
    for (const auto& photo_row : *photos) {
      auto photo = model::VorsseeSketchPhoto::FromRow(photo_row);
      if (photo.sketch_id == sketch.sketch_id) pictures.push_back(photo.ToJson());
    }
    // A sketch without pictures gets null here, not an empty array.
    item["Photo"] = pictures.empty() ? Json(nullptr) : std::move(pictures);
    out.push_back(std::move(item));
  }
  co_return out;
}

// Lists versions that are both submitted and reviewed, oldest submission first. The task id comes
// from the request unchecked, so the OfTalent condition is what keeps other talents' versions out.
Task<TalentHttpResult> Reviewed(Context& ctx, const Deliverable& d) {
  const std::string task_id = TaskIdParam(ctx);
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Ok();
  const auto rows = co_await Versions(ctx, d)
                        .Where(d.v.task_id, db::V(task_id))
                        .Where(d.v.is_submit, db::V(1))
                        .Where(d.v.is_review, db::V(1))
                        .Where(OfTalent(d, *talent_id))
                        .OrderAsc(d.v.submit_at)
                        .All();
  if (!rows) co_return TalentHttpResult::Fail(-1, rows.error().text);
  // No match gives an Ok without data rather than with an empty list.
  if (rows->empty()) co_return TalentHttpResult::Ok();
  if (d.has_photos) {
    auto sketches = co_await SketchesWithPhotos(ctx, *rows);
    if (!sketches) co_return TalentHttpResult::Fail(-2, sketches.error().text);
    co_return TalentHttpResult::Ok(std::move(*sketches));
  }
  // Without pictures to attach, the rows are turned into JSON directly, with no model in between.
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(row.ToJsonSorted());
  co_return TalentHttpResult::Ok(std::move(list));
}

// Finds one version not yet reviewed. is_submit is not tested, so a version that is submitted and
// awaiting review qualifies as well as one still being edited.
Task<TalentHttpResult> UnderWay(Context& ctx, const Deliverable& d) {
  const std::string task_id = TaskIdParam(ctx);
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Ok();
  auto q = Versions(ctx, d);
  q.Where(d.v.task_id, db::V(task_id))
      .Where(d.v.is_review, db::V(0))
      .Where(OfTalent(d, *talent_id));
  // Ascending order puts versions not yet submitted (NULL time) first.
  if (d.under_way_by_submit_at) q.OrderAsc(d.v.submit_at);
  const auto row = co_await q.One();
  if (!row) co_return TalentHttpResult::Fail(-1, row.error().text);
  if (!row->has_value()) co_return TalentHttpResult::Ok();
  if (d.has_photos) {
    // Wrapped as a one-row set so that the sketch code shared with Reviewed can be used.
    const db::Rows one{**row};
    auto sketches = co_await SketchesWithPhotos(ctx, one);
    if (!sketches) co_return TalentHttpResult::Fail(-2, sketches.error().text);
    // Unwrapped again: the caller gets a single object, where Reviewed answers with an array.
    co_return TalentHttpResult::Ok(std::move((*sketches)[0]));
  }
  co_return TalentHttpResult::Ok((*row)->ToJsonSorted());
}

}  // namespace

// The public operations only bind a descriptor to a shared coroutine; these four store an
// unsubmitted version.
Task<TalentHttpResult> AddTaskScript(Context& ctx) { co_return co_await Save(ctx, kScript); }
Task<TalentHttpResult> AddTaskSketch(Context& ctx) { co_return co_await Save(ctx, kSketch); }
Task<TalentHttpResult> AddTaskLink(Context& ctx) { co_return co_await Save(ctx, kLink); }
Task<TalentHttpResult> AddTaskData(Context& ctx) { co_return co_await Save(ctx, kData); }

// These need an earlier save, since a version must be waiting and the status must be 2 or 4.
Task<TalentHttpResult> SubmitTaskScript(Context& ctx) { co_return co_await Submit(ctx, kScript); }
Task<TalentHttpResult> SubmitTaskSketch(Context& ctx) { co_return co_await Submit(ctx, kSketch); }
Task<TalentHttpResult> SubmitTaskLink(Context& ctx) { co_return co_await Submit(ctx, kLink); }
Task<TalentHttpResult> SubmitTaskData(Context& ctx) { co_return co_await Submit(ctx, kData); }

// Reviewed versions, as a list.
Task<TalentHttpResult> GetTaskScript(Context& ctx) { co_return co_await Reviewed(ctx, kScript); }
Task<TalentHttpResult> GetTaskSketch(Context& ctx) { co_return co_await Reviewed(ctx, kSketch); }
Task<TalentHttpResult> GetTaskLink(Context& ctx) { co_return co_await Reviewed(ctx, kLink); }
Task<TalentHttpResult> GetTaskData(Context& ctx) { co_return co_await Reviewed(ctx, kData); }

// The single unreviewed version, submitted or not, as one object.
Task<TalentHttpResult> GetUnSubmitTaskScript(Context& ctx) {
  co_return co_await UnderWay(ctx, kScript);
}
Task<TalentHttpResult> GetUnSubmitTaskSketch(Context& ctx) {
  co_return co_await UnderWay(ctx, kSketch);
}
Task<TalentHttpResult> GetUnSubmitTaskLink(Context& ctx) {
  co_return co_await UnderWay(ctx, kLink);
}
Task<TalentHttpResult> GetUnSubmitTaskData(Context& ctx) {
  co_return co_await UnderWay(ctx, kData);
}

}  // namespace talent::seeding
