#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/result.h"
#include "common/task.h"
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
// The driver runs non-blocking: the Async* calls suspend the calling
// coroutine on the connection's socket, registered with the caller's own
// io_context, so a statement runs on the thread that asked for it. The socket
// follows its user to another io_context when the connection changes hands.
// The plain calls are the same work driven to the end on a private io_context
// (tools and tests).
//
// Failures are sorted: a server error such as a duplicate key fails the
// statement and leaves the connection usable; a lost or unusable link marks
// the connection broken, after which every call fails at once and the pool
// closes it. Each failure carries its kind (common/result.h): a lost link is
// kLinkDown when nothing of the call was sent, kLinkLost (kCommitUnknown for
// a COMMIT) once it was.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const MysqlConfig& config);
  // A handle not connected yet: AsyncConnect opens it.
  static Result<std::unique_ptr<Connection>> Create(const MysqlConfig& config);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Rows> Query(const std::string& sql, const std::vector<Value>& params);
  Result<ExecResult> Exec(const std::string& sql, const std::vector<Value>& params);

  // Transaction control, sent as fixed text.
  Status Begin();
  Status Commit();
  Status Rollback();

  Task<Status> AsyncConnect();
  Task<Result<Rows>> AsyncQuery(const std::string& sql, const std::vector<Value>& params);
  Task<Result<ExecResult>> AsyncExec(const std::string& sql, const std::vector<Value>& params);
  Task<Status> AsyncBegin() { return AsyncSimple("START TRANSACTION"); }
  // A COMMIT whose link breaks once it is sent fails as kCommitUnknown.
  Task<Status> AsyncCommit() { return AsyncSimple("COMMIT", ErrorKind::kCommitUnknown); }
  Task<Status> AsyncRollback() { return AsyncSimple("ROLLBACK"); }
  // Round trip to check the link; false (and broken) when it is gone.
  Task<bool> AsyncPing();

  // Bounds what runs now and next: a wait still pending at `at` ends, the
  // call fails as a lost link and the connection is broken. The caller's
  // deadline is the pool's; this frees a connection stuck on a hung server
  // once nobody waits for it any more.
  void GiveUpAt(std::chrono::steady_clock::time_point at);
  void ClearGiveUp();
  // Lets go of the socket's registration with its io_context (the driver
  // keeps the socket). Before the io_context goes away.
  void Detach();

  // The server's last answer said a transaction is open on this session. No
  // round trip; true when the state cannot be read.
  bool InTransaction() const;

  // Round trip to check the link; false (and broken) when it is gone.
  bool Ping();

  bool broken() const { return broken_; }
  // True when a wait ended at the give-up bound with no answer from the
  // server: the link was dropped because the server did not answer, not
  // because it closed it.
  bool gave_up_waiting() const { return unanswered_; }
  std::chrono::steady_clock::time_point last_used() const { return last_used_; }
  size_t cached_statements() const { return lru_.size(); }

 private:
  struct Statement;
  struct ParamBuffers;
  struct StatementCloser {
    void operator()(st_mysql_stmt* stmt) const;
  };

  Connection(st_mysql* mysql, const MysqlConfig& config);

  // Runs `call` to the end on a private io_context, bounded by `bound_ms`.
  template <class T>
  T Blocking(Task<T> call, int bound_ms);
  // Suspends until the socket is ready for what the driver asked in
  // `status`; answers the flags for its _cont call.
  Task<int> Wait(int status);
  // One non-blocking driver call to its end: `start` with `handle` and
  // `args`, then, while the driver asks for a wait, Wait and `cont`. Answers
  // what the call stored in its result argument.
  template <class R, class H, class... A>
  Task<R> Drive(int (*start)(R*, H*, A...), int (*cont)(R*, H*, int), H* handle,
                std::type_identity_t<A>... args);
  // Registers the socket `fd` of the driver with the io_context of `ex`
  // (through a duplicate of our own); false when none could be made.
  bool Attach(const boost::asio::any_io_executor& ex, int fd);
  // Detach, and closes our descriptor of the driver's socket.
  void Forget();
  void ArmGiveUp();

  // Runs one statement: its rows (Rows) or its counts (ExecResult).
  template <class R>
  Task<Result<R>> Run(const std::string& sql, const std::vector<Value>& params);
  // The cached statement for `sql`, or null; marks it most recently used.
  Statement* Cached(const std::string& sql);
  Task<Result<Statement*>> Prepare(const std::string& sql);
  // `lost`: the kind of a link that breaks once `sql` is sent.
  Task<Status> AsyncSimple(const char* sql, ErrorKind lost = ErrorKind::kLinkLost);
  void Evict(const std::string& sql);
  Error StmtError(st_mysql_stmt* stmt);
  Error ConnError();
  // The error of a failed driver call, its kind decided here (db/server_errors.h).
  Error Fail(unsigned code, const char* sqlstate, const char* message);
  // What a call on a broken connection answers: nothing of it was sent.
  Error NotSent() const;
  // Marks the link unusable: every later call fails at once with `error`.
  void Break(Error error);

  st_mysql* mysql_;
  size_t cache_size_;
  int connect_timeout_ms_;
  int read_timeout_ms_;
  std::string host_, user_, password_, database_;
  unsigned int port_;
  // The socket as registered with the io_context of its current user, and a
  // timer there that ends a wait at the give-up time.
  std::optional<boost::asio::posix::stream_descriptor> socket_;
  // Our duplicate of the driver's socket (`driver_fd_`), which is what Asio
  // waits on; -1 when none.
  int own_fd_ = -1;
  int driver_fd_ = -1;
  std::optional<boost::asio::steady_timer> give_up_timer_;
  const void* attached_to_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> give_up_at_;
  uint64_t give_up_generation_ = 0;
  bool waiting_ = false;
  bool give_up_armed_ = false;
  bool gave_up_ = false;
  bool unanswered_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool broken_ = false;
  // The kind of a link failure at this point of the running call: kLinkDown
  // until its statement is sent, then what sending it risks.
  ErrorKind link_failure_ = ErrorKind::kLinkDown;
  // Parameter bindings of the running statement, kept for the next one.
  std::unique_ptr<ParamBuffers> param_buffers_;
  Error broken_error_;
  std::chrono::steady_clock::time_point last_used_;
  // Most recently used first; the map's keys are the statements' own texts.
  std::list<std::unique_ptr<Statement>> lru_;
  std::unordered_map<std::string_view, std::list<std::unique_ptr<Statement>>::iterator> cache_;
};

}  // namespace talent::db
