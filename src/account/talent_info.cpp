/*
 * Serves a talent's own profile and the task and team counts shown with it. Each handler first
 * resolves the talent id from the session and answers -1 without one, so requests act on the
 * caller's own rows and never on an id from the body. The two saving handlers share one form
 * reader but store different sets of fields. The counting handler groups rows by stage in the
 * database, turns the stage texts into numbers, and adds up fixed groups of them.
 */
#include <charconv>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "account/account_service.h"
#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/session_info.h"
#include "model/record_json.h"
#include "model/tables.h"

namespace talent::account {
namespace {

using frame::Json;

constexpr std::string_view kGetTalentInfoFailed = "Get talent info failed";

// The profile fields as the mini-program sends them. Every key of the record is
// read, also those the operation does not store, so that a wrongly typed value
// anywhere in the body is refused like a failed bind.
struct TalentSelfInputInfo {
  std::string avatar;
  std::string talent_wx_nickname;
  std::string talent_phone_number;
  int64_t talent_age_bracket = 0;
  int64_t talent_nationality = 0;
  int64_t visit_store_region = 0;
  int64_t is_bind_info = 0;
};

// The reader is asked for its error once, after all fields, so a bad value in any of them refuses
// the whole form. Both callers send the error text back with code -2.
Result<TalentSelfInputInfo> ReadSelfInput(const frame::Params& params) {
  frame::FieldReader r(params, frame::Source::kForm);
  TalentSelfInputInfo in;
  in.avatar = r.Str("avatar");
  in.talent_wx_nickname = r.Str("talent_wx_nickname");
  in.talent_phone_number = r.Str("talent_phone_number");
  in.talent_age_bracket = r.Int("talent_age_bracket");
  in.talent_nationality = r.Int("talent_nationality");
  in.visit_store_region = r.Int("visit_store_region");
  in.is_bind_info = r.Int("is_bind_info");
  if (r.error()) return *r.error();
  return in;
}

// Counts per stage (or status) value; values that are not whole numbers never
// fall into a stage group.
std::map<int64_t, int64_t> ByNumber(const std::map<std::string, int64_t>& counts) {
  std::map<int64_t, int64_t> out;
  for (const auto& [key, n] : counts) {
    int64_t v = 0;
    // The whole key must be consumed: "12" becomes 12, while "12a", an empty key and a number too
    // large for int64_t are dropped.
    const auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
    // Adds instead of assigning because different texts can name one number: "5" and "05" both
    // count under 5.
    if (ec == std::errc() && ptr == key.data() + key.size()) out[v] += n;
  }
  return out;
}

// Adds the counts of the listed stages. A stage without rows has no entry and adds nothing; a
// stage listed twice would be added twice.
int64_t SumOf(const std::map<int64_t, int64_t>& counts, std::initializer_list<int64_t> stages) {
  int64_t n = 0;
  for (const int64_t s : stages) {
    if (const auto it = counts.find(s); it != counts.end()) n += it->second;
  }
  return n;
}

// Adds the counts of all stages from low to high, both ends included, relying on the map's
// ascending order. With counts {3:2, 4:1, 14:5, 15:7}, the range 4 to 14 gives 6.
int64_t SumRange(const std::map<int64_t, int64_t>& counts, int64_t low, int64_t high) {
  int64_t n = 0;
  for (auto it = counts.lower_bound(low); it != counts.end() && it->first <= high; ++it) {
    n += it->second;
  }
  return n;
}

}  // namespace

Task<TalentHttpResult> GetTalentInfo(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, std::string(kGetTalentInfoFailed));

  const auto& c = dao::VorseeTalentInfo.C;
  const auto row = co_await dao::VorseeTalentInfo.Ctx(ctx.db).Where(c.Id, db::V(*talent_id)).One();
  // A failed query and a missing row get the same answer. The query must be tested first, since
  // only a successful result holds the optional row; the double dereference below unwraps these
  // two layers.
  if (!row || !row->has_value()) {
    co_return TalentHttpResult::Fail(-2, std::string(kGetTalentInfoFailed));
  }
  co_return TalentHttpResult::Ok(model::RecordText<model::VorseeTalentInfo>(**row));
}

Task<TalentHttpResult> OnPostTalentInfo(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, std::string(kGetTalentInfoFailed));
  const auto in = ReadSelfInput(ctx.req.params());
  if (!in) co_return TalentHttpResult::Fail(-2, in.error().text);

  const auto& c = dao::VorseeTalentInfo.C;
  // is_bind_info is stored as 1 whatever the request says: saving the profile is
  // what binds it.
  const db::Assignments profile{
      {c.Avatar, db::V(in->avatar)},
      {c.TalentWxNickname, db::V(in->talent_wx_nickname)},
      {c.TalentPhoneNumber, db::V(in->talent_phone_number)},
      {c.TalentAgeBracket, db::V(in->talent_age_bracket)},
      {c.TalentNationality, db::V(in->talent_nationality)},
      {c.VisitStoreRegion, db::V(in->visit_store_region)},
      {c.IsBindInfo, db::V(1)},
  };
  const auto updated =
      co_await dao::VorseeTalentInfo.Ctx(ctx.db).Where(c.Id, db::V(*talent_id)).Update(profile);
  // Only a failed statement answers -4; the number of rows it touched is not looked at.
  if (!updated) co_return TalentHttpResult::Fail(-4, "update failed");
  co_return TalentHttpResult::Ok();
}

