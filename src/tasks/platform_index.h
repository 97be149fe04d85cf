#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "db/pool.h"
#include "db/value.h"
#include "model/tables.h"

// The social platforms by id, as the task, income and team listings look them up.
namespace talent::tasks {

class PlatformIndex {
 public:
  PlatformIndex() = default;
  explicit PlatformIndex(const db::Rows& rows);
  // Empty texts when the platform has no reference row.
  std::string Icon(int64_t platform_id) const;
  std::string Name(int64_t platform_id) const;

 private:
  const model::InfoThirdPlatform* Find(int64_t platform_id) const;
  std::map<int64_t, model::InfoThirdPlatform> by_id_;
};

// The one platform a detail shows, as a read for Statements::QueryEach, and its
// record (none when the platform has no reference row).
db::Statement PlatformRead(db::Statements& ex, int64_t platform_id);
std::optional<model::InfoThirdPlatform> PlatformOf(const db::Rows& rows);

}  // namespace talent::tasks
