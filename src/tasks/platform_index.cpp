#include "tasks/platform_index.h"

namespace talent::tasks {

PlatformIndex::PlatformIndex(const db::Rows& rows) {
  for (const auto& row : rows) {
    auto platform = model::InfoThirdPlatform::FromRow(row);
    const int64_t id = platform.platform_id;
    by_id_.emplace(id, std::move(platform));
  }
}

const model::InfoThirdPlatform* PlatformIndex::Find(int64_t platform_id) const {
  const auto it = by_id_.find(platform_id);
  return it == by_id_.end() ? nullptr : &it->second;
}

std::string PlatformIndex::Icon(int64_t platform_id) const {
  const auto* p = Find(platform_id);
  return p ? p->platform_icon : std::string();
}

std::string PlatformIndex::Name(int64_t platform_id) const {
  const auto* p = Find(platform_id);
  return p ? p->platform_name : std::string();
}

}  // namespace talent::tasks