Task<TalentHttpResult> OnUpdateTalentInfo(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, std::string(kGetTalentInfoFailed));
  const auto in = ReadSelfInput(ctx.req.params());
  if (!in) co_return TalentHttpResult::Fail(-2, in.error().text);

  const auto& c = dao::VorseeTalentInfo.C;
  // Just the nickname and avatar are stored here. The other fields are still read, so a wrongly
  // typed age bracket refuses the request even though it would not be saved.
  const db::Assignments profile{
      {c.TalentWxNickname, db::V(in->talent_wx_nickname)},
      {c.Avatar, db::V(in->avatar)},
  };
  const auto updated =
      co_await dao::VorseeTalentInfo.Ctx(ctx.db).Where(c.Id, db::V(*talent_id)).Update(profile);
  if (!updated) co_return TalentHttpResult::Fail(-4, "update failed");
  co_return TalentHttpResult::Ok();
}

Task<TalentHttpResult> GetMyInfoNum(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, std::string(kGetTalentInfoFailed));
  const auto failed = [] { return TalentHttpResult::Fail(-2, "Get task num failed"); };

  // One grouped count per table gives every per-stage number the ten counts
  // need; the three go in one statement, one round trip.
  const auto& task = dao::VorseeTaskInfo.C;
  const auto& team = dao::VorsseeTalentTeam.C;
  const auto& sec = dao::VorsseeSecTaskInfo.C;
  // The order of the three pushes fixes the positions read back below: tasks, then teams, then
  // sectasks.
  std::vector<db::Statement> counts;
  counts.push_back(dao::VorseeTaskInfo.Ctx(ctx.db)
                       .Where(task.TalentId, db::V(*talent_id))
                       .CountByStatement(task.TaskStage));
  counts.push_back(dao::VorsseeTalentTeam.Ctx(ctx.db)
                       .Where(team.TalentId, db::V(*talent_id))
                       .CountByStatement(team.TeamStatus));
  counts.push_back(dao::VorsseeSecTaskInfo.Ctx(ctx.db)
                       .Where(sec.TalentId, db::V(*talent_id))
                       .CountByStatement(sec.TaskStage));
  db::Statement all = db::CountsByStatement(std::move(counts));
  const auto rows = co_await ctx.db.Query(std::move(all.sql), std::move(all.params));
  if (!rows) co_return failed();
  // The 3 must match the number of statements pushed above, and a further count needs its own
  // index here.
  const auto each = db::CountsOfEach(*rows, 3);
  const auto& tasks = each[0];
  const auto& teams = each[1];
  const auto& sec_tasks = each[2];

  // The numeric maps serve the stage groups only. The totals are taken from the maps with text
  // keys, so with {"1":2, "x":1} the total is 3 while stage 1 gives 2.
  const auto task_by_stage = ByNumber(tasks);
  const auto team_by_status = ByNumber(teams);
  const auto sec_by_stage = ByNumber(sec_tasks);
  int64_t all_tasks = 0;
  for (const auto& [stage, n] : tasks) all_tasks += n;  // unreadable stages count too
  int64_t all_sec_tasks = 0;
  for (const auto& [stage, n] : sec_tasks) all_sec_tasks += n;

  // Each key carries its own JSON punctuation: the first opens the object and the rest start with
  // a comma, so the first entry must stay first. The groups need not add up to the total; a task
  // in stage 2, for example, is counted in all_task_num alone.
  const std::pair<const char*, int64_t> num[] = {
      {"{\"all_task_num\":", all_tasks},
      {",\"apply_task_num\":", SumOf(task_by_stage, {1})},
      {",\"exe_task_num\":", SumRange(task_by_stage, 4, 14)},
      {",\"end_task_num\":", SumOf(task_by_stage, {3, 5, 16})},
      {",\"exe_team_num\":", SumOf(team_by_status, {2})},
      {",\"end_team_num\":", SumOf(team_by_status, {3})},
      {",\"all_sec_task_num\":", all_sec_tasks},
      {",\"apply_sec_task_num\":", SumOf(sec_by_stage, {2, 3})},
      {",\"exe_sec_task_num\":", SumOf(sec_by_stage, {6, 7, 8})},
      {",\"end_sec_task_num\":", SumOf(sec_by_stage, {5, 9, 10})},
  };
  // The numbers are appended straight after their keys, and the closing brace follows the loop
  // because no key fragment contains it.
  frame::JsonText text;
  for (const auto& [key, n] : num) {
    text.text.append(key);
    frame::AppendJsonInt(text.text, n);
  }
  text.text.push_back('}');
  co_return TalentHttpResult::Ok(std::move(text));
}

}  // namespace talent::account
