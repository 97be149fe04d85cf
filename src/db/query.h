#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/pool.h"
#include "db/value.h"

namespace talent::db {

// A WHERE condition tree. Column names come only from access objects; every
// value is a bound parameter (LIKE patterns included).
class Cond {
 public:
  static Cond Eq(std::string_view col, Value v);
  static Cond Ne(std::string_view col, Value v);
  static Cond Lt(std::string_view col, Value v);
  static Cond Le(std::string_view col, Value v);
  static Cond Gt(std::string_view col, Value v);
  static Cond Ge(std::string_view col, Value v);
  static Cond Between(std::string_view col, Value low, Value high);
  static Cond In(std::string_view col, std::vector<Value> values);     // empty list matches nothing
  static Cond NotIn(std::string_view col, std::vector<Value> values);  // empty list matches all
  static Cond Like(std::string_view col, std::string pattern);         // pattern bound as parameter
  static Cond IsNull(std::string_view col);
  // `col` IN (SELECT `sub_col` FROM `table` WHERE where): names from access
  // objects, values of `where` bound like any other.
  static Cond InSelect(std::string_view col, std::string_view table, std::string_view sub_col,
                       const Cond& where);
  static Cond And(std::vector<Cond> parts);
  static Cond Or(std::vector<Cond> parts);

  // Appends SQL text with ? placeholders and the matching parameters.
  void Render(std::string& sql, std::vector<Value>& params) const;

 private:
  static Cond Leaf(std::string sql, std::vector<Value> params);
  static Cond Compare(std::string_view col, const char* op, Value v);

  enum class Kind { kLeaf, kAnd, kOr };
  Kind kind_ = Kind::kLeaf;
  std::string sql_;            // leaf: "`col` = ?" etc.
  std::vector<Value> params_;  // leaf parameters
  std::vector<Cond> parts_;
};

// Escapes % _ and \ so a user text matches literally inside a LIKE pattern.
std::string LikeEscape(std::string_view text);

using Assignments = std::vector<std::pair<std::string_view, Value>>;

// Query builder for one table, bound to an executor (pool or transaction).
// Methods that build return *this; terminal methods return the task of one
// statement, to be awaited where it is made (`co_await q.All()`).
class Query {
 public:
  Query(Statements& ex, std::string_view table);

  Query& Fields(std::vector<std::string_view> columns);  // default: *
  Query& Where(Cond c);                                  // AND-ed with earlier conditions
  Query& Where(std::string_view col, Value v);           // col = v
  Query& OrderAsc(std::string_view col);
  Query& OrderDesc(std::string_view col);
  Query& Limit(int64_t n);
  Query& Offset(int64_t n);
  Query& ForUpdate();

  Task<Result<Rows>> All();
  Task<Result<std::optional<Row>>> One();  // adds LIMIT 1
  Task<Result<int64_t>> Count();
  Task<Result<double>> Sum(std::string_view col);  // 0 when no row
  Task<Result<std::map<std::string, int64_t>>> CountBy(
      std::string_view col);  // group value as text -> count

  Task<Result<ExecResult>> Insert(const Assignments& values);  // insert_id = generated key
  // One INSERT of several rows; every row names the same columns in the same
  // order (checked). No rows: an error, as there is nothing to write.
  Task<Result<ExecResult>> InsertMany(const std::vector<Assignments>& rows);
  // INSERT ... ON DUPLICATE KEY UPDATE every given column.
  Task<Result<ExecResult>> Save(const Assignments& values);
  Task<Result<ExecResult>> Update(const Assignments& values);
  // SET col = col + delta (delta bound), for counters changed concurrently.
  Task<Result<ExecResult>> Increment(std::string_view col, Value delta);
  // Arbitrary SET list: each entry is ("col", "expression with ? placeholders", params).
  struct SetExpr {
    std::string_view col;
    std::string expr;
    std::vector<Value> params;
  };
  Task<Result<ExecResult>> UpdateExpr(const std::vector<SetExpr>& sets);
  Task<Result<ExecResult>> Delete();

  // The SELECT text and parameters this query would run (for tests and logs).
  std::string SelectSql(std::vector<Value>& params) const;
  // The statements All(), One(), Count() and CountBy() run, for
  // Statements::QueryEach.
  Statement SelectStatement() const;
  Statement OneStatement() const;
  Statement CountStatement() const;
  Statement CountByStatement(std::string_view col) const;
  // The statements Insert() and Increment() run, for a transaction sent in
  // one hand-over (Pool::TransactionOf).
  Statement InsertStatement(const Assignments& values) const;
  Result<Statement> IncrementStatement(std::string_view col, Value delta) const;
  // What One() and Count() make of their statement's rows.
  static std::optional<Row> FirstOf(Rows rows);
  static int64_t CountOf(const Rows& rows);
  // The counts of a CountBy statement's rows: group value as text -> count.
  static std::map<std::string, int64_t> CountsOf(const Rows& rows);

 private:
  std::string WhereSql(std::vector<Value>& params) const;
  // ORDER BY / LIMIT / OFFSET; limit and offset are bound like any value.
  // `limit`, when given, replaces the query's own.
  std::string TailSql(std::vector<Value>& params, std::optional<int64_t> limit = {}) const;
  std::string SelectSql(std::vector<Value>& params, std::optional<int64_t> limit) const;
  // WHERE, ORDER BY and LIMIT of UPDATE and DELETE, which take no OFFSET.
  Result<std::string> WriteFilterSql(std::vector<Value>& params) const;

  Statements& ex_;
  std::string table_;
  std::vector<std::string_view> fields_;
  std::vector<Cond> where_;
  std::vector<std::string> order_;
  std::optional<int64_t> limit_, offset_;
  bool for_update_ = false;
};

// Grouped counts of several tables in one statement, so they cost one round
// trip: `count_by` are CountByStatement()s, each row of the result is led by
// its statement's index.
Statement CountsByStatement(std::vector<Statement> count_by);
// The counts of each statement of a CountsByStatement, in its order (as
// Query::CountsOf).
std::vector<std::map<std::string, int64_t>> CountsOfEach(const Rows& rows, size_t statements);

// Hands each row to `visit` in order and frees it once visited, so an answer
// written from a long result never holds the whole result beside it.
template <class Visit>
void ConsumeRows(Rows&& rows, Visit&& visit) {
  for (Row& row : rows) {
    visit(static_cast<const Row&>(row));
    row = Row();
  }
  Rows().swap(rows);
}

// Quotes an identifier taken from an access object (never from a request).
std::string QuoteIdent(std::string_view name);
// The same, appended to `out`.
void AppendIdent(std::string& out, std::string_view name);

}  // namespace talent::db
