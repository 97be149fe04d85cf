#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "redis/redis.h"

namespace talent::frame {

// Keeps server-side sessions in Redis: key = session id (no prefix), value =
// the JSON object of all entries, written with SETEX and the session lifetime.
class SessionStore {
 public:
  SessionStore(redis::Client& redis, int max_age_s) : redis_(redis), max_age_s_(max_age_s) {}

  Result<nlohmann::json> Load(const std::string& id);
  Status Save(const std::string& id, const nlohmann::json& data);
  // Collects a lifetime renewal of a session that was only read; renewals are
  // sent together, at most every 10 seconds, by whichever request comes next.
  void Renew(const std::string& id);
  static std::string NewId();
  int max_age_s() const { return max_age_s_; }

 private:
  redis::Client& redis_;
  int max_age_s_;
  std::mutex mu_;
  std::unordered_set<std::string> pending_renewals_;
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
};

// The session of one request, loaded on first use and written back whole at
// the end of the request if it was changed.
class Session {
 public:
  Session(SessionStore& store, std::optional<std::string> carried_id)
      : store_(store), carried_id_(std::move(carried_id)) {}

  // Both fail only when Redis cannot be read.
  Result<std::optional<nlohmann::json>> Get(const std::string& key);
  Status Set(const std::string& key, nlohmann::json value);
  // Writes a changed session now instead of at the end of the request.
  Status Flush();
  // End of request: write if changed, otherwise collect a renewal.
  Status Finish();

  const std::optional<std::string>& carried_id() const { return carried_id_; }
  // The id under which the session lives; empty until one is needed.
  const std::string& id() const { return id_; }
  bool changed() const { return changed_; }
  // True when the response must set the session cookie.
  bool IdIssued() const { return !id_.empty() && (!carried_id_ || *carried_id_ != id_); }

 private:
  Status EnsureLoaded();

  SessionStore& store_;
  std::optional<std::string> carried_id_;
  std::string id_;
  bool loaded_ = false;
  bool changed_ = false;
  bool dirty_ = false;  // changed since the last write
  nlohmann::json data_ = nlohmann::json::object();
};

}  // namespace talent::frame
