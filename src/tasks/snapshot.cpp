/*
 * Talent, account and address records become JSON texts here, each built key by key and then
 * serialized by frame::WriteJson. The JSON type is nlohmann's ordered_json, which keeps insertion
 * order, so the order of the assignments is the order of keys in the stored text, and moving a
 * line changes that text. The sign-up address is also read here: SignUpAddressRead builds the
 * statement, SignUpAddressOf decodes its rows, and ReadSignUpAddress joins the two for callers
 * that want it alone.
 */
#include "tasks/snapshot.h"

#include <nlohmann/json.hpp>

#include "dao/tables.h"
#include "frame/json_writer.h"
#include "tasks/json_fields.h"

namespace talent::tasks {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::string PlatformInfoSnap(const std::optional<model::VorseePlatformAccountInfo>& account,
                             const std::optional<model::InfoThirdPlatform>& platform) {
  // Without an account the platform is ignored, even when one is given: the whole text is null.
  if (!account) return std::string(kMissingSnap);
  Json j = Json::object();
  j["account_id"] = account->account_id;
  j["talent_id"] = account->talent_id;
  j["platform_id"] = account->platform_id;
  // No column feeds it; the other systems expect the key.
  j["platform_uid"] = 0;
  j["platform_nickname"] = account->platform_nickname;
  j["home_page_url"] = account->home_page_url;
  j["fans_count"] = account->fans_count;
  j["home_page_capture_url"] = account->home_page_capture_url;
  // The key is written in both cases, so a reader can tell an unknown platform by its null value
  // rather than by a missing key.
  if (platform) {
    Json p = Json::object();
    p["platform_id"] = platform->platform_id;
    p["platform_name"] = platform->platform_name;
    p["platform_icon"] = platform->platform_icon;
    j["PlatformInfo"] = std::move(p);
  } else {
    j["PlatformInfo"] = nullptr;
  }
  return frame::WriteJson(j);
}

std::string PersonalInfoSnap(const std::optional<model::VorseeTalentInfo>& talent) {
  if (!talent) return std::string(kMissingSnap);
  const auto& t = *talent;
  Json j = Json::object();
  j["id"] = t.id;
  j["talent_wx_openid"] = t.talent_wx_openid;
  j["avatar"] = t.avatar;
  j["talent_wx_nickname"] = t.talent_wx_nickname;
  j["income"] = t.income;
  j["withdrawing"] = t.withdrawing;
  j["canwithdraw"] = t.canwithdraw;
  j["withdrawed"] = t.withdrawed;
  j["point"] = t.point;
  j["talent_phone_number"] = t.talent_phone_number;
  j["talent_age_bracket"] = t.talent_age_bracket;
  j["talent_nationality"] = t.talent_nationality;
  j["visit_store_region"] = t.visit_store_region;
  j["is_bind_info"] = t.is_bind_info;
  j["is_bind_account"] = t.is_bind_account;
  j["is_bind_location"] = t.is_bind_location;
  j["is_bind_bank"] = t.is_bind_bank;
  j["in_blacklist"] = t.in_blacklist;
  j["task_all"] = t.task_all;
  j["task_apply"] = t.task_apply;
  j["task_execute"] = t.task_execute;
  j["task_end"] = t.task_end;
  // An absent date still writes its key, with null as the value.
  j["create_date"] = DateTimeJson(t.create_date);
  j["last_login_date"] = DateTimeJson(t.last_login_date);
  j["apply_num"] = t.apply_num;
  j["user_type"] = t.user_type;
  return frame::WriteJson(j);
}

std::string SignUpAddressSnap(const std::optional<model::VorseeTalentDeliveryAddress>& address) {
  if (!address) return std::string(kMissingSnap);
  const auto& a = *address;
  Json j = Json::object();
  // New keys must go in at their alphabetical place, since nothing sorts them afterwards.
  j["address_id"] = a.address_id;
  j["default_tag"] = a.default_tag;
  j["detail_addr"] = a.detail_addr;
  j["phone_number"] = a.phone_number;
  j["receiver_name"] = a.receiver_name;
  j["region_code"] = a.region_code;
  j["talent_id"] = a.talent_id;
  return frame::WriteJson(j);
}

std::string ChangedAddressSnap(std::string_view talent_id, int64_t region_code,
                               std::string_view detail_addr, std::string_view phone_number,
                               std::string_view receiver_name) {
  Json j = Json::object();
  // The changed address comes from the arguments, not from a stored address row, so there is no
  // row id to record.
  j["address_id"] = 0;
  j["talent_id"] = talent_id;
  j["region_code"] = region_code;
  j["detail_addr"] = detail_addr;
  j["phone_number"] = phone_number;
  j["receiver_name"] = receiver_name;
  j["default_tag"] = 0;
  return frame::WriteJson(j);
}

db::Statement SignUpAddressRead(db::Statements& ex, const std::string& talent_id,
                                int64_t address_id) {
  // Both conditions must match: an address id that belongs to another talent finds no row, and so
  // ends as a null snapshot instead of exposing that address.
  const auto& c = dao::VorseeTalentDeliveryAddress.C;
  return dao::VorseeTalentDeliveryAddress.Ctx(ex)
      .Where(c.TalentId, db::V(talent_id))
      .Where(c.AddressId, db::V(address_id))
      .OneStatement();
}

std::optional<model::VorseeTalentDeliveryAddress> SignUpAddressOf(const db::Rows& rows) {
  if (rows.empty()) return std::nullopt;
  return model::VorseeTalentDeliveryAddress::FromRow(rows.front());
}

Task<Result<std::optional<model::VorseeTalentDeliveryAddress>>> ReadSignUpAddress(
    frame::Context& ctx, const std::string& talent_id, int64_t address_id) {
  db::Statement read = SignUpAddressRead(ctx.db, talent_id, address_id);
  // The statement's text and parameters are moved out, so read must not be used after this line.
  const auto rows = co_await ctx.db.Query(std::move(read.sql), std::move(read.params));
  // A failed read stays an error, distinct from the empty optional that a successful read without
  // rows gives.
  if (!rows) co_return rows.error();
  co_return SignUpAddressOf(*rows);
}

}  // namespace talent::tasks
