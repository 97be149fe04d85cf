#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/task.h"
#include "db/value.h"

namespace talent::db {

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
  // A read of a reference table, which a ReferenceCache may answer.
  bool reference = false;
};

// The connection's call that runs one statement: Connection::AsyncQuery or
// Connection::AsyncExec.
template <class R>
using StatementCall = Task<Result<R>> (Connection::*)(const std::string&,
                                                      const std::vector<Value>&);

// Anything statements can run on: the pool (each statement on any free
// connection, autocommit), a lease, or an open transaction (its connection).
class Statements {
 public:
  virtual ~Statements() = default;
  virtual Task<Result<Rows>> Query(std::string sql, std::vector<Value> params) = 0;
  virtual Task<Result<ExecResult>> Exec(std::string sql, std::vector<Value> params) = 0;
  // Reads that do not depend on each other, one result each, in order. The
  // pool runs them back to back on one connection, taken once for all of
  // them instead of once per statement.
  virtual Task<std::vector<Result<Rows>>> QueryEach(std::vector<Statement> statements);
};

}  // namespace talent::db
