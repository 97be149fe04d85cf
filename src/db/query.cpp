/*
 * Builds parameterised SQL text for one table and hands it to a Statements executor such as the
 * pool. Conditions form a tree whose leaves hold text with ? marks and their values; rendering
 * walks it once, appending to a text and a parameter list together, so the nth mark belongs to the
 * nth value. The builder gathers columns, conditions, order and limits, and its terminals turn
 * them into a SELECT or a write. Names are quoted into the text while values travel as parameters.
 * Static helpers read the rows back, so a statement can also be built here, run elsewhere and
 * decoded afterwards.
 */
#include "db/query.h"

#include <utility>

namespace talent::db {
namespace {

// For 3 this gives "?,?,?", and for 0 an empty text, which is why the IN builders handle an empty
// list themselves.
std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

}  // namespace

// The whole name becomes one identifier: a`b turns into `a``b`, and a dotted name is not split
// into table and column.
void AppendIdent(std::string& out, std::string_view name) {
  // Names come from code, but a backtick must still not end the quoting:
  // it is doubled, as the server expects inside a quoted identifier.
  out += '`';
  for (const char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  AppendIdent(out, name);
  return out;
}

// Makes the text match literally inside a LIKE pattern: 50%_a becomes 50\%\_a. Wildcards that are
// meant as such must be added after this call, or they are escaped too.
std::string LikeEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The text must hold as many ? marks as there are params, in the same order; nothing checks this
// here.
Cond Cond::Leaf(std::string sql, std::vector<Value> params) {
  Cond c;
  c.sql_ = std::move(sql);
  c.params_ = std::move(params);
  return c;
}

// The operator goes into the text as it is, so it must be a fixed string from code; only the value
// is bound.
Cond Cond::Compare(std::string_view col, const char* op, Value v) {
  std::vector<Value> params;
  params.push_back(std::move(v));
  std::string sql;
  sql.reserve(col.size() + 8);
  AppendIdent(sql, col);
  sql += ' ';
  sql += op;
  sql += " ?";
  return Leaf(std::move(sql), std::move(params));
}

// The db:: prefix is needed because Cond::IsNull hides the free function of that name inside the
// class.
Cond Cond::Eq(std::string_view col, Value v) {
  // "= NULL" never matches; equal to NULL can only mean IS NULL.
  if (db::IsNull(v)) return IsNull(col);
  return Compare(col, "=", std::move(v));
}

// With a value other than NULL, rows whose column is NULL do not match either, since comparing
// NULL in SQL is not true.
Cond Cond::Ne(std::string_view col, Value v) {
  if (db::IsNull(v)) return Leaf(QuoteIdent(col) + " IS NOT NULL", {});
  return Compare(col, "<>", std::move(v));
}

// The four order comparisons do not translate NULL as Eq and Ne do: a NULL bound matches no row.
Cond Cond::Lt(std::string_view col, Value v) { return Compare(col, "<", std::move(v)); }
Cond Cond::Le(std::string_view col, Value v) { return Compare(col, "<=", std::move(v)); }
Cond Cond::Gt(std::string_view col, Value v) { return Compare(col, ">", std::move(v)); }
Cond Cond::Ge(std::string_view col, Value v) { return Compare(col, ">=", std::move(v)); }

// Both ends are included, and low must come first: BETWEEN 5 AND 1 matches nothing.
Cond Cond::Between(std::string_view col, Value low, Value high) {
  std::vector<Value> params;
  params.push_back(std::move(low));
  params.push_back(std::move(high));
  return Leaf(QuoteIdent(col) + " BETWEEN ? AND ?", std::move(params));
}

Cond Cond::In(std::string_view col, std::vector<Value> values) {
  // "IN ()" is a syntax error; an empty set contains nothing.
  if (values.empty()) return Leaf("1=0", {});
  std::string sql = QuoteIdent(col) + " IN (" + Placeholders(values.size()) + ")";
  return Leaf(std::move(sql), std::move(values));
}

// Excluding nothing keeps all rows, hence 1=1 for an empty list. A NULL among the values makes the
// condition match no row, because NOT IN is then false or unknown.
Cond Cond::NotIn(std::string_view col, std::vector<Value> values) {
  if (values.empty()) return Leaf("1=1", {});
  std::string sql = QuoteIdent(col) + " NOT IN (" + Placeholders(values.size()) + ")";
  return Leaf(std::move(sql), std::move(values));
}

Cond Cond::Like(std::string_view col, std::string pattern) {
  // The escape character is named so that LikeEscape's output keeps its
  // meaning; '\\' in SQL text (backslash escapes on) is one backslash.
  std::vector<Value> params;
  params.emplace_back(std::move(pattern));
  return Leaf(QuoteIdent(col) + " LIKE ? ESCAPE '\\\\'", std::move(params));
}

Cond Cond::IsNull(std::string_view col) { return Leaf(QuoteIdent(col) + " IS NULL", {}); }

// The inner condition renders straight into the subquery's text and into this leaf's own params,
// so the result behaves as any other leaf. WHERE can be written unconditionally because even a
// condition without parts renders as 1=1 or 1=0.
Cond Cond::InSelect(std::string_view col, std::string_view table, std::string_view sub_col,
                    const Cond& where) {
  std::string sql = QuoteIdent(col) + " IN (SELECT " + QuoteIdent(sub_col) + " FROM " +
                    QuoteIdent(table) + " WHERE ";
  std::vector<Value> params;
  where.Render(sql, params);
  sql += ")";
  return Leaf(std::move(sql), std::move(params));
}

Cond Cond::And(std::vector<Cond> parts) {
  Cond c;
  c.kind_ = Kind::kAnd;
  c.parts_ = std::move(parts);
  return c;
}

Cond Cond::Or(std::vector<Cond> parts) {
  Cond c;
  c.kind_ = Kind::kOr;
  c.parts_ = std::move(parts);
  return c;
}

// Appends to both outputs in one left-to-right walk, which keeps marks and values aligned. An Or
// of a = 1 and b = 2 gives (`a` = ? OR `b` = ?) with 1, 2. The parentheses stop an OR from being
// split by an AND around it; a leaf gets none, so leaf text with a top-level OR must bring its
// own.
void Cond::Render(std::string& sql, std::vector<Value>& params) const {
  if (kind_ == Kind::kLeaf) {
    sql += sql_.empty() ? "1=1" : sql_;
    params.insert(params.end(), params_.begin(), params_.end());
    return;
  }
  // An empty AND is true and an empty OR false, as in logic.
  if (parts_.empty()) {
    sql += kind_ == Kind::kAnd ? "1=1" : "1=0";
    return;
  }
  const char* const glue = kind_ == Kind::kAnd ? " AND " : " OR ";
  sql += '(';
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (i > 0) sql += glue;
    parts_[i].Render(sql, params);
  }
  sql += ')';
}

Query::Query(Statements& ex, std::string_view table) : ex_(ex), table_(table) {}

// Replaces an earlier list. Only views are kept, so the names must live until the statement is
// rendered.
Query& Query::Fields(std::vector<std::string_view> columns) {
  fields_ = std::move(columns);
  return *this;
}

// Calls add up: the conditions are joined by AND when rendered.
Query& Query::Where(Cond c) {
  where_.push_back(std::move(c));
  return *this;
}

Query& Query::Where(std::string_view col, Value v) { return Where(Cond::Eq(col, std::move(v))); }

Query& Query::OrderAsc(std::string_view col) {
  order_.push_back(QuoteIdent(col) + " ASC");
  return *this;
}

Query& Query::OrderDesc(std::string_view col) {
  order_.push_back(QuoteIdent(col) + " DESC");
  return *this;
}

// A negative limit becomes 0, which answers no rows; it does not mean unlimited.
Query& Query::Limit(int64_t n) {
  limit_ = n < 0 ? 0 : n;
  return *this;
}

// Offset 0 still counts as set: the SELECT gets an OFFSET clause, and an UPDATE or DELETE is
// refused.
Query& Query::Offset(int64_t n) {
  offset_ = n < 0 ? 0 : n;
  return *this;
}

Query& Query::ForUpdate() {
  for_update_ = true;
  return *this;
}

// Without conditions the text is empty, so an UPDATE or DELETE built on it covers the whole table
// unless a limit is set.
std::string Query::WhereSql(std::vector<Value>& params) const {
  if (where_.empty()) return "";
  std::string sql = " WHERE ";
  for (size_t i = 0; i < where_.size(); ++i) {
    if (i > 0) sql += " AND ";
    where_[i].Render(sql, params);
  }
  return sql;
}

// A limit passed in takes the place of the builder's own. Limit 10 with offset 20 gives LIMIT ?
// OFFSET ? with 10, 20 bound in that order.
std::string Query::TailSql(std::vector<Value>& params, std::optional<int64_t> limit) const {
  std::string sql;
  for (size_t i = 0; i < order_.size(); ++i) {
    sql += i == 0 ? " ORDER BY " : ", ";
    sql += order_[i];
  }
  if (!limit) limit = limit_;
  if (limit) {
    sql += " LIMIT ?";
    params.emplace_back(*limit);
  } else if (offset_) {
    // MariaDB has no OFFSET without LIMIT; this is its documented "no limit".
    sql += " LIMIT 18446744073709551615";
  }
  if (offset_) {
    sql += " OFFSET ?";
    params.emplace_back(*offset_);
  }
  return sql;
}

// ORDER BY and LIMIT are kept, as a single-table UPDATE or DELETE accepts them. Settings that do
// not fit a write are refused instead of dropped, since ignoring an offset would change other rows
// than asked for.
Result<std::string> Query::WriteFilterSql(std::vector<Value>& params) const {
  if (offset_) return Error{"OFFSET cannot be used with UPDATE or DELETE"};
  if (for_update_) return Error{"FOR UPDATE applies to SELECT only"};
  // Two statements: the operands of + may be evaluated in either order, and
  // the parameters must follow the text.
  std::string sql = WhereSql(params);
  sql += TailSql(params);
  return sql;
}

std::string Query::SelectSql(std::vector<Value>& params) const {
  return SelectSql(params, std::nullopt);
}

// Appends its values to params in text order: conditions first, then limit and offset.
std::string Query::SelectSql(std::vector<Value>& params, std::optional<int64_t> limit) const {
  std::string sql = "SELECT ";
  if (fields_.empty()) {
    sql += '*';
  } else {
    size_t length = 0;
    // Three extra characters per column: two backticks and a comma.
    for (const std::string_view field : fields_) length += field.size() + 3;
    sql.reserve(length + table_.size() + 64);
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) sql += ',';
      AppendIdent(sql, fields_[i]);
    }
  }
  sql += " FROM ";
  AppendIdent(sql, table_);
  sql += WhereSql(params);
  sql += TailSql(params, limit);
  // The locking clause has to follow LIMIT and OFFSET in the server's grammar.
  if (for_update_) sql += " FOR UPDATE";
  return sql;
}

