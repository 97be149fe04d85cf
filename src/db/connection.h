#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "db/pool.h"
#include "db/value.h"

// The Connector/C handle types, declared here so that <mysql.h> stays inside
// connection.cpp.
struct st_mysql;
struct st_mysql_stmt;

namespace talent::db {

// One MariaDB connection. Every statement runs as a server-side prepared
// statement, cached per connection by its SQL text. Not thread-safe: one user
// at a time (the pool hands it to one lease).
//
// Failures are sorted: a server error such as a duplicate key fails the
// statement and leaves the connection usable; a lost or unusable link marks
// the connection broken, after which every call fails at once and the pool
// closes it.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const MysqlConfig& config,
                                                  uint64_t generation = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Rows> Query(const std::string& sql, const std::vector<Value>& params);
  Result<ExecResult> Exec(const std::string& sql, const std::vector<Value>& params);

  // Transaction control, sent as fixed text.
  Status Begin() { return Simple("START TRANSACTION"); }
  Status Commit() { return Simple("COMMIT"); }
  Status Rollback() { return Simple("ROLLBACK"); }

  // The server's last answer said a transaction is open on this session. No
  // round trip; true when the state cannot be read.
  bool InTransaction() const;

  // Round trip to check the link; false (and broken) when it is gone.
  bool Ping();
  // True when the server has closed this idle connection (a restart, a kill):
  // the socket is readable although no statement is running. No round trip.
  bool PeerClosed() const;

  bool broken() const { return broken_; }
  // True when the last failure happened before the statement could have run
  // (while preparing it), so running it again elsewhere cannot apply it twice.
  bool last_failure_before_execute() const { return failed_before_execute_; }
  uint64_t generation() const { return generation_; }
  std::chrono::steady_clock::time_point last_used() const { return last_used_; }
  size_t cached_statements() const { return lru_.size(); }

 private:
  struct Statement;
  struct StatementCloser {
    void operator()(st_mysql_stmt* stmt) const;
  };

  Connection(st_mysql* mysql, uint64_t generation, size_t cache_size);

  // Runs one statement; fills `rows` when given and the statement returns a
  // result set, and `exec` when given.
  Status Run(const std::string& sql, const std::vector<Value>& params, Rows* rows,
             ExecResult* exec);
  Result<Statement*> Prepare(const std::string& sql);
  Status Simple(const char* sql);
  void Evict(const std::string& sql);
  Error StmtError(st_mysql_stmt* stmt);
  Error ConnError();
  Error Fail(unsigned code, const char* sqlstate, const char* message);

  st_mysql* mysql_;
  uint64_t generation_;
  size_t cache_size_;
  bool broken_ = false;
  bool failed_before_execute_ = false;
  Error broken_error_;
  std::chrono::steady_clock::time_point last_used_;
  // Most recently used first.
  std::list<std::unique_ptr<Statement>> lru_;
  std::unordered_map<std::string, std::list<std::unique_ptr<Statement>>::iterator> cache_;
};

}  // namespace talent::db
