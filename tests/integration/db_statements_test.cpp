// The data layer's statements and values: types read back as written, the
// builder's statements, bound text taken literally, failed statements that
// keep their connection, the prepared-statement cache.

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <mysqld_error.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db/connection.h"
#include "db_fixture.h"

namespace talent::db {
namespace {

// Checks that values and statements survive the trip through the builder, the pool or a bare
// connection, and a real MariaDB server. Most tests create a scratch table, write with builder
// calls on Table(), run each coroutine to its end with Await, and compare rows, counts or error
// codes. A result is checked with ASSERT_TRUE(Ok(...)) before it is dereferenced, so a failed
// statement stops the test with the server's text. Where session identity, prepared statements or
// counters matter, a test opens its own one-connection Pool or a Connection, so that nothing else
// uses that session.
TEST_F(DbTest, TypedRoundTrip) {
  CreateTable(
      "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, i64 BIGINT NULL, u64 BIGINT UNSIGNED NULL, "
      "tiny TINYINT NULL, usmall SMALLINT UNSIGNED NULL, d DOUBLE NULL, f FLOAT NULL, "
      "amount DECIMAL(20,2) NULL, txt VARCHAR(191) NULL, body LONGTEXT NULL, "
      "bin VARBINARY(16) NULL, at DATETIME NULL, day DATE NULL, ts TIMESTAMP NULL DEFAULT NULL");
  // The ends of both integer ranges show a lost sign or width: kUMax read back as signed would be
  // -1, and kMin has no positive counterpart in int64_t.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  const std::string text = "Grüße 😀 中文 \"quoted\" 'single' back\\slash";
  std::string body;
  // Each piece is 7 bytes (the emoji takes 4), so the body is 140,000 bytes, more than the 65,535
  // a plain TEXT column holds.
  for (int i = 0; i < 20000; ++i) body += "ab😀c";
  // The explicit length keeps all four bytes; built from the pointer alone, the string would end
  // at the leading NUL and be empty.
  const std::string bin(
      "\0\x01\xff"
      "z",
      4);
  const DateTime at{2023, 5, 1, 9, 30, 0};

  ASSERT_TRUE(Ok(Await(Table().Insert({{"i64", V(kMin)},
                                       {"u64", V(kUMax)},
                                       {"tiny", V(-128)},
                                       {"usmall", V(65535)},
                                       {"d", V(0.1)},
                                       {"f", V(1.1)},
                                       {"amount", V("12345.67")},
                                       {"txt", V(text)},
                                       {"body", V(body)},
                                       {"bin", V(bin)},
                                       {"at", V(at)},
                                       {"day", V(DateTime{2024, 2, 29})},
                                       {"ts", V(DateTime{2023, 12, 31, 23, 59, 59})}}))));
  // Columns left out of an insert take their default, so this row needs to name only the other
  // extremes and the empty DateTime.
  ASSERT_TRUE(Ok(Await(Table().Insert(
      {{"i64", V(kMax)}, {"u64", V(uint64_t{0})}, {"d", V(-1e300)}, {"at", V(DateTime{})}}))));
  ASSERT_TRUE(Ok(Await(Table().Insert({}))));  // every column NULL or default

  // Generated ids grow with each insert, so ordering by id gives the rows in the order they were
  // written, which the names a, b and c depend on.
  auto rows = Await(Table().OrderAsc("id").All());
  ASSERT_TRUE(Ok(rows));
  ASSERT_EQ(rows->size(), 3u);
  const Row& a = (*rows)[0];
  const Row& b = (*rows)[1];
  const Row& c = (*rows)[2];

  EXPECT_EQ(a.at("i64"), V(kMin));
  EXPECT_EQ(a.at("u64"), V(kUMax));
  EXPECT_EQ(a.at("tiny"), V(-128));
  // Bound as a plain int but expected as unsigned: the type read back follows the column, not the
  // parameter that filled it.
  EXPECT_EQ(a.at("usmall"), V(uint64_t{65535}));
  EXPECT_EQ(a.at("d"), V(0.1));
  // The float nearest 1.1 widens to about 1.10000002384, which is not the double 1.1; only going
  // through the text "1.1" makes the two equal.
  EXPECT_EQ(a.at("f"), V(1.1));  // FLOAT read through its shortest text
  // Written as text and read back as a number, since a DECIMAL column is answered as a double
  // here.
  EXPECT_EQ(a.at("amount"), V(12345.67));
  EXPECT_EQ(a.at("txt"), V(text));
  EXPECT_EQ(a.at("body"), V(body));
  EXPECT_EQ(a.at("bin"), V(bin));
  EXPECT_EQ(a.at("at"), V(at));
  EXPECT_EQ(a.at("day"), V(DateTime{2024, 2, 29}));
  EXPECT_EQ(a.at("ts"), V(DateTime{2023, 12, 31, 23, 59, 59}));
  EXPECT_TRUE(std::holds_alternative<int64_t>(a.at("id")));

  EXPECT_EQ(b.at("i64"), V(kMax));
  EXPECT_EQ(b.at("u64"), V(uint64_t{0}));
  EXPECT_EQ(b.at("d"), V(-1e300));
  EXPECT_EQ(b.at("at"), V(DateTime{}));  // the zero date-time
  EXPECT_EQ(b.at("at").index(), Value(DateTime{}).index());

  // Starts at 1 because column 0 is the generated id, the one column of this row that is not NULL.
  for (size_t i = 1; i < c.size(); ++i) EXPECT_TRUE(IsNull(c.at(i))) << c.names()[i];
  // One list of names for the whole result.
  EXPECT_EQ(&a.names(), &c.names());
  EXPECT_EQ(a.names().front(), "id");
}

// An id of 0 asks an AUTO_INCREMENT column for the next number, as leaving the id out does. The
// insert id above zero shows that the 0 was not stored as the key.
TEST_F(DbTest, InsertIdAndZeroKey) {
  CreateTable("id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(50) NOT NULL");
  auto first = Await(Table().Insert({{"id", V(0)}, {"name", V("a")}}));
  ASSERT_TRUE(Ok(first));
  EXPECT_EQ(first->affected_rows, 1u);
  EXPECT_GT(first->insert_id, 0u);
  auto second = Await(Table().Insert({{"name", V("b")}}));
  ASSERT_TRUE(Ok(second));
  // Holds because the scratch table has no other writer between the two inserts and the server
  // steps its counter by one.
  EXPECT_EQ(second->insert_id, first->insert_id + 1);

  auto row = Await(Table().Where("id", V(second->insert_id)).One());
  // Two separate checks: the outer result says whether the statement ran, the inner optional
  // whether a row matched.
  ASSERT_TRUE(Ok(row));
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ(AsString((*row)->at("name")), "b");
}

TEST_F(DbTest, SaveInsertsThenUpdates) {
  CreateTable("id INT NOT NULL PRIMARY KEY, name VARCHAR(50) NOT NULL, n INT NOT NULL");
  auto inserted = Await(Table().Save({{"id", V(5)}, {"name", V("a")}, {"n", V(1)}}));
  ASSERT_TRUE(Ok(inserted));
  EXPECT_EQ(inserted->affected_rows, 1u);
  auto updated = Await(Table().Save({{"id", V(5)}, {"name", V("b")}, {"n", V(2)}}));
  ASSERT_TRUE(Ok(updated));
  EXPECT_EQ(updated->affected_rows, 2u);  // MariaDB counts an updating upsert twice

  // One row with the new values shows that the second Save changed the row with id 5 instead of
  // adding another.
  auto rows = Await(Table().All());
  ASSERT_TRUE(Ok(rows));
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().at("name"), V("b"));
  EXPECT_EQ(rows->front().at("n"), V(2));
}

// By default a MySQL-protocol server reports the rows an update changed, not those it matched. The
// first case would then answer 0 instead of 3, and a caller could not tell "already so" from "no
// such row".
TEST_F(DbTest, UpdateCountsMatchedRows) {
  CreateTable("id INT NOT NULL PRIMARY KEY, state INT NOT NULL");
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(Ok(Await(Table().Insert({{"id", V(id)}, {"state", V(1)}}))));
  }

