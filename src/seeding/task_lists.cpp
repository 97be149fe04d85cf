/*
 * Serves a talent's own tasks: brief lists, counts by stage and the detail of one task. A list
 * reads just the columns of a brief, then the projects, platforms and accounts those rows point
 * to, and writes each row straight into the answer text. Columns are found by position, so the
 * field list and the position constants have to change together. Lists and counts share PhaseOf,
 * which keeps their grouping the same. The detail works in two batches, since the second depends
 * on the project found by the first.
 */
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/json_writer.h"
#include "frame/log.h"
#include "frame/session_info.h"
#include "model/tables.h"
#include "seeding/signup_service.h"
#include "seeding/task_service.h"
#include "tasks/json_fields.h"
#include "tasks/list_sources.h"
#include "tasks/platform_index.h"

namespace talent::seeding {

using tasks::ListOrNull;
namespace {

using frame::Json;

constexpr const char* kGetTalentInfoFailed = "Get talent info failed";
constexpr const char* kGetTaskListFailed = "Get task list failed";
constexpr const char* kDataQueryFailed = "data query failed";

// Short name for the task table's columns, also used by the constant tables below.
const auto& kTask = dao::VorseeTaskInfo.C;

// The phase groups of the lists and counts, by stage.
enum class Phase { kSignUp, kGoingOn, kCompleted };

// Stages up to 2 are sign-up and 4 to 14 are going on. Stage 3 counts as completed, together with
// everything from 15 up, so the completed group is not one unbroken range.
Phase PhaseOf(int64_t stage) {
  if (stage <= 2) return Phase::kSignUp;
  if (stage < 4 || stage > 14) return Phase::kCompleted;
  return Phase::kGoingOn;
}

using BriefSources = tasks::ListSources<model::ProjectInfo>;
using tasks::As;

// Gives ReadListSources the key under which each project is filed, so that a task row can find its
// project.
std::string ProjectIdOf(const model::ProjectInfo& p) { return p.project_id; }

// The task columns a brief shows, by position in the read: the task and its
// project, then the columns written as they are, the break rates summed, the
// rest.
enum BriefAt : size_t { kTaskIdAt, kProjectIdAt, kShownAt };
// The order here sets both the order in the SELECT and the order of the members in the answer. A
// column added in front of TaskStage shifts kStageAt.
constexpr tasks::ListColumn kShown[] = {
    {kTask.TaskStatus, As::kInt},    {kTask.TaskStage, As::kInt},   {kTask.ScriptStatus, As::kUint},
    {kTask.SketchStatus, As::kUint}, {kTask.LinkStatus, As::kUint}, {kTask.DataStatus, As::kUint},
    {kTask.TaskReward, As::kDouble},
};
// TaskStage is the second entry of kShown, so it sits at 2 + 1 = 3. AppendBriefs reads the phase
// from there.
constexpr size_t kStageAt = kShownAt + 1;
// Seven shown columns after the two ids put the break rates at 9 to 12, cur_break_at at 13 and
// fee_form at 14.
constexpr size_t kBreakRatesAt = kShownAt + std::size(kShown);
constexpr std::string_view kBreakRates[] = {kTask.ScriptBreakRate, kTask.SketchBreakRate,
                                            kTask.LinkBreakRate, kTask.DataBreakRate};
constexpr size_t kCurBreakAt = kBreakRatesAt + std::size(kBreakRates);
constexpr size_t kFeeFormAt = kCurBreakAt + 1;

// Must name the columns in exactly the order the position constants assume. A column out of place
// would not fail to compile; its value would be written under another member's name.
std::vector<std::string_view> BriefFields() {
  std::vector<std::string_view> fields{kTask.TaskId, kTask.ProjectId};
  tasks::AddNames(fields, kShown);
  fields.insert(fields.end(), std::begin(kBreakRates), std::end(kBreakRates));
  fields.push_back(kTask.CurBreakAt);
  fields.push_back(kTask.FeeForm);
  return fields;
}

// The platforms, the tasks' projects and the talent's accounts; nothing is
// read for an empty list.
Task<Result<BriefSources>> ReadBriefSources(Context& ctx, const std::string& talent_id,
                                            const db::Rows& task_rows) {
  // AppendBriefs writes null for no rows without using the sources, so an empty value is enough
  // here.
  if (task_rows.empty()) co_return BriefSources{};
  const auto& p = dao::ProjectInfo.C;
  // Only what a brief needs: the id as key, the name and photo to show, and the platform to look
  // up.
  const std::vector<std::string_view> shown{p.ProjectId, p.ProjectName, p.ProductPhotoSnap,
                                            p.ProjectPlatform};
  auto query = dao::ProjectInfo.Ctx(ctx.db);
  // Many tasks can share a project, so each project id is asked for once.
  query.Fields(shown).Where(db::Cond::In(p.ProjectId, tasks::DistinctIds(task_rows, kProjectIdAt)));
  db::Statement projects = query.SelectStatement();
  auto sources = co_await tasks::ReadListSources<model::ProjectInfo>(
      ctx, talent_id, std::move(projects), ProjectIdOf);
  if (sources.failure) {
    // Names the read that failed; the callers pass this text on to the client unchanged.
    switch (sources.failure->read) {
      case tasks::SourceRead::kPlatforms:
        co_return Error{"Get platform failed"};
      case tasks::SourceRead::kCampaigns:
        co_return Error{"Get fullproject info failed"};
      case tasks::SourceRead::kAccounts:
        co_return Error{"Get account info failed"};
    }
  }
  co_return sources;
}

// Prepares the members a project adds to a brief once per project, so that several tasks in one
// project reuse the same text.
tasks::MembersByCampaign ProjectMembers(const BriefSources& s) {
  return tasks::EntryMembers(s, "project_name", [](const model::ProjectInfo& p) {
    return tasks::CampaignView{p.project_name, p.product_photo_snap, p.project_platform};
  });
}

// One entry of the task lists, written from its row.
void AppendBrief(std::string& out, const db::Row& row, const tasks::MembersByCampaign& projects,
                 const std::string& no_project) {
  const auto& v = row.values();
  std::string scratch;
  const auto project = projects.find(tasks::KeyText(v.at(kProjectIdAt), scratch));
  // The four rates are shown as one sum: 5, 0, 10 and 0 give 15. They have to lie side by side in
  // the row for this loop.
  int64_t break_rate = 0;
  for (size_t i = 0; i < std::size(kBreakRates); ++i)
    break_rate += db::AsInt(v.at(kBreakRatesAt + i));
  frame::JsonObjectWriter b(out);
  tasks::AppendMember(b, "task_id", v.at(kTaskIdAt), As::kText);
  // A task whose project was not found is still listed, with the same members holding empty
  // values.
  b.RawMembers(project == projects.end() ? no_project : project->second);
  tasks::AppendMembers(b, row, kShownAt, kShown);
  b.Member("break_rate", break_rate);
  tasks::AppendMember(b, "cur_break_at", v.at(kCurBreakAt), As::kDateTime);
  tasks::AppendMember(b, "fee_form", v.at(kFeeFormAt), As::kInt);
  b.End();
}

// The talent's tasks, optionally at one stage, in database order: the
// columns of a brief only.
Task<Result<db::Rows>> ReadTasks(Context& ctx, const std::string& talent_id,
                                 std::optional<int64_t> stage) {
  auto q = dao::VorseeTaskInfo.Ctx(ctx.db);
  // Rows from this query fit AppendBrief; rows with all columns of the table would not, because
  // the positions would differ.
  q.Fields(BriefFields()).Where(kTask.TalentId, db::V(talent_id));
  if (stage) q.Where(kTask.TaskStage, db::V(*stage));
  co_return co_await q.All();
}

// The briefs of `rows` as one array (null when empty), each row freed once
// written; `written` receives each brief's place in `out` and its phase.
struct Written {
  // Offsets and not pointers, since `out` may move its text while it grows. The range covers the
  // brief alone, without the comma before it.
  size_t begin, end;
  Phase phase;
};
// Takes the rows by value so that they can be freed on the way; a caller that moves them in must
// not use them afterwards. `written` may be null when the places are not needed.
void AppendBriefs(std::string& out, db::Rows rows, const BriefSources& sources,
                  std::vector<Written>* written) {
  if (rows.empty()) {
    out.append("null");
    return;
  }
  const auto projects = ProjectMembers(sources);
  const std::string no_project = tasks::CampaignMembers("project_name", "", "", "", "", "");
  out.push_back('[');
  bool first = true;
  // Taken before the rows are moved into ConsumeRows, after which the size can no longer be asked.
  const size_t count = rows.size();
  db::ConsumeRows(std::move(rows), [&](const db::Row& row) {
    if (!first) out.push_back(',');
    // Noted after the comma, so that a copied brief does not bring a separator along.
    const size_t begin = out.size();
    AppendBrief(out, row, projects, no_project);
    // The phase lists copy each brief once more.
    if (first) tasks::ReserveLike(out, begin, count, written ? 2 : 1);
    first = false;
    if (written) {
      // The phase is worked out now because the row is gone once this call returns.
      written->push_back({begin, out.size(), PhaseOf(db::AsInt(row.values().at(kStageAt)))});
    }
  });
  out.push_back(']');
}

}  // namespace

Task<TalentHttpResult> GetTaskBriefList(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  frame::log::Console("talent_id = " + *talent_id);

  // The tasks come first, since their rows tell which projects to read.
  auto tasks = co_await ReadTasks(ctx, *talent_id, std::nullopt);
  if (!tasks) co_return TalentHttpResult::Fail(-1, kGetTaskListFailed);
  const auto sources = co_await ReadBriefSources(ctx, *talent_id, *tasks);
  if (!sources) co_return TalentHttpResult::Fail(-1, sources.error().text);

  // Every brief is written once, into the list of all tasks; the phase lists
  // copy them from there.
  frame::JsonText data;
  std::string& out = data.text;
  std::vector<Written> written;
  // Sized while the rows are still here; they are moved into AppendBriefs two lines down.
  written.reserve(tasks->size());
  out.append("{\"all_Task_info_list\":");
  AppendBriefs(out, std::move(*tasks), *sources, &written);
  // Room for the second copy of every brief, with one byte each for its comma or opening bracket.
  // Every task belongs to exactly one phase, so it is copied once. The extra 128 bytes hold the
  // three keys, the closing brackets or nulls and the final brace, which come to less than 100.
  size_t all_bytes = 0;
  for (const auto& w : written) all_bytes += w.end - w.begin + 1;
  out.reserve(out.size() + all_bytes + 128);
  // The keys are part of the answer's format and are written as clients read them, spelling
  // included.
  constexpr std::pair<Phase, std::string_view> kGroups[] = {
      {Phase::kSignUp, "sgin_up_Task_info_list"},
      {Phase::kGoingOn, "going_on_Task_info_list"},
      {Phase::kCompleted, "completed_Task_info_list"},
  };
  for (const auto& [phase, key] : kGroups) {
    out.append(",\"").append(key).append("\":");
    bool any = false;
    for (const auto& w : written) {
      if (w.phase != phase) continue;
      out.push_back(any ? ',' : '[');
      any = true;
      // Within the reserved capacity: the copied text stays where it is.
      out.append(out, w.begin, w.end - w.begin);
    }
    // A phase without tasks never opened a bracket, so it becomes null and not an empty array.
    out.append(any ? "]" : "null");
  }
  out.push_back('}');
  co_return TalentHttpResult::Ok(std::move(data));
}

Task<TalentHttpResult> GetExeTaskBriefList(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  // The execution lists: awaiting the script, the sketch, the link, the data.
  static const std::map<int64_t, int64_t> kAwaitingStage{{1, 7}, {2, 9}, {3, 11}, {4, 13}};
  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  const int64_t wanted = r.Int("taskStage", 0);
  // The request sends 1 to 4 and not the stage itself: taskStage 2 asks for tasks at stage 9. The
  // default 0 is not in the map, so an absent parameter is refused like an unknown one.
  const auto stage = kAwaitingStage.find(wanted);
  if (r.error() || stage == kAwaitingStage.end()) {
    co_return TalentHttpResult::Fail(-2, "parse param error");
  }

  auto tasks = co_await ReadTasks(ctx, *talent_id, stage->second);
  if (!tasks) co_return TalentHttpResult::Fail(-1, kGetTaskListFailed);
  const auto sources = co_await ReadBriefSources(ctx, *talent_id, *tasks);
  if (!sources) co_return TalentHttpResult::Fail(-1, sources.error().text);
  frame::JsonText list;
  // No places are recorded, as this answer holds a single list and copies nothing from it.
  AppendBriefs(list.text, std::move(*tasks), *sources, nullptr);
  co_return TalentHttpResult::Ok(std::move(list));
}

Task<TalentHttpResult> GetTaskNum(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  // One grouped count gives the four counts.
  const auto by_stage = co_await dao::VorseeTaskInfo.Ctx(ctx.db)
                            .Where(kTask.TalentId, db::V(*talent_id))
                            .CountBy(kTask.TaskStage);
  if (!by_stage) co_return TalentHttpResult::Fail(-1, "Get account info failed");
  int64_t all = 0, sign_up = 0, going_on = 0, completed = 0;
  for (const auto& [stage, count] : *by_stage) {
    all += count;
    // Uses the same grouping as the brief lists, so a count agrees with the length of its list.
    // Since each stage falls into one phase, the three counts add up to all_num.
    switch (PhaseOf(db::AsInt(db::V(stage)))) {
      case Phase::kSignUp:
        sign_up += count;
        break;
      case Phase::kGoingOn:
        going_on += count;
        break;
      case Phase::kCompleted:
        completed += count;
        break;
    }
  }
  Json data = Json::object();
  data["all_num"] = all;
  data["sign_up_num"] = sign_up;
  data["going_on_num"] = going_on;
  data["completed_num"] = completed;
  co_return TalentHttpResult::Ok(std::move(data));
}

Task<TalentHttpResult> GetExeTaskNum(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  const auto by_stage = co_await dao::VorseeTaskInfo.Ctx(ctx.db)
                            .Where(kTask.TalentId, db::V(*talent_id))
                            .CountBy(kTask.TaskStage);
  if (!by_stage) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  Json list = Json::array();
  // Gives the bare count per stage without grouping into phases. A stage at which the talent has
  // no task does not appear, so a reader must take a missing stage as zero.
  for (const auto& [stage, count] : *by_stage) {
    Json item = Json::object();
    // The key looks like SQL, but it is a member name of the answer.
    item["COUNT(*)"] = count;
    item["task_stage"] = db::AsInt(db::V(stage));
    list.push_back(std::move(item));
  }
  co_return TalentHttpResult::Ok(ListOrNull(std::move(list)));
}

// Every failure up to the task itself gives the same -1 and text, so a task of another talent
// cannot be told from one that does not exist. Later failures answer -3.
Task<TalentHttpResult> GetTaskDetail(Context& ctx) {
  constexpr const char* kGetTaskInfoFailed = "Get task info failed";
  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  const int64_t task_id = r.Int("task_id", -1);
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTaskInfoFailed);

