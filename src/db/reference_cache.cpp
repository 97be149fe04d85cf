#include "db/reference_cache.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace talent::db {

std::string ReferenceCache::KeyOf(const Statement& s) {
  // The reference reads bind few values, if any: the text and each value's
  // JSON form name the statement.
  std::string key = s.sql;
  for (const Value& v : s.params) {
    key.push_back('\0');
    key.append(ToJson(v).dump());
  }
  return key;
}

std::shared_ptr<const Rows> ReferenceCache::Fresh(const std::string& key, Clock::time_point now) {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.read_at >= ttl_) return nullptr;
  return it->second.rows;
}

void ReferenceCache::Keep(std::string key, Clock::time_point read_at, Rows rows) {
  auto kept = std::make_shared<const Rows>(std::move(rows));
  std::lock_guard lock(mu_);
  Entry& e = entries_[std::move(key)];
  // Of two reads that overlapped, the later one stays.
  if (e.rows == nullptr || e.read_at <= read_at) e = Entry{read_at, std::move(kept)};
}

Task<std::vector<Result<Rows>>> ReferenceCache::QueryEach(Statements& ex,
                                                          std::vector<Statement> statements) {
  if (ttl_.count() <= 0) co_return co_await ex.QueryEach(std::move(statements));
  const auto now = Clock::now();
  std::vector<Result<Rows>> out(statements.size(), Rows{});
  std::vector<Statement> misses;
  std::vector<size_t> miss_at;  // index in `statements` of each miss
  std::vector<std::string> keys(statements.size());
  for (size_t i = 0; i < statements.size(); ++i) {
    if (statements[i].reference) {
      keys[i] = KeyOf(statements[i]);
      if (auto rows = Fresh(keys[i], now)) {
        out[i] = *rows;
        continue;
      }
    }
    miss_at.push_back(i);
    misses.push_back(std::move(statements[i]));
  }
  if (misses.empty()) co_return out;
  // A read started before the send: a change committed after it began may be
  // missing from its rows, so they are dated from then.
  const auto sent_at = Clock::now();
  auto read = co_await ex.QueryEach(std::move(misses));
  for (size_t j = 0; j < read.size(); ++j) {
    const size_t i = miss_at[j];
    if (!keys[i].empty() && read[j]) Keep(std::move(keys[i]), sent_at, *read[j]);
    out[i] = std::move(read[j]);
  }
  co_return out;
}

Task<std::vector<Result<Rows>>> QueryEachWith(ReferenceCache* cache, Statements& ex,
                                              std::vector<Statement> statements) {
  if (cache == nullptr) co_return co_await ex.QueryEach(std::move(statements));
  co_return co_await cache->QueryEach(ex, std::move(statements));
}

}  // namespace talent::db