// Terminals build their statement at once and hand it to the executor by
// value, so the awaited task never refers back to this (temporary) builder.
Task<Result<Rows>> Query::All() {
  std::vector<Value> params;
  std::string sql = SelectSql(params);
  return ex_.Query(std::move(sql), std::move(params));
}

namespace {

// This and the next helpers are free coroutines that own the pending task in their frame. A member
// coroutine would keep a pointer to the builder, which may be gone by the time the rows arrive.
Task<Result<std::optional<Row>>> FirstRow(Task<Result<Rows>> pending) {
  auto rows = co_await std::move(pending);
  if (!rows.ok()) co_return rows.error();
  co_return Query::FirstOf(std::move(*rows));
}

Task<Result<int64_t>> FirstInt(Task<Result<Rows>> pending) {
  auto rows = co_await std::move(pending);
  if (!rows.ok()) co_return rows.error();
  co_return Query::CountOf(*rows);
}

Task<Result<double>> FirstDouble(Task<Result<Rows>> pending) {
  auto rows = co_await std::move(pending);
  if (!rows.ok()) co_return rows.error();
  co_return rows->empty() ? 0.0 : AsDouble(rows->front().at(0));
}

Task<Result<std::map<std::string, int64_t>>> Counts(Task<Result<Rows>> pending) {
  auto rows = co_await std::move(pending);
  if (!rows.ok()) co_return rows.error();
  co_return Query::CountsOf(*rows);
}

// Terminals are plain functions returning a task, so they cannot co_return an error themselves;
// this wraps it in one, and the executor is not called.
Task<Result<ExecResult>> Failed(Error e) { co_return e; }

}  // namespace

