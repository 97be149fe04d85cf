#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "common/task.h"
#include "db/statements.h"

namespace talent::db {

class Pool;
struct Slot;

// A connection held by one caller until the lease is destroyed.
class Lease : public Statements {
 public:
  Lease(Pool* pool, Slot* slot) : pool_(pool), slot_(slot) {}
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
  template <class R>
  Task<Result<R>> Run(StatementCall<R> call, std::string sql, std::vector<Value> params);

  Pool* pool_;
  Slot* slot_;
  bool fresh_ = true;  // the connection is checked (and opened) by the first statement
};

// An open transaction; statements run on its connection.
class Tx : public Statements {
 public:
  explicit Tx(Lease& lease) : lease_(lease) {}
  Task<Result<Rows>> Query(std::string sql, std::vector<Value> params) override;
  Task<Result<ExecResult>> Exec(std::string sql, std::vector<Value> params) override;

 private:
  Lease& lease_;
};

}  // namespace talent::db