  struct Case {
    const char* name;
    // A callable rather than a result, so each update runs in the loop below, in list order, and
    // not while the list is being built.
    std::function<Result<ExecResult>()> run;
    uint64_t affected;
  };
  // The order matters, as the cases share one table: the third moves rows 1 and 2 to state 2,
  // which is why the identical fourth finds no row left in state 1.
  const std::vector<Case> cases = {
      {"rewriting equal values still counts the matched rows",
       [&] {
         return Await(Table().Where("state", V(1)).Update({{"state", V(1)}}));
       },
       3},
      {"no row matched is not an error",
       [&] {
         return Await(Table().Where("id", V(999)).Update({{"state", V(2)}}));
       },
       0},
      {"compare-and-set on a subset",
       [&] {
         return Await(Table()
                          .Where(Cond::In("id", {V(1), V(2)}))
                          .Where("state", V(1))
                          .Update({{"state", V(2)}}));
       },
       2},
      {"the same compare-and-set again matches nothing",
       [&] {
         return Await(Table()
                          .Where(Cond::In("id", {V(1), V(2)}))
                          .Where("state", V(1))
                          .Update({{"state", V(2)}}));
       },
       0},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_TRUE(Ok(r)) << c.name;
    EXPECT_EQ(r->affected_rows, c.affected) << c.name;
  }
}