// No matching row is a success holding nullopt; an error means the statement itself failed.
Task<Result<std::optional<Row>>> Query::One() {
  Statement st = OneStatement();
  return FirstRow(ex_.Query(std::move(st.sql), std::move(st.params)));
}

Task<Result<int64_t>> Query::Count() {
  Statement st = CountStatement();
  return FirstInt(ex_.Query(std::move(st.sql), std::move(st.params)));
}

// SUM over no rows is NULL, which COALESCE turns into 0. The total is read as a double, so very
// large or exact decimal sums may be rounded.
Task<Result<double>> Query::Sum(std::string_view col) {
  std::vector<Value> params;
  std::string sql = "SELECT COALESCE(SUM(" + QuoteIdent(col) + "),0) FROM " + QuoteIdent(table_) +
                    WhereSql(params);
  return FirstDouble(ex_.Query(std::move(sql), std::move(params)));
}

Statement Query::SelectStatement() const {
  Statement st;
  st.sql = SelectSql(st.params);
  return st;
}

Statement Query::OneStatement() const {
  // Rendered with LIMIT 1 in place of any own limit, without copying the
  // builder and its conditions.
  Statement st;
  st.sql = SelectSql(st.params, 1);
  return st;
}

// Only the conditions apply; order, limit, offset and FOR UPDATE are left out. With Limit(10) and
// 37 matching rows the count is 37.
Statement Query::CountStatement() const {
  Statement st;
  st.sql = "SELECT COUNT(*) FROM " + QuoteIdent(table_) + WhereSql(st.params);
  return st;
}

