/*
 * Lists the signed-in talent's seeding tasks in three groups: ready to withdraw, being withdrawn
 * and withdrawn. It reads the tasks first, then the platforms and the tasks' projects in one
 * hand-over, and joins them in memory to give each task its project and platform details. The
 * platforms may come from the reference cache, while tasks and projects are read afresh. A failed
 * read fails the whole request, but a task whose project is not found is still listed.
 */
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dao/tables.h"
#include "db/reference_cache.h"
#include "earnings/earnings_service.h"
#include "frame/session_info.h"
#include "model/tables.h"
#include "tasks/json_fields.h"
#include "tasks/platform_index.h"

namespace talent::earnings {
namespace {

using frame::Json;
using tasks::PlatformIndex;

// A seeding task's withdraw_status, shifted by one against the incomes'.
constexpr int64_t kCanWithdraw = 2;
constexpr int64_t kWithdrawing = 3;
constexpr int64_t kWithdrawn = 4;

// project may be null; the four fields taken from it are then empty text, while the task's own
// amounts and dates are still filled in.
Json TaskItem(const model::VorseeTaskInfo& task, const model::ProjectInfo* project,
              const PlatformIndex& platforms) {
  Json j = Json::object();
  j["task_id"] = task.task_id;
  j["project_name"] = project ? project->project_name : "";
  j["platform_icon_url"] = project ? platforms.Icon(project->project_platform) : "";
  j["platform_name"] = project ? platforms.Name(project->project_platform) : "";
  j["product_photo"] = project ? project->product_photo_snap : "";
  j["task_reward"] = task.task_reward;
  j["settle_amount"] = task.settle_amount;
  j["complete_date"] = tasks::DateTimeJson(task.complete_date);
  j["withdraw_date"] = tasks::DateTimeJson(task.withdraw_date);
  j["checked"] = false;
  return j;
}

}  // namespace

Task<TalentHttpResult> GetWithdrawTaskInfo(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, "Get talent info failed");

  const auto& t = dao::VorseeTaskInfo.C;
  // This filter also guards the grouping below: only these three states come back, and each has
  // its list made in advance.
  std::vector<db::Value> states{db::V(kCanWithdraw), db::V(kWithdrawing), db::V(kWithdrawn)};
  const auto rows = co_await dao::VorseeTaskInfo.Ctx(ctx.db)
                        .Where(t.TalentId, db::V(*talent_id))
                        .Where(db::Cond::In(t.WithdrawStatus, std::move(states)))
                        .All();
  if (!rows) co_return TalentHttpResult::Fail(-1, "Get task list failed");

  std::vector<model::VorseeTaskInfo> tasks;
  std::vector<db::Value> project_ids;
  for (const auto& row : *rows) {
    tasks.push_back(model::VorseeTaskInfo::FromRow(row));
    project_ids.push_back(db::V(tasks.back().project_id));
  }

  // All three lists exist from the start, so a state without tasks still has an array to hand to
  // the reply.
  std::map<int64_t, Json> lists{
      {kCanWithdraw, Json::array()}, {kWithdrawing, Json::array()}, {kWithdrawn, Json::array()}};
  // Without tasks there are no project ids to look up, so the second round of reads is skipped and
  // the reply is still a success with its three members.
  if (!tasks.empty()) {
    const auto& p = dao::ProjectInfo.C;
    const std::vector<std::string_view> project_fields{p.ProjectId, p.ProjectName,
                                                       p.ProjectPlatform, p.ProductPhotoSnap};
    std::vector<db::Statement> reads;
    // Pushed first, so results[0] holds the platforms and results[1] the projects.
    reads.push_back(db::Reference(dao::InfoThirdPlatform.Ctx(ctx.db).SelectStatement()));
    reads.push_back(dao::ProjectInfo.Ctx(ctx.db)
                        .Fields(project_fields)
                        .Where(db::Cond::In(p.ProjectId, std::move(project_ids)))
                        .SelectStatement());
    const auto results =
        co_await db::QueryEachWith(ctx.app.components.reference, ctx.db, std::move(reads));
    if (!results[0]) co_return TalentHttpResult::Fail(-1, "Get platform failed");
    if (!results[1]) co_return TalentHttpResult::Fail(-1, "Get fullproject info failed");

    const PlatformIndex platforms(*results[0]);
    std::map<std::string, model::ProjectInfo> projects;
    for (const auto& row : *results[1]) {
      auto project = model::ProjectInfo::FromRow(row);
      // The id is copied out first because the project itself is moved into the map. emplace keeps
      // the first row if an id comes twice.
      const std::string id = project.project_id;
      projects.emplace(id, std::move(project));
    }
    for (const auto& task : tasks) {
      const auto found = projects.find(task.project_id);
      // Points into the map, which no longer changes, so the pointer stays valid while the item is
      // built. Tasks of one project share the same entry.
      const model::ProjectInfo* project = found == projects.end() ? nullptr : &found->second;
      lists[task.withdraw_status].push_back(TaskItem(task, project, platforms));
    }
  }

  Json data = Json::object();
  // The lists are moved out here, so lists must not be read after this.
  data["can_withdraw_task_info_list"] = tasks::ListOrNull(std::move(lists[kCanWithdraw]));
  data["withdrawing_task_info_list"] = tasks::ListOrNull(std::move(lists[kWithdrawing]));
  data["withdrawed_task_info_list"] = tasks::ListOrNull(std::move(lists[kWithdrawn]));
  co_return TalentHttpResult::Ok(std::move(data));
}

}  // namespace talent::earnings
