#pragma once

#include "common/task.h"
#include "frame/context.h"
#include "frame/envelope.h"

// Seeding tasks after sign-up: the talent's task lists, counts and detail, the
// four deliverables, the stage deadlines and the sample logistics. Every
// operation that names a task acts only on a task of the caller; another
// talent's task is answered as a task id that matches nothing.
namespace talent::seeding {

using frame::Context;
using frame::TalentHttpResult;

// task_lists.cpp
Task<TalentHttpResult> GetTaskBriefList(Context& ctx);
Task<TalentHttpResult> GetExeTaskBriefList(Context& ctx);
Task<TalentHttpResult> GetTaskNum(Context& ctx);
Task<TalentHttpResult> GetExeTaskNum(Context& ctx);
Task<TalentHttpResult> GetTaskDetail(Context& ctx);

// deliverables.cpp: save, submit, reviewed versions and version under way.
Task<TalentHttpResult> AddTaskScript(Context& ctx);
Task<TalentHttpResult> AddTaskSketch(Context& ctx);
Task<TalentHttpResult> AddTaskLink(Context& ctx);
Task<TalentHttpResult> AddTaskData(Context& ctx);
Task<TalentHttpResult> SubmitTaskScript(Context& ctx);
Task<TalentHttpResult> SubmitTaskSketch(Context& ctx);
Task<TalentHttpResult> SubmitTaskLink(Context& ctx);
Task<TalentHttpResult> SubmitTaskData(Context& ctx);
Task<TalentHttpResult> GetTaskScript(Context& ctx);
Task<TalentHttpResult> GetTaskSketch(Context& ctx);
Task<TalentHttpResult> GetTaskLink(Context& ctx);
Task<TalentHttpResult> GetTaskData(Context& ctx);
Task<TalentHttpResult> GetUnSubmitTaskScript(Context& ctx);
Task<TalentHttpResult> GetUnSubmitTaskSketch(Context& ctx);
Task<TalentHttpResult> GetUnSubmitTaskLink(Context& ctx);
Task<TalentHttpResult> GetUnSubmitTaskData(Context& ctx);

// deadlines.cpp
Task<TalentHttpResult> GetAutoTime(Context& ctx);

// logistics.cpp
Task<TalentHttpResult> OnUpdateLogisticsAddress(Context& ctx);
Task<TalentHttpResult> GetTaskLogisticsInfo(Context& ctx);

}  // namespace talent::seeding
