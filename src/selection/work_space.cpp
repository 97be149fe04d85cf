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
#include "selection/selection_service.h"
#include "tasks/json_fields.h"
#include "tasks/list_sources.h"

namespace talent::selection {
namespace {

using frame::Json;
using tasks::ListOrNull;

constexpr const char* kGetTalentInfoFailed = "Get talent info failed";
constexpr const char* kGetTaskListFailed = "Get task list failed";

const auto& kSecTask = dao::VorsseeSecTaskInfo.C;

constexpr int64_t kSampleShipped = 2;
constexpr int64_t kRewardTaskMode = 1;
constexpr int64_t kReturnIncome = 3;
constexpr int64_t kRewardIncome = 4;

using SecListSources = tasks::ListSources<model::VorsseeSelectionInfo>;
using tasks::SourceRead;

std::string SelectionIdOf(const model::VorsseeSelectionInfo& s) { return s.selection_id; }

// The platforms, the tasks' selections and the talent's accounts; nothing is
// read for an empty list.
Task<SecListSources> ReadListSources(Context& ctx, const std::string& talent_id,
                                     const std::vector<model::VorsseeSecTaskInfo>& sec_tasks) {
  if (sec_tasks.empty()) co_return SecListSources{};
  std::vector<db::Value> selection_ids;
  for (const auto& t : sec_tasks) selection_ids.push_back(db::V(t.selection_id));
  const auto& s = dao::VorsseeSelectionInfo.C;
  db::Statement selections = dao::VorsseeSelectionInfo.Ctx(ctx.db)
                                 .Where(db::Cond::In(s.SelectionId, std::move(selection_ids)))
                                 .SelectStatement();
  co_return co_await tasks::ReadListSources<model::VorsseeSelectionInfo>(
      ctx, talent_id, std::move(selections), SelectionIdOf);
}

// The five fields an entry takes from its selection, platform and account;
// empty when the selection is missing.
struct EntryFields {
  const model::VorsseeSelectionInfo* selection = nullptr;
  std::string platform_icon_url, platform_name, platform_nick_name, selection_name,
      product_photo_snap;
};

EntryFields FieldsOf(const model::VorsseeSecTaskInfo& t, const SecListSources& s) {
  EntryFields f;
  const auto found = s.campaigns.find(t.selection_id);
  if (found == s.campaigns.end()) return f;
  f.selection = &found->second;
  f.selection_name = f.selection->selection_name;
  f.product_photo_snap = f.selection->product_photo_snap;
  f.platform_icon_url = s.platforms.Icon(f.selection->platform);
  f.platform_name = s.platforms.Name(f.selection->platform);
  if (const auto n = s.nick_names.find(f.selection->platform); n != s.nick_names.end()) {
    f.platform_nick_name = n->second;
  }
  return f;
}

Json SecTaskInfoBrief(const model::VorsseeSecTaskInfo& t, const EntryFields& f) {
  Json b = Json::object();
  b["task_id"] = t.task_id;
  b["platform_icon_url"] = f.platform_icon_url;
  b["platform_name"] = f.platform_name;
  b["platform_nick_name"] = f.platform_nick_name;
  b["selection_name"] = f.selection_name;
  b["product_photo_snap"] = f.product_photo_snap;
  b["task_status"] = t.task_status;
  b["task_stage"] = t.task_stage;
  b["assignment_status"] = t.assignment_status;
  b["task_mode"] = t.task_mode;
  b["task_reward"] = t.task_reward;
  b["talent_payment"] = t.talent_payment;
  b["sample_mode"] = t.sample_mode;
  return b;
}

Json ListSecTaskSql(const model::VorsseeSecTaskInfo& t, const EntryFields& f) {
  Json j = Json::object();
  j["task_id"] = t.task_id;
  j["selection_id"] = t.selection_id;
  j["talent_id"] = t.talent_id;
  j["account_id"] = t.account_id;
  j["talent_platform_info_snap"] = t.talent_platform_info_snap;
  j["talent_personal_info_snap"] = t.talent_personal_info_snap;
  j["talent_post_addr_snap"] = t.talent_post_addr_snap;
  j["task_reward"] = t.task_reward;
  j["talent_payment"] = t.talent_payment;
  j["is_pay_payment"] = t.is_pay_payment;
  j["is_pay_reward"] = t.is_pay_reward;
  j["task_mode"] = t.task_mode;
  j["sample_mode"] = t.sample_mode;
  j["task_status"] = t.task_status;
  j["task_stage"] = t.task_stage;
  j["create_date"] = tasks::DateTimeJson(t.create_date);
  j["select_date"] = tasks::DateTimeJson(t.select_date);
  j["delivery_date"] = tasks::DateTimeJson(t.delivery_date);
  j["complete_date"] = tasks::DateTimeJson(t.complete_date);
  j["withdraw_date"] = tasks::DateTimeJson(t.withdraw_date);
  j["complete_status"] = t.complete_status;
  j["logistics_status"] = t.logistics_status;
  j["assignment_status"] = t.assignment_status;
  j["update_at"] = tasks::DateTimeJson(t.update_at);
  j["withdraw_status"] = t.withdraw_status;
  j["lead_team_id"] = t.lead_team_id;
  j["team_id"] = t.team_id;
  j["team_income"] = static_cast<double>(t.team_income);
  j["team_point"] = t.team_point;
  j["platform_icon_url"] = f.platform_icon_url;
  j["platform_name"] = f.platform_name;
  j["platform_nick_name"] = f.platform_nick_name;
  j["selection_name"] = f.selection_name;
  j["product_photo_snap"] = f.product_photo_snap;
  return j;
}

// The talent's selection tasks in the given stages, in database order.
Task<Result<std::vector<model::VorsseeSecTaskInfo>>> ReadSecTasks(Context& ctx,
                                                                  const std::string& talent_id,
                                                                  std::vector<db::Value> stages) {
  const auto rows = co_await dao::VorsseeSecTaskInfo.Ctx(ctx.db)
                        .Where(kSecTask.TalentId, db::V(talent_id))
                        .Where(db::Cond::In(kSecTask.TaskStage, std::move(stages)))
                        .OrderAsc(kSecTask.Id)
                        .All();
  if (!rows) co_return rows.error();
  std::vector<model::VorsseeSecTaskInfo> tasks;
  tasks.reserve(rows->size());
  for (const auto& row : *rows) tasks.push_back(model::VorsseeSecTaskInfo::FromRow(row));
  co_return tasks;
}

// The stages of each group of the system list.
std::vector<db::Value> StageGroup(int64_t group) {
  std::vector<int64_t> stages;
  switch (group) {
    case 1:
      stages = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      break;
    case 2:
      stages = {2, 3};
      break;
    case 3:
      stages = {6, 7, 8};
      break;
    case 4:
      stages = {5, 9, 10};
      break;
    default:
      break;
  }
  std::vector<db::Value> out;
  for (const int64_t s : stages) out.push_back(db::V(s));
  return out;
}

}  // namespace

Task<TalentHttpResult> GetExeSecTaskList(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  // The mini-program's two tabs: 3 fetches stage 0, 4 fetches stage 8.
  static const std::map<int64_t, int64_t> kTabStage{{3, 0}, {4, 8}};
  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  const int64_t tab = r.Int("taskStage", 0);
  const auto stage = kTabStage.find(tab);
  if (r.error() || stage == kTabStage.end()) {
    co_return TalentHttpResult::Fail(-2, "parse param error");
  }

  std::vector<db::Value> stages{db::V(stage->second)};
  const auto tasks = co_await ReadSecTasks(ctx, *talent_id, std::move(stages));
  if (!tasks) co_return TalentHttpResult::Fail(-1, kGetTaskListFailed);
  const auto read = co_await ReadListSources(ctx, *talent_id, *tasks);
  if (read.failure) {
    switch (read.failure->read) {
      case SourceRead::kPlatforms:
        co_return TalentHttpResult::Fail(-1, "Get platform failed");
      case SourceRead::kCampaigns:
        co_return TalentHttpResult::Fail(-1, "Get fullproject info failed");
      case SourceRead::kAccounts:
        co_return TalentHttpResult::Fail(-1, "Get account info failed");
    }
  }
  Json list = Json::array();
  for (const auto& t : *tasks) list.push_back(SecTaskInfoBrief(t, FieldsOf(t, read)));
  co_return TalentHttpResult::Ok(ListOrNull(std::move(list)));
}

Task<TalentHttpResult> GetSecTaskDetail(Context& ctx) {
  constexpr const char* kTaskMiss = "Task Miss";
  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  int64_t task_number = r.Int("task_id", -1);
  if (r.error()) task_number = -1;
  // Only the caller's own tasks are shown; another talent's is answered as
  // one that does not exist.
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) {
    frame::log::Server().error("Get selection task info failed: {}", talent_id.error().text);
    co_return TalentHttpResult::Fail(-1, "Get task info failed");
  }

