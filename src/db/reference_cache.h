#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/task.h"
#include "db/pool.h"

namespace talent::db {

// Reads of the reference tables (platforms, banks, stages, ...), which other
// systems change rarely and nearly every request reads whole. Each distinct
// statement's rows are kept for `ttl` per process, so most requests cost the
// database nothing for them, and a change made elsewhere shows within `ttl`.
// A failed read is not kept. A ttl of zero keeps nothing. Thread-safe.
class ReferenceCache {
 public:
  explicit ReferenceCache(std::chrono::milliseconds ttl) : ttl_(ttl) {}

  // Runs `statements` as `ex.QueryEach` does, one result each, in order;
  // those marked `reference` are answered from what an earlier call read
  // within the ttl, and only the rest go to the database (in one hand-over).
  Task<std::vector<Result<Rows>>> QueryEach(Statements& ex, std::vector<Statement> statements);

  std::chrono::milliseconds ttl() const { return ttl_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point read_at;
    std::shared_ptr<const Rows> rows;
  };
  static std::string KeyOf(const Statement& s);
  std::shared_ptr<const Rows> Fresh(const std::string& key, Clock::time_point now);
  void Keep(std::string key, Clock::time_point read_at, Rows rows);

  const std::chrono::milliseconds ttl_;
  // Every I/O thread reads it on nearly every request, and it changes once
  // per ttl: readers share the lock, so they never sleep on each other.
  std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// `cache->QueryEach(ex, ...)`, or `ex.QueryEach(...)` where there is no cache.
Task<std::vector<Result<Rows>>> QueryEachWith(ReferenceCache* cache, Statements& ex,
                                              std::vector<Statement> statements);

// `s` marked as a read of a reference table.
inline Statement Reference(Statement s) {
  s.reference = true;
  return s;
}

}  // namespace talent::db
