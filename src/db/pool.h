#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "db/value.h"

namespace talent::db {

struct MysqlConfig {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string user;
  std::string password;
  std::string database;
  int pool_size = 8;
  int connect_timeout_s = 5;
  int read_timeout_s = 30;
  int write_timeout_s = 30;
  // An idle connection unused for longer than this is pinged before it is
  // handed out, so a restarted server is noticed before a statement fails.
  int idle_check_ms = 2000;
  // How long Acquire waits for a free connection when all are in use.
  int acquire_timeout_ms = 10000;
  // Prepared statements kept per connection (least recently used closed first).
  int statement_cache_size = 256;
};

class Connection;  // one MariaDB Connector/C handle with its cached prepared statements

// Outcome of a write statement.
struct ExecResult {
  uint64_t affected_rows = 0;  // rows matched (the connection uses CLIENT_FOUND_ROWS)
  uint64_t insert_id = 0;
};

// Anything statements can run on: the pool (each statement on any free
// connection, autocommit) or an open transaction (its own connection).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<Rows> Query(const std::string& sql, const std::vector<Value>& params) = 0;
  virtual Result<ExecResult> Exec(const std::string& sql, const std::vector<Value>& params) = 0;
};

class Tx;

// Fixed-size pool of connections. Broken connections (server gone, lost,
// restarted) are closed and replaced on next use instead of being reused.
class Pool : public Executor {
 public:
  explicit Pool(MysqlConfig config);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Rows> Query(const std::string& sql, const std::vector<Value>& params) override;
  Result<ExecResult> Exec(const std::string& sql, const std::vector<Value>& params) override;

  // Runs `fn` inside one transaction on one connection. Commits when `fn`
  // returns an ok Status; rolls back when it returns an error or throws (the
  // exception is rethrown after the rollback).
  Status Transaction(const std::function<Status(Tx&)>& fn);

  const MysqlConfig& config() const { return config_; }

  // Internal: borrowing connections. Fails when a connection cannot be opened
  // or none becomes free within acquire_timeout_ms.
  class Lease;
  Result<Lease> Acquire();

  // Connections currently open (idle or lent out) and idle.
  int open_count();
  int idle_count();

 private:
  friend class Lease;
  void Release(std::unique_ptr<Connection> conn, bool broken);

  MysqlConfig config_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;  // connections handed out or idle
  // Raised whenever a connection turns out broken; idle connections opened
  // under an older generation are then closed instead of reused, because a
  // server restart breaks all of them at once.
  uint64_t generation_ = 0;
};

class Pool::Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> conn);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection* get() const { return conn_.get(); }
  Connection* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

// An open transaction; statements run on its connection.
class Tx : public Executor {
 public:
  explicit Tx(Connection* conn) : conn_(conn) {}
  Result<Rows> Query(const std::string& sql, const std::vector<Value>& params) override;
  Result<ExecResult> Exec(const std::string& sql, const std::vector<Value>& params) override;

 private:
  Connection* conn_;
};

}  // namespace talent::db
