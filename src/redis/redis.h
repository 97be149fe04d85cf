#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace talent::redis {

struct RedisConfig {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;  // AUTH after connect when not empty
  int db = 0;            // SELECT after connect when not 0
  int pool_size = 8;
  int timeout_ms = 2000;  // connect, each command, and the wait for a free connection
};

// Blocking Redis client over a bounded pool of connections, safe to share
// between threads. Every failure comes back as an Error whose text starts with
// "redis: "; a broken connection is dropped and replaced on next use, so the
// client recovers by itself once Redis is reachable again.
//
// Installs SIG_IGN for SIGPIPE if the process still has the default action: a
// write to a connection Redis has closed must fail, not end the process.
class Client {
 public:
  explicit Client(RedisConfig cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // nullopt when the key does not exist.
  Result<std::optional<std::string>> Get(const std::string& key);
  Status Set(const std::string& key, const std::string& value);
  // seconds <= 0 is an Error (Redis refuses it too).
  Status SetEx(const std::string& key, int seconds, const std::string& value);
  // SET key value NX EX seconds: true when this call set the key, false when
  // it already existed. seconds <= 0 is an Error.
  Result<bool> SetNxEx(const std::string& key, const std::string& value, int seconds);
  // Succeeds whether or not the key exists. As in Redis, seconds <= 0 deletes the key.
  Status Expire(const std::string& key, int seconds);
  // All EXPIREs pipelined on one connection; the first error reply, if any, is returned.
  Status ExpireMany(const std::vector<std::pair<std::string, int>>& items);
  // Remaining lifetime in seconds; -1 for a key without one, -2 for a missing key.
  Result<int64_t> Ttl(const std::string& key);
  Status Del(const std::string& key);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talent::redis