  // Task ids are digit texts and the request names one as a number: it is
  // compared as the text it is stored as, so the lookup is one key read (a
  // number compared with the text key would scan every task).
  const auto task_row = co_await dao::VorseeTaskInfo.Ctx(ctx.db)
                            .Where(kTask.TalentId, db::V(*talent_id))
                            .Where(kTask.TaskId, db::V(std::to_string(task_id)))
                            .One();
  if (!task_row || !task_row->has_value()) {
    co_return TalentHttpResult::Fail(-1, kGetTaskInfoFailed);
  }
  const auto task = model::VorseeTaskInfo::FromRow(**task_row);

  // What the task names (its project's detail and its income) goes in one
  // hand-over, what the project names (its platform, the product photo and,
  // for a full-process project, the task's tier) in a second; the answers are
  // judged in the order they were once read one by one.
  const auto& in = dao::VorsseeTalentIncome.C;
  std::vector<db::Statement> by_task = ProjectDetailReads(ctx.db, task.project_id);
  // ProjectDetailReads fills the first places, so the income lands right behind them, at index 3.
  // Taking the size keeps this right if that function gains a read.
  const size_t income_at = by_task.size();
  by_task.push_back(dao::VorsseeTalentIncome.Ctx(ctx.db)
                        .Where(in.TaskId, db::V(task.task_id))
                        .Where(in.IncomeType, db::V(1))
                        .OneStatement());
  auto task_reads = co_await ctx.db.QueryEach(std::move(by_task));
  // Looks at the project's own results only; the income result is left alone until its turn below.
  auto detail = ProjectDetailOf(task_reads);
  // Here a missing project is a failure, unlike in GetProjectDetail, because the task refers to
  // it.
  if (!detail || !detail->has_value()) co_return TalentHttpResult::Fail(-3, kDataQueryFailed);
  // A reference, so that the platform set below ends up in the object that is written out.
  ProjectDetail& project = **detail;