// All threads add to the same row, so an increment made by reading and writing back would lose
// some. The totals must be exact: 4 * 50 = 200 for n and 200 * 0.25 = 50 for amount.
TEST_F(DbTest, IncrementUnderConcurrency) {
  CreateTable("id INT NOT NULL PRIMARY KEY, n BIGINT NOT NULL, amount DECIMAL(12,2) NOT NULL");
  ASSERT_TRUE(Ok(Await(Table().Insert({{"id", V(1)}, {"n", V(0)}, {"amount", V(0.0)}}))));
  // More threads (each with its own io_context, like the server's I/O
  // threads) than connections, so some wait for a free one.
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::unique_ptr<net::io_context>> iocs;  // outlive the pool
  for (int t = 0; t < kThreads; ++t) iocs.push_back(std::make_unique<net::io_context>());
  MysqlConfig small = config_;
  small.pool_size = 2;
  Pool pool(small);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The init capture picks the io_context while the thread is being created. Reading iocs[t]
    // inside the body would race with the loop that advances t.
    threads.emplace_back([&, &ioc = *iocs[t]] {
      for (int i = 0; i < kEach; ++i) {
        auto row = [&] { return Query(pool, table_).Where("id", V(1)); };
        // Failures are counted and checked after the join, since an ASSERT here would only leave
        // the lambda and let the test go on.
        if (!RunSync(ioc, row().Increment("n", V(1))).ok()) ++failures;
        if (!RunSync(ioc, row().Increment("amount", V(0.25))).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto row = Await(Table().Where("id", V(1)).One());
  ASSERT_TRUE(Ok(row));
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->at("n"), V(kThreads * kEach));
  // 0.25 is exact both in binary and in DECIMAL(12,2), so the repeated additions round nothing and
  // plain equality holds.
  EXPECT_EQ((*row)->at("amount"), V(kThreads * kEach * 0.25));
  EXPECT_LE(pool.open_count(), 2);
}

// Results come back in the order of the statements, one for each, so the syntax error in the
// middle must leave its neighbours' answers in places 0 and 2.
TEST_F(DbTest, IndependentReadsRunTogetherEachWithItsOwnResult) {
  CreateTable("id INT NOT NULL PRIMARY KEY");
  ASSERT_TRUE(Ok(Await(Query(*pool_, table_).Insert({{"id", V(7)}}))));
  std::vector<Statement> reads;
  reads.push_back(Query(*pool_, table_).SelectStatement());
  reads.push_back(Statement{"SELEC 1", {}});
  reads.push_back(Statement{"SELECT ? + 1", {V(41)}});
  const auto results = Await(pool_->QueryEach(std::move(reads)));
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(Ok(results[0]));
  ASSERT_EQ(results[0]->size(), 1u);
  EXPECT_EQ(AsInt(results[0]->front().at("id")), 7);
  ASSERT_FALSE(results[1].ok());  // a failed read fails alone
  EXPECT_EQ(results[1].error().code, ER_PARSE_ERROR);
  ASSERT_TRUE(Ok(results[2]));
  EXPECT_EQ(AsInt(results[2]->front().at(0)), 42);

  // Through a request's scope inside its transaction: refused like any other use.
  Scope scope(*pool_);
  const Status status = Await(scope.Transaction([&](Tx&) -> Task<Status> {
    std::vector<Statement> nested;
    nested.push_back(Statement{"SELECT 1", {}});
    // The refusal still comes as one result per statement. The body does not pass it on, so the
    // transaction itself ends well.
    const auto refused = co_await scope.QueryEach(std::move(nested));
    EXPECT_EQ(refused.at(0).error().text, kDbNestedAcquire);
    co_return Status::Ok();
  }));
  EXPECT_TRUE(status.ok());
}

// With a pool of one, every statement must use the same session, so an unchanged CONNECTION_ID()
// proves that the error did not cost the connection.
TEST_F(DbTest, DuplicateKeyKeepsConnection) {
  CreateTable("id INT NOT NULL PRIMARY KEY");
  MysqlConfig one = config_;
  one.pool_size = 1;
  Pool pool(one);
  ASSERT_TRUE(Ok(Await(Query(pool, table_).Insert({{"id", V(1)}}))));
  const int64_t before = Await(ConnectionId(pool));

  auto dup = Await(Query(pool, table_).Insert({{"id", V(1)}}));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code, ER_DUP_ENTRY);
  // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of the
  // message names the value and key and is left open.
  EXPECT_EQ(dup.error().text.rfind("Error 1062 (23000): Duplicate entry", 0), 0u)
      << dup.error().text;

  auto syntax = Await(pool.Query("SELEC 1", {}));
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().code, ER_PARSE_ERROR);

  EXPECT_EQ(Await(ConnectionId(pool)), before);  // still the same connection
  EXPECT_EQ(pool.open_count(), 1);

  // Inside a transaction the failure rolls back what ran before it.
  const Status status = Await(pool.Transaction([&](Tx& tx) -> Task<Status> {
    // Built in locals because g++ 12 rejects a braced list inside a co_await expression.
    const Assignments fresh{{"id", V(2)}};
    const Assignments taken{{"id", V(1)}};
    if (auto r = co_await Query(tx, table_).Insert(fresh); !r.ok()) co_return r.error();
    if (auto r = co_await Query(tx, table_).Insert(taken); !r.ok()) co_return r.error();
    co_return Status::Ok();
  }));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, ER_DUP_ENTRY);
  // Only id 1 from before the transaction remains: id 2 went in first and was undone when id 1
  // clashed.
  EXPECT_EQ(Await(Query(pool, table_).Count()).value(), 1);
  EXPECT_EQ(Await(ConnectionId(pool)), before);
}

