#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/ids.h"
#include "frame/json_writer.h"
#include "frame/log.h"
#include "frame/session_info.h"
#include "model/tables.h"
#include "selection/selection_service.h"
#include "tasks/platform_index.h"
#include "tasks/snapshot.h"

namespace talent::selection {
namespace {

using frame::Json;

constexpr const char* kGetTalentInfoFailed = "Get talent info failed";
constexpr const char* kAddTaskFailed = "add Task data failed";
constexpr const char* kNoSampleLeft = "no sample left";
constexpr const char* kTeamNotFound = "team not found";

// Team reward rules of selection tasks carry this project type; their task
// form is the selection's task mode shifted by this much.
constexpr int64_t kSelectionProjectType = 2;
constexpr int64_t kTaskFormOffset = 3;
// A selection in this sample mode hands out one sample per sign-up, and its
// tasks start executing at once.
constexpr int64_t kSampleShipped = 2;
constexpr int64_t kStageSignedUp = 3;
constexpr int64_t kStageExecuting = 6;
constexpr int64_t kTeamFormed = 1;
constexpr int64_t kTeamRewarded = 2;
// Mark the transaction failures "the last sample was taken" and "a named team
// no longer meets its conditions" (not MySQL numbers).
constexpr int kSampleGone = -19;
constexpr int kTeamGone = -10;
// A drawn task id that is taken is drawn again this many times in all.
constexpr int kTaskIdTries = 5;

// The request record of a selection sign-up (SignSecTaskReq).
struct SignSecTaskReq {
  std::string selection_id;
  int64_t address_id = 0;
  std::string lead_team_id;
  std::string team_id;
};

// `product_price` of a product snapshot; nullopt when the text is not a
// product record (an empty text included). "null" decodes to no product.
std::optional<double> ProductPrice(const std::string& snap) {
  const auto j = nlohmann::json::parse(snap, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return 0.0;
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find("product_price");
  if (it == j.end() || it->is_null()) return 0.0;
  if (!it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A team's share of a task reward: `money` per cent, to six decimal places.
double TeamMoney(int64_t money, double task_reward) {
  return std::round(static_cast<double>(money) * task_reward / 100 * 1e6) / 1e6;
}

// The teams a sign-up may name: as lead, a team the caller leads for this
// selection; as the team signed up through, any team of this selection. The
// credits use the same conditions, so a team id shared with another campaign's
// team credits only this selection's.
db::Cond LeadTeam(const std::string& team_id, const std::string& talent_id,
                  const std::string& selection_id) {
  const auto& t = dao::VorsseeTalentTeam.C;
  return db::Cond::And({db::Cond::Eq(t.TeamId, db::V(team_id)),
                        db::Cond::Eq(t.TalentId, db::V(talent_id)),
                        db::Cond::Eq(t.SelectionId, db::V(selection_id))});
}

db::Cond JoinedTeam(const std::string& team_id, const std::string& selection_id) {
  const auto& t = dao::VorsseeTalentTeam.C;
  return db::Cond::And(
      {db::Cond::Eq(t.TeamId, db::V(team_id)), db::Cond::Eq(t.SelectionId, db::V(selection_id))});
}

// The reads of whether every team the request names (an empty id names none)
// is one it may name, and their verdict.
void AddTeamReads(db::Statements& ex, const SignSecTaskReq& in, const std::string& talent_id,
                  std::vector<db::Statement>& reads) {
  const auto& t = dao::VorsseeTalentTeam.C;
  const std::vector<std::string_view> key{t.Id};
  if (!in.lead_team_id.empty()) {
    reads.push_back(dao::VorsseeTalentTeam.Ctx(ex)
                        .Fields(key)
                        .Where(LeadTeam(in.lead_team_id, talent_id, in.selection_id))
                        .Limit(1)
                        .SelectStatement());
  }
  if (!in.team_id.empty()) {
    reads.push_back(dao::VorsseeTalentTeam.Ctx(ex)
                        .Fields(key)
                        .Where(JoinedTeam(in.team_id, in.selection_id))
                        .Limit(1)
                        .SelectStatement());
  }
}

Result<bool> TeamsMayBeNamed(const std::vector<Result<db::Rows>>& results, size_t first) {
  for (size_t i = first; i < results.size(); ++i) {
    if (!results[i]) return results[i].error();
    if (results[i]->empty()) return false;
  }
  return true;
}

// Credits one named team with a rule's points and money, each added by the
// database to the stored value so concurrent sign-ups all count. The credit
// must land on exactly one team that still meets the conditions it was
// checked against: another system may have given the team another leader or
// campaign since, and team ids are not a key of the table.
Task<Status> CreditTeam(db::Tx& tx, db::Cond team, int64_t point, double money) {
  const auto& t = dao::VorsseeTalentTeam.C;
  std::vector<db::Query::SetExpr> sets;
  sets.push_back({t.PointIncome, "`point_income`+?", {db::V(point)}});
  sets.push_back({t.MoneyIncome, "`money_income`+?", {db::V(money)}});
  const auto credited =
      co_await dao::VorsseeTalentTeam.Ctx(tx).Where(std::move(team)).UpdateExpr(sets);
  if (!credited) co_return credited.error();
  if (credited->affected_rows != 1) co_return Error{kTeamNotFound, kTeamGone};
  co_return Status::Ok();
}

Task<Status> MarkTeamRewarded(db::Tx& tx, db::Cond team) {
  const auto& t = dao::VorsseeTalentTeam.C;
  const db::Assignments status{{t.TeamStatus, db::V(kTeamRewarded)}};
  const auto marked = co_await dao::VorsseeTalentTeam.Ctx(tx)
                          .Where(std::move(team))
                          .Where(t.TeamStatus, db::V(kTeamFormed))
                          .Update(status);
  if (!marked) co_return marked.error();
  co_return Status::Ok();
}

// The rule lookup, the team credits, the sample and the new row: all or nothing.
Task<Status> WriteSignUp(db::Tx& tx, model::VorsseeSecTaskInfo& task,
                         const model::VorsseeSelectionInfo& selection, int64_t user_type) {
  const auto& rc = dao::VorsseeTeamRewardConfig.C;
  const auto rule_row = co_await dao::VorsseeTeamRewardConfig.Ctx(tx)
                            .Where(rc.ProjectType, db::V(kSelectionProjectType))
                            .Where(rc.TaskForm, db::V(selection.task_mode + kTaskFormOffset))
                            .Where(rc.ContentForm, db::V(selection.content_type))
                            .Where(rc.RewardReason, db::V(user_type))
                            .OrderAsc(rc.Id)
                            .One();
  if (!rule_row) {
    frame::log::Console(rule_row.error().text);
    co_return rule_row.error();
  }
  task.team_point = 0;
  task.team_income = 0;
  if (rule_row->has_value()) {
    const auto rule = model::VorsseeTeamRewardConfig::FromRow(**rule_row);
    task.team_point = rule.point;
    task.team_income = rule.money;
    const double money = TeamMoney(rule.money, task.task_reward);
    // A team named twice (led and joined) is credited twice. An empty id
    // names no team.
    std::vector<db::Cond> teams;
    if (!task.lead_team_id.empty()) {
      teams.push_back(LeadTeam(task.lead_team_id, task.talent_id, task.selection_id));
    }
    if (!task.team_id.empty()) teams.push_back(JoinedTeam(task.team_id, task.selection_id));
    for (const db::Cond& team : teams) {
      const Status credited = co_await CreditTeam(tx, team, rule.point, money);
      if (!credited) co_return credited;
    }
    for (const db::Cond& team : teams) {
      const Status marked = co_await MarkTeamRewarded(tx, team);
      if (!marked) co_return marked;
    }
  }

  task.task_stage = kStageSignedUp;
  if (selection.sample_mode == kSampleShipped) {
    // Only a sample still in stock is taken; the count never drops below 0.
    const auto& s = dao::VorsseeSelectionInfo.C;
    std::vector<db::Query::SetExpr> sets;
    sets.push_back({s.RemainNum, "`remain_num`-1", {}});
    const auto taken = co_await dao::VorsseeSelectionInfo.Ctx(tx)
                           .Where(s.SelectionId, db::V(selection.selection_id))
                           .Where(db::Cond::Gt(s.RemainNum, db::V(0)))
                           .UpdateExpr(sets);
    if (!taken) co_return taken.error();
    if (taken->affected_rows == 0) co_return Error{kNoSampleLeft, kSampleGone};
    task.task_stage = kStageExecuting;
  }
  // The database numbers the row.
  db::Assignments row = task.ToAssignments();
  const auto& tc = dao::VorsseeSecTaskInfo.C;
  std::erase_if(row, [&tc](const auto& a) { return a.first == tc.Id; });
  const auto inserted = co_await dao::VorsseeSecTaskInfo.Ctx(tx).Insert(row);
  if (!inserted) co_return inserted.error();
  co_return Status::Ok();
}

}  // namespace

Task<TalentHttpResult> IsSignUpSecTask(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  int64_t selection_id = r.Int("selection_id", -1);
  if (r.error()) selection_id = -1;

  const auto& c = dao::VorsseeSecTaskInfo.C;
  const auto found = co_await dao::VorsseeSecTaskInfo.Ctx(ctx.db)
                         .Where(c.SelectionId, db::V(std::to_string(selection_id)))
                         .Where(c.TalentId, db::V(*talent_id))
                         .OrderAsc(c.Id)
                         .One();
  if (!found) co_return TalentHttpResult::Fail(-1, found.error().text);

  Json data = Json::object();
  if (found->has_value()) {
    data["is_sign"] = 1;
    data["sec_task_info"] = model::VorsseeSecTaskInfo::FromRow(**found).ToJson();
  } else {
    data["is_sign"] = 0;
    data["sec_task_info"] = nullptr;
  }
  frame::log::Console("判断报名*********" + frame::WriteJson(data));
  co_return TalentHttpResult::Ok(std::move(data));
}

Task<TalentHttpResult> SignUpSecTask(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  frame::FieldReader r(ctx.req.params(), frame::Source::kForm);
  SignSecTaskReq in;
  in.selection_id = r.Str("selection_id");
  in.address_id = r.Int("address_id");
  in.lead_team_id = r.Str("lead_team_id");
  in.team_id = r.Str("team_id");
  if (r.error() || in.address_id < 0) co_return TalentHttpResult::Fail(-2, "parse param error");

  // What the request names is read in one hand-over: the selection, the
  // talent, the address and the teams; what the selection names (its
  // platform and the caller's account there) in a second. The answers are
  // judged in the order the reads were once made one by one.
  const auto& sc = dao::VorsseeSelectionInfo.C;
  const auto& tc = dao::VorseeTalentInfo.C;
  std::vector<db::Statement> reads;
  reads.push_back(dao::VorsseeSelectionInfo.Ctx(ctx.db)
                      .Where(sc.SelectionId, db::V(in.selection_id))
                      .OneStatement());
  reads.push_back(dao::VorseeTalentInfo.Ctx(ctx.db).Where(tc.Id, db::V(*talent_id)).OneStatement());
  reads.push_back(tasks::SignUpAddressRead(ctx.db, *talent_id, in.address_id));
  constexpr size_t kTeamReads = 3;
  AddTeamReads(ctx.db, in, *talent_id, reads);
  const auto named = co_await ctx.db.QueryEach(std::move(reads));

  if (!named[0]) co_return TalentHttpResult::Fail(-3, named[0].error().text);
  if (named[0]->empty()) co_return TalentHttpResult::Fail(-3, "selection not found");
  const auto selection = model::VorsseeSelectionInfo::FromRow(named[0]->front());

  const auto& ac = dao::VorseePlatformAccountInfo.C;
  std::vector<db::Statement> by_selection;
  by_selection.push_back(tasks::PlatformRead(ctx.db, selection.platform));
  by_selection.push_back(dao::VorseePlatformAccountInfo.Ctx(ctx.db)
                             .Where(ac.TalentId, db::V(*talent_id))
                             .Where(ac.PlatformId, db::V(selection.platform))
                             .OrderAsc(ac.AccountId)
                             .OneStatement());
  const auto platformed = co_await ctx.db.QueryEach(std::move(by_selection));
  if (!platformed[0]) co_return TalentHttpResult::Fail(-3, platformed[0].error().text);
  const auto platform = tasks::PlatformOf(*platformed[0]);

  const auto price = ProductPrice(selection.product_snap);
  if (!price) co_return TalentHttpResult::Fail(-3, "json Unmarshal failed");

  if (!named[1] || named[1]->empty()) co_return TalentHttpResult::Fail(-4, kGetTalentInfoFailed);
  const auto talent = model::VorseeTalentInfo::FromRow(named[1]->front());

  if (!platformed[1]) co_return TalentHttpResult::Fail(-5, platformed[1].error().text);
  if (platformed[1]->empty()) co_return TalentHttpResult::Fail(-5, "platform account not found");
  const auto account = model::VorseePlatformAccountInfo::FromRow(platformed[1]->front());

  if (!named[2]) co_return TalentHttpResult::Fail(-6, named[2].error().text);
  const auto address = tasks::SignUpAddressOf(*named[2]);

  model::VorsseeSecTaskInfo task;
  task.selection_id = in.selection_id;
  task.talent_id = *talent_id;
  task.account_id = account.account_id;
  task.talent_platform_info_snap = tasks::PlatformInfoSnap(account, platform);
  task.talent_personal_info_snap = tasks::PersonalInfoSnap(talent);
  task.talent_post_addr_snap = tasks::SignUpAddressSnap(address);
  task.task_reward = selection.task_reward;
  task.talent_payment = *price;
  task.task_mode = selection.task_mode;
  task.sample_mode = selection.sample_mode;
  task.task_status = 1;
  task.create_date = db::DateTime::Now();
  task.update_at = db::DateTime::Now();
  task.complete_status = 1;
  task.logistics_status = 1;
  task.assignment_status = 1;
  task.withdraw_status = 1;
  task.lead_team_id = in.lead_team_id;
  task.team_id = in.team_id;

  const auto teams_ok = TeamsMayBeNamed(named, kTeamReads);
  if (!teams_ok) co_return TalentHttpResult::Fail(-10, teams_ok.error().text);
  if (!*teams_ok) co_return TalentHttpResult::Fail(-10, kTeamNotFound);

  // A drawn id that is taken rolls the whole sign-up back; it is drawn again.
  // A deadlock between sign-ups crediting the same teams in opposite order is
  // run again by the pool (the body rereads everything it writes).
  for (int attempt = 0; attempt < kTaskIdTries; ++attempt) {
    try {
      task.task_id =
          frame::GetUuid::GetTaskId(selection.selection_id, selection.enterprise_id, *talent_id);
    } catch (const std::invalid_argument& e) {
      // Ids too short to draw from: no task can be made for this selection.
      frame::log::Std().error("selection {}: {}", selection.selection_id, e.what());
      break;
    }
    const Status done = co_await ctx.db.Transaction([&](db::Tx& tx) -> Task<Status> {
      co_return co_await WriteSignUp(tx, task, selection, talent.user_type);
    });
    if (done) {
      Json data = Json::object();
      data["task_id"] = task.task_id;
      co_return TalentHttpResult::Ok(std::move(data));
    }
    if (done.error().code == kSampleGone) co_return TalentHttpResult::Fail(-19, kNoSampleLeft);
    if (done.error().code == kTeamGone) co_return TalentHttpResult::Fail(-10, kTeamNotFound);
    // A drawn task id was taken: nothing was written, and the sign-up is tried
    // again with another.
    if (done.error().kind != ErrorKind::kDuplicateKey) break;
  }
  co_return TalentHttpResult::Fail(-18, kAddTaskFailed);
}

}  // namespace talent::selection
