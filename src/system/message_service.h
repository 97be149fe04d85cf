#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "common/task.h"
#include "db/pool.h"
#include "db/value.h"

// Internal writers of the system API: one message, one task log line. They
// store exactly what the caller gives.
namespace talent::system {

struct AddMessageReq {
  int64_t message_id = 0;
  int64_t message_type = 0;
  std::string talent_id;
  std::string project_name;
  std::optional<db::DateTime> created_at;
  int64_t is_readed = 0;
  int64_t is_deleted = 0;
};

struct AddSecTaskLogReq {
  std::string task_id;
  std::string content;
  std::optional<db::DateTime> log_at;
};

// The request is taken by value: it lives in the coroutine until the write ends.
Task<Status> AddMessage(db::Statements& ex, AddMessageReq req);
Task<Status> AddTaskLog(db::Statements& ex, AddSecTaskLogReq req);

}  // namespace talent::system