  const auto& pp = dao::VorsseeProductPhoto.C;
  const auto& rs = dao::RecruitStrategy.C;
  const bool full_process = project.project.project_type == 1;
  std::vector<db::Statement> by_project;
  by_project.push_back(tasks::PlatformRead(ctx.db, project.project.project_platform));
  by_project.push_back(dao::VorsseeProductPhoto.Ctx(ctx.db)
                           .Where(pp.ProductId, db::V(project.project.product_id))
                           .Where(pp.Symbol, db::V(1))
                           .OneStatement());
  // The tier is asked for last and only for full-process projects, so project_reads[2] exists just
  // in that case; the same flag guards its use.
  if (full_process) {
    by_project.push_back(dao::RecruitStrategy.Ctx(ctx.db)
                             .Where(rs.ProjectId, db::V(task.project_id))
                             .Where(rs.StrategyId, db::V(task.strategy_id))
                             .OneStatement());
  }
  const auto project_reads = co_await ctx.db.QueryEach(std::move(by_project));

  if (!project_reads[0]) co_return TalentHttpResult::Fail(-3, kDataQueryFailed);
  // Fills the one member ProjectDetailOf leaves open and must happen before project.ToJson().
  project.platform = tasks::PlatformOf(*project_reads[0]);

  const auto& photo = project_reads[1];
  if (!photo) co_return TalentHttpResult::Fail(-3, kDataQueryFailed);

