#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "common/task.h"
#include "db/pool.h"
#include "db/statements.h"

namespace talent::db {

// The database as one request sees it. It refuses a second connection while
// the request holds a transaction: a transaction body reaches only its Tx, and
// a nested acquire could otherwise wait for ever on a pool its own caller holds.
class Scope : public Statements {
 public:
  // `caller`: whose writes these are (Pool::ExecFor), until SetCaller.
  explicit Scope(Pool& pool, std::string caller = {}) : pool_(pool), caller_(std::move(caller)) {}
  // Once the request is known to be a logged-in talent's: its writes count
  // against that talent's share from then on.
  void SetCaller(std::string caller) { caller_ = std::move(caller); }
  const std::string& caller() const { return caller_; }
  Task<Result<Rows>> Query(std::string sql, std::vector<Value> params) override;
  Task<Result<ExecResult>> Exec(std::string sql, std::vector<Value> params) override;
  Task<std::vector<Result<Rows>>> QueryEach(std::vector<Statement> statements) override;
  Task<Status> Transaction(Pool::TxBody body);
  Task<Result<std::vector<ExecResult>>> TransactionOf(std::vector<Statement> writes);
  bool in_transaction() const { return in_tx_; }

 private:
  Pool& pool_;
  std::string caller_;
  bool in_tx_ = false;
};

}  // namespace talent::db