std::optional<Row> Query::FirstOf(Rows rows) {
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

int64_t Query::CountOf(const Rows& rows) {
  return rows.empty() ? int64_t{0} : AsInt(rows.front().at(0));
}

// CountsOf and CountsByStatement rely on this column order: the group's value first, its count
// second.
Statement Query::CountByStatement(std::string_view col) const {
  Statement st;
  const std::string quoted = QuoteIdent(col);
  st.sql = "SELECT " + quoted + ", COUNT(*) FROM " + QuoteIdent(table_) + WhereSql(st.params) +
           " GROUP BY " + quoted;
  return st;
}

// Adds instead of assigning, so that two groups whose values read as the same text keep their
// combined count.
std::map<std::string, int64_t> Query::CountsOf(const Rows& rows) {
  std::map<std::string, int64_t> counts;
  for (const Row& row : rows) counts[AsString(row.at(0))] += AsInt(row.at(1));
  return counts;
}

Task<Result<std::map<std::string, int64_t>>> Query::CountBy(std::string_view col) {
  Statement st = CountByStatement(col);
  return Counts(ex_.Query(std::move(st.sql), std::move(st.params)));
}

// Joins several CountByStatement results into one round trip. Each part is tagged with its index,
// as in SELECT 0, c.* FROM (...) AS c UNION ALL SELECT 1, c.* FROM (...) AS c, because UNION ALL
// promises no row order. An empty list yields an empty text, which is not a runnable statement.
Statement CountsByStatement(std::vector<Statement> count_by) {
  Statement st;
  for (size_t i = 0; i < count_by.size(); ++i) {
    if (i > 0) st.sql += " UNION ALL ";
    st.sql += "SELECT " + std::to_string(i) + ", c.* FROM (" + count_by[i].sql + ") AS c";
    for (Value& v : count_by[i].params) st.params.push_back(std::move(v));
  }
  return st;
}

// Reverses CountsByStatement; pass the same number of statements. The tag shifts the columns by
// one: tag, value, count. A statement that found no groups keeps an empty map at its index.
std::vector<std::map<std::string, int64_t>> CountsOfEach(const Rows& rows, size_t statements) {
  std::vector<std::map<std::string, int64_t>> counts(statements);
  for (const Row& row : rows) {
    const int64_t at = AsInt(row.at(0));
    // A tag outside the range is skipped, as indexing with it would reach beyond the vector.
    if (at >= 0 && static_cast<size_t>(at) < statements) {
      counts[static_cast<size_t>(at)][AsString(row.at(1))] += AsInt(row.at(2));
    }
  }
  return counts;
}

namespace {

// Columns and values are gathered in the same loop, so their positions agree.
std::string InsertSql(const std::string& table, const Assignments& values,
                      std::vector<Value>& params) {
  std::string cols;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) cols += ',';
    cols += QuoteIdent(values[i].first);
    params.push_back(values[i].second);
  }
  return "INSERT INTO " + QuoteIdent(table) + " (" + cols + ") VALUES (" +
         Placeholders(values.size()) + ")";
}

}  // namespace

Task<Result<ExecResult>> Query::Insert(const Assignments& values) {
  std::vector<Value> params;
  std::string sql = InsertSql(table_, values, params);
  return ex_.Exec(std::move(sql), std::move(params));
}

