#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "account/account_service.h"
#include "clients/http_client.h"
#include "clients/wechat_client.h"
#include "clients/wechat_json.h"
#include "dao/tables.h"
#include "db/query.h"
#include "db/value.h"
#include "frame/http_types.h"
#include "frame/ids.h"
#include "frame/log.h"
#include "frame/session.h"
#include "model/tables.h"

namespace talent::account {
namespace {

using frame::Json;

// A new talent id is only 4 random digits per minute, so an insert may hit an
// existing id; a few fresh draws make that practically impossible to fail.
constexpr int kTalentIdTries = 5;

struct WxLoginInfo {
  std::string code;
  std::string nickname;
  std::string avatar;
  int64_t gender = 0;  // required, not stored
};

// What jscode2session answers; members may be absent.
struct WxLoginResult {
  std::string openid;
  std::string session_key;
  int64_t errcode = 0;
  std::string errmsg;
};

std::optional<WxLoginInfo> ReadLoginInfo(const frame::Params& params) {
  frame::FieldReader r(params, frame::Source::kForm);
  for (const char* key : {"code", "nickname", "avatar", "gender"}) {
    if (!r.HasText(key)) return std::nullopt;
  }
  WxLoginInfo in;
  in.code = r.Str("code");
  in.nickname = r.Str("nickname");
  in.avatar = r.Str("avatar");
  in.gender = r.Int("gender");
  if (r.error()) return std::nullopt;
  return in;
}

using clients::ReadInt;
using clients::ReadText;

std::optional<WxLoginResult> DecodeLoginResult(std::string_view body) {
  const auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  WxLoginResult r;
  std::string unionid;  // read for its type only
  if (!ReadText(j, "openid", r.openid) || !ReadText(j, "session_key", r.session_key) ||
      !ReadText(j, "unionid", unionid) || !ReadInt(j, "errcode", r.errcode) ||
      !ReadText(j, "errmsg", r.errmsg)) {
    return std::nullopt;
  }
  // A success without an openid or key cannot identify anybody: all such
  // logins would share one talent record.
  if (r.errcode == 0 && (r.openid.empty() || r.session_key.empty())) return std::nullopt;
  return r;
}

// Lower-case hex MD5, or nullopt when the digest is unavailable.
std::optional<std::string> Md5Hex(std::string_view text) {
  const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "MD5", nullptr),
                                                           &EVP_MD_free);
  if (!md) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, md.get(), nullptr) != 1) {
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

// The talent a login continues with, or the failure to answer.
struct LoginTalent {
  std::string id;
  std::string nickname;
  std::string avatar;
};
using TalentOrFailure = std::variant<LoginTalent, TalentHttpResult>;

Task<Result<std::optional<db::Row>>> FindByOpenid(Context& ctx, std::string openid) {
  const auto& c = dao::VorseeTalentInfo.C;
  co_return co_await dao::VorseeTalentInfo.Ctx(ctx.db).Where(c.TalentWxOpenid, db::V(openid)).One();
}

Task<TalentOrFailure> ContinueKnown(Context& ctx, const db::Row& row) {
  const auto& c = dao::VorseeTalentInfo.C;
  if (db::AsInt(row.at(c.InBlacklist)) > 0) co_return TalentHttpResult::Fail(-6, "in black list");
  LoginTalent t{db::AsString(row.at(c.Id)), db::AsString(row.at(c.TalentWxNickname)),
                db::AsString(row.at(c.Avatar))};
  const db::Assignments stamp{{c.LastLoginDate, db::DateTime::Now()}};
  const auto updated =
      co_await dao::VorseeTalentInfo.Ctx(ctx.db).Where(c.Id, db::V(t.id)).Update(stamp);
  if (!updated) co_return TalentHttpResult::Fail(-8, "update talent last login date failed");
  co_return t;
}

Task<TalentOrFailure> CreateTalent(Context& ctx, const std::string& openid, const WxLoginInfo& in) {
  for (int attempt = 0; attempt < kTalentIdTries; ++attempt) {
    model::VorseeTalentInfo row;
    row.id = frame::GetUuid::GetTalentId();
    row.talent_wx_openid = openid;
    row.avatar = in.avatar;
    row.talent_wx_nickname = in.nickname;
    const auto now = db::DateTime::Now();
    row.create_date = now;
    row.last_login_date = now;
    const auto inserted = co_await dao::VorseeTalentInfo.Ctx(ctx.db).Insert(row.ToAssignments());
    if (inserted) co_return LoginTalent{row.id, in.nickname, in.avatar};
    if (inserted.error().kind != ErrorKind::kDuplicateKey) break;
    // Either a concurrent first login of this openid won the unique key (then
    // its record is there now) or the drawn id is taken (then draw again).
    const auto winner = co_await FindByOpenid(ctx, openid);
    if (!winner) co_return TalentHttpResult::Fail(-5, "get talent info failed");
    if (*winner) co_return co_await ContinueKnown(ctx, **winner);
  }
  co_return TalentHttpResult::Fail(-7, "get talentId failed");
}

}  // namespace

Task<TalentHttpResult> WxLogin(Context& ctx) {
  const auto in = ReadLoginInfo(ctx.req.params());
  if (!in) co_return TalentHttpResult::Fail(-1, "param error");

  const auto answer = co_await ctx.wechat().Code2Session(ctx.http(), in->code);
  // The client's error text names the failure only, never the URL with the secret.
  if (!answer) co_return TalentHttpResult::Fail(-2, answer.error().text);

  const auto wx = DecodeLoginResult(answer->body);
  if (!wx) co_return TalentHttpResult::Fail(-3, "decode json from wx fail");
  if (wx->errcode != 0) {
    frame::log::ConsoleRaw("错误码：" + std::to_string(wx->errcode) + "， 错误信息：" + wx->errmsg);
    co_return TalentHttpResult::Fail(
        -4, "errCode:" + std::to_string(wx->errcode) + ", errmsg:" + wx->errmsg);
  }

  const auto found = co_await FindByOpenid(ctx, wx->openid);
  if (!found) co_return TalentHttpResult::Fail(-5, "get talent info failed");
  TalentOrFailure outcome = TalentHttpResult{};
  if (*found) {
    outcome = co_await ContinueKnown(ctx, **found);
  } else {
    outcome = co_await CreateTalent(ctx, wx->openid, *in);
  }
  if (auto* failure = std::get_if<TalentHttpResult>(&outcome)) co_return std::move(*failure);
  const auto& talent = std::get<LoginTalent>(outcome);

  const auto token = Md5Hex(wx->openid + wx->session_key);
  if (!token) co_return TalentHttpResult::Fail(-9, "generate key failed");

  const nlohmann::json entry = {
      {"talentId", talent.id}, {"wxOpenId", wx->openid}, {"wxSessionKey", wx->session_key}};
  // Written now rather than at the end of the request, so that a token the
  // session could not keep is never handed out as a success.
  Status kept = co_await ctx.session.Set(*token, entry);
  if (kept) kept = co_await ctx.session.Flush();
  if (!kept) {
    co_return TalentHttpResult::Fail(-10, "set session failed");
  }

  Json data = Json::object();
  data["token"] = *token;
  data["nickname"] = talent.nickname;
  data["avatar"] = talent.avatar;
  co_return TalentHttpResult::Ok(std::move(data));
}

}  // namespace talent::account
