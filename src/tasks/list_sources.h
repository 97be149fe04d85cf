#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/task.h"
#include "db/query.h"
#include "frame/context.h"
#include "model/tables.h"
#include "tasks/list_columns.h"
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

// What an entry shows of its campaign.
struct CampaignView {
  std::string_view name, photo_snap;
  int64_t platform = 0;
};

// Each campaign's five entry members (CampaignMembers), written once per
// campaign however many tasks name it; `view_of` picks them from a record.
using MembersByCampaign = std::map<std::string, std::string, std::less<>>;
template <class Campaign, class ViewOf>
MembersByCampaign EntryMembers(const ListSources<Campaign>& s, std::string_view name_key,
                               ViewOf view_of) {
  MembersByCampaign out;
  for (const auto& [id, campaign] : s.campaigns) {
    const CampaignView v = view_of(campaign);
    const auto nick = s.nick_names.find(v.platform);
    out.emplace(
        id, CampaignMembers(name_key, s.platforms.Icon(v.platform), s.platforms.Name(v.platform),
                            nick == s.nick_names.end() ? "" : nick->second, v.name, v.photo_snap));
  }
  return out;
}

// The ids in `column` of the rows, each once: a talent signs up for the same
// campaign again and again.
std::vector<db::Value> DistinctIds(const db::Rows& rows, size_t column);

}  // namespace talent::tasks
