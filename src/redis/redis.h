#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/result.h"
#include "common/task.h"

namespace talent::metrics {
class Registry;
}

namespace talent::redis {

// A Sentinel's address.
struct SentinelAddress {
  std::string host;
  int port = 26379;
};

struct RedisConfig {
  std::string host = "127.0.0.1";
  int port = 6379;
  // When given, host and port are not used: the master is the one these
  // Sentinels name for master_name, asked at the first command, after a lost
  // connection and after a READONLY answer (the old master became a replica).
  std::vector<SentinelAddress> sentinels;
  std::string master_name;
  std::string password;   // AUTH after connect when not empty
  int db = 0;             // SELECT after connect when not 0
  int timeout_ms = 2000;  // connect, and the deadline of each command
  // Reconnection back-off after a lost or hung connection: doubles from min to max.
  int reconnect_min_ms = 100;
  int reconnect_max_ms = 1000;
  // Writes that must outlive a failover (sessions) are acknowledged only once
  // this many replicas hold them (WAIT), within ack_timeout_ms; 0: a single
  // server, nothing waited for. Replication is asynchronous, so without it a
  // master lost, or demoted by Sentinel, takes its last writes with it.
  int ack_replicas = 0;
  int ack_timeout_ms = 500;
  // With Sentinels: the first command at least this long after the last
  // asking asks them again, beside it, and moves to the master they name
  // if it changed; 0: only on a failure. A master Sentinel replaced while
  // it still ran answers without error until Sentinel demotes it, seconds
  // later: reads and writes there are lost to the others meanwhile.
  int master_check_ms = 1000;
};

// One Redis command's arguments, sent length-prefixed (any bytes allowed).
using Command = std::vector<std::string>;

// A reply reduced to what the service reads.
struct Reply {
  enum class Kind { kNil, kString, kStatus, kInteger, kArray };
  Kind kind = Kind::kNil;
  std::string str;  // kString, kStatus
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray
};

// Non-blocking Redis client on hiredis's asynchronous context: one connection
// shared by every coroutine of one I/O thread (io_context), so commands issued
// together leave in one write. Must be used only from its io_context's thread.
//
// Every command carries a deadline (timeout_ms); a command that fails or
// misses its deadline answers an Error whose text starts with "redis: ", and a
// hung or lost connection is dropped and reconnected with back-off, so the
// client recovers by itself once Redis is reachable again. While disconnected,
// commands fail at once instead of waiting. With Sentinels it follows the
// master through a failover.
class Client {
 public:
  // Commands, time-outs and reconnects are counted in `metrics` when given.
  Client(boost::asio::io_context& ioc, RedisConfig cfg, metrics::Registry* metrics = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends all commands back to back (one round trip) and answers one result
  // per command, in order. A Redis error reply is an Error for that command.
  Task<std::vector<Result<Reply>>> Pipeline(std::vector<Command> commands);

  // nullopt when the key does not exist.
  Task<Result<std::optional<std::string>>> Get(std::string key);
  Task<Status> Set(std::string key, std::string value);
  // seconds <= 0 is an Error (Redis refuses it too).
  Task<Status> SetEx(std::string key, int seconds, std::string value);
  // SETEX acknowledged by `ack_replicas` replicas (SETEX and WAIT in one
  // round trip); plain SETEX when none are asked for. WAIT holds this
  // thread's connection until the replicas answer, so only writes that
  // matter (a session) take this path. Fewer replicas in time is an Error:
  // the write may be lost in a failover. With Sentinels that also means the
  // master may have been replaced, so the Sentinels are asked and the write
  // is made once more.
  Task<Status> SetExAcked(std::string key, int seconds, std::string value);
  // SET key value NX EX seconds: true when this call set the key, false when
  // it already existed. seconds <= 0 is an Error.
  Task<Result<bool>> SetNxEx(std::string key, std::string value, int seconds);
  // Succeeds whether or not the key exists. As in Redis, seconds <= 0 deletes the key.
  Task<Status> Expire(std::string key, int seconds);
  // All EXPIREs pipelined; the first error reply, if any, is returned.
  Task<Status> ExpireMany(std::vector<std::pair<std::string, int>> items);
  // Remaining lifetime in seconds; -1 for a key without one, -2 for a missing key.
  Task<Result<int64_t>> Ttl(std::string key);
  Task<Status> Del(std::string key);

  // Drops the connection and stops reconnecting; pending commands fail. Called
  // on the client's thread at shutdown (the destructor does it too).
  void Close();

  // Readers of pipelined replies, shared with callers of Pipeline.
  static Result<std::optional<std::string>> AsOptionalString(const Result<Reply>& r);
  static Result<bool> AsSetNx(const Result<Reply>& r);  // SET ... NX: OK -> true, nil -> false

 private:
  class Impl;
  // One run of `commands` on the current connection. Only the weak reference
  // is used after suspending: the client may be gone by then.
  static Task<std::vector<Result<Reply>>> Send(std::weak_ptr<Impl> weak,
                                               std::vector<Command> commands);
  std::shared_ptr<Impl> impl_;
};

}  // namespace talent::redis
