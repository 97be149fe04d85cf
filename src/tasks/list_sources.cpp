/*
 * Gathers the rows a task list needs around its tasks, which ReadListSources then turns into
 * look-up maps. The platform, campaign and account reads go out as one batch, and their results
 * are taken back by position. Two helpers reduce rows: one to a nickname per platform, one to
 * distinct ids for binding.
 */
#include "tasks/list_sources.h"

#include <set>
#include <utility>
#include <vector>

#include "dao/tables.h"
#include "db/reference_cache.h"

namespace talent::tasks {

Task<SourceRows> ReadSourceRows(frame::Context& ctx, const std::string& talent_id,
                                db::Statement campaigns) {
  const auto& a = dao::VorseePlatformAccountInfo.C;
  // A talent has a handful of accounts: all are read at once instead of
  // waiting for the campaigns' platforms.
  std::vector<db::Statement> reads;
  reads.push_back(db::Reference(dao::InfoThirdPlatform.Ctx(ctx.db).SelectStatement()));
  reads.push_back(std::move(campaigns));
  reads.push_back(dao::VorseePlatformAccountInfo.Ctx(ctx.db)
                      .Where(a.TalentId, db::V(talent_id))
                      .OrderAsc(a.AccountId)
                      .SelectStatement());
  auto results = co_await db::QueryEachWith(ctx.app.components.reference, ctx.db, std::move(reads));
  SourceRows out;
  // Must follow the order of the pushes above, since a result is matched to its read by index
  // alone. If several reads fail, the first in this order is reported.
  const SourceRead order[] = {SourceRead::kPlatforms, SourceRead::kCampaigns,
                              SourceRead::kAccounts};
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) {
      out.failure.emplace(order[i], results[i].error());
      co_return out;
    }
  }
  out.platforms = std::move(*results[0]);
  out.campaigns = std::move(*results[1]);
  out.accounts = std::move(*results[2]);
  co_return out;
}

std::map<int64_t, std::string> NickNamesByPlatform(const db::Rows& rows) {
  std::map<int64_t, std::string> out;
  for (const auto& row : rows) {
    const auto account = model::VorseePlatformAccountInfo::FromRow(row);
    // emplace keeps the entry already there: accounts 3 and 8 on one platform give the nickname of
    // 3.
    out.emplace(account.platform_id, account.platform_nickname);
  }
  return out;
}

std::vector<db::Value> DistinctIds(const db::Rows& rows, size_t column) {
  std::set<std::string> ids;
  // Ids are compared as text, so they come out in text order: 10 before 2.
  for (const auto& row : rows) ids.insert(db::AsString(row.at(column)));
  std::vector<db::Value> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(db::V(id));
  return out;
}

}  // namespace talent::tasks
