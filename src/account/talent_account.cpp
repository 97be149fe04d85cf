#include <string>

#include "account/account_service.h"
#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/json_writer.h"
#include "frame/log.h"
#include "frame/session_info.h"
#include "model/tables.h"

namespace talent::account {
namespace {

using frame::Json;

constexpr const char* kGetTalentInfoFailed = "Get talent info failed";

// A social-platform account as the mini-program sends it. `talent_id` and
// `platform_uid` are read so that a wrongly typed value is refused like any
// other; neither is stored.
struct PlatformAccountInfo {
  int64_t account_id = 0;
  int64_t platform_id = 0;
  std::string platform_nickname;
  std::string home_page_url;
  int64_t fans_count = 0;
  std::string home_page_capture_url;
};

Result<PlatformAccountInfo> ReadAccount(const frame::Params& params) {
  frame::FieldReader r(params, frame::Source::kForm);
  PlatformAccountInfo in;
  in.account_id = r.Int("account_id");
  r.Str("talent_id");
  in.platform_id = r.Int("platform_id");
  r.Int("platform_uid");
  in.platform_nickname = r.Str("platform_nickname");
  in.home_page_url = r.Str("home_page_url");
  in.fans_count = r.Int("fans_count");
  in.home_page_capture_url = r.Str("home_page_capture_url");
  if (r.error()) return *r.error();
  return in;
}

}  // namespace

TalentHttpResult GetTalentAccount(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  // Rows marked deleted by other systems are listed too: this service does not
  // interpret the mark.
  const auto& c = dao::VorseePlatformAccountInfo.C;
  const auto rows =
      dao::VorseePlatformAccountInfo.Ctx(ctx.app.db).Where(c.TalentId, db::V(*talent_id)).All();
  if (!rows) return TalentHttpResult::Fail(-2, "query database error");

  Json list = nullptr;
  for (const auto& row : *rows) {
    list.push_back(model::VorseePlatformAccountInfo::FromRow(row).ToJson());
  }
  frame::log::Console("该账号社媒平台绑定结果为__________：" + frame::WriteJson(list));
  if (rows->empty()) return TalentHttpResult::Fail(-3, "未绑定任何平台");
  return TalentHttpResult::Ok(std::move(list));
}

TalentHttpResult OnAddTalentAccount(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  const auto in = ReadAccount(ctx.req.params);
  if (!in) return TalentHttpResult::Fail(-2, in.error().text);

  // Several accounts on one platform are allowed, so nothing is looked up first.
  const auto& c = dao::VorseePlatformAccountInfo.C;
  db::Assignments values;
  // Key 0 is left to the database's auto-increment.
  if (in->account_id != 0) values.emplace_back(c.AccountId, db::V(in->account_id));
  values.emplace_back(c.TalentId, db::V(*talent_id));
  values.emplace_back(c.PlatformId, db::V(in->platform_id));
  values.emplace_back(c.PlatformNickname, db::V(in->platform_nickname));
  values.emplace_back(c.HomePageUrl, db::V(in->home_page_url));
  values.emplace_back(c.FansCount, db::V(in->fans_count));
  values.emplace_back(c.HomePageCaptureUrl, db::V(in->home_page_capture_url));
  const auto inserted = dao::VorseePlatformAccountInfo.Ctx(ctx.app.db).Insert(values);
  if (!inserted) return TalentHttpResult::Fail(-2, inserted.error().text);

  const auto& t = dao::VorseeTalentInfo.C;
  const auto flagged = dao::VorseeTalentInfo.Ctx(ctx.app.db)
                           .Where(t.Id, db::V(*talent_id))
                           .Update({{t.IsBindAccount, db::V(1)}});
  if (!flagged) return TalentHttpResult::Fail(-2, flagged.error().text);
  return TalentHttpResult::Ok();
}

TalentHttpResult OnUpdateTalentAccount(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  const auto in = ReadAccount(ctx.req.params);
  if (!in) return TalentHttpResult::Fail(-2, in.error().text);

  // Matching on the caller too keeps another talent's account out of reach.
  const auto& c = dao::VorseePlatformAccountInfo.C;
  const auto updated = dao::VorseePlatformAccountInfo.Ctx(ctx.app.db)
                           .Where(c.AccountId, db::V(in->account_id))
                           .Where(c.TalentId, db::V(*talent_id))
                           .Update({
                               {c.TalentId, db::V(*talent_id)},
                               {c.PlatformId, db::V(in->platform_id)},
                               {c.PlatformNickname, db::V(in->platform_nickname)},
                               {c.HomePageUrl, db::V(in->home_page_url)},
                               {c.FansCount, db::V(in->fans_count)},
                               {c.HomePageCaptureUrl, db::V(in->home_page_capture_url)},
                           });
  if (!updated) return TalentHttpResult::Fail(-3, "update failed");
  return TalentHttpResult::Ok();
}

}  // namespace talent::account
