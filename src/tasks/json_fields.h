#pragma once

#include <optional>
#include <utility>

#include "db/value.h"
#include "frame/envelope.h"

// Field conventions shared by the task answers (seeding and selection) and snapshots.
namespace talent::tasks {

// A date-time as text; a missing one as null.
inline frame::Json DateTimeJson(const std::optional<db::DateTime>& v) {
  return v ? frame::Json(v->ToString()) : frame::Json(nullptr);
}

// A list with no elements is written as null.
inline frame::Json ListOrNull(frame::Json list) {
  return list.empty() ? frame::Json(nullptr) : std::move(list);
}

}  // namespace talent::tasks
