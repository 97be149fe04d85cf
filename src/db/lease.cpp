#include "db/lease.h"

#include <utility>

#include "db/connection.h"
#include "db/slots.h"

namespace talent::db {

Lease::~Lease() { pool_->slots_->Release(slot_); }

// Statements of a lease stay on its connection: a broken one is reported, never
// silently replaced (that would split a transaction across two sessions).
template <class R>
Task<Result<R>> Lease::Run(StatementCall<R> call, std::string sql, std::vector<Value> params) {
  std::function<Task<Result<R>>(Slot&)> job =
      [slots = pool_->slots_, first = std::exchange(fresh_, false), call, sql = std::move(sql),
       params = std::move(params)](Slot& wk) -> Task<Result<R>> {
    // Nothing ran on the lease yet: its first statement may move to a fresh
    // connection as one of the pool's own does.
    if (first) co_return co_await slots->RunStatement(wk, call, sql, params, false);
    slots->Count(kStatements);
    if (!wk.conn || wk.conn->broken()) co_return LinkDown();
    auto out = co_await ((*wk.conn).*call)(sql, params);
    if (!out.ok() && wk.conn->broken()) co_return LinkError(out.error());
    co_return out;
  };
  Result<R> timed_out = Result<R>(Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout});
  co_return co_await pool_->RunOn<Result<R>>(slot_, std::move(job), std::move(timed_out));
}

Task<Result<Rows>> Lease::Query(std::string sql, std::vector<Value> params) {
  return Run(&Connection::AsyncQuery, std::move(sql), std::move(params));
}

Task<Result<ExecResult>> Lease::Exec(std::string sql, std::vector<Value> params) {
  return Run(&Connection::AsyncExec, std::move(sql), std::move(params));
}

Task<Status> Lease::Finish(bool commit) {
  std::function<Task<Status>(Slot&)> job = [commit](Slot& wk) -> Task<Status> {
    if (!wk.conn || wk.conn->broken()) co_return LinkDown();
    Status out;
    if (commit) {
      out = co_await wk.conn->AsyncCommit();
    } else {
      out = co_await wk.conn->AsyncRollback();
    }
    if (!out.ok() && wk.conn->broken()) co_return LinkError(out.error());
    co_return out;
  };
  if (!commit) {
    Status timed_out = Status(Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout});
    co_return co_await pool_->RunOn<Status>(slot_, std::move(job), std::move(timed_out));
  }
  // A COMMIT past the statement deadline may still land, so its caller waits
  // for its own answer. Past that bound the outcome is unknown.
  Status unknown = Status(Error{.text = kDbCommitUnknown, .kind = ErrorKind::kCommitUnknown});
  co_return co_await pool_->RunOn<Status>(slot_, std::move(job), std::move(unknown),
                                          pool_->slots_->CommitBoundMs());
}

Task<Result<Rows>> Tx::Query(std::string sql, std::vector<Value> params) {
  return lease_.Query(std::move(sql), std::move(params));
}

Task<Result<ExecResult>> Tx::Exec(std::string sql, std::vector<Value> params) {
  return lease_.Exec(std::move(sql), std::move(params));
}

}  // namespace talent::db
