/*
 * Answers two requests of the signed-in talent: the incomes in one withdrawal state, and the point
 * balance with its movements. Both take the talent id from the session first and filter their
 * reads by it. The income list is built in two steps: the incomes are read and their campaign ids
 * collected, then platforms, projects and selections are read together and joined in memory to
 * find each icon. The platform table may come from the reference cache. The point request needs no
 * such join and sends its two reads straight to the database.
 */
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dao/tables.h"
#include "db/reference_cache.h"
#include "earnings/earnings_service.h"
#include "frame/http_types.h"
#include "frame/session_info.h"
#include "model/tables.h"
#include "tasks/json_fields.h"
#include "tasks/platform_index.h"

namespace talent::earnings {
namespace {

using frame::Json;
using tasks::PlatformIndex;

constexpr const char* kGetTalentInfoFailed = "Get talent info failed";

// Income kinds by campaign.
constexpr int64_t kProjectIncome = 1;
constexpr int64_t kSelectionIncome = 2;

Json IncomeItem(const model::VorsseeTalentIncome& in, const std::string& icon) {
  const bool project = in.type == kProjectIncome;
  Json j = Json::object();
  j["id"] = in.id;
  // A selection income puts its selection and sectask ids under the same two keys as a project
  // income, so the client reads one shape and tells them apart by type.
  j["project_id"] = project ? in.project_id : in.selection_id;
  j["task_id"] = project ? in.task_id : in.sectask_id;
  j["brand_name"] = in.brand_name;
  j["task_name"] = in.task_name;
  j["type"] = in.type;
  j["photo_url"] = in.photo_url;
  j["team_id"] = in.team_id;
  j["income"] = in.income;
  j["income_type"] = in.income_type;
  j["withdraw_status"] = in.withdraw_status;
  j["income_at"] = tasks::DateTimeJson(in.income_at);
  j["withdraw_at"] = tasks::DateTimeJson(in.withdraw_at);
  j["platform_icon_url"] = icon;
  return j;
}

}  // namespace

Task<TalentHttpResult> GetTalentIncomeInfo(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  frame::FieldReader r(ctx.req.params(), frame::Source::kForm);
  const int64_t state = r.Int("type");
  r.Str("search_input");  // accepted for the client's sake; the list is not filtered by it
  // One check after both reads covers either field.
  if (r.error()) co_return TalentHttpResult::Fail(-2, "params error");

  const auto& c = dao::VorsseeTalentIncome.C;
  const auto rows = co_await dao::VorsseeTalentIncome.Ctx(ctx.db)
                        .Where(c.TalentId, db::V(*talent_id))
                        .Where(c.WithdrawStatus, db::V(state))
                        .OrderAsc(c.Id)
                        .All();
  if (!rows) co_return TalentHttpResult::Fail(-3, rows.error().text);

  // Other kinds of income are not shown.
  std::vector<model::VorsseeTalentIncome> incomes;
  // The ids are split by kind because each kind is looked up in its own table. Several incomes of
  // one campaign add its id more than once.
  std::vector<db::Value> project_ids, selection_ids;
  for (const auto& row : *rows) {
    auto income = model::VorsseeTalentIncome::FromRow(row);
    if (income.type == kProjectIncome) {
      project_ids.push_back(db::V(income.project_id));
    } else if (income.type == kSelectionIncome) {
      selection_ids.push_back(db::V(income.selection_id));
    } else {
      continue;
    }
    incomes.push_back(std::move(income));
  }
  // An empty result is a success without a list, and it saves the second round of reads. Past this
  // point at least one of the two id lists has an entry.
  if (incomes.empty()) co_return TalentHttpResult::Ok();

  // The platforms, the projects and the selections: one query each, read in
  // one hand-over whatever the number of incomes.
  const auto& p = dao::ProjectInfo.C;
  const auto& s = dao::VorsseeSelectionInfo.C;
  const std::vector<std::string_view> project_fields{p.ProjectId, p.ProjectPlatform};
  const std::vector<std::string_view> selection_fields{s.SelectionId, s.Platform};
  std::vector<db::Statement> reads;
  // The order of these pushes fixes the indexes used on results below: 0 platforms, 1 projects, 2
  // selections. Only the platforms are marked as reference, so project and selection changes show
  // at once.
  reads.push_back(db::Reference(dao::InfoThirdPlatform.Ctx(ctx.db).SelectStatement()));
  reads.push_back(dao::ProjectInfo.Ctx(ctx.db)
                      .Fields(project_fields)
                      .Where(db::Cond::In(p.ProjectId, std::move(project_ids)))
                      .SelectStatement());
  reads.push_back(dao::VorsseeSelectionInfo.Ctx(ctx.db)
                      .Fields(selection_fields)
                      .Where(db::Cond::In(s.SelectionId, std::move(selection_ids)))
                      .SelectStatement());
  const auto results =
      co_await db::QueryEachWith(ctx.app.components.reference, ctx.db, std::move(reads));
  // Each result carries its own failure, so all three are checked before any is dereferenced.
  if (!results[0]) co_return TalentHttpResult::Fail(-1, "Get platform failed");
  if (!results[1] || !results[2])
    co_return TalentHttpResult::Fail(-1, "Get fullproject info failed");

  const PlatformIndex platforms(*results[0]);
  // Two maps, because a project and a selection could share an id and must not answer for each
  // other. The ids are read as text to match the string ids on the incomes.
  std::map<std::string, int64_t> project_platform, selection_platform;
  for (const auto& row : *results[1]) {
    project_platform[db::AsString(row.at(p.ProjectId))] = db::AsInt(row.at(p.ProjectPlatform));
  }
  for (const auto& row : *results[2]) {
    selection_platform[db::AsString(row.at(s.SelectionId))] = db::AsInt(row.at(s.Platform));
  }

  // Walks the incomes rather than the campaign rows, so the list keeps the id order of the first
  // query and an income without a campaign still appears.
  Json list = Json::array();
  for (const auto& income : incomes) {
    const auto& by_campaign = income.type == kProjectIncome ? project_platform : selection_platform;
    const auto found =
        by_campaign.find(income.type == kProjectIncome ? income.project_id : income.selection_id);
    // A missing campaign or platform shows no icon; it is not an error.
    const std::string icon = found == by_campaign.end() ? "" : platforms.Icon(found->second);
    list.push_back(IncomeItem(income, icon));
  }
  co_return TalentHttpResult::Ok(std::move(list));
}

// Reads the movements and the balance in one hand-over; if either fails, the whole request fails
// with that read's error text.
Task<TalentHttpResult> GetTalentPointInfo(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, talent_id.error().text);

