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
#include "db/statements.h"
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
  // Several nodes of one Galera cluster, used instead of host and port when
  // given: every connection is on one of them, the first of the list that
  // serves, and all move on together when it fails (db/nodes.h).
  std::vector<Endpoint> hosts;
  std::string user;
  std::string password;
  std::string database;
  // Connections of the whole process, shared by its I/O threads.
  int pool_size = 8;
  int connect_timeout_s = 5;
  // How long a connection keeps waiting on a hung server for a statement its
  // caller gave up on (at query_timeout_ms); then the connection is closed.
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
  // jittered pause that starts near tx_backoff_ms and doubles up to a bound
  // (common/retry.h). A burst of sign-ups for one project on a cluster loses
  // several runs in a row to its other nodes: enough runs let it through.
  int tx_attempts = 12;
  int tx_backoff_ms = 10;
  // How long a read of a reference table (platforms, banks, stages, ...) is
  // answered again without the database (db/reference_cache.h); 0: never.
  int reference_cache_ms = 1000;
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

class Tx;
class Lease;
struct Slot;   // db/slot.h
struct Slots;  // db/slots.h

// Up to `pool_size` connections driven without blocking: a caller borrows a
// free connection and its statements run on the caller's own thread, the
// coroutine suspended on the connection's socket, so no statement costs a
// thread switch. A connection goes preferably to the io_context that used it
// last, so each I/O thread keeps its own connections and their prepared
// statements, taken and given back without contending with the other
// threads (db/lending.h); it moves to another only when that one has none
// free. Every call has a deadline; a statement whose caller gave up still
// ends in order before the connection is lent again. When all connections are
// taken callers queue, and each release wakes exactly one waiter. Broken
// connections (server gone, lost, restarted) are closed and reopened on next
// use instead of being reused.
//
// Callers may run on any io_context (the I/O threads, a start-up or test
// context); each must outlive the pool.
class Pool : public Statements {
 public:
  explicit Pool(MysqlConfig config);
  ~Pool() override;  // Stop()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Task<Result<Rows>> Query(std::string sql, std::vector<Value> params) override;
  Task<Result<ExecResult>> Exec(std::string sql, std::vector<Value> params) override;
  Task<std::vector<Result<Rows>>> QueryEach(std::vector<Statement> statements) override;

  // Writes may wait on row locks that another client holds, each holding a
  // connection meanwhile. So that no caller can take the pool that way, the
  // writes (autocommit writes, transactions) of one `caller` (a
  // talent, or an address before login) hold at most WriteShare()
  // connections at once, and all writes together leave ReadReserve()
  // connections to reads, which never wait on locks; a write past either
  // waits for a connection as when all are in use. An empty caller is bound
  // by the second rule only (the start-up, tools).
  Task<Result<ExecResult>> ExecFor(std::string caller, std::string sql, std::vector<Value> params);
  int WriteShare() const;
  int ReadReserve() const;

  using TxBody = std::function<Task<Status>(Tx&)>;
  // Runs `body` inside one transaction on one connection, held across its
  // awaits. Commits when it returns an ok Status; rolls back when it returns
  // an error or throws (the exception is rethrown after the rollback).
  Task<Status> Transaction(TxBody body, std::string caller = {});

  // Writes known before the transaction starts: START TRANSACTION, each
  // statement, COMMIT, back to back on one connection taken once. The first
  // failing statement rolls the whole back and is answered (its error code
  // kept); otherwise one result per statement, in order. A COMMIT is awaited
  // as in Transaction.
  Task<Result<std::vector<ExecResult>>> TransactionOf(std::vector<Statement> writes,
                                                      std::string caller = {});

  // Borrows one connection for several statements (kept until the lease
  // ends). Not counted as a write (tools, tests); transactions are.
  Task<Result<std::unique_ptr<Lease>>> Acquire();

  // Closes the idle connections (the busy ones when they come back) and
  // refuses further use. Callers still waiting for a connection fail. Call it
  // once no io_context that used the pool runs any more.
  void Stop();
  // At a stop, on each thread that used the pool, once its requests are
  // answered or cut: refuses further use, fails the waiting callers, and ends
  // at once every wait of this thread's running and queued database work, so
  // that a hung server cannot hold the thread (and the stop) any longer.
  Task<void> Interrupt();

  // Where statements, waits, time-outs and transaction outcomes are counted;
  // set before use.
  void SetMetrics(metrics::Registry* metrics);
  // Readiness: the server answers a ping within `deadline_ms` on a connection
  // of its own outside the pool, so that a pool taken by callers (by lock
  // waits, say) does not make a reachable server look down. One check at a
  // time: a second one meanwhile fails at once (callers share one check,
  // see /readyz).
  Task<Status> Ping(int deadline_ms);

  const MysqlConfig& config() const;
  // Connections currently open (idle or lent out) and idle.
  int open_count();
  int idle_count();
  // Times a connection was lent to a caller on another thread than the one
  // it served last (its socket moves to that thread's io_context): the
  // hand-overs between threads on the statement path, 0 once each I/O thread
  // keeps its own connections. Read by the benchmark.
  uint64_t handovers() const;

 private:
  friend class Lease;
  friend class Tx;

  // Runs `job` on `w`, after what runs there already, on the caller's thread,
  // with the statement deadline (or `deadline_ms` when positive); `timed_out`
  // is the answer when the deadline passes first (the job still finishes).
  template <class T>
  Task<T> RunOn(Slot* w, std::function<Task<T>(Slot&)> job, T timed_out, int deadline_ms = 0);
  // One statement on a free connection, autocommit. `read`: see
  // Slots::RunStatement.
  template <class R>
  Task<Result<R>> OnFreeConnection(StatementCall<R> call, std::string sql,
                                   std::vector<Value> params, bool read,
                                   const std::string* writer = nullptr);
  // One run of each; the public forms run them again when the cluster refused
  // the work as a whole (common/retry.h).
  Task<Result<ExecResult>> ExecOnce(const std::string& caller, std::string sql,
                                    std::vector<Value> params);
  Task<Status> TransactionOnce(const std::string& caller, TxBody body);
  Task<Result<std::vector<ExecResult>>> TransactionOfOnce(const std::string& caller,
                                                          std::vector<Statement> writes);
  // A connection lent for writes of `caller`, within its share.
  Task<Result<std::unique_ptr<Lease>>> AcquireFor(std::string caller);

  std::shared_ptr<Slots> slots_;
};

}  // namespace talent::db

// The pool's other faces, so that one include gives all of them.
#include "db/lease.h"
#include "db/scope.h"
