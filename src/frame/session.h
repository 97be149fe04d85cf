#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/task.h"

namespace talent::frame {

// Where sessions are kept, as the frame sees them: a stored text per session
// id, each with a lifetime. The start-up gives every I/O thread one (Redis,
// keyed by the bare session id).
class SessionStorage {
 public:
  virtual ~SessionStorage() = default;
  // The stored text, or nothing when the id has none (or it expired).
  virtual Task<Result<std::optional<std::string>>> Get(std::string id) = 0;
  // Stores `value` under `id` for `lifetime_s` seconds.
  virtual Task<Status> Put(std::string id, int lifetime_s, std::string value) = 0;
  // Restarts the lifetimes of several sessions at once: (id, seconds) each.
  virtual Task<Status> Renew(std::vector<std::pair<std::string, int>> lifetimes) = 0;
};

// Keeps server-side sessions in a SessionStorage: key = session id (no
// prefix), value = the JSON object of all entries, written with the session
// lifetime.
class SessionStore {
 public:
  explicit SessionStore(int max_age_s) : max_age_s_(max_age_s) {}

  // A stored value that is not a session object reads as an empty session.
  static nlohmann::json Decode(const std::optional<std::string>& raw);
  Task<Result<nlohmann::json>> Load(SessionStorage& storage, std::string id);
  Task<Status> Save(SessionStorage& storage, std::string id, const nlohmann::json& data);
  static std::string NewId();
  int max_age_s() const { return max_age_s_; }

 private:
  int max_age_s_;
};

// The lifetime renewals of sessions that requests only read, collected
// on one I/O thread and sent together every 10 seconds by a coroutine of their
// own, so no request waits for them. Lifetimes under 10 seconds are not
// renewed. Used only from its thread.
class SessionRenewals {
 public:
  SessionRenewals(boost::asio::io_context& ioc, SessionStorage& storage, int max_age_s);

  void Add(std::string id);
  // The sending loop; ends after Stop.
  Task<void> Run();
  // Sends what has been collected and ends the loop; later renewals are dropped.
  Task<void> Stop();

 private:
  Task<void> Send();

  SessionStorage& storage_;
  const int max_age_s_;
  boost::asio::steady_timer timer_;
  std::unordered_set<std::string> pending_;
  bool stopped_ = false;
};

// The session of one request, loaded on first use and written back whole at
// the end of the request if it was changed.
class Session {
 public:
  Session(SessionStore& store, SessionStorage& storage, SessionRenewals& renewals,
          std::optional<std::string> carried_id)
      : store_(store), storage_(storage), renewals_(renewals), carried_id_(std::move(carried_id)) {}

  // Both fail only when the storage cannot be read.
  Task<Result<std::optional<nlohmann::json>>> Get(std::string key);
  Task<Status> Set(std::string key, nlohmann::json value);
  // Writes a changed session now instead of at the end of the request.
  Task<Status> Flush();
  // End of request: write if changed, otherwise hand over a renewal.
  Task<Status> Finish();
  // Hands over the stored value read by a pipelined GET of the carried id, so
  // the first Get costs no round trip of its own.
  void Preload(const Result<std::optional<std::string>>& raw);

  const std::optional<std::string>& carried_id() const { return carried_id_; }
  // The id under which the session lives; empty until one is needed.
  const std::string& id() const { return id_; }
  bool changed() const { return changed_; }
  // True when the response must set the session cookie.
  bool IdIssued() const { return !id_.empty() && (!carried_id_ || *carried_id_ != id_); }

 private:
  Task<Status> EnsureLoaded();
  void Adopt(nlohmann::json data);

  SessionStore& store_;
  SessionStorage& storage_;
  SessionRenewals& renewals_;
  std::optional<std::string> carried_id_;
  std::string id_;
  bool loaded_ = false;
  bool changed_ = false;
  bool dirty_ = false;  // changed since the last write
  std::optional<Error> preload_error_;
  nlohmann::json data_ = nlohmann::json::object();
};

}  // namespace talent::frame