  const auto& pr = dao::VorsseeTalentPointRecord.C;
  const auto& t = dao::VorseeTalentInfo.C;
  const std::vector<std::string_view> point_field{t.Point};
  std::vector<db::Statement> reads;
  reads.push_back(dao::VorsseeTalentPointRecord.Ctx(ctx.db)
                      .Where(pr.TalentId, db::V(*talent_id))
                      .OrderAsc(pr.IncomeAt)
                      .OrderAsc(pr.Id)
                      .SelectStatement());
  reads.push_back(dao::VorseeTalentInfo.Ctx(ctx.db)
                      .Fields(point_field)
                      .Where(t.Id, db::V(*talent_id))
                      .Limit(1)
                      .SelectStatement());
  const auto results = co_await ctx.db.QueryEach(std::move(reads));
  for (const auto& result : results) {
    if (!result) co_return TalentHttpResult::Fail(-2, result.error().text);
  }

  Json records = Json::array();
  for (const auto& row : *results[0]) {
    records.push_back(model::VorsseeTalentPointRecord::FromRow(row).ToJson());
  }
  // A talent without a row shows 0 points instead of failing, and the check keeps front() off an
  // empty result.
  const int64_t point = results[1]->empty() ? 0 : db::AsInt(results[1]->front().at(t.Point));
  Json data = Json::object();
  data["point"] = point;
  data["talent_point_record"] = tasks::ListOrNull(std::move(records));
  co_return TalentHttpResult::Ok(std::move(data));
}

}  // namespace talent::earnings