// Sends all rows as one statement, such as INSERT INTO `t` (`a`,`b`) VALUES (?,?),(?,?). The
// column list comes from the first row alone, so the others must name the same columns in the same
// order.
Task<Result<ExecResult>> Query::InsertMany(const std::vector<Assignments>& rows) {
  if (rows.empty()) return Failed(Error{"INSERT without rows"});
  std::vector<Value> params;
  std::string sql = InsertSql(table_, rows.front(), params);
  const std::string row_marks = "(" + Placeholders(rows.front().size()) + ")";
  for (size_t r = 1; r < rows.size(); ++r) {
    const Assignments& row = rows[r];
    if (row.size() != rows.front().size()) return Failed(Error{"INSERT rows differ in columns"});
    for (size_t i = 0; i < row.size(); ++i) {
      // Values are bound by position: a row giving b, a after a first row of a, b would land in
      // the wrong columns, so it is refused.
      if (row[i].first != rows.front()[i].first) {
        return Failed(Error{"INSERT rows differ in columns"});
      }
      params.push_back(row[i].second);
    }
    sql += "," + row_marks;
  }
  return ex_.Exec(std::move(sql), std::move(params));
}

// Inserts, or overwrites the given columns of the row that has the same primary or unique key;
// columns not given keep their value there. VALUES(col) refers to the value already bound for the
// insert, so no parameter is bound twice.
Task<Result<ExecResult>> Query::Save(const Assignments& values) {
  std::vector<Value> params;
  std::string sql = InsertSql(table_, values, params);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string col = QuoteIdent(values[i].first);
    sql += i == 0 ? " ON DUPLICATE KEY UPDATE " : ",";
    sql += col + "=VALUES(" + col + ")";
  }
  return ex_.Exec(std::move(sql), std::move(params));
}

// The SET values are bound before the filter is rendered, because SET stands before WHERE in the
// text.
Task<Result<ExecResult>> Query::Update(const Assignments& values) {
  if (values.empty()) return Failed(Error{"UPDATE without columns to set"});
  std::vector<Value> params;
  std::string sql = "UPDATE " + QuoteIdent(table_) + " SET ";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) sql += ',';
    sql += QuoteIdent(values[i].first) + "=?";
    params.push_back(values[i].second);
  }
  auto filter = WriteFilterSql(params);
  if (!filter.ok()) return Failed(filter.error());
  return ex_.Exec(sql + *filter, std::move(params));
}

Task<Result<ExecResult>> Query::Increment(std::string_view col, Value delta) {
  auto st = IncrementStatement(col, std::move(delta));
  if (!st.ok()) return Failed(st.error());
  return ex_.Exec(std::move(st->sql), std::move(st->params));
}

// The server does the addition on the current value, so concurrent increments do not overwrite
// each other as a read followed by a write could. A column that is NULL stays NULL. The delta is
// pushed before the filter renders: SET `n`=`n`+? WHERE `id` = ? needs delta, then id.
Result<Statement> Query::IncrementStatement(std::string_view col, Value delta) const {
  const std::string quoted = QuoteIdent(col);
  Statement st;
  st.params.push_back(std::move(delta));
  auto filter = WriteFilterSql(st.params);
  if (!filter.ok()) return filter.error();
  st.sql = "UPDATE " + QuoteIdent(table_) + " SET " + quoted + "=" + quoted + "+?" + *filter;
  return st;
}

// Builds without running, for batches such as Pool::TransactionOf.
Statement Query::InsertStatement(const Assignments& values) const {
  Statement st;
  st.sql = InsertSql(table_, values, st.params);
  return st;
}

// Each expr enters the text verbatim, so it must come from code and carry its values as ? marks
// with matching params. The server by default assigns from left to right, so a later expression
// sees columns already changed by an earlier one.
Task<Result<ExecResult>> Query::UpdateExpr(const std::vector<SetExpr>& sets) {
  if (sets.empty()) return Failed(Error{"UPDATE without columns to set"});
  std::vector<Value> params;
  std::string sql = "UPDATE " + QuoteIdent(table_) + " SET ";
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i > 0) sql += ',';
    sql += QuoteIdent(sets[i].col) + "=" + sets[i].expr;
    params.insert(params.end(), sets[i].params.begin(), sets[i].params.end());
  }
  auto filter = WriteFilterSql(params);
  if (!filter.ok()) return Failed(filter.error());
  return ex_.Exec(sql + *filter, std::move(params));
}

// A refused filter ends here, before any statement reaches the executor.
Task<Result<ExecResult>> Query::Delete() {
  std::vector<Value> params;
  auto filter = WriteFilterSql(params);
  if (!filter.ok()) return Failed(filter.error());
  return ex_.Exec("DELETE FROM " + QuoteIdent(table_) + *filter, std::move(params));
}

}  // namespace talent::db
