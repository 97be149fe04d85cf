/*
 * Decodes two snapshot texts without I/O: a product's photo list and a talent's personal record.
 * Both parse without exceptions and check member types through the same helpers, but they answer
 * bad input differently: MainPhoto gives an error, MemberOf an empty member.
 */
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "frame/json_writer.h"
#include "teams/team_service.h"

namespace talent::teams {
namespace {

using Json = nlohmann::ordered_json;

constexpr int64_t kMainPhoto = 1;

// Reads a member as the photo record types it; a member of another type makes
// the whole snapshot unreadable.
bool TextMember(const Json& record, const char* key, std::string* out) {
  // A missing or null member counts as readable and leaves the output untouched, so the caller's
  // initial value stands; a null output pointer asks for the type check alone.
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  if (out != nullptr) *out = it->get<std::string>();
  return true;
}

bool IntMember(const Json& record, const char* key, int64_t* out) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (out != nullptr) *out = it->get<int64_t>();
  return true;
}

}  // namespace

Result<PhotoChoice> MainPhoto(std::string_view product_photo_snap) {
  const Error unreadable{"json Unmarshal failed"};
  const Json photos = Json::parse(product_photo_snap, nullptr, /*allow_exceptions=*/false);
  if (photos.is_discarded()) return unreadable;
  // "null" is a snapshot without photos.
  if (photos.is_null()) return PhotoChoice{"", "null"};
  if (!photos.is_array()) return unreadable;

  PhotoChoice choice;
  for (const Json& record : photos) {
    // Skipped for the choice only: the null record stays in the decoded list, which is written
    // from the whole parse.
    if (record.is_null()) continue;
    if (!record.is_object()) return unreadable;
    int64_t symbol = 0;
    std::string url;
    if (!IntMember(record, "product_photo_id", nullptr) ||
        !IntMember(record, "product_id", nullptr) || !IntMember(record, "symbol", &symbol) ||
        !TextMember(record, "photo_url", &url) || !TextMember(record, "photo_uid", nullptr)) {
      return unreadable;
    }
    // No break here, as the last match counts and later records still need their type check:
    // symbols 1, 2, 1 give the third record's url, or an empty text if it has none.
    if (symbol == kMainPhoto) choice.photo_url = std::move(url);
  }
  choice.decoded = frame::WriteJson(photos);
  return choice;
}

TeamMember MemberOf(std::string_view personal_info_snap) {
  TeamMember member;
  const Json talent = Json::parse(personal_info_snap, nullptr, /*allow_exceptions=*/false);
  if (talent.is_discarded() || !talent.is_object()) return member;
  // Filled apart from the result, so a nickname of the wrong type does not leave an avatar on its
  // own.
  std::string avatar, nickname;
  if (!TextMember(talent, "avatar", &avatar) ||
      !TextMember(talent, "talent_wx_nickname", &nickname)) {
    return member;
  }
  member.avatar = std::move(avatar);
  member.nickname = std::move(nickname);
  return member;
}

}  // namespace talent::teams
