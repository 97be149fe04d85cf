#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/task.h"
#include "db/query.h"
#include "frame/context.h"
#include "model/tables.h"
#include "tasks/platform_index.h"

// What the entries of a task list (seeding or selection) need besides the
// tasks: every platform, the tasks' campaigns (projects or selections) and the
// talent's accounts, read in one hand-over whatever the number of tasks.
namespace talent::tasks {

// Which read failed, for the answer each list gives it.
enum class SourceRead { kPlatforms, kCampaigns, kAccounts };

template <class Campaign>
struct ListSources {
  PlatformIndex platforms;
  std::map<std::string, Campaign> campaigns;  // by campaign id
  std::map<int64_t, std::string> nick_names;  // first account per platform

  struct Failure {
    SourceRead read;
    Error error;
  };
  std::optional<Failure> failure;
};

// The three reads' rows, or which one failed.
struct SourceRows {
  std::optional<std::pair<SourceRead, Error>> failure;
  db::Rows platforms, campaigns, accounts;
};
// `campaigns` reads the tasks' projects or selections.
Task<SourceRows> ReadSourceRows(frame::Context& ctx, const std::string& talent_id,
                                db::Statement campaigns);
// Accounts in ascending id order: the first one of each platform names it.
std::map<int64_t, std::string> NickNamesByPlatform(const db::Rows& rows);

// `id_of` gives a campaign record's key (the id the tasks name it by).
template <class Campaign, class IdOf>
Task<ListSources<Campaign>> ReadListSources(frame::Context& ctx, const std::string& talent_id,
                                            db::Statement campaigns, IdOf id_of) {
  ListSources<Campaign> out;
  auto rows = co_await ReadSourceRows(ctx, talent_id, std::move(campaigns));
  if (rows.failure) {
    out.failure.emplace();
    out.failure->read = rows.failure->first;
    out.failure->error = std::move(rows.failure->second);
    co_return out;
  }
  out.platforms = PlatformIndex(rows.platforms);
  for (const auto& row : rows.campaigns) {
    auto campaign = Campaign::FromRow(row);
    std::string id = id_of(campaign);
    out.campaigns.emplace(std::move(id), std::move(campaign));
  }
  out.nick_names = NickNamesByPlatform(rows.accounts);
  co_return out;
}

}  // namespace talent::tasks