  // Task ids are digit texts and the request names one as a number: the
  // comparison is numeric, narrowed by the caller's own tasks.
  const auto found = co_await dao::VorsseeSecTaskInfo.Ctx(ctx.db)
                         .Where(kSecTask.TalentId, db::V(*talent_id))
                         .Where(kSecTask.TaskId, db::V(task_number))
                         .OrderAsc(kSecTask.Id)
                         .One();
  if (!found) {
    frame::log::Server().error("Get selection task info failed: {}", found.error().text);
    co_return TalentHttpResult::Fail(-1, "Get task info failed");
  }
  if (!found->has_value()) {
    frame::log::Server().error("Get selection task info failed, The task does not exist.");
    co_return TalentHttpResult::Fail(-2, kTaskMiss);
  }
  const auto task = model::VorsseeSecTaskInfo::FromRow(**found);

  // The selection's detail and the incomes the task's modes call for go in
  // one hand-over; they are judged in the order they were once read.
  // The withdrawal status shown: from the return income when samples were
  // shipped, overridden by an unwithdrawn reward income of a reward task.
  const auto& in = dao::VorsseeTalentIncome.C;
  const auto income_read = [&](int64_t type) {
    return dao::VorsseeTalentIncome.Ctx(ctx.db)
        .Where(in.SectaskId, db::V(task.task_id))
        .Where(in.IncomeType, db::V(type))
        .OrderAsc(in.Id)
        .OneStatement();
  };
  std::vector<db::Statement> reads = SelectionDetailReads(ctx.db, task.selection_id);
  std::optional<size_t> return_at;
  std::optional<size_t> reward_at;
  if (task.sample_mode == kSampleShipped) {
    return_at = reads.size();
    reads.push_back(income_read(kReturnIncome));
  }
  if (task.task_mode == kRewardTaskMode) {
    reward_at = reads.size();
    reads.push_back(income_read(kRewardIncome));
  }
  auto results = co_await ctx.db.QueryEach(std::move(reads));

