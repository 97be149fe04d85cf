/*
 * Checks the query builder, the value conversions and the date type without a database server.
 * RecordingStatements takes the place of a connection: a Query hands it the SQL text and the
 * parameters, and it keeps them and answers with rows set beforehand. Calls that end a query, such
 * as All or Update, return tasks, so Await has to run them before anything can be inspected.
 * CheckSqlCases compares the recorded statement with the expected one, while the tests of reading
 * results fill `rows_` first and look at what comes back. The conversion and date tests call their
 * functions directly.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/task.h"
#include "db/date_text.h"
#include "db/query.h"
#include "db/value.h"
#include "model/tables.h"

namespace talent::db {
namespace {

// Captures the statement a query would run and answers with canned rows.
class RecordingStatements : public Statements {
 public:
  Task<Result<Rows>> Query(std::string sql, std::vector<Value> params) override {
    sql_ = std::move(sql);
    params_ = std::move(params);
    ++calls_;
    // Returns a copy, so the canned rows stay in place for further calls.
    co_return rows_;
  }
  Task<Result<ExecResult>> Exec(std::string sql, std::vector<Value> params) override {
    sql_ = std::move(sql);
    params_ = std::move(params);
    ++calls_;
    // A write always succeeds here with a default result, so an error seen by a test comes from
    // the builder itself.
    co_return ExecResult{};
  }

  // Holds the last statement only; `calls_` tells whether there was more than one.
  std::string sql_;
  std::vector<Value> params_;
  Rows rows_;
  int calls_ = 0;
};

// A terminal's task does nothing until awaited: run it to completion here.
template <class T>
T Await(Task<T> task) {
  // Each call has an io_context of its own, so no work is left over from one case to the next.
  boost::asio::io_context ioc;
  return RunSync(ioc, std::move(task));
}

// The names sit behind a shared pointer to const, as Row expects them. Names and values correspond
// by position.
Row MakeRow(std::vector<std::string> names, std::vector<Value> values) {
  return Row(std::make_shared<const std::vector<std::string>>(std::move(names)), std::move(values));
}

// Prints the type index next to the text, since the text alone hides the difference between V(7)
// and V("7"), or between Null and an empty string.
std::string Describe(const std::vector<Value>& params) {
  std::string out;
  for (const Value& v : params) out += "[" + std::to_string(v.index()) + ":" + AsString(v) + "]";
  return out;
}

struct SqlCase {
  const char* name;
  std::function<void(RecordingStatements&)> run;
  std::string sql;
  // In the order of the question marks in `sql`, which is how the server matches them up.
  std::vector<Value> params;
};

void CheckSqlCases(const std::vector<SqlCase>& cases) {
  for (const SqlCase& c : cases) {
    // A fresh recorder for each case, so the count starts at zero and no earlier statement can
    // pass for this one.
    RecordingStatements ex;
    c.run(ex);
    EXPECT_EQ(ex.calls_, 1) << c.name;
    EXPECT_EQ(ex.sql_, c.sql) << c.name;
    EXPECT_EQ(ex.params_, c.params)
        << c.name << ": got " << Describe(ex.params_) << " want " << Describe(c.params);
  }
}

// The SQL must match to the character, spaces included. Results are thrown away, as the recorder
// has no rows to give. An offset alone still needs a LIMIT, because MySQL has no OFFSET without
// one; 18446744073709551615, the largest 64-bit number, then means "no limit".
TEST(DbQuery, SelectRendering) {
  CheckSqlCases({
      {"all columns", [](auto& ex) { Await(Query(ex, "t").All()); }, "SELECT * FROM `t`", {}},
      {"fields, conditions in order, order, limit, offset",
       [](auto& ex) {
         // Values are bound, limit and offset included, while column names are written into the
         // text in backticks. The parameters follow the clauses: 1 and 2.5 from the conditions,
         // then 10 and 20 from the paging.
         Await(Query(ex, "talent")
                   .Fields({"id", "name"})
                   .Where("status", V(1))
                   .Where(Cond::Gt("score", V(2.5)))
                   .OrderDesc("created_at")
                   .OrderAsc("id")
                   .Limit(10)
                   .Offset(20)
                   .All());
       },
       "SELECT `id`,`name` FROM `talent` WHERE `status` = ? AND `score` > ? "
       "ORDER BY `created_at` DESC, `id` ASC LIMIT ? OFFSET ?",
       {V(1), V(2.5), V(10), V(20)}},
      {"OR group inside AND keeps its parentheses",
       [](auto& ex) {
         // AND binds tighter than OR in SQL. Without the outer parentheses, a row matching only
         // the second half of the OR would be returned whatever its `a`.
         Await(Query(ex, "t")
                   .Where("a", V(1))
                   .Where(Cond::Or({Cond::Eq("b", V("x")),
                                    Cond::And({Cond::Le("c", V(3)), Cond::Ne("d", V(4))})}))
                   .All());
       },
       "SELECT * FROM `t` WHERE `a` = ? AND (`b` = ? OR (`c` <= ? AND `d` <> ?))",
       {V(1), V("x"), V(3), V(4)}},
      {"IN list, empty IN matches nothing, empty NOT IN matches all",
       [](auto& ex) {
         // MySQL rejects an empty `IN ()`, so an empty list becomes a constant condition without
         // parameters. That leaves 7, 8, 9 and "a" for the four question marks.
         Await(Query(ex, "t")
                   .Where(Cond::In("id", {V(7), V(8), V(9)}))
                   .Where(Cond::In("x", {}))
                   .Where(Cond::NotIn("y", {}))
                   .Where(Cond::NotIn("z", {V("a")}))
                   .All());
       },
       "SELECT * FROM `t` WHERE `id` IN (?,?,?) AND 1=0 AND 1=1 AND `z` NOT IN (?)",
       {V(7), V(8), V(9), V("a")}},
      {"sub-select keeps its parameters in place",
       [](auto& ex) {
         // The inner condition brings its parameter along at the place where it is written: "me"
         // stands between "7" and 2. Adding it at the end would bind 2 to `owner` and "me" to `n`.
         Await(Query(ex, "log")
                   .Where("task_id", V("7"))
                   .Where(Cond::InSelect("task_id", "task", "tid", Cond::Eq("owner", V("me"))))
                   .Where("n", V(2))
                   .All());
       },
       "SELECT * FROM `log` WHERE `task_id` = ? AND `task_id` IN (SELECT `tid` FROM `task` WHERE "
       "`owner` = ?) AND `n` = ?",
       {V("7"), V("me"), V(2)}},
      {"empty AND is true, empty OR is false",
       [](auto& ex) { Await(Query(ex, "t").Where(Cond::And({})).Where(Cond::Or({})).All()); },
       "SELECT * FROM `t` WHERE 1=1 AND 1=0",
       {}},
      {"NULL comparisons become IS [NOT] NULL",
       [](auto& ex) {
         // In SQL `a = NULL` is never true, so a Null value changes the operator instead of being
         // bound. No question mark remains, and no parameter.
         Await(Query(ex, "t")
                   .Where("a", Null{})
                   .Where(Cond::Ne("b", Null{}))
                   .Where(Cond::IsNull("c"))
                   .All());
       },
       "SELECT * FROM `t` WHERE `a` IS NULL AND `b` IS NOT NULL AND `c` IS NULL",
       {}},
      {"LIKE pattern is bound, with an explicit escape character",
       [](auto& ex) {
         Await(Query(ex, "t").Where(Cond::Like("name", "%" + LikeEscape("50%_\\") + "%")).All());
       },
       "SELECT * FROM `t` WHERE `name` LIKE ? ESCAPE '\\\\'",
       {V("%50\\%\\_\\\\%")}},
      {"BETWEEN, Lt, Ge",
       [](auto& ex) {
         // BETWEEN includes both ends. A date given without a time starts at midnight, so the
         // upper bound spells out 23:59:59 to take in the last day.
         Await(Query(ex, "t")
                   .Where(Cond::Between("d", V(DateTime{2023, 1, 1}),
                                        V(DateTime{2023, 12, 31, 23, 59, 59})))
                   .Where(Cond::Lt("a", V(1)))
                   .Where(Cond::Ge("b", V(uint64_t{2})))
                   .All());
       },
       "SELECT * FROM `t` WHERE `d` BETWEEN ? AND ? AND `a` < ? AND `b` >= ?",
       {V(DateTime{2023, 1, 1}), V(DateTime{2023, 12, 31, 23, 59, 59}), V(1), V(uint64_t{2})}},
      {"offset without limit uses the largest limit",
       [](auto& ex) { Await(Query(ex, "t").Offset(5).All()); },
       "SELECT * FROM `t` LIMIT 18446744073709551615 OFFSET ?",
       {V(5)}},
      {"negative limit and offset read as zero",
       [](auto& ex) { Await(Query(ex, "t").Limit(-3).Offset(-1).All()); },
       "SELECT * FROM `t` LIMIT ? OFFSET ?",
       {V(0), V(0)}},
      {"FOR UPDATE goes last",
       [](auto& ex) { Await(Query(ex, "t").Where("id", V(1)).Limit(1).ForUpdate().All()); },
       "SELECT * FROM `t` WHERE `id` = ? LIMIT ? FOR UPDATE",
       {V(1), V(1)}},
      {"backticks in identifiers are doubled",
       [](auto& ex) { Await(Query(ex, "we`ird").Fields({"a`b"}).All()); },
       "SELECT `a``b` FROM `we``ird`",
       {}},
      {"One adds LIMIT 1 and keeps the offset",
       [](auto& ex) { Await(Query(ex, "t").Where("a", V(1)).Limit(50).Offset(3).One()); },
       "SELECT * FROM `t` WHERE `a` = ? LIMIT ? OFFSET ?",
       {V(1), V(1), V(3)}},
      {"Count ignores order and paging",
       [](auto& ex) {
         // A count without grouping is a single row, so a kept OFFSET 5 would skip it and leave
         // nothing to read.
         Await(Query(ex, "t").Where("a", V(1)).OrderAsc("b").Limit(5).Offset(5).Count());
       },
       "SELECT COUNT(*) FROM `t` WHERE `a` = ?",
       {V(1)}},
      {"Sum answers 0 for no rows",
       [](auto& ex) { Await(Query(ex, "income").Where("talent_id", V("123")).Sum("amount")); },
       "SELECT COALESCE(SUM(`amount`),0) FROM `income` WHERE `talent_id` = ?",
       {V("123")}},
      {"CountBy groups by the column",
       [](auto& ex) { Await(Query(ex, "task").Where("talent_id", V("9")).CountBy("stage")); },
       "SELECT `stage`, COUNT(*) FROM `task` WHERE `talent_id` = ? GROUP BY `stage`",
       {V("9")}},
  });
}

// The recorder keeps the last statement, which is the one from All. Had One stored its limit of 1
// in `q`, a LIMIT would show up here.
TEST(DbQuery, OneDoesNotChangeTheQuery) {
  RecordingStatements ex;
  Query q(ex, "t");
  q.Where("a", V(1));
  Await(q.One());
  Await(q.All());
  EXPECT_EQ(ex.sql_, "SELECT * FROM `t` WHERE `a` = ?");
}

TEST(DbQuery, WriteRendering) {
  const DateTime when{2023, 5, 1, 9, 30, 0};
  CheckSqlCases({
      {"insert binds every column in order",
       [&](auto& ex) {
         // The order of the assignments decides both the column list and the parameters.
         Await(Query(ex, "t").Insert({{"id", V(0)}, {"name", V("a")}, {"at", V(when)}}));
       },
       "INSERT INTO `t` (`id`,`name`,`at`) VALUES (?,?,?)",
       {V(0), V("a"), V(when)}},
      {"insert of several rows binds row after row",
       [](auto& ex) {
         // The column list is written once, so two rows of two columns bind four values: 1, "a",
         // then 2, "b".
         const std::vector<Assignments> rows{{{"id", V(1)}, {"name", V("a")}},
                                             {{"id", V(2)}, {"name", V("b")}}};
         Await(Query(ex, "t").InsertMany(rows));
       },
       "INSERT INTO `t` (`id`,`name`) VALUES (?,?),(?,?)",
       {V(1), V("a"), V(2), V("b")}},
      {"save updates every given column on a duplicate key",
       [](auto& ex) {
         // VALUES(`id`) refers to the value the insert would have stored, so the update part binds
         // nothing and two parameters are enough for both halves.
         Await(Query(ex, "t").Save({{"id", V(5)}, {"name", V("b")}}));
       },
       "INSERT INTO `t` (`id`,`name`) VALUES (?,?) ON DUPLICATE KEY UPDATE "
       "`id`=VALUES(`id`),`name`=VALUES(`name`)",
       {V(5), V("b")}},
      {"update: SET parameters come before WHERE parameters",
       [](auto& ex) {
         // The conditions are given before the new values, yet SET comes first in the SQL. The
         // parameters are therefore "n" and 4, then 3, 1 and 2.
         Await(Query(ex, "t")
                   .Where("id", V(3))
                   .Where(Cond::In("s", {V(1), V(2)}))
                   .Update({{"name", V("n")}, {"s", V(4)}}));
       },
       "UPDATE `t` SET `name`=?,`s`=? WHERE `id` = ? AND `s` IN (?,?)",
       {V("n"), V(4), V(3), V(1), V(2)}},
      {"update without conditions is allowed",
       [](auto& ex) {
         // Without a condition the statement changes every row of the table, and the builder lets
         // it through.
         Await(Query(ex, "t").Update({{"a", V(1)}}));
       },
       "UPDATE `t` SET `a`=?",
       {V(1)}},
      {"update with order and limit",
       [](auto& ex) {
         // The three parameters are the new value 2, the condition's 1 and the limit 2.
         Await(Query(ex, "t").Where("a", V(1)).OrderAsc("id").Limit(2).Update({{"a", V(2)}}));
       },
       "UPDATE `t` SET `a`=? WHERE `a` = ? ORDER BY `id` ASC LIMIT ?",
       {V(2), V(1), V(2)}},
      {"increment works on the stored value",
       [](auto& ex) {
         // The server does the addition within the statement, so two increments at the same time
         // both count. Reading the number first and writing back the sum could lose one.
         Await(Query(ex, "project").Where("id", V("p1")).Increment("apply_num", V(1)));
       },
       "UPDATE `project` SET `apply_num`=`apply_num`+? WHERE `id` = ?",
       {V(1), V("p1")}},
      {"expression updates keep their own parameters in order",
       [](auto& ex) {
         // The expression goes into the SQL as it stands, so the caller writes the backticks and
         // one question mark for each parameter of that entry. NOW() has none and binds nothing,
         // which leaves 2.5, 2.5 and then the condition's "t".
         Await(Query(ex, "bank")
                   .Where("talent_id", V("t"))
                   .UpdateExpr({{"withdrawing", "`withdrawing`+?", {V(2.5)}},
                                {"available", "`available`-?", {V(2.5)}},
                                {"updated_at", "NOW()", {}}}));
       },
       "UPDATE `bank` SET `withdrawing`=`withdrawing`+?,`available`=`available`-?,"
       "`updated_at`=NOW() WHERE `talent_id` = ?",
       {V(2.5), V(2.5), V("t")}},
      {"delete",
       [](auto& ex) {
         // Both conditions must hold, so a row with id 9 under another talent_id stays.
         Await(Query(ex, "addr").Where("id", V(9)).Where("talent_id", V("x")).Delete());
       },
       "DELETE FROM `addr` WHERE `id` = ? AND `talent_id` = ?",
       {V(9), V("x")}},
  });
}

// These writes have no correct SQL form, so the builder must return an error before it reaches the
// recorder. Each lambda reduces its result to a Status, which lets the loop treat all of them
// alike.
TEST(DbQuery, RejectedWritesRunNothing) {
  const std::vector<std::pair<const char*, std::function<Status(RecordingStatements&)>>> cases = {
      {"update with nothing to set",
       [](auto& ex) -> Status {
         auto r = Await(Query(ex, "t").Update({}));
         return r.ok() ? Status::Ok() : Status(r.error());
       }},
      {"update with offset",
       [](auto& ex) -> Status {
         // UPDATE takes a LIMIT in MySQL but no OFFSET. Dropping the offset quietly would change
         // other rows than the caller asked for.
         auto r = Await(Query(ex, "t").Offset(1).Update({{"a", V(1)}}));
         return r.ok() ? Status::Ok() : Status(r.error());
       }},
      {"delete with FOR UPDATE",
       [](auto& ex) -> Status {
         // FOR UPDATE locks the rows of a SELECT and has no place in a DELETE.
         auto r = Await(Query(ex, "t").ForUpdate().Delete());
         return r.ok() ? Status::Ok() : Status(r.error());
       }},
      {"insert of no rows",
       [](auto& ex) -> Status {
         // The column list comes from the rows, so without a row there is nothing to write.
         auto r = Await(Query(ex, "t").InsertMany({}));
         return r.ok() ? Status::Ok() : Status(r.error());
       }},
      {"insert of rows naming other columns",
       [](auto& ex) -> Status {
         // The rows share one column list. Written under the first row's `id`, the second row's
         // "b" would land in the wrong column.
         const std::vector<Assignments> rows{{{"id", V(1)}}, {{"name", V("b")}}};
         auto r = Await(Query(ex, "t").InsertMany(rows));
         return r.ok() ? Status::Ok() : Status(r.error());
       }},
      {"expression update with nothing to set",
       [](auto& ex) -> Status {
         auto r = Await(Query(ex, "t").UpdateExpr({}));
         return r.ok() ? Status::Ok() : Status(r.error());
       }},
  };
  for (const auto& [name, run] : cases) {
    RecordingStatements ex;
    const Status status = run(ex);
    EXPECT_FALSE(status.ok()) << name;
    // Zero calls shows that the refusal came from the builder and not from a failed statement.
    EXPECT_EQ(ex.calls_, 0) << name;
  }
}

// Here the canned rows matter and the SQL does not: each part sets `rows_`, runs a query and
// checks how the answer is read.
TEST(DbQuery, AggregatesReadTheirRows) {
  RecordingStatements ex;
  ex.rows_ = {MakeRow({"COUNT(*)"}, {V(int64_t{42})})};
  auto count = Await(Query(ex, "t").Count());
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 42);

  ex.rows_ = {MakeRow({"s"}, {V("12.50")})};  // SUM of a DECIMAL column
  auto sum = Await(Query(ex, "t").Sum("x"));
  ASSERT_TRUE(sum.ok());
  EXPECT_DOUBLE_EQ(*sum, 12.5);

  // Group values become text keys, whatever their type, and a NULL group is counted under the
  // empty string.
  ex.rows_ = {MakeRow({"stage", "n"}, {V(1), V(3)}), MakeRow({"stage", "n"}, {Null{}, V(2)}),
              MakeRow({"stage", "n"}, {V(10), V(1)})};
  auto by = Await(Query(ex, "t").CountBy("stage"));
  ASSERT_TRUE(by.ok());
  EXPECT_EQ(*by, (std::map<std::string, int64_t>{{"1", 3}, {"", 2}, {"10", 1}}));

  ex.rows_ = {};
  auto one = Await(Query(ex, "t").One());
  // Finding no row is a success with an empty optional, so callers must check both the result and
  // the value inside it.
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(one->has_value());
}

// Records read whole-table rows by position and any other row by name.
TEST(DbValue, RecordsReadRowsInAnyColumnOrder) {
  const auto row = [](std::vector<std::string> names, std::vector<Value> values) {
    return Row(std::make_shared<const std::vector<std::string>>(std::move(names)),
               std::move(values));
  };
  // The columns come in the table's own order. The Null in the last one reads as an empty string.
  const auto whole = model::InfoThirdPlatform::FromRow(
      row({"platform_id", "platform_name", "platform_icon", "platform_table_name"},
          {Value(int64_t{7}), Value(std::string("抖音")), Value(std::string("i")), Null{}}));
  EXPECT_EQ(whole.platform_id, 7);
  EXPECT_EQ(whole.platform_name, "抖音");
  EXPECT_EQ(whole.platform_icon, "i");
  EXPECT_EQ(whole.platform_table_name, "");

  // Fewer columns, shifted: the name at a column's table position is another's.
  const auto picked = model::InfoThirdPlatform::FromRow(
      row({"platform_icon", "platform_id"}, {Value(std::string("x")), Value(int64_t{9})}));
  // The first column here is platform_icon, so reading by position would take "x" for the id. A
  // column that is absent, like platform_name, leaves its field empty.
  EXPECT_EQ(picked.platform_id, 9);
  EXPECT_EQ(picked.platform_icon, "x");
  EXPECT_EQ(picked.platform_name, "");
}

// A backslash goes in front of the percent sign, the underscore and the backslash itself. The last
// must be escaped too, or it would join with the character after it: %_\% becomes \%\_\\\%.
// Chinese characters and emoji pass through unchanged.
TEST(DbQuery, LikeEscape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"100%", "100\\%"},
      {"a_b", "a\\_b"},
      {"C:\\dir", "C:\\\\dir"},
      {"%_\\%", "\\%\\_\\\\\\%"},
      {"中文_😀", "中文\\_😀"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LikeEscape(in), want) << in;
}

// The digits are written by hand for the usual ranges; anything else (only
// reached through arithmetic on odd fields) keeps the printf layout.
TEST(DbDateTime, TextOfEveryRange) {
  struct Case {
    DateTime in;
    const char* want;
  };
  // Only a date with all fields zero prints as nothing; a single second is enough for the full
  // text. A minus sign counts towards the width, so year -1 prints as -001 and month -12 gives the
  // double dash in 2023--12.
  const Case cases[] = {
      {DateTime{}, ""},
      {DateTime{0, 0, 0, 0, 0, 1}, "0000-00-00 00:00:01"},
      {DateTime{1, 1, 1, 0, 0, 0}, "0001-01-01 00:00:00"},
      {DateTime{10, 2, 3, 4, 5, 6}, "0010-02-03 04:05:06"},
      {DateTime{2024, 2, 29, 23, 59, 59}, "2024-02-29 23:59:59"},
      {DateTime{9999, 12, 31, 23, 59, 59}, "9999-12-31 23:59:59"},
      {DateTime{10000, 1, 1, 0, 0, 0}, "10000-01-01 00:00:00"},
      {DateTime{-1, 1, 1, 0, 0, 0}, "-001-01-01 00:00:00"},
      {DateTime{-12345, 1, 1, 0, 0, 0}, "-12345-01-01 00:00:00"},
      {DateTime{2023, 5, 1, 100, 0, 0}, "2023-05-01 100:00:00"},
      {DateTime{2023, 5, 1, 9, -1, 0}, "2023-05-01 09:-1:00"},
      {DateTime{2023, -12, 1, 9, 0, 0}, "2023--12-01 09:00:00"},
      {DateTime{2023, 5, 1, 9, 0, 99}, "2023-05-01 09:00:99"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.in.ToString(), c.want) << c.want;
    // Starts with a character already in the string to show that the function appends and does not
    // overwrite.
    std::string out = "x";
    AppendDateTime(out, c.in);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

TEST(DbDateTime, ToStringAndParse) {
  EXPECT_EQ(DateTime{}.ToString(), "");
  EXPECT_EQ((DateTime{2023, 5, 1, 9, 3, 7}).ToString(), "2023-05-01 09:03:07");
  EXPECT_EQ((DateTime{999, 12, 31, 23, 59, 59}).ToString(), "0999-12-31 23:59:59");

  struct Case {
    const char* text;
    std::optional<DateTime> want;
  };
  // Parsing is strict: the text is either a date of 10 characters or a date and time of 19, with
  // fixed separators and a day that exists. 1900 is no leap year although 4 divides it. The
  // all-zero date is accepted and gives an unset DateTime, which is not the same as nullopt.
  const std::vector<Case> cases = {
      {"2023-05-01 09:30:00", DateTime{2023, 5, 1, 9, 30, 0}},
      {"2023-05-01", DateTime{2023, 5, 1, 0, 0, 0}},
      {"2024-02-29 23:59:59", DateTime{2024, 2, 29, 23, 59, 59}},
      {"0000-00-00 00:00:00", DateTime{}},
      {"0000-00-00", DateTime{}},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2023-04-31", std::nullopt},
      {"2023-13-01", std::nullopt},
      {"2023-00-10", std::nullopt},
      {"2023-05-00", std::nullopt},
      {"2023-05-01 24:00:00", std::nullopt},
      {"2023-05-01 23:60:00", std::nullopt},
      {"2023-05-01 23:00:60", std::nullopt},
      {"2023-5-1", std::nullopt},
      {"2023-05-01T09:30:00", std::nullopt},
      {"2023-05-01 09:30", std::nullopt},
      {"2023-05-01 09:30:00.5", std::nullopt},
      {"2023/05/01", std::nullopt},
      {"2023-05-0a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTime::Parse(c.text), c.want) << c.text;
    // Only the full form can be printed back unchanged: a date alone gains a time of 00:00:00, and
    // the zero date prints as an empty string.
    if (c.want && !c.want->IsZero() && std::string_view(c.text).size() == 19) {
      EXPECT_EQ(c.want->ToString(), c.text);
    }
  }
}

TEST(DbDateTime, AddHoursAcrossMonthAndYearEnds) {
  struct Case {
    DateTime from;
    int64_t hours;
    DateTime want;
  };
  // The cases cover both exceptions of the leap rule: 1900 goes from 28 February to 1 March, while
  // 2000 has a 29th. 24 * 366 hours from 1 January 2024 reach the same moment in 2025 because 2024
  // has 366 days. Negative hours go back across the same borders.
  const std::vector<Case> cases = {
      {{2023, 1, 31, 23, 0, 0}, 1, {2023, 2, 1, 0, 0, 0}},
      {{2023, 12, 31, 23, 30, 15}, 1, {2024, 1, 1, 0, 30, 15}},
      {{2024, 2, 28, 12, 0, 0}, 24, {2024, 2, 29, 12, 0, 0}},
      {{2023, 2, 28, 12, 0, 0}, 24, {2023, 3, 1, 12, 0, 0}},
      {{1900, 2, 28, 0, 0, 0}, 24, {1900, 3, 1, 0, 0, 0}},
      {{2000, 2, 28, 0, 0, 0}, 24, {2000, 2, 29, 0, 0, 0}},
      {{2024, 3, 1, 0, 0, 0}, -1, {2024, 2, 29, 23, 0, 0}},
      {{2024, 1, 1, 0, 0, 0}, -1, {2023, 12, 31, 23, 0, 0}},
      {{2024, 1, 1, 5, 6, 7}, 24 * 366, {2025, 1, 1, 5, 6, 7}},
      {{2023, 5, 1, 9, 30, 0}, 0, {2023, 5, 1, 9, 30, 0}},
      {{2023, 4, 30, 20, 0, 0}, 72, {2023, 5, 3, 20, 0, 0}},
      {{}, 48, {}},  // unset stays unset
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.from.AddHours(c.hours), c.want) << c.from.ToString() << " + " << c.hours;
  }
}

// Walks hour by hour with the plain calendar rules and compares every step
// with the jump AddHours makes from the start, over several leap cycles.
TEST(DbDateTime, AddHoursAgreesWithHourByHourWalk) {
  auto days_in = [](int y, int m) {
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return days[m - 1];
  };
  // Nine years of 365 days from here end in late November 2104. The walk thus passes 29 February
  // in 2096 and 2104, and the year 2100, which 4 divides but which has no such day.
  const DateTime start{2095, 11, 30, 21, 15, 30};
  DateTime walk = start;
  for (int64_t h = 1; h <= 24 * 365 * 9; ++h) {
    // Carries by hand from hour to day to month to year, without using AddHours, so the two
    // results are independent of each other.
    if (++walk.hour == 24) {
      walk.hour = 0;
      if (++walk.day > days_in(walk.year, walk.month)) {
        walk.day = 1;
        if (++walk.month == 13) {
          walk.month = 1;
          ++walk.year;
        }
      }
    }
    // Midnights are where the date changes. Every seventh hour is added because 7 and 24 share no
    // factor, so over a week all hours of the day get compared.
    if (h % 7 == 0 || walk.hour == 0) {
      ASSERT_EQ(start.AddHours(h), walk) << h;
      // The same distance backwards must lead to the start again, which tests negative hours over
      // the whole span.
      ASSERT_EQ(walk.AddHours(-h), start) << h;
    }
  }
}

TEST(DbValue, LenientReaders) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  const double nan = std::nan("");

  // Nothing here fails: numbers out of range stop at the nearest limit, fractions are cut towards
  // zero, and NaN, dates and unreadable text give 0. Spaces around a number are ignored, but the
  // rest of the text must be a number as a whole, so "12abc" gives 0 and not 12.
  const std::vector<std::pair<Value, int64_t>> ints = {
      {Null{}, 0},
      {V(-5), -5},
      {V(kUMax), kMax},
      {V(3.9), 3},
      {V(-3.9), -3},
      {V(1e30), kMax},
      {V(-1e30), kMin},
      {V(nan), 0},
      {V("42"), 42},
      {V(" 42 "), 42},
      {V("+7"), 7},
      {V("-12"), -12},
      {V("12.7"), 12},
      {V("1e3"), 1000},
      {V("abc"), 0},
      {V("12abc"), 0},
      {V(""), 0},
      {V("9223372036854775807"), kMax},
      {V(DateTime{2023, 1, 1}), 0},
  };
  for (const auto& [v, want] : ints) EXPECT_EQ(AsInt(v), want) << AsString(v);

  // Negative input stops at 0. The largest value given as text has to come back exactly, which a
  // detour through double could not do, as it has only 53 bits of precision.
  const std::vector<std::pair<Value, uint64_t>> uints = {
      {V(-1), 0},   {V(kUMax), kUMax}, {V("18446744073709551615"), kUMax},
      {V("-3"), 0}, {V(2.9), 2},       {V(1e30), kUMax},
      {V(7), 7},    {Null{}, 0},
  };
  for (const auto& [v, want] : uints) EXPECT_EQ(AsUint(v), want) << AsString(v);

  // These numbers, 2 to the power of 53 among them, have an exact binary form, so comparing with
  // EQ is sound.
  const std::vector<std::pair<Value, double>> doubles = {
      {V("2.5"), 2.5}, {V(3), 3.0},   {V(uint64_t{1} << 53), 9007199254740992.0},
      {Null{}, 0.0},   {V("x"), 0.0}, {V(" -0.125"), -0.125},
  };
  for (const auto& [v, want] : doubles) EXPECT_EQ(AsDouble(v), want) << AsString(v);

  // Doubles print with as few digits as still read back to the same value: 0.1 stays "0.1", but
  // 0.1 + 0.2 is a different double and needs 17 digits. The smallest int64 is included because
  // its positive counterpart does not fit the type.
  const std::vector<std::pair<Value, std::string>> texts = {
      {Null{}, ""},
      {V(-5), "-5"},
      {V(kUMax), "18446744073709551615"},
      {V(kMin), "-9223372036854775808"},
      {V(0.1), "0.1"},
      {V(2.0), "2"},
      {V(1e21), "1e+21"},
      {V(0.1 + 0.2), "0.30000000000000004"},
      {V("text"), "text"},
      {V(DateTime{2023, 5, 1, 9, 30, 0}), "2023-05-01 09:30:00"},
      {V(DateTime{}), ""},
  };
  for (const auto& [v, want] : texts) EXPECT_EQ(AsString(v), want);

  EXPECT_EQ(AsDateTime(V("2023-05-01 09:30:00")), (DateTime{2023, 5, 1, 9, 30, 0}));
  EXPECT_EQ(AsDateTime(V(DateTime{2020, 2, 29})), (DateTime{2020, 2, 29}));
  EXPECT_EQ(AsDateTime(V("not a date")), std::nullopt);
  EXPECT_EQ(AsDateTime(Null{}), std::nullopt);
  // A number is not taken for a date, even if its digits look like one.
  EXPECT_EQ(AsDateTime(V(20230501)), std::nullopt);
}

TEST(DbValue, JsonForms) {
  // Numbers stay bare while text and dates are quoted. An unset date becomes an empty string, so
  // it can still be told from a database NULL, which becomes null.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Null{}, "null"},
      {V(-5), "-5"},
      {V(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {V(0.1), "0.1"},
      {V(1.5), "1.5"},
      {V("a\"b"), "\"a\\\"b\""},
      {V(DateTime{2023, 5, 1, 9, 30, 0}), "\"2023-05-01 09:30:00\""},
      {V(DateTime{}), "\"\""},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(ToJson(v).dump(), want);

  // The names are deliberately not in alphabetical order, so the ordered and the sorted form
  // differ.
  const Row row = MakeRow({"zeta", "alpha", "mid"}, {V(1), V("a"), Null{}});
  EXPECT_EQ(row.ToJsonOrdered().dump(), R"({"zeta":1,"alpha":"a","mid":null})");
  EXPECT_EQ(row.ToJsonSorted().dump(), R"({"alpha":"a","mid":null,"zeta":1})");
  EXPECT_EQ(AsString(row.at("alpha")), "a");
  // For a column that may be absent, `find` answers with a null pointer, whereas `at` throws.
  EXPECT_EQ(row.find("missing"), nullptr);
  EXPECT_THROW(row.at("missing"), std::out_of_range);
  // A Row built without names or values must still give a valid, empty object.
  EXPECT_EQ(Row().ToJsonSorted().dump(), "{}");
}

}  // namespace
}  // namespace talent::db
