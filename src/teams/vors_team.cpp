#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/talent_claim.h"
#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/ids.h"
#include "frame/log.h"
#include "frame/session_info.h"
#include "model/tables.h"
#include "tasks/json_fields.h"
#include "teams/team_service.h"

namespace talent::teams {
namespace {

using frame::Json;

constexpr const char* kGetTalentInfoFailed = "Get talent info failed";
constexpr const char* kDataQueryFailed = "data query failed";
constexpr const char* kParseParamError = "parse param error";
constexpr const char* kSelectFailed = "mysql select failed";

constexpr int64_t kProjectTeam = 1;
constexpr int64_t kSelectionTeam = 2;
constexpr int64_t kTeamCreated = 1;
constexpr int64_t kTeamEnded = 3;

// A drawn team id that is taken is drawn again this many times in all; so is
// one whose creation deadlocked with a concurrent creation of the same id.
constexpr int kTeamIdTries = 5;
// The team id takes the last 3 characters of the joined campaign ids and the
// last 2 of the talent id.
constexpr size_t kCampaignTail = 3;
constexpr size_t kTalentTail = 2;

const auto& kTeam = dao::VorsseeTalentTeam.C;

// The condition that picks the caller's team for one campaign.
db::Cond CampaignTeam(const std::string& talent_id, bool project, const std::string& project_id,
                      const std::string& selection_id) {
  return db::Cond::And({
      db::Cond::Eq(kTeam.TalentId, db::V(talent_id)),
      project ? db::Cond::Eq(kTeam.ProjectId, db::V(project_id))
              : db::Cond::Eq(kTeam.SelectionId, db::V(selection_id)),
  });
}

// What a team takes over from its project or selection.
struct Campaign {
  std::string name;
  int64_t platform = 0;
  std::string photo_snap;
};

Task<Result<std::optional<Campaign>>> ReadCampaign(Context& ctx, bool project,
                                                   const std::string& project_id,
                                                   const std::string& selection_id) {
  if (project) {
    const auto& p = dao::ProjectInfo.C;
    const std::vector<std::string_view> fields{p.ProjectName, p.ProjectPlatform,
                                               p.ProductPhotoSnap};
    const auto row = co_await dao::ProjectInfo.Ctx(ctx.db)
                         .Fields(fields)
                         .Where(p.ProjectId, db::V(project_id))
                         .One();
    if (!row) co_return row.error();
    if (!row->has_value()) co_return std::optional<Campaign>();
    const auto info = model::ProjectInfo::FromRow(**row);
    Campaign campaign;
    campaign.name = info.project_name;
    campaign.platform = info.project_platform;
    campaign.photo_snap = info.product_photo_snap;
    co_return std::optional<Campaign>(std::move(campaign));
  }
  const auto& s = dao::VorsseeSelectionInfo.C;
  const std::vector<std::string_view> fields{s.SelectionName, s.Platform, s.ProductPhotoSnap};
  const auto row = co_await dao::VorsseeSelectionInfo.Ctx(ctx.db)
                       .Fields(fields)
                       .Where(s.SelectionId, db::V(selection_id))
                       .One();
  if (!row) co_return row.error();
  if (!row->has_value()) co_return std::optional<Campaign>();
  const auto info = model::VorsseeSelectionInfo::FromRow(**row);
  frame::log::Console("ProductPhotoSnap: " + info.product_photo_snap);
  Campaign campaign;
  campaign.name = info.selection_name;
  campaign.platform = info.platform;
  campaign.photo_snap = info.product_photo_snap;
  co_return std::optional<Campaign>(std::move(campaign));
}

// The stage condition of one group of a task table; nullopt when the group
// does not exist, an empty And when it takes every stage.
std::optional<db::Cond> StageGroup(int64_t type, int64_t stage, std::string_view col) {
  if (type == kProjectTeam) {
    switch (stage) {
      case 1:
        return db::Cond::And({});
      case 2:
        return db::Cond::And({db::Cond::Gt(col, db::V(3)), db::Cond::Lt(col, db::V(15))});
      case 3:
        return db::Cond::Eq(col, db::V(15));
      case 4:
        return db::Cond::Eq(col, db::V(16));
      default:
        return std::nullopt;
    }
  }
  if (type == kSelectionTeam) {
    switch (stage) {
      case 1:
        return db::Cond::And({});
      case 2:
        return db::Cond::And({db::Cond::Gt(col, db::V(4)), db::Cond::Lt(col, db::V(9))});
      case 3:
        return db::Cond::Eq(col, db::V(9));
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// The tasks of a team: those signed up through it and the leader's own.
template <class Columns>
db::Cond InTeam(const Columns& c, const std::string& team_id) {
  return db::Cond::Or(
      {db::Cond::Eq(c.TeamId, db::V(team_id)), db::Cond::Eq(c.LeadTeamId, db::V(team_id))});
}

// The reads of a team's detail, in one hand-over: whether the caller leads
// the team, whether the caller has a task in it, and its tasks in the group.
template <class Dao>
std::vector<db::Statement> DetailReads(Context& ctx, const Dao& tasks, const std::string& team_id,
                                       const std::string& caller, const db::Cond& group) {
  const auto& c = tasks.C;
  const std::vector<std::string_view> team_key{kTeam.Id};
  const std::vector<std::string_view> task_key{c.TaskId};
  std::vector<db::Statement> reads;
  reads.push_back(dao::VorsseeTalentTeam.Ctx(ctx.db)
                      .Fields(team_key)
                      .Where(kTeam.TeamId, db::V(team_id))
                      .Where(kTeam.TalentId, db::V(caller))
                      .Limit(1)
                      .SelectStatement());
  reads.push_back(tasks.Ctx(ctx.db)
                      .Fields(task_key)
                      .Where(c.TalentId, db::V(caller))
                      .Where(InTeam(c, team_id))
                      .Limit(1)
                      .SelectStatement());
  reads.push_back(tasks.Ctx(ctx.db).Where(InTeam(c, team_id)).Where(group).SelectStatement());
  return reads;
}

Json TeamTaskItem(const std::string& personal_snap, int64_t point, double money, int64_t stage,
                  int64_t default_status) {
  const TeamMember member = MemberOf(personal_snap);
  Json j = Json::object();
  j["avatar"] = member.avatar;
  j["talent_wx_nickname"] = member.nickname;
  j["point_income"] = point;
  j["money_income"] = money;
  j["task_stage"] = stage;
  j["cur_default_status"] = default_status;
  return j;
}

}  // namespace

Task<TalentHttpResult> AddVorsTeam(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  frame::FieldReader r(ctx.req.params(), frame::Source::kForm);
  const int64_t project_type = r.Int("project_type");
  const std::string project_id = r.Str("project_id");
  const std::string selection_id = r.Str("selection_id");
  if (r.error()) co_return TalentHttpResult::Fail(-2, "params error");
  // Every kind other than a seeding project is a selection.
  const bool project = project_type == kProjectTeam;

  const std::vector<std::string_view> team_key{kTeam.TeamId};
  const auto existing = co_await dao::VorsseeTalentTeam.Ctx(ctx.db)
                            .Fields(team_key)
                            .Where(CampaignTeam(*talent_id, project, project_id, selection_id))
                            .OrderAsc(kTeam.Id)
                            .One();
  if (!existing) co_return TalentHttpResult::Fail(-3, kDataQueryFailed);
  if (existing->has_value()) {
    co_return TalentHttpResult::Ok(db::AsString((*existing)->at(kTeam.TeamId)));
  }

  const auto campaign = co_await ReadCampaign(ctx, project, project_id, selection_id);
  if (!campaign || !campaign->has_value()) co_return TalentHttpResult::Fail(-3, kDataQueryFailed);
  const auto photo = MainPhoto((*campaign)->photo_snap);
  if (!photo) co_return TalentHttpResult::Fail(-3, photo.error().text);
  frame::log::Console("productPhotos: " + photo->decoded);

  // Ids too short for the team id (a campaign stored under a very short id)
  // are refused like an unreadable request.
  if ((project_id + selection_id).size() < kCampaignTail || talent_id->size() < kTalentTail) {
    co_return TalentHttpResult::Fail(-3, kDataQueryFailed);
  }

  model::VorsseeTalentTeam team;
  team.talent_id = *talent_id;
  team.project_id = project_id;
  team.selection_id = selection_id;
  team.project_type = project_type;
  team.project_name = (*campaign)->name;
  team.project_photo = photo->photo_url;
  team.platform = (*campaign)->platform;
  team.team_status = kTeamCreated;
  team.create_at = db::DateTime::Now();
  // One team per caller and campaign: every creation claims the caller's
  // talent row first and looks for the team after the claim, so concurrent
  // creations by one caller, on any database node, take effect one after
  // another and each finds the team of the one before.
  //
  // Team ids are not a key of the table (it is shared), so a drawn id is also
  // looked up with a locking read: a concurrent insert of the same id by
  // another talent (same campaign and talent-id tails, same draw of 100,000)
  // waits for this one, or deadlocks with it and is drawn again. That holds
  // on one database node only: no key covers the id for a cluster to certify.
  const std::vector<std::string_view> id_key{kTeam.Id};
  for (int attempt = 0; attempt < kTeamIdTries; ++attempt) {
    const std::string drawn = frame::GetUuid::GetTeamId(project_id, selection_id, *talent_id);
    std::string answered;
    bool id_taken = false;
    const Status done = co_await ctx.db.Transaction([&](db::Tx& tx) -> Task<Status> {
      // Each run decides anew (the pool may run it again).
      answered.clear();
      id_taken = false;
      const auto claimed = co_await account::ClaimTalent(tx, *talent_id);
      if (!claimed) co_return claimed.error();
      if (!*claimed) co_return Error{"talent " + *talent_id + " not found"};
      const auto made = co_await dao::VorsseeTalentTeam.Ctx(tx)
                            .Fields(team_key)
                            .Where(CampaignTeam(*talent_id, project, project_id, selection_id))
                            .OrderAsc(kTeam.Id)
                            .One();
      if (!made) co_return made.error();
      if (made->has_value()) {
        answered = db::AsString((*made)->at(kTeam.TeamId));
        co_return Status::Ok();
      }
      const auto taken = co_await dao::VorsseeTalentTeam.Ctx(tx)
                             .Fields(id_key)
                             .Where(kTeam.TeamId, db::V(drawn))
                             .ForUpdate()
                             .One();
      if (!taken) co_return taken.error();
      if (taken->has_value()) {
        id_taken = true;
        co_return Error{"team id " + drawn + " taken"};
      }
      team.team_id = drawn;
      db::Assignments row = team.ToAssignments();
      // The database numbers the row.
      std::erase_if(row, [](const auto& column) { return column.first == kTeam.Id; });
      const auto inserted = co_await dao::VorsseeTalentTeam.Ctx(tx).Insert(row);
      if (!inserted) co_return inserted.error();
      answered = drawn;
      co_return Status::Ok();
    });
    if (done) co_return TalentHttpResult::Ok(answered);
    if (!id_taken && done.error().kind != ErrorKind::kConflict) {
      frame::log::Std().error("add team for talent {}: {}", *talent_id, done.error().text);
      break;
    }
  }
  co_return TalentHttpResult::Fail(-4, "VorsseeTalentTeam Insert failed");
}

Task<TalentHttpResult> GetLeadVorsTeamId(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  frame::FieldReader q(ctx.req.params(), frame::Source::kQuery);
  int64_t project_type = q.Int("project_type", -1);
  if (q.error()) project_type = -1;
  frame::FieldReader any(ctx.req.params(), frame::Source::kAny);
  const std::string project_id = any.Str("project_id");
  const std::string selection_id = any.Str("selection_id");
  const bool project = project_type == kProjectTeam;

  // The count and the first team from one read: a talent has one team per
  // campaign, rarely more.
  const std::vector<std::string_view> team_key{kTeam.TeamId};
  const auto teams = co_await dao::VorsseeTalentTeam.Ctx(ctx.db)
                         .Fields(team_key)
                         .Where(CampaignTeam(*talent_id, project, project_id, selection_id))
                         .OrderAsc(kTeam.Id)
                         .All();
  if (!teams) co_return TalentHttpResult::Fail(-3, kDataQueryFailed);
  Json data = Json::object();
  data["team_id"] = teams->empty() ? "" : db::AsString(teams->front().at(kTeam.TeamId));
  data["num"] = static_cast<int64_t>(teams->size());
  co_return TalentHttpResult::Ok(std::move(data));
}

Task<TalentHttpResult> GetVorsseeTeamList(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  frame::FieldReader q(ctx.req.params(), frame::Source::kQuery);
  const int64_t status = q.Int("status");
  if (q.error() || status == 0) co_return TalentHttpResult::Fail(-2, kParseParamError);

  const std::vector<std::string_view> income_fields{kTeam.PointIncome, kTeam.MoneyIncome};
  std::vector<db::Statement> reads;
  reads.push_back(dao::VorsseeTalentTeam.Ctx(ctx.db)
                      .Where(kTeam.TalentId, db::V(*talent_id))
                      .Where(kTeam.TeamStatus, db::V(status))
                      .SelectStatement());
  reads.push_back(dao::VorsseeTalentTeam.Ctx(ctx.db)
                      .Fields(income_fields)
                      .Where(kTeam.TalentId, db::V(*talent_id))
                      .Where(kTeam.TeamStatus, db::V(kTeamEnded))
                      .SelectStatement());
  const auto results = co_await ctx.db.QueryEach(std::move(reads));
  for (const auto& result : results) {
    if (!result) co_return TalentHttpResult::Fail(-3, kSelectFailed);
  }

  Json list = Json::array();
  for (const auto& row : *results[0])
    list.push_back(model::VorsseeTalentTeam::FromRow(row).ToJson());
  int64_t points = 0;
  double money = 0;
  for (const auto& row : *results[1]) {
    points += db::AsInt(row.at(kTeam.PointIncome));
    money += db::AsDouble(row.at(kTeam.MoneyIncome));
  }
  Json data = Json::object();
  data["vors_team_list"] = tasks::ListOrNull(std::move(list));
  data["num"] = static_cast<int64_t>(results[0]->size());
  data["point_income"] = points;
  data["money_income"] = money;
  co_return TalentHttpResult::Ok(std::move(data));
}

Task<TalentHttpResult> GetVorsseeTeamDetail(Context& ctx) {
  frame::FieldReader q(ctx.req.params(), frame::Source::kQuery);
  const std::string team_id = q.Str("id");
  const int64_t type = q.Int("type");
  const int64_t stage = q.Int("stage");
  if (q.error() || team_id.empty() || type == 0 || stage == 0) {
    co_return TalentHttpResult::Fail(-2, kParseParamError);
  }
  // Both task tables name the stage column alike.
  const auto group = StageGroup(type, stage, dao::VorseeTaskInfo.C.TaskStage);
  if (!group) co_return TalentHttpResult::Fail(-2, kParseParamError);

  // The tasks of a team are shown to its leader and its members only; anyone
  // else sees what a team without tasks shows.
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Ok();

  std::vector<db::Statement> reads =
      type == kProjectTeam ? DetailReads(ctx, dao::VorseeTaskInfo, team_id, *talent_id, *group)
                           : DetailReads(ctx, dao::VorsseeSecTaskInfo, team_id, *talent_id, *group);
  const auto results = co_await ctx.db.QueryEach(std::move(reads));
  for (const auto& result : results) {
    if (!result) co_return TalentHttpResult::Fail(-3, kSelectFailed);
  }
  if (results[0]->empty() && results[1]->empty()) co_return TalentHttpResult::Ok();

  Json list = Json::array();
  for (const auto& row : *results[2]) {
    if (type == kProjectTeam) {
      const auto task = model::VorseeTaskInfo::FromRow(row);
      list.push_back(TeamTaskItem(task.talent_personal_info_snap, task.team_point, task.team_income,
                                  task.task_stage, task.cur_default_type));
    } else {
      // A selection task's team_income is a percentage of its reward.
      const auto task = model::VorsseeSecTaskInfo::FromRow(row);
      const double money = static_cast<double>(task.team_income) * task.task_reward / 100;
      list.push_back(
          TeamTaskItem(task.talent_personal_info_snap, task.team_point, money, task.task_stage, 0));
    }
  }
  co_return TalentHttpResult::Ok(tasks::ListOrNull(std::move(list)));
}

}  // namespace talent::teams