TEST_F(DbTest, HostileTextIsStoredAndMatchedLiterally) {
  CreateTable("id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, txt VARCHAR(100) NOT NULL");
  // Quotes, backslashes, comment marks, LIKE wildcards, a NUL byte and four-byte characters. The
  // NUL entry gives its length, 3 + 1 + 4 = 8, or it would end at "nul".
  const std::vector<std::string> values = {
      "O'Brien",       "back\\slash",
      "\"' OR 1=1 --", "'; DROP TABLE x; --",
      "50%_off",       std::string("nul\0byte", 8),
      "\\' OR ''='",   "Grüße 😀",
  };
  for (const auto& v : values) ASSERT_TRUE(Ok(Await(Table().Insert({{"txt", V(v)}}))));
  for (const auto& v : values) {
    auto rows = Await(Table().Where("txt", V(v)).All());
    ASSERT_TRUE(Ok(rows));
    // Exactly one row: none would mean the text was altered on the way in or out, more than one
    // that it acted as SQL or as a pattern.
    ASSERT_EQ(rows->size(), 1u) << v;
    EXPECT_EQ(rows->front().at("txt"), V(v));
  }
  EXPECT_EQ(Await(Table().Count()).value(), static_cast<int64_t>(values.size()));
}

TEST_F(DbTest, LikeMatchesUserTextLiterally) {
  CreateTable("id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, txt VARCHAR(100) NOT NULL");
  // The texts come in pairs that only an unescaped pattern confuses: "50%" would also find "500
  // off", "a_b" would also find "axb".
  for (const char* v : {"50% off", "500 off", "a_b", "axb", "back\\slash", "backslash", "tail%"}) {
    ASSERT_TRUE(Ok(Await(Table().Insert({{"txt", V(v)}}))));
  }
  struct Case {
    std::string pattern;
    std::set<std::string> want;
  };
  // The outer "%" signs are real wildcards added by the caller; only the user's part is escaped.
  // Without them, as for "tail%", the whole text must match.
  const std::vector<Case> cases = {
      {"%" + LikeEscape("50%") + "%", {"50% off"}},
      {"%" + LikeEscape("a_b") + "%", {"a_b"}},
      {"%" + LikeEscape("\\") + "%", {"back\\slash"}},
      {"%" + LikeEscape("%") + "%", {"50% off", "tail%"}},
      {LikeEscape("tail%"), {"tail%"}},
      {"%" + LikeEscape("off"), {"50% off", "500 off"}},
      {"%" + LikeEscape("' OR 1=1 --") + "%", {}},
  };
  for (const Case& c : cases) {
    auto rows = Await(Table().Where(Cond::Like("txt", c.pattern)).All());
    ASSERT_TRUE(Ok(rows)) << c.pattern;
    // Collected in a set because the query asks for no order.
    std::set<std::string> got;
    for (const Row& r : *rows) got.insert(AsString(r.at("txt")));
    EXPECT_EQ(got, c.want) << c.pattern;
  }
}

