/*
 * Platform rows are loaded once into a map that then answers icon and name look-ups from memory.
 * For a single platform, PlatformRead builds the statement and PlatformOf decodes the rows it
 * returned.
 */
#include "tasks/platform_index.h"

#include "dao/tables.h"

namespace talent::tasks {

PlatformIndex::PlatformIndex(const db::Rows& rows) {
  for (const auto& row : rows) {
    auto platform = model::InfoThirdPlatform::FromRow(row);
    const int64_t id = platform.platform_id;
    // emplace keeps the first row of an id: a second row for platform 7 would be dropped.
    by_id_.emplace(id, std::move(platform));
  }
}

// The pointer refers into the map, so it must not outlive this index.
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

db::Statement PlatformRead(db::Statements& ex, int64_t platform_id) {
  const auto& p = dao::InfoThirdPlatform.C;
  return dao::InfoThirdPlatform.Ctx(ex).Where(p.PlatformId, db::V(platform_id)).OneStatement();
}

std::optional<model::InfoThirdPlatform> PlatformOf(const db::Rows& rows) {
  if (rows.empty()) return std::nullopt;
  return model::InfoThirdPlatform::FromRow(rows.front());
}

}  // namespace talent::tasks
