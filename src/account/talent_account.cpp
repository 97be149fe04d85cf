#include <cstddef>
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
// Rows shown by the diagnostic line of a listing: a talent may have hundreds.
constexpr size_t kLoggedAccounts = 3;

// A social-platform account as the mini-program sends it. `talent_id` and
// `platform_uid` are read so that a wrongly typed value is refused like any
// other; neither is stored.
struct PlatformAccountInfo {
  int64_t account_id = 0;  // names the row to update; an add never stores it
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

Task<TalentHttpResult> GetTalentAccount(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  // Rows marked deleted by other systems are listed too: this service does not
  // interpret the mark.
  const auto& c = dao::VorseePlatformAccountInfo.C;
  const auto rows = co_await dao::VorseePlatformAccountInfo.Ctx(ctx.db)
                        .Where(c.TalentId, db::V(*talent_id))
                        .All();
  if (!rows) co_return TalentHttpResult::Fail(-2, "query database error");

  Json list = nullptr;
  for (const auto& row : *rows) {
    list.push_back(model::VorseePlatformAccountInfo::FromRow(row).ToJson());
  }
  Json shown = nullptr;
  for (size_t i = 0; i < rows->size() && i < kLoggedAccounts; ++i) shown.push_back(list[i]);
  std::string line = "该账号社媒平台绑定结果为__________：" + frame::WriteJson(shown);
  if (rows->size() > kLoggedAccounts) {
    line += " ... and " + std::to_string(rows->size() - kLoggedAccounts) + " more";
  }
  frame::log::Console(line);
  if (rows->empty()) co_return TalentHttpResult::Fail(-3, "未绑定任何平台");
  co_return TalentHttpResult::Ok(std::move(list));
}

Task<TalentHttpResult> OnAddTalentAccount(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  const auto in = ReadAccount(ctx.req.params());
  if (!in) co_return TalentHttpResult::Fail(-2, in.error().text);

  // Several accounts on one platform are allowed, so nothing is looked up first.
  // The key is always the database's: a key chosen by a client could take
  // another talent's row or push the auto-increment to its end for everyone.
  const auto& c = dao::VorseePlatformAccountInfo.C;
  const db::Assignments values{
      {c.TalentId, db::V(*talent_id)},
      {c.PlatformId, db::V(in->platform_id)},
      {c.PlatformNickname, db::V(in->platform_nickname)},
      {c.HomePageUrl, db::V(in->home_page_url)},
      {c.FansCount, db::V(in->fans_count)},
      {c.HomePageCaptureUrl, db::V(in->home_page_capture_url)},
  };
  const auto inserted = co_await dao::VorseePlatformAccountInfo.Ctx(ctx.db).Insert(values);
  if (!inserted) co_return TalentHttpResult::Fail(-2, inserted.error().text);

  const auto& t = dao::VorseeTalentInfo.C;
  const db::Assignments bind_flag{{t.IsBindAccount, db::V(1)}};
  const auto flagged =
      co_await dao::VorseeTalentInfo.Ctx(ctx.db).Where(t.Id, db::V(*talent_id)).Update(bind_flag);
  if (!flagged) co_return TalentHttpResult::Fail(-2, flagged.error().text);
  co_return TalentHttpResult::Ok();
}

Task<TalentHttpResult> OnUpdateTalentAccount(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  const auto in = ReadAccount(ctx.req.params());
  if (!in) co_return TalentHttpResult::Fail(-2, in.error().text);

  // Matching on the caller too keeps another talent's account out of reach.
  const auto& c = dao::VorseePlatformAccountInfo.C;
  const db::Assignments values{
      {c.TalentId, db::V(*talent_id)},
      {c.PlatformId, db::V(in->platform_id)},
      {c.PlatformNickname, db::V(in->platform_nickname)},
      {c.HomePageUrl, db::V(in->home_page_url)},
      {c.FansCount, db::V(in->fans_count)},
      {c.HomePageCaptureUrl, db::V(in->home_page_capture_url)},
  };
  const auto updated = co_await dao::VorseePlatformAccountInfo.Ctx(ctx.db)
                           .Where(c.AccountId, db::V(in->account_id))
                           .Where(c.TalentId, db::V(*talent_id))
                           .Update(values);
  if (!updated) co_return TalentHttpResult::Fail(-3, "update failed");
  co_return TalentHttpResult::Ok();
}

}  // namespace talent::account
