#pragma once

#include "common/task.h"
#include "frame/context.h"

// The system API: handlers that answer the system envelope (JsonResponse)
// and end with the "exit" stop of its writers.
namespace talent::api {

// GET .../selection/list and .../t/secTask/list: the caller's selection tasks
// of one stage group (`task_stage`).
Task<void> SecTaskList(frame::Context& ctx);
// GET .../t/assignment/list: reviewed assignments of the caller's tasks.
Task<void> AssignmentList(frame::Context& ctx);
// POST .../t/assignment/add: uploads an assignment for one of the caller's tasks.
Task<void> AssignmentAdd(frame::Context& ctx);

}  // namespace talent::api