  const auto& income = task_reads[income_at];
  if (!income) co_return TalentHttpResult::Fail(-3, "Get task income detail failed.");
  // The stored status is shown one higher: 0 becomes 1 and 1 becomes 2. Without an income row the
  // answer is 1, the same as for a stored 0.
  const int64_t withdraw_status =
      income->empty() ? 1
                      : model::VorsseeTalentIncome::FromRow(income->front()).withdraw_status + 1;

  // Stays null for other project types and also when the task's tier no longer has a row; only a
  // failed read ends the request.
  Json strategy = nullptr;
  if (full_process) {
    const auto& tier = project_reads[2];
    if (!tier) co_return TalentHttpResult::Fail(-3, kDataQueryFailed);
    if (!tier->empty()) strategy = model::RecruitStrategy::FromRow(tier->front()).ToJson();
  }

  Json data = Json::object();
  data["task_info"] = task.ToJson();
  data["project_detail"] = project.ToJson();
  // A product without a matching photo row shows null and does not stop the answer.
  data["product_photo"] =
      photo->empty() ? Json(nullptr) : model::VorsseeProductPhoto::FromRow(photo->front()).ToJson();
  data["strategy"] = std::move(strategy);
  data["withdraw_status"] = withdraw_status;
  co_return TalentHttpResult::Ok(std::move(data));
}

}  // namespace talent::seeding
