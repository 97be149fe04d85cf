#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/task.h"
#include "db/value.h"

namespace talent::metrics {
class Registry;
}

namespace talent::db {

// One database server of a list (a Galera cluster's nodes).
struct Endpoint {
  std::string host;
  int port = 3306;
};

struct MysqlConfig {
  std::string host = "127.0.0.1";
  int port = 3306;
  // Several nodes of one cluster, used instead of host and port when given:
  // each database thread starts on its own node of the list and moves on when
  // that node is lost or not synced (db/nodes.h).
  std::vector<Endpoint> hosts;
  std::string user;
  std::string password;
  std::string database;
  // Database threads, each owning one connection and its prepared statements.
  int pool_size = 8;
  int connect_timeout_s = 5;
  // Socket time-outs of the blocking driver: they free a database thread that
  // waits on a hung server; the caller's own deadline is query_timeout_ms.
  int read_timeout_s = 30;
  int write_timeout_s = 30;
  // The deadline of one statement as its caller waits for it.
  int query_timeout_ms = 10000;
  // An idle connection unused for longer than this is pinged before it is
  // handed out, so a restarted server is noticed before a statement fails.
  int idle_check_ms = 2000;
  // How long a caller waits for a free connection when all are in use.
  int acquire_timeout_ms = 10000;
  // Prepared statements kept per connection (least recently used closed first).
  int statement_cache_size = 256;
  // A transaction the cluster refuses (deadlock, certification failure, node
  // not ready) runs again from the start, up to this many runs in all, with a
  // jittered pause that starts near tx_backoff_ms and doubles (db/retry.h).
  int tx_attempts = 4;
  int tx_backoff_ms = 10;
};

// Texts answered for failures of the link rather than of a statement. The
// driver's own text names the host and port; it goes to the log only.
inline constexpr const char* kDbUnavailable = "database unavailable";
inline constexpr const char* kDbTimeout = "database query timed out";
inline constexpr const char* kDbPoolExhausted = "database pool exhausted";
// A COMMIT sent but not answered within its bound: it may or may not have landed.
inline constexpr const char* kDbCommitUnknown = "database commit outcome unknown";
inline constexpr const char* kDbNestedAcquire =
    "database: a connection was requested inside an open transaction";

class Connection;  // one MariaDB Connector/C handle with its cached prepared statements

// Outcome of a write statement.
struct ExecResult {
  uint64_t affected_rows = 0;  // rows matched (the connection uses CLIENT_FOUND_ROWS)
  uint64_t insert_id = 0;
};

// One statement's text and bound values.
struct Statement {
  std::string sql;
  std::vector<Value> params;
};

// Anything statements can run on: the pool (each statement on any free
// connection, autocommit), a lease, or an open transaction (its connection).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Task<Result<Rows>> Query(std::string sql, std::vector<Value> params) = 0;
  virtual Task<Result<ExecResult>> Exec(std::string sql, std::vector<Value> params) = 0;
  // Reads that do not depend on each other, one result each, in order. The
  // pool runs them back to back on one connection: one hand-over to a
  // database thread instead of one per statement.
  virtual Task<std::vector<Result<Rows>>> QueryEach(std::vector<Statement> statements);
};

class Tx;
class Lease;
class Nodes;

// Connections served by a few database threads: the driver blocks only those
// threads, never an I/O thread. Callers are coroutines that hand a statement
// to a free thread and await its result with a deadline; when all threads are
// taken they queue, and each release wakes exactly one waiter. Broken
// connections (server gone, lost, restarted) are closed and reopened on next
// use instead of being reused.
class Pool : public Executor {
 public:
  explicit Pool(MysqlConfig config);
  ~Pool() override;  // Stop()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Task<Result<Rows>> Query(std::string sql, std::vector<Value> params) override;
  Task<Result<ExecResult>> Exec(std::string sql, std::vector<Value> params) override;
  Task<std::vector<Result<Rows>>> QueryEach(std::vector<Statement> statements) override;

  using TxBody = std::function<Task<Status>(Tx&)>;
  // Runs `body` inside one transaction on one connection, held across its
  // awaits. Commits when it returns an ok Status; rolls back when it returns
  // an error or throws (the exception is rethrown after the rollback).
  Task<Status> Transaction(TxBody body);

  // Writes known before the transaction starts: START TRANSACTION, each
  // statement, COMMIT, all in one hand-over to a database thread. The first
  // failing statement rolls the whole back and is answered (its error code
  // kept); otherwise one result per statement, in order. A COMMIT is awaited
  // as in Transaction.
  Task<Result<std::vector<ExecResult>>> TransactionOf(std::vector<Statement> writes);

  // Borrows one connection for several statements (kept until the lease ends).
  Task<Result<std::unique_ptr<Lease>>> Acquire();

