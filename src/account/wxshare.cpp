#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_service.h"
#include "clients/http_client.h"
#include "clients/wechat_client.h"
#include "clients/wechat_json.h"
#include "frame/http_types.h"
#include "frame/json_writer.h"
#include "redis/redis.h"

namespace talent::account {
namespace {

using frame::Json;

// Shared by every server instance; lives as long as WeChat's token, less a
// margin so that a cached token is never used right at its expiry.
constexpr std::string_view kAccessTokenKey = "wx_access_token";
constexpr int64_t kAccessTokenMarginS = 300;

using clients::ReadInt;
using clients::ReadText;

// Standard alphabet with padding; line breaks are skipped, anything else
// malformed fails. Stray bits after the last whole byte are ignored.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (const char ch : text) {
    if (ch != '\r' && ch != '\n') clean += ch;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  auto value = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    const int pad = (clean[i + 3] == '=' ? 1 : 0) + (clean[i + 2] == '=' ? 1 : 0);
    if (pad > 0 && !last) return std::nullopt;
    if (clean[i + 2] == '=' && clean[i + 3] != '=') return std::nullopt;
    uint32_t acc = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int v = value(clean[i + k]);
      if (v < 0) return std::nullopt;
      acc |= static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    out.push_back(static_cast<uint8_t>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(acc));
  }
  return out;
}

// WeChat's error answer of the image endpoint, passed back to the client as
// {errcode, errmsg, contentType, buffer}.
std::optional<Json> DecodeQrCodeError(std::string_view body) {
  const auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  int64_t errcode = 0;
  std::string errmsg, content_type;
  if (!ReadInt(j, "errcode", errcode) || !ReadText(j, "errmsg", errmsg) ||
      !ReadText(j, "contentType", content_type)) {
    return std::nullopt;
  }
  Json buffer = nullptr;
  if (const auto it = j.find("buffer"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    auto bytes = Base64Decode(it->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    buffer = Json::binary(std::move(*bytes));
  }
  Json out = Json::object();
  out["errcode"] = errcode;
  out["errmsg"] = errmsg;
  out["contentType"] = content_type;
  out["buffer"] = std::move(buffer);
  return out;
}

}  // namespace

Task<Result<std::string>> GetAndCacheWxAccessToken(Context& ctx) {
  const auto answer = co_await ctx.wechat().GetAccessToken(ctx.http());
  if (!answer) co_return Error{"request access token failed"};
  if (answer->body_incomplete) co_return Error{"decode wx response failed"};

  const auto j = nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  std::string access_token, errmsg;
  int64_t expires_in = 0, errcode = 0;
  if (j.is_discarded() || !j.is_object() || !ReadText(j, "access_token", access_token) ||
      !ReadInt(j, "expires_in", expires_in) || !ReadInt(j, "errcode", errcode) ||
      !ReadText(j, "errmsg", errmsg)) {
    co_return Error{"decode wx response failed"};
  }
  if (errcode != 0) co_return Error{"request access token failed"};

  // A token too short-lived for the margin, or an empty one, is used once and
  // not cached; a failed write only costs a fetch on the next request.
  const int64_t ttl = expires_in - kAccessTokenMarginS;
  if (ttl > 0 && !access_token.empty()) {
    const int seconds = ttl > INT_MAX ? INT_MAX : static_cast<int>(ttl);
    (void)co_await ctx.redis().SetEx(std::string(kAccessTokenKey), seconds, access_token);
  }
  co_return access_token;
}

Task<TalentHttpResult> RequestShareInfo(Context& ctx) {
  frame::FieldReader reader(ctx.req.params(), frame::Source::kForm);
  const std::string scene = reader.Str("scene");
  const std::string page = reader.Str("page");
  if (reader.error()) co_return TalentHttpResult::Fail(-1, "param error");

  const auto cached = co_await ctx.redis().Get(std::string(kAccessTokenKey));
  if (!cached) co_return TalentHttpResult::Fail(-2, "get access token from cache err");
  std::string access_token = cached->value_or("");
  if (access_token.empty()) {
    // Without a token the request still goes out; WeChat's refusal then
    // reaches the client as its error answer.
    auto fetched = co_await GetAndCacheWxAccessToken(ctx);
    if (fetched) access_token = std::move(fetched).value();
  }

  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["scene"] = scene;
  request["page"] = page;
  request["width"] = 430;
  request["env_version"] = "release";
  const auto answer =
      co_await ctx.wechat().GetWxaCodeUnlimit(ctx.http(), access_token, frame::WriteJson(request));
  if (!answer) co_return TalentHttpResult::Fail(-4, "request from wx server failed");

  if (answer->content_type.starts_with("application/json")) {
    auto error = answer->body_incomplete ? std::nullopt : DecodeQrCodeError(answer->body);
    if (!error) co_return TalentHttpResult::Fail(-5, "request qrcode failed");
    co_return TalentHttpResult::Fail(-6, "wx request error", std::move(*error));
  }
  if (answer->content_type.starts_with("image")) {
    if (answer->body_incomplete) co_return TalentHttpResult::Fail(-6, "read resp body error");
    co_return TalentHttpResult::Ok(
        Json::binary(std::vector<uint8_t>(answer->body.begin(), answer->body.end())));
  }
  co_return TalentHttpResult::Ok();
}

}  // namespace talent::account
