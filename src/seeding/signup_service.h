#pragma once

#include <string>

#include "common/task.h"
#include "frame/context.h"
#include "frame/envelope.h"

// Seeding tasks: the project square and sign-up.
namespace talent::seeding {

// project_square.cpp
// The paged, filtered list of open full-process projects (no login needed).
Task<frame::TalentHttpResult> GetProjectInfoList(frame::Context& ctx);
// One project with its pictures, recruiting tiers and platform.
Task<frame::TalentHttpResult> GetProjectDetail(frame::Context& ctx);
// The detail shape of one project (also shown in a task's detail); null when
// the project does not exist.
Task<Result<frame::Json>> ReadProjectDetail(frame::Context& ctx, const std::string& project_id);

// signup.cpp
// Creates the caller's task in a project, priced by the tier and the price list.
Task<frame::TalentHttpResult> SignUpTask(frame::Context& ctx);
// Whether the caller already has a task in a project.
Task<frame::TalentHttpResult> IsSignUpTask(frame::Context& ctx);

}  // namespace talent::seeding