TEST_F(DbTest, BuilderStatementsRunOnTheServer) {
  CreateTable(
      "id INT NOT NULL PRIMARY KEY, grp INT NOT NULL, name VARCHAR(20) NOT NULL, "
      "amount DECIMAL(10,2) NOT NULL, at DATETIME NOT NULL");
  struct Seed {
    int id, grp;
    const char* name;
    double amount;
    DateTime at;
  };
  const std::vector<Seed> seeds = {
      {1, 1, "a", 5.5, {2023, 1, 1}},  {2, 1, "b", 20, {2023, 2, 1}},
      {3, 1, "c", 1.25, {2023, 3, 1}}, {4, 2, "a", 7, {2023, 4, 1}},
      {5, 2, "d", 100, {2023, 5, 1}},  {6, 3, "e", 0.5, {2023, 6, 1}},
  };
  for (const Seed& s : seeds) {
    ASSERT_TRUE(Ok(Await(Table().Insert({{"id", V(s.id)},
                                         {"grp", V(s.grp)},
                                         {"name", V(s.name)},
                                         {"amount", V(s.amount)},
                                         {"at", V(s.at)}}))));
  }
  // Uses EXPECT because ASSERT returns without a value and this lambda must return a list. A
  // failed query is reported and then gives an empty list.
  auto ids = [&](Query q) {
    std::vector<int64_t> out;
    auto rows = Await(q.All());
    EXPECT_TRUE(Ok(rows));
    if (rows.ok()) {
      for (const Row& r : *rows) out.push_back(AsInt(r.at("id")));
    }
    return out;
  };
  using Ids = std::vector<int64_t>;
  // SQL has no valid empty IN list, so the builder must give it a meaning: In with no values
  // matches nothing, NotIn with none matches every row.
  EXPECT_EQ(ids(Table().Where(Cond::In("id", {})).OrderAsc("id")), Ids{});
  EXPECT_EQ(ids(Table().Where(Cond::NotIn("id", {})).OrderAsc("id")), (Ids{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ids(Table().Where(Cond::In("id", {V(1), V(3), V(5)})).OrderAsc("id")), (Ids{1, 3, 5}));
  EXPECT_EQ(ids(Table().Where(Cond::NotIn("grp", {V(1), V(2)})).OrderAsc("id")), (Ids{6}));
  // Row 1 passes by name and row 2 by amount, while row 3 fails both. Row 4 is also named "a" but
  // lies in group 2, so it would appear if the Or were not kept together as one condition.
  EXPECT_EQ(ids(Table()
                    .Where("grp", V(1))
                    .Where(Cond::Or({Cond::Eq("name", V("a")), Cond::Gt("amount", V(10))}))
                    .OrderAsc("id")),
            (Ids{1, 2}));
  // Both ends are included: rows 2 and 4 sit exactly on the bounds.
  EXPECT_EQ(ids(Table()
                    .Where(Cond::Between("at", V(DateTime{2023, 2, 1}), V(DateTime{2023, 4, 1})))
                    .OrderAsc("id")),
            (Ids{2, 3, 4}));
  EXPECT_EQ(ids(Table().OrderDesc("id").Limit(2).Offset(1)), (Ids{5, 4}));
  // MariaDB's classic syntax allows OFFSET only after a LIMIT, so the builder must make a valid
  // statement when only an offset is given.
  EXPECT_EQ(ids(Table().OrderAsc("id").Offset(4)), (Ids{5, 6}));
  EXPECT_EQ(ids(Table().OrderDesc("grp").OrderAsc("id").Limit(3)), (Ids{6, 4, 5}));
  EXPECT_EQ(ids(Table().Fields({"id"}).Where(Cond::Ge("amount", V(20))).OrderAsc("id")),
            (Ids{2, 5}));

  EXPECT_EQ(Await(Table().Where("grp", V(1)).Count()).value(), 3);
  EXPECT_DOUBLE_EQ(Await(Table().Where("grp", V(1)).Sum("amount")).value(), 26.75);
  // SUM over no rows is NULL in SQL; Sum answers it as 0.0 rather than as an error.
  EXPECT_DOUBLE_EQ(Await(Table().Where("grp", V(9)).Sum("amount")).value(), 0.0);
  EXPECT_EQ(Await(Table().CountBy("grp")).value(),
            (std::map<std::string, int64_t>{{"1", 3}, {"2", 2}, {"3", 1}}));
  auto first = Await(Table().Where("name", V("a")).OrderDesc("id").One());
  ASSERT_TRUE(Ok(first));
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(AsInt((*first)->at("id")), 4);
  auto none = Await(Table().Where("name", V("zzz")).One());
  ASSERT_TRUE(Ok(none));
  EXPECT_FALSE(none->has_value());

  // The SET clause stands before WHERE, so 1.5 and "!" must be bound ahead of the id 6. Row 6 goes
  // from 0.5 to 2.0 and from "e" to "e!".
  auto expr = Await(Table()
                        .Where("id", V(6))
                        .UpdateExpr({{"amount", "`amount`+?", {V(1.5)}},
                                     {"name", "CONCAT(`name`,?)", {V("!")}}}));
  ASSERT_TRUE(Ok(expr));
  EXPECT_EQ(expr->affected_rows, 1u);
  auto six = Await(Table().Where("id", V(6)).One());
  ASSERT_TRUE(Ok(six));
  EXPECT_EQ((*six)->at("amount"), V(2.0));
  EXPECT_EQ((*six)->at("name"), V("e!"));

  auto deleted = Await(Table().Where("grp", V(2)).Delete());
  ASSERT_TRUE(Ok(deleted));
  EXPECT_EQ(deleted->affected_rows, 2u);
  EXPECT_EQ(Await(Table().Count()).value(), 4);
}

TEST_F(DbTest, StatementCacheIsBoundedAndClosesEvicted) {
  MysqlConfig small = config_;
  small.statement_cache_size = 2;
  auto conn = Connection::Open(small);
  ASSERT_TRUE(Ok(conn));
  Connection& c = **conn;
  for (int round = 0; round < 3; ++round) {
    // Three texts take turns in a cache of two, so each has been pushed out by the time it
    // returns, and all nine runs prepare anew. The 10 is bound, so only k makes the texts differ.
    for (int k = 1; k <= 3; ++k) {
      auto rows = c.Query("SELECT ? + " + std::to_string(k), {V(10)});
      ASSERT_TRUE(Ok(rows));
      EXPECT_EQ(AsInt(rows->front().at(0)), 10 + k);
    }
  }
  EXPECT_EQ(c.cached_statements(), 2u);
  // Nine statements prepared and seven closed again, then the status query
  // itself is prepared (ten) and pushes one more out (eight closed) before it
  // runs. Session counters start at zero for this connection.
  auto status = c.Query(
      "SHOW SESSION STATUS WHERE Variable_name IN ('Com_stmt_prepare','Com_stmt_close')", {});
  ASSERT_TRUE(Ok(status));
  std::map<std::string, int64_t> counters;
  for (const Row& r : *status) counters[AsString(r.at(0))] = AsInt(r.at(1));
  EXPECT_EQ(counters["Com_stmt_prepare"], 10);
  EXPECT_EQ(counters["Com_stmt_close"], 8);
}

// A prepared statement keeps its result's names and buffers between runs:
// each run must still answer the columns and values it returned, when the
// type of a column follows a parameter's, when a value outgrows the buffers
// of the run before, and when the table changes under the statement.
TEST_F(DbTest, ReusedStatementAnswersTheColumnsOfEachRun) {
  CreateTable("id INT NOT NULL PRIMARY KEY, name VARCHAR(20) NOT NULL");
  ASSERT_TRUE(Ok(Await(Table().Insert({{"id", V(1)}, {"name", V("one")}}))));
  auto conn = Connection::Open(config_);
  ASSERT_TRUE(Ok(conn));
  Connection& c = **conn;

  const std::string big(100'000, 'x');
  // The order is the test: a short text after the 100,000-byte one would show stale bytes, big +
  // "y" is one byte longer than the largest value so far, and the empty text at the end must not
  // be taken for NULL.
  const Value cases[] = {V(7),    V("abc"), V(big), V("z"),       V(DateTime{2024, 5, 1, 9, 30, 0}),
                         V(-2.5), Null{},   V(8),   V(big + "y"), V("")};
  for (const Value& v : cases) {
    auto rows = c.Query("SELECT ? AS v, 1 AS k", {v});
    ASSERT_TRUE(Ok(rows));
    ASSERT_EQ(rows->size(), 1u);
    const Row& row = rows->front();
    ASSERT_EQ(row.names(), (std::vector<std::string>{"v", "k"}));
    // A date-time is compared after conversion, so the test does not fix the type in which the
    // server returns a bare parameter.
    if (const auto* d = std::get_if<DateTime>(&v)) {
      EXPECT_EQ(AsDateTime(row.at("v")), *d);
    } else {
      // The message is cut to 40 characters, as a mismatch on the big value would otherwise print
      // all of it.
      EXPECT_EQ(row.at("v"), v) << ToJson(v).dump().substr(0, 40);
    }
    EXPECT_EQ(row.at("k"), V(1));
  }

  // Through a pool of one connection, as the services read: a result that
  // gained or lost columns leaves the driver's link out of step, so the read
  // runs again on a fresh connection; the other changes reuse the statement.
  MysqlConfig one = config_;
  one.pool_size = 1;
  Pool pool(one);
  // The text stays the same through all changes, so the cached statement is met again, and the
  // star makes its columns follow the table.
  const std::string select = "SELECT * FROM " + QuoteIdent(table_) + " ORDER BY id";
  auto before = Await(pool.Query(select, {}));
  ASSERT_TRUE(Ok(before));
  ASSERT_EQ(before->front().names(), (std::vector<std::string>{"id", "name"}));
  struct Change {
    const char* alter;
    std::vector<std::string> names;
    Value last;
  };
  // Each change starts from the table the one before left. The stored row keeps its value through
  // a MODIFY, so as VARCHAR it reads "5" and not the new default "five"; after the drop, name is
  // the last column again.
  const Change changes[] = {
      {"ADD COLUMN extra INT NOT NULL DEFAULT 5", {"id", "name", "extra"}, V(5)},
      {"MODIFY extra BIGINT UNSIGNED NOT NULL DEFAULT 5", {"id", "name", "extra"}, V(uint64_t{5})},
      {"MODIFY extra VARCHAR(10) NOT NULL DEFAULT 'five'", {"id", "name", "extra"}, V("5")},
      {"MODIFY extra DOUBLE NOT NULL DEFAULT 5", {"id", "name", "extra"}, V(5.0)},
      {"DROP COLUMN extra", {"id", "name"}, V("one")},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.alter);
    // Altered through the fixture's pool, so the connection under test gets no notice before it
    // runs its prepared statement again.
    ASSERT_TRUE(
        Ok(Await(pool_->Exec("ALTER TABLE " + QuoteIdent(table_) + " " + change.alter, {}))));
    auto rows = Await(pool.Query(select, {}));
    ASSERT_TRUE(Ok(rows));
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().names(), change.names);
    EXPECT_EQ(rows->front().values().back(), change.last);
  }
}

}  // namespace
}  // namespace talent::db
