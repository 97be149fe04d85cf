#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/task.h"
#include "frame/context.h"
#include "frame/envelope.h"

// Talent teams: a talent leads at most one team per seeding project and per
// selection; tasks name the team they were signed up through.
namespace talent::teams {

using frame::Context;
using frame::TalentHttpResult;

// vors_team.cpp
// Creates the caller's team for a project or selection, or answers the one it has.
Task<TalentHttpResult> AddVorsTeam(Context& ctx);
// The caller's team for one campaign, if any, and how many there are.
Task<TalentHttpResult> GetLeadVorsTeamId(Context& ctx);
// The caller's teams in one state, with the income of the ended ones.
Task<TalentHttpResult> GetVorsseeTeamList(Context& ctx);
// The tasks of one team in one stage group, shown to its leader and members.
Task<TalentHttpResult> GetVorsseeTeamDetail(Context& ctx);

// Rules without I/O, kept apart for unit tests (team_rules.cpp).

// The main photo of a product-photo snapshot: the photo_url of the last
// record whose symbol is 1, empty when none is; with the decoded list as
// compact JSON. An empty or malformed snapshot is an error.
struct PhotoChoice {
  std::string photo_url;
  std::string decoded;
};
Result<PhotoChoice> MainPhoto(std::string_view product_photo_snap);

// The avatar and nickname frozen in a task's personal snapshot; empty texts
// when the snapshot is empty, "null" or unreadable.
struct TeamMember {
  std::string avatar;
  std::string nickname;
};
TeamMember MemberOf(std::string_view personal_info_snap);

}  // namespace talent::teams