  const auto detail = co_await FinishSelectionDetail(ctx, results);
  if (!detail) {
    frame::log::Server().error("Get selection detail failed.");
    co_return TalentHttpResult::Fail(-3, "Get selection detail failed.");
  }

  int64_t withdraw_status = 1;
  if (return_at) {
    const auto& income = results[*return_at];
    if (!income) co_return TalentHttpResult::Fail(-3, "Get return income detail failed.");
    if (!income->empty()) {
      withdraw_status = model::VorsseeTalentIncome::FromRow(income->front()).withdraw_status + 1;
    }
  }
  if (reward_at) {
    const auto& income = results[*reward_at];
    if (!income) co_return TalentHttpResult::Fail(-3, "Get reward income detail failed.");
    if (!income->empty() &&
        model::VorsseeTalentIncome::FromRow(income->front()).withdraw_status == 1) {
      withdraw_status = 2;
    }
  }

  Json data = Json::object();
  data["sec_task_info"] = task.ToJson();
  data["selection_detail"] = detail->has_value() ? (*detail)->ToJson() : Json(nullptr);
  data["withdraw_status"] = withdraw_status;
  co_return TalentHttpResult::Ok(std::move(data));
}

Task<Result<Json>> ListSecTask(Context& ctx, int64_t stage_group) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return talent_id.error();

  std::vector<db::Value> stages = StageGroup(stage_group);
  std::vector<model::VorsseeSecTaskInfo> tasks;
  if (!stages.empty()) {
    auto read = co_await ReadSecTasks(ctx, *talent_id, std::move(stages));
    if (!read) co_return read.error();
    tasks = std::move(*read);
  }
  const auto read = co_await ReadListSources(ctx, *talent_id, tasks);
  if (read.failure) {
    if (read.failure->read != SourceRead::kCampaigns) {
      frame::log::Console(read.failure->error.text);
    }
    co_return read.failure->error;
  }
  Json list = Json::array();
  for (const auto& t : tasks) {
    const EntryFields f = FieldsOf(t, read);
    if (f.selection == nullptr) {
      frame::log::Console("没查到选品");
    } else {
      frame::log::Console("--------------selection: " + frame::WriteJson(f.selection->ToJson()));
    }
    list.push_back(ListSecTaskSql(t, f));
  }
  Json data = Json::object();
  data["count"] = static_cast<int64_t>(tasks.size());
  data["sec_task"] = ListOrNull(std::move(list));
  co_return data;
}

