/*
 * Forwards one request's statements to the pool, with in_tx_ as the gate: Transaction raises it
 * around the pool's run of the body, and each entry point checks it before touching the pool.
 */
#include "db/scope.h"

namespace talent::db {

namespace {
Error NestedAcquire() { return Error{.text = kDbNestedAcquire, .kind = ErrorKind::kNestedAcquire}; }
}  // namespace

Task<Result<Rows>> Scope::Query(std::string sql, std::vector<Value> params) {
  if (in_tx_) co_return NestedAcquire();
  co_return co_await pool_.Query(std::move(sql), std::move(params));
}

Task<std::vector<Result<Rows>>> Scope::QueryEach(std::vector<Statement> statements) {
  if (in_tx_) {
    // One error per statement, so results still match the statements by index.
    co_return std::vector<Result<Rows>>(statements.size(), Result<Rows>(NestedAcquire()));
  }
  co_return co_await pool_.QueryEach(std::move(statements));
}

Task<Result<ExecResult>> Scope::Exec(std::string sql, std::vector<Value> params) {
  if (in_tx_) co_return NestedAcquire();
  co_return co_await pool_.ExecFor(caller_, std::move(sql), std::move(params));
}

Task<Result<std::vector<ExecResult>>> Scope::TransactionOf(std::vector<Statement> writes) {
  if (in_tx_) co_return NestedAcquire();
  co_return co_await pool_.TransactionOf(std::move(writes), caller_);
}

Task<Status> Scope::Transaction(Pool::TxBody body) {
  if (in_tx_) co_return NestedAcquire();
  // Raised before the await, so a call the body makes on this Scope already finds it.
  in_tx_ = true;
  Status status;
  std::exception_ptr thrown;
  try {
    status = co_await pool_.Transaction(std::move(body), caller_);
  } catch (...) {
    // Held until in_tx_ is lowered: otherwise a throwing body would leave this Scope refusing
    // every later call.
    thrown = std::current_exception();
  }
  in_tx_ = false;
  if (thrown) std::rethrow_exception(thrown);
  co_return status;
}

}  // namespace talent::db
