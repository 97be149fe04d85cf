#pragma once

#include <cstdint>
#include <map>
#include <string>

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

}  // namespace talent::tasks