  // Lets queued work finish, closes the connections and joins the threads.
  // Callers still waiting for a connection fail.
  void Stop();

  // Where statements, waits, time-outs and transaction outcomes are counted;
  // set before use.
  void SetMetrics(metrics::Registry* metrics) { metrics_ = metrics; }
  // Readiness: a connection answers a ping within `deadline_ms` (its wait
  // for a free connection included).
  Task<Status> Ping(int deadline_ms);

  const MysqlConfig& config() const { return config_; }
  // Connections currently open (idle or lent out) and idle.
  int open_count();
  int idle_count();
  // Jobs handed to the database threads since start (a statement, a batch
  // of reads, a transaction's step); read by the benchmark.
  uint64_t handovers() const;

  struct Worker;

 private:
  friend class Lease;
  friend class Tx;
  struct Waiter {
    std::shared_ptr<std::atomic<bool>> done;
    std::function<void(Worker*)> give;  // resumes the waiter with a worker
  };

  // Runs `job` on `w`'s thread with the statement deadline (or `deadline_ms`
  // when positive); `timed_out` is the answer when the deadline passes first
  // (the job still finishes in order).
  template <class T>
  Task<T> RunOn(Worker* w, std::function<T(Worker&)> job, T timed_out, int deadline_ms = 0);
  // Waits up to `deadline_ms` (when positive) or the acquire time-out.
  Task<Result<Worker*>> TakeWorker(int deadline_ms = 0);
  void Count(int counter, uint64_t n = 1);
  void Release(Worker* w);
  void GiveBack(Worker* w);
  // How long a caller waits for a COMMIT's own answer.
  int CommitBoundMs() const;
  // On a worker's thread: rolls back a transaction its last user left open.
  void EndTransaction(Worker& w);
  // On a worker's thread: a usable connection, reopened when needed.
  Result<Connection*> Ready(Worker& w);
  // One run of each; the public forms run them again when the cluster refused
  // the work as a whole (db/retry.h).
  Task<Result<ExecResult>> ExecOnce(std::string sql, std::vector<Value> params);
  Task<Status> TransactionOnce(TxBody body);
  Task<Result<std::vector<ExecResult>>> TransactionOfOnce(std::vector<Statement> writes);

  MysqlConfig config_;
  std::unique_ptr<Nodes> nodes_;  // which server each database thread is on
  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex mu_;
  std::vector<Worker*> free_;
  std::deque<Waiter> waiters_;
  bool stopped_ = false;
  // Raised whenever a connection turns out broken; connections opened under
  // an older generation are replaced before their next use, because a server
  // restart breaks all of them at once.
  std::atomic<uint64_t> generation_{0};
  metrics::Registry* metrics_ = nullptr;
};

// A connection held by one caller until the lease is destroyed.
class Lease : public Executor {
 public:
  Lease(Pool* pool, Pool::Worker* worker) : pool_(pool), worker_(worker) {}
  ~Lease() override;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Statements on the held connection: no retry, no reconnect.
  Task<Result<Rows>> Query(std::string sql, std::vector<Value> params) override;
  Task<Result<ExecResult>> Exec(std::string sql, std::vector<Value> params) override;
  // Ends the transaction the pool began on this connection.
  Task<Status> Finish(bool commit);

 private:
  friend class Pool;
  Pool* pool_;
  Pool::Worker* worker_;
  bool fresh_ = true;  // the connection is checked (and opened) by the first statement
};

// An open transaction; statements run on its connection.
class Tx : public Executor {
 public:
  explicit Tx(Lease& lease) : lease_(lease) {}
  Task<Result<Rows>> Query(std::string sql, std::vector<Value> params) override;
  Task<Result<ExecResult>> Exec(std::string sql, std::vector<Value> params) override;

 private:
  Lease& lease_;
};

// The database as one request sees it. It refuses a second connection while
// the request holds a transaction: a transaction body reaches only its Tx, and
// a nested acquire could otherwise wait for ever on a pool its own caller holds.
class Scope : public Executor {
 public:
  explicit Scope(Pool& pool) : pool_(pool) {}
  Task<Result<Rows>> Query(std::string sql, std::vector<Value> params) override;
  Task<Result<ExecResult>> Exec(std::string sql, std::vector<Value> params) override;
  Task<std::vector<Result<Rows>>> QueryEach(std::vector<Statement> statements) override;
  Task<Status> Transaction(Pool::TxBody body);
  Task<Result<std::vector<ExecResult>>> TransactionOf(std::vector<Statement> writes);
  bool in_transaction() const { return in_tx_; }

 private:
  Pool& pool_;
  bool in_tx_ = false;
};

}  // namespace talent::db
