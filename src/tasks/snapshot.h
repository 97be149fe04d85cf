#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/task.h"
#include "frame/context.h"
#include "model/tables.h"

// The JSON texts that freeze a talent into a task row at sign-up (seeding and
// selection tasks share them). All are compact, with <, > and & escaped as
// \u003c, \u003e and \u0026; a snapshot of a record that does not exist is the
// text "null".
namespace talent::tasks {

inline constexpr std::string_view kMissingSnap = "null";

// talent_platform_info_snap: the account, with the platform's name and icon
// (PlatformInfo null when the platform has no reference row).
std::string PlatformInfoSnap(const std::optional<model::VorseePlatformAccountInfo>& account,
                             const std::optional<model::InfoThirdPlatform>& platform);

// talent_personal_info_snap: the talent record.
std::string PersonalInfoSnap(const std::optional<model::VorseeTalentInfo>& talent);

// The caller's address a sign-up names; none when it is not one of the
// caller's (its snapshot is then null).
Task<Result<std::optional<model::VorseeTalentDeliveryAddress>>> ReadSignUpAddress(
    frame::Context& ctx, const std::string& talent_id, int64_t address_id);
// The same read as a statement for Statements::QueryEach, and its answer.
db::Statement SignUpAddressRead(db::Statements& ex, const std::string& talent_id,
                                int64_t address_id);
std::optional<model::VorseeTalentDeliveryAddress> SignUpAddressOf(const db::Rows& rows);

// talent_post_addr_snap as sign-up writes it: the whole address row, keys in
// alphabetical order.
std::string SignUpAddressSnap(const std::optional<model::VorseeTalentDeliveryAddress>& address);

// talent_post_addr_snap as an address change of a task writes it: keys in
// record order, address_id and default_tag always 0.
std::string ChangedAddressSnap(std::string_view talent_id, int64_t region_code,
                               std::string_view detail_addr, std::string_view phone_number,
                               std::string_view receiver_name);

}  // namespace talent::tasks