Task<Status> UpdateStageAndStatus(db::Executor& ex, std::string task_id, int64_t stage,
                                  uint64_t assignment_status) {
  const db::Assignments values{{kSecTask.TaskStage, db::V(stage)},
                               {kSecTask.AssignmentStatus, db::V(assignment_status)}};
  const auto updated = co_await dao::VorsseeSecTaskInfo.Ctx(ex)
                           .Where(kSecTask.TaskId, db::V(task_id))
                           .Update(values);
  if (!updated) co_return updated.error();
  co_return Status::Ok();
}

Task<Result<ListSelectionSql>> GetDetailByTaskId(db::Executor& ex, std::string task_id) {
  const std::vector<std::string_view> columns{kSecTask.SelectionId};
  auto task_query = dao::VorsseeSecTaskInfo.Ctx(ex);
  task_query.Fields(columns).Where(kSecTask.TaskId, db::V(task_id));
  const auto task_row = co_await task_query.One();
  if (!task_row) co_return task_row.error();
  if (!task_row->has_value()) co_return Error{"sql: no rows in result set"};
  const std::string selection_id = db::AsString((*task_row)->at(kSecTask.SelectionId));
  frame::log::Console("selectionId: " + selection_id);

  const auto& c = dao::VorsseeSelectionInfo.C;
  const auto found =
      co_await dao::VorsseeSelectionInfo.Ctx(ex).Where(c.SelectionId, db::V(selection_id)).One();
  if (!found) co_return found.error();
  if (!found->has_value()) co_return Error{"sql: no rows in result set"};
  const auto s = model::VorsseeSelectionInfo::FromRow(**found);
  ListSelectionSql out;
  out.selection_name = s.selection_name;
  out.selection_id = s.selection_id;
  out.product_id = s.product_id;
  out.content_type = s.content_type;
  out.selection_status = s.selection_status;
  out.platform = s.platform;
  out.sample_num = std::to_string(s.sample_num);
  out.task_ddl = s.task_ddl;
  out.detail = s.detail;
  out.enterprise_id = s.enterprise_id;
  out.created_at = s.created_at;
  out.updated_at = s.updated_at;
  out.fail_reason = s.fail_reason;
  out.pass_at = s.pass_at;
  out.finish_at = s.finish_at;
  out.estimated_cost = s.estimated_cost;
  out.is_read = s.is_read;
  out.settlement_amount = s.settlement_amount;
  out.product_snap = s.product_snap;
  out.product_photo_snap = s.product_photo_snap;
  out.submit_at = s.submit_at;
  co_return out;
}

}  // namespace talent::selection
