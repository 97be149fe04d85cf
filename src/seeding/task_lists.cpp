#include <cstdint>
#include <map>
#include <optional>
#include <string>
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

const auto& kTask = dao::VorseeTaskInfo.C;

// The phase groups of the lists and counts, by stage.
enum class Phase { kSignUp, kGoingOn, kCompleted };

Phase PhaseOf(int64_t stage) {
  if (stage <= 2) return Phase::kSignUp;
  if (stage < 4 || stage > 14) return Phase::kCompleted;
  return Phase::kGoingOn;
}

using BriefSources = tasks::ListSources<model::ProjectInfo>;

std::string ProjectIdOf(const model::ProjectInfo& p) { return p.project_id; }

// The platforms, the tasks' projects and the talent's accounts; nothing is
// read for an empty list.
Task<Result<BriefSources>> ReadBriefSources(Context& ctx, const std::string& talent_id,
                                            const std::vector<model::VorseeTaskInfo>& task_rows) {
  if (task_rows.empty()) co_return BriefSources{};
  std::vector<db::Value> project_ids;
  for (const auto& t : task_rows) project_ids.push_back(db::V(t.project_id));
  const auto& p = dao::ProjectInfo.C;
  db::Statement projects = dao::ProjectInfo.Ctx(ctx.db)
                               .Where(db::Cond::In(p.ProjectId, std::move(project_ids)))
                               .SelectStatement();
  auto sources = co_await tasks::ReadListSources<model::ProjectInfo>(
      ctx, talent_id, std::move(projects), ProjectIdOf);
  if (sources.failure) {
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

// One entry of the task lists, written as JSON text.
std::string Brief(const model::VorseeTaskInfo& t, const BriefSources& s) {
  std::string icon, platform_name, nick_name, project_name, photo_snap;
  if (const auto p = s.campaigns.find(t.project_id); p != s.campaigns.end()) {
    const auto& project = p->second;
    project_name = project.project_name;
    photo_snap = project.product_photo_snap;
    icon = s.platforms.Icon(project.project_platform);
    platform_name = s.platforms.Name(project.project_platform);
    if (const auto n = s.nick_names.find(project.project_platform); n != s.nick_names.end()) {
      nick_name = n->second;
    }
  }
  std::string out;
  frame::JsonObjectWriter b(out);
  b.Member("task_id", t.task_id)
      .Member("platform_icon_url", icon)
      .Member("platform_name", platform_name)
      .Member("platform_nick_name", nick_name)
      .Member("project_name", project_name)
      .Member("product_photo_snap", photo_snap)
      .Member("task_status", t.task_status)
      .Member("task_stage", t.task_stage)
      .Member("script_status", t.script_status)
      .Member("sketch_status", t.sketch_status)
      .Member("link_status", t.link_status)
      .Member("data_status", t.data_status)
      .Member("task_reward", t.task_reward)
      .Member("break_rate",
              t.script_break_rate + t.sketch_break_rate + t.link_break_rate + t.data_break_rate);
  if (t.cur_break_at) {
    b.Member("cur_break_at", t.cur_break_at->ToString());
  } else {
    b.Raw("cur_break_at", "null");
  }
  b.Member("fee_form", t.fee_form).End();
  return out;
}

// The talent's tasks, optionally at one stage, in database order.
Task<Result<std::vector<model::VorseeTaskInfo>>> ReadTasks(Context& ctx,
                                                           const std::string& talent_id,
                                                           std::optional<int64_t> stage) {
  auto q = dao::VorseeTaskInfo.Ctx(ctx.db);
  q.Where(kTask.TalentId, db::V(talent_id));
  if (stage) q.Where(kTask.TaskStage, db::V(*stage));
  const auto rows = co_await q.All();
  if (!rows) co_return rows.error();
  std::vector<model::VorseeTaskInfo> tasks;
  tasks.reserve(rows->size());
  for (const auto& row : *rows) tasks.push_back(model::VorseeTaskInfo::FromRow(row));
  co_return tasks;
}

}  // namespace

Task<TalentHttpResult> GetTaskBriefList(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  frame::log::Console("talent_id = " + *talent_id);

  const auto tasks = co_await ReadTasks(ctx, *talent_id, std::nullopt);
  if (!tasks) co_return TalentHttpResult::Fail(-1, kGetTaskListFailed);
  const auto sources = co_await ReadBriefSources(ctx, *talent_id, *tasks);
  if (!sources) co_return TalentHttpResult::Fail(-1, sources.error().text);

  frame::JsonListText all, sign_up, going_on, completed;
  for (const auto& task : *tasks) {
    const std::string brief = Brief(task, *sources);
    switch (PhaseOf(task.task_stage)) {
      case Phase::kSignUp:
        sign_up.Add(brief);
        break;
      case Phase::kGoingOn:
        going_on.Add(brief);
        break;
      case Phase::kCompleted:
        completed.Add(brief);
        break;
    }
    all.Add(brief);
  }
  frame::JsonText data;
  frame::JsonObjectWriter(data.text)
      .Raw("all_Task_info_list", all.OrNull())
      .Raw("sgin_up_Task_info_list", sign_up.OrNull())
      .Raw("going_on_Task_info_list", going_on.OrNull())
      .Raw("completed_Task_info_list", completed.OrNull())
      .End();
  co_return TalentHttpResult::Ok(std::move(data));
}

Task<TalentHttpResult> GetExeTaskBriefList(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  // The execution lists: awaiting the script, the sketch, the link, the data.
  static const std::map<int64_t, int64_t> kAwaitingStage{{1, 7}, {2, 9}, {3, 11}, {4, 13}};
  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  const int64_t wanted = r.Int("taskStage", 0);
  const auto stage = kAwaitingStage.find(wanted);
  if (r.error() || stage == kAwaitingStage.end()) {
    co_return TalentHttpResult::Fail(-2, "parse param error");
  }

  const auto tasks = co_await ReadTasks(ctx, *talent_id, stage->second);
  if (!tasks) co_return TalentHttpResult::Fail(-1, kGetTaskListFailed);
  const auto sources = co_await ReadBriefSources(ctx, *talent_id, *tasks);
  if (!sources) co_return TalentHttpResult::Fail(-1, sources.error().text);
  frame::JsonListText list;
  for (const auto& task : *tasks) list.Add(Brief(task, *sources));
  co_return TalentHttpResult::Ok(frame::JsonText{list.OrNull()});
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
  for (const auto& [stage, count] : *by_stage) {
    Json item = Json::object();
    item["COUNT(*)"] = count;
    item["task_stage"] = db::AsInt(db::V(stage));
    list.push_back(std::move(item));
  }
  co_return TalentHttpResult::Ok(ListOrNull(std::move(list)));
}

Task<TalentHttpResult> GetTaskDetail(Context& ctx) {
  constexpr const char* kGetTaskInfoFailed = "Get task info failed";
  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  const int64_t task_id = r.Int("task_id", -1);
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTaskInfoFailed);

  // Task ids are digit texts and the request names one as a number: the
  // comparison is numeric, narrowed by the caller's own tasks.
  const auto task_row = co_await dao::VorseeTaskInfo.Ctx(ctx.db)
                            .Where(kTask.TalentId, db::V(*talent_id))
                            .Where(kTask.TaskId, db::V(task_id))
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
  const size_t income_at = by_task.size();
  by_task.push_back(dao::VorsseeTalentIncome.Ctx(ctx.db)
                        .Where(in.TaskId, db::V(task.task_id))
                        .Where(in.IncomeType, db::V(1))
                        .OneStatement());
  auto task_reads = co_await ctx.db.QueryEach(std::move(by_task));
  auto detail = ProjectDetailOf(task_reads);
  if (!detail || !detail->has_value()) co_return TalentHttpResult::Fail(-3, kDataQueryFailed);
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
  if (full_process) {
    by_project.push_back(dao::RecruitStrategy.Ctx(ctx.db)
                             .Where(rs.ProjectId, db::V(task.project_id))
                             .Where(rs.StrategyId, db::V(task.strategy_id))
                             .OneStatement());
  }
  const auto project_reads = co_await ctx.db.QueryEach(std::move(by_project));

  if (!project_reads[0]) co_return TalentHttpResult::Fail(-3, kDataQueryFailed);
  project.platform = tasks::PlatformOf(*project_reads[0]);

  const auto& photo = project_reads[1];
  if (!photo) co_return TalentHttpResult::Fail(-3, kDataQueryFailed);

  const auto& income = task_reads[income_at];
  if (!income) co_return TalentHttpResult::Fail(-3, "Get task income detail failed.");
  const int64_t withdraw_status =
      income->empty() ? 1
                      : model::VorsseeTalentIncome::FromRow(income->front()).withdraw_status + 1;

  Json strategy = nullptr;
  if (full_process) {
    const auto& tier = project_reads[2];
    if (!tier) co_return TalentHttpResult::Fail(-3, kDataQueryFailed);
    if (!tier->empty()) strategy = model::RecruitStrategy::FromRow(tier->front()).ToJson();
  }

  Json data = Json::object();
  data["task_info"] = task.ToJson();
  data["project_detail"] = project.ToJson();
  data["product_photo"] =
      photo->empty() ? Json(nullptr) : model::VorsseeProductPhoto::FromRow(photo->front()).ToJson();
  data["strategy"] = std::move(strategy);
  data["withdraw_status"] = withdraw_status;
  co_return TalentHttpResult::Ok(std::move(data));
}

}  // namespace talent::seeding
