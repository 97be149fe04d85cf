#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/task.h"
#include "db/pool.h"
#include "frame/context.h"
#include "frame/envelope.h"
#include "model/tables.h"

// Seeding tasks: the project square and sign-up.
namespace talent::seeding {

// project_square.cpp
// The paged, filtered list of open full-process projects (no login needed).
Task<frame::TalentHttpResult> GetProjectInfoList(frame::Context& ctx);
// One project with its pictures, recruiting tiers and platform.
Task<frame::TalentHttpResult> GetProjectDetail(frame::Context& ctx);
// One project with its pictures, recruiting tiers and platform.
struct ProjectDetail {
  model::ProjectInfo project;
  std::vector<model::ProjectPhoto> photos;
  std::vector<model::RecruitStrategy> tiers;
  std::optional<model::InfoThirdPlatform> platform;

  // The detail shape (also shown in a task's detail).
  frame::Json ToJson() const;
};

// The detail shape of one project; null when the project does not exist.
Task<Result<frame::Json>> ReadProjectDetail(frame::Context& ctx, const std::string& project_id);

// The same in two hand-overs, so a caller can add reads of its own to both:
// the reads that need only the project id (the project, its pictures and
// tiers); from their results at `first`, the detail without its platform
// (none when there is no project); then the platform's read, for the
// project's platform.
inline constexpr size_t kProjectDetailReads = 3;
std::vector<db::Statement> ProjectDetailReads(db::Statements& ex, const std::string& project_id);
Result<std::optional<ProjectDetail>> ProjectDetailOf(std::vector<Result<db::Rows>>& results,
                                                     size_t first = 0);

// signup.cpp
// Creates the caller's task in a project, priced by the tier and the price list.
Task<frame::TalentHttpResult> SignUpTask(frame::Context& ctx);
// Whether the caller already has a task in a project.
Task<frame::TalentHttpResult> IsSignUpTask(frame::Context& ctx);

}  // namespace talent::seeding
