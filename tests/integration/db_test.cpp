// Data layer against a real MariaDB: the private server of the test stack,
// reached through TALENT_MYSQL_PORT and TALENT_DB_PASSWORD (user and database
// "talent" on 127.0.0.1). Each test works in a scratch table of its own.
//
// DbRestart.* restarts that server: it runs the command in
// TALENT_TEST_RESTART_MYSQL_CMD (or TALENT_TEST_RESTART_CMD), which must stop
// the server and start it again on the same port and data; run it on its own
// (--gtest_filter='DbRestart.*') since it cuts every other client off.

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "db/pool.h"
#include "db/query.h"
#include "db/value.h"

namespace talent::db {
namespace {

std::optional<MysqlConfig> ConfigFromEnv() {
  const char* port = std::getenv("TALENT_MYSQL_PORT");
  if (port == nullptr || *port == '\0') return std::nullopt;
  MysqlConfig config;
  config.host = "127.0.0.1";
  config.port = std::atoi(port);
  config.user = "talent";
  config.database = "talent";
  const char* password = std::getenv("TALENT_DB_PASSWORD");
  config.password = password != nullptr ? password : "";
  config.pool_size = 4;
  return config;
}

constexpr const char* kNoServer =
    "TALENT_MYSQL_PORT is not set: these tests need the private MariaDB. Start it with "
    "scripts/stack.sh start test and export its settings with "
    "eval \"$(scripts/stack.sh env test)\"";

template <class R>
::testing::AssertionResult Ok(const R& r) {
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().text;
}

int64_t ConnectionId(Executor& ex) {
  auto rows = ex.Query("SELECT CONNECTION_ID()", {});
  if (!rows.ok() || rows->empty()) return -1;
  return AsInt(rows->front().at(0));
}

// Kills a session from another connection and waits until the server has
// let it go, so the victim's next call is sure to find its link closed.
void KillAndWait(const MysqlConfig& config, int64_t id) {
  auto admin = Connection::Open(config);
  ASSERT_TRUE(Ok(admin));
  // The id is a number the server gave us, not outside text.
  ASSERT_TRUE(Ok((*admin)->Exec("KILL CONNECTION " + std::to_string(id), {})));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto rows = (*admin)->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                                {V(id)});
    ASSERT_TRUE(Ok(rows));
    if (AsInt(rows->front().at(0)) == 0) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "session " << id << " still listed";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool IsLinkError(int code) { return code == 2006 || code == 2013 || code == 2055; }

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = ConfigFromEnv();
    if (!config) GTEST_FAIL() << kNoServer;
    config_ = *config;
    pool_ = std::make_unique<Pool>(config_);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    table_ = "dbtest_";
    for (const char c : std::string(info->name())) table_ += static_cast<char>(std::tolower(c));
    table_ += "_" + std::to_string(::getpid());
  }

  void TearDown() override {
    if (pool_ && created_) {
      EXPECT_TRUE(Ok(pool_->Exec("DROP TABLE IF EXISTS " + QuoteIdent(table_), {})));
    }
  }

  void CreateTable(const std::string& columns) {
    ASSERT_TRUE(Ok(pool_->Exec("DROP TABLE IF EXISTS " + QuoteIdent(table_), {})));
    ASSERT_TRUE(Ok(pool_->Exec("CREATE TABLE " + QuoteIdent(table_) + " (" + columns +
                                   ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
                               {})));
    created_ = true;
  }

  Query Table(Executor& ex) { return Query(ex, table_); }
  Query Table() { return Query(*pool_, table_); }

  MysqlConfig config_;
  std::unique_ptr<Pool> pool_;
  std::string table_;
  bool created_ = false;
};

TEST_F(DbTest, TypedRoundTrip) {
  CreateTable(
      "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, i64 BIGINT NULL, u64 BIGINT UNSIGNED NULL, "
      "tiny TINYINT NULL, usmall SMALLINT UNSIGNED NULL, d DOUBLE NULL, f FLOAT NULL, "
      "amount DECIMAL(20,2) NULL, txt VARCHAR(191) NULL, body LONGTEXT NULL, "
      "bin VARBINARY(16) NULL, at DATETIME NULL, day DATE NULL, ts TIMESTAMP NULL DEFAULT NULL");
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  const std::string text = "Grüße 😀 中文 \"quoted\" 'single' back\\slash";
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "ab😀c";
  const std::string bin(
      "\0\x01\xff"
      "z",
      4);
  const DateTime at{2023, 5, 1, 9, 30, 0};

  ASSERT_TRUE(Ok(Table().Insert({{"i64", V(kMin)},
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
                                 {"ts", V(DateTime{2023, 12, 31, 23, 59, 59})}})));
  ASSERT_TRUE(Ok(Table().Insert(
      {{"i64", V(kMax)}, {"u64", V(uint64_t{0})}, {"d", V(-1e300)}, {"at", V(DateTime{})}})));
  ASSERT_TRUE(Ok(Table().Insert({})));  // every column NULL or default

  auto rows = Table().OrderAsc("id").All();
  ASSERT_TRUE(Ok(rows));
  ASSERT_EQ(rows->size(), 3u);
  const Row& a = (*rows)[0];
  const Row& b = (*rows)[1];
  const Row& c = (*rows)[2];

  EXPECT_EQ(a.at("i64"), V(kMin));
  EXPECT_EQ(a.at("u64"), V(kUMax));
  EXPECT_EQ(a.at("tiny"), V(-128));
  EXPECT_EQ(a.at("usmall"), V(uint64_t{65535}));
  EXPECT_EQ(a.at("d"), V(0.1));
  EXPECT_EQ(a.at("f"), V(1.1));  // FLOAT read through its shortest text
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

  for (size_t i = 1; i < c.size(); ++i) EXPECT_TRUE(IsNull(c.at(i))) << c.names()[i];
  // One list of names for the whole result.
  EXPECT_EQ(&a.names(), &c.names());
  EXPECT_EQ(a.names().front(), "id");
}

TEST_F(DbTest, InsertIdAndZeroKey) {
  CreateTable("id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(50) NOT NULL");
  auto first = Table().Insert({{"id", V(0)}, {"name", V("a")}});
  ASSERT_TRUE(Ok(first));
  EXPECT_EQ(first->affected_rows, 1u);
  EXPECT_GT(first->insert_id, 0u);
  auto second = Table().Insert({{"name", V("b")}});
  ASSERT_TRUE(Ok(second));
  EXPECT_EQ(second->insert_id, first->insert_id + 1);

  auto row = Table().Where("id", V(second->insert_id)).One();
  ASSERT_TRUE(Ok(row));
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ(AsString((*row)->at("name")), "b");
}

TEST_F(DbTest, SaveInsertsThenUpdates) {
  CreateTable("id INT NOT NULL PRIMARY KEY, name VARCHAR(50) NOT NULL, n INT NOT NULL");
  auto inserted = Table().Save({{"id", V(5)}, {"name", V("a")}, {"n", V(1)}});
  ASSERT_TRUE(Ok(inserted));
  EXPECT_EQ(inserted->affected_rows, 1u);
  auto updated = Table().Save({{"id", V(5)}, {"name", V("b")}, {"n", V(2)}});
  ASSERT_TRUE(Ok(updated));
  EXPECT_EQ(updated->affected_rows, 2u);  // MariaDB counts an updating upsert twice

  auto rows = Table().All();
  ASSERT_TRUE(Ok(rows));
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().at("name"), V("b"));
  EXPECT_EQ(rows->front().at("n"), V(2));
}

TEST_F(DbTest, UpdateCountsMatchedRows) {
  CreateTable("id INT NOT NULL PRIMARY KEY, state INT NOT NULL");
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(Ok(Table().Insert({{"id", V(id)}, {"state", V(1)}})));

  struct Case {
    const char* name;
    std::function<Result<ExecResult>()> run;
    uint64_t affected;
  };
  const std::vector<Case> cases = {
      {"rewriting equal values still counts the matched rows",
       [&] {
         return Table().Where("state", V(1)).Update({{"state", V(1)}});
       },
       3},
      {"no row matched is not an error",
       [&] {
         return Table().Where("id", V(999)).Update({{"state", V(2)}});
       },
       0},
      {"compare-and-set on a subset",
       [&] {
         return Table()
             .Where(Cond::In("id", {V(1), V(2)}))
             .Where("state", V(1))
             .Update({{"state", V(2)}});
       },
       2},
      {"the same compare-and-set again matches nothing",
       [&] {
         return Table()
             .Where(Cond::In("id", {V(1), V(2)}))
             .Where("state", V(1))
             .Update({{"state", V(2)}});
       },
       0},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_TRUE(Ok(r)) << c.name;
    EXPECT_EQ(r->affected_rows, c.affected) << c.name;
  }
}

TEST_F(DbTest, IncrementUnderConcurrency) {
  CreateTable("id INT NOT NULL PRIMARY KEY, n BIGINT NOT NULL, amount DECIMAL(12,2) NOT NULL");
  ASSERT_TRUE(Ok(Table().Insert({{"id", V(1)}, {"n", V(0)}, {"amount", V(0.0)}})));
  // More threads than connections, so some wait for a free one.
  MysqlConfig small = config_;
  small.pool_size = 2;
  Pool pool(small);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!Query(pool, table_).Where("id", V(1)).Increment("n", V(1)).ok()) ++failures;
        if (!Query(pool, table_).Where("id", V(1)).Increment("amount", V(0.25)).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto row = Table().Where("id", V(1)).One();
  ASSERT_TRUE(Ok(row));
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->at("n"), V(kThreads * kEach));
  EXPECT_EQ((*row)->at("amount"), V(kThreads * kEach * 0.25));
  EXPECT_LE(pool.open_count(), 2);
}

TEST_F(DbTest, TransactionCommits) {
  CreateTable("id INT NOT NULL PRIMARY KEY, name VARCHAR(20) NOT NULL");
  int64_t seen_inside = -1;
  int64_t seen_outside = -1;
  const Status status = pool_->Transaction([&](Tx& tx) -> Status {
    for (int id = 1; id <= 2; ++id) {
      auto r = Table(tx).Insert({{"id", V(id)}, {"name", V("n")}});
      if (!r.ok()) return r.error();
    }
    // FOR UPDATE only means something inside a transaction; it must run here.
    auto locked = Table(tx).Where("id", V(1)).ForUpdate().One();
    if (!locked.ok()) return locked.error();
    seen_inside = Table(tx).Count().value();
    seen_outside = Table().Count().value();  // another connection: not committed yet
    return Status::Ok();
  });
  ASSERT_TRUE(Ok(status));
  EXPECT_EQ(seen_inside, 2);
  EXPECT_EQ(seen_outside, 0);
  auto count = Table().Count();
  ASSERT_TRUE(Ok(count));
  EXPECT_EQ(*count, 2);
}

TEST_F(DbTest, TransactionRollsBackOnErrorAndException) {
  CreateTable("id INT NOT NULL PRIMARY KEY");
  const Status status = pool_->Transaction([&](Tx& tx) -> Status {
    auto r = Table(tx).Insert({{"id", V(1)}});
    if (!r.ok()) return r.error();
    return Error{"stopped by the operation", 7};
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, "stopped by the operation");
  EXPECT_EQ(status.error().code, 7);

  EXPECT_THROW(pool_->Transaction([&](Tx& tx) -> Status {
    auto r = Table(tx).Insert({{"id", V(2)}});
    if (!r.ok()) return r.error();
    throw std::runtime_error("boom");
  }),
               std::runtime_error);

  auto count = Table().Count();
  ASSERT_TRUE(Ok(count));
  EXPECT_EQ(*count, 0);
  // The connections went back to the pool outside any transaction.
  ASSERT_TRUE(Ok(pool_->Transaction([&](Tx& tx) -> Status {
    auto r = Table(tx).Insert({{"id", V(3)}});
    return r.ok() ? Status::Ok() : Status(r.error());
  })));
  EXPECT_EQ(Table().Count().value(), 1);
}

TEST_F(DbTest, DuplicateKeyKeepsConnection) {
  CreateTable("id INT NOT NULL PRIMARY KEY");
  MysqlConfig one = config_;
  one.pool_size = 1;
  Pool pool(one);
  ASSERT_TRUE(Ok(Query(pool, table_).Insert({{"id", V(1)}})));
  const int64_t before = ConnectionId(pool);

  auto dup = Query(pool, table_).Insert({{"id", V(1)}});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code, 1062);
  EXPECT_EQ(dup.error().text.rfind("Error 1062 (23000): Duplicate entry", 0), 0u)
      << dup.error().text;

  auto syntax = pool.Query("SELEC 1", {});
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().code, 1064);

  EXPECT_EQ(ConnectionId(pool), before);  // still the same connection
  EXPECT_EQ(pool.open_count(), 1);

  // Inside a transaction the failure rolls back what ran before it.
  const Status status = pool.Transaction([&](Tx& tx) -> Status {
    if (auto r = Query(tx, table_).Insert({{"id", V(2)}}); !r.ok()) return r.error();
    if (auto r = Query(tx, table_).Insert({{"id", V(1)}}); !r.ok()) return r.error();
    return Status::Ok();
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, 1062);
  EXPECT_EQ(Query(pool, table_).Count().value(), 1);
  EXPECT_EQ(ConnectionId(pool), before);
}

TEST_F(DbTest, HostileTextIsStoredAndMatchedLiterally) {
  CreateTable("id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, txt VARCHAR(100) NOT NULL");
  const std::vector<std::string> values = {
      "O'Brien",       "back\\slash",
      "\"' OR 1=1 --", "'; DROP TABLE x; --",
      "50%_off",       std::string("nul\0byte", 8),
      "\\' OR ''='",   "Grüße 😀",
  };
  for (const auto& v : values) ASSERT_TRUE(Ok(Table().Insert({{"txt", V(v)}})));
  for (const auto& v : values) {
    auto rows = Table().Where("txt", V(v)).All();
    ASSERT_TRUE(Ok(rows));
    ASSERT_EQ(rows->size(), 1u) << v;
    EXPECT_EQ(rows->front().at("txt"), V(v));
  }
  EXPECT_EQ(Table().Count().value(), static_cast<int64_t>(values.size()));
}

TEST_F(DbTest, LikeMatchesUserTextLiterally) {
  CreateTable("id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, txt VARCHAR(100) NOT NULL");
  for (const char* v : {"50% off", "500 off", "a_b", "axb", "back\\slash", "backslash", "tail%"}) {
    ASSERT_TRUE(Ok(Table().Insert({{"txt", V(v)}})));
  }
  struct Case {
    std::string pattern;
    std::set<std::string> want;
  };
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
    auto rows = Table().Where(Cond::Like("txt", c.pattern)).All();
    ASSERT_TRUE(Ok(rows)) << c.pattern;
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
    ASSERT_TRUE(Ok(Table().Insert({{"id", V(s.id)},
                                   {"grp", V(s.grp)},
                                   {"name", V(s.name)},
                                   {"amount", V(s.amount)},
                                   {"at", V(s.at)}})));
  }
  auto ids = [&](Query q) {
    std::vector<int64_t> out;
    auto rows = q.All();
    EXPECT_TRUE(Ok(rows));
    if (rows.ok()) {
      for (const Row& r : *rows) out.push_back(AsInt(r.at("id")));
    }
    return out;
  };
  using Ids = std::vector<int64_t>;
  EXPECT_EQ(ids(Table().Where(Cond::In("id", {})).OrderAsc("id")), Ids{});
  EXPECT_EQ(ids(Table().Where(Cond::NotIn("id", {})).OrderAsc("id")), (Ids{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ids(Table().Where(Cond::In("id", {V(1), V(3), V(5)})).OrderAsc("id")), (Ids{1, 3, 5}));
  EXPECT_EQ(ids(Table().Where(Cond::NotIn("grp", {V(1), V(2)})).OrderAsc("id")), (Ids{6}));
  EXPECT_EQ(ids(Table()
                    .Where("grp", V(1))
                    .Where(Cond::Or({Cond::Eq("name", V("a")), Cond::Gt("amount", V(10))}))
                    .OrderAsc("id")),
            (Ids{1, 2}));
  EXPECT_EQ(ids(Table()
                    .Where(Cond::Between("at", V(DateTime{2023, 2, 1}), V(DateTime{2023, 4, 1})))
                    .OrderAsc("id")),
            (Ids{2, 3, 4}));
  EXPECT_EQ(ids(Table().OrderDesc("id").Limit(2).Offset(1)), (Ids{5, 4}));
  EXPECT_EQ(ids(Table().OrderAsc("id").Offset(4)), (Ids{5, 6}));
  EXPECT_EQ(ids(Table().OrderDesc("grp").OrderAsc("id").Limit(3)), (Ids{6, 4, 5}));
  EXPECT_EQ(ids(Table().Fields({"id"}).Where(Cond::Ge("amount", V(20))).OrderAsc("id")),
            (Ids{2, 5}));

  EXPECT_EQ(Table().Where("grp", V(1)).Count().value(), 3);
  EXPECT_DOUBLE_EQ(Table().Where("grp", V(1)).Sum("amount").value(), 26.75);
  EXPECT_DOUBLE_EQ(Table().Where("grp", V(9)).Sum("amount").value(), 0.0);
  EXPECT_EQ(Table().CountBy("grp").value(),
            (std::map<std::string, int64_t>{{"1", 3}, {"2", 2}, {"3", 1}}));
  auto first = Table().Where("name", V("a")).OrderDesc("id").One();
  ASSERT_TRUE(Ok(first));
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(AsInt((*first)->at("id")), 4);
  auto none = Table().Where("name", V("zzz")).One();
  ASSERT_TRUE(Ok(none));
  EXPECT_FALSE(none->has_value());

  auto expr =
      Table()
          .Where("id", V(6))
          .UpdateExpr({{"amount", "`amount`+?", {V(1.5)}}, {"name", "CONCAT(`name`,?)", {V("!")}}});
  ASSERT_TRUE(Ok(expr));
  EXPECT_EQ(expr->affected_rows, 1u);
  auto six = Table().Where("id", V(6)).One();
  ASSERT_TRUE(Ok(six));
  EXPECT_EQ((*six)->at("amount"), V(2.0));
  EXPECT_EQ((*six)->at("name"), V("e!"));

  auto deleted = Table().Where("grp", V(2)).Delete();
  ASSERT_TRUE(Ok(deleted));
  EXPECT_EQ(deleted->affected_rows, 2u);
  EXPECT_EQ(Table().Count().value(), 4);
}

TEST_F(DbTest, StatementCacheIsBoundedAndClosesEvicted) {
  MysqlConfig small = config_;
  small.statement_cache_size = 2;
  auto conn = Connection::Open(small);
  ASSERT_TRUE(Ok(conn));
  Connection& c = **conn;
  for (int round = 0; round < 3; ++round) {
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

TEST_F(DbTest, OpeningFailuresAreErrors) {
  MysqlConfig wrong = config_;
  wrong.password = "not-the-password-x9";
  wrong.pool_size = 1;
  Pool pool(wrong);
  auto rows = pool.Query("SELECT 1", {});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().code, 1045);
  EXPECT_EQ(rows.error().text.find("not-the-password-x9"), std::string::npos);
  EXPECT_EQ(pool.open_count(), 0);  // the failed attempt gave its slot back

  MysqlConfig one = config_;
  one.pool_size = 1;
  one.acquire_timeout_ms = 200;
  Pool busy(one);
  auto held = busy.Acquire();
  ASSERT_TRUE(Ok(held));
  auto waited = busy.Acquire();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().text, "database pool exhausted");
}

TEST_F(DbTest, BrokenConnectionsAreReplaced) {
  // Long idle check: only the failure itself can reveal the dead links.
  MysqlConfig no_ping = config_;
  no_ping.pool_size = 2;
  no_ping.idle_check_ms = 3'600'000;
  Pool pool(no_ping);
  std::set<int64_t> old_ids;
  {
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    ASSERT_TRUE(Ok(a));
    ASSERT_TRUE(Ok(b));
    old_ids.insert(AsInt((*a)->Query("SELECT CONNECTION_ID()", {}).value().front().at(0)));
    old_ids.insert(AsInt((*b)->Query("SELECT CONNECTION_ID()", {}).value().front().at(0)));
  }
  ASSERT_EQ(pool.idle_count(), 2);
  for (const int64_t id : old_ids) KillAndWait(config_, id);

  // A read is retried once on a fresh connection; the other stale idle
  // connection is discarded with the broken one.
  const int64_t fresh = ConnectionId(pool);
  EXPECT_GT(fresh, 0);
  EXPECT_EQ(old_ids.count(fresh), 0u);
  EXPECT_EQ(pool.open_count(), 1);

  // An idle connection the server closed is noticed before anything is sent,
  // so even a write goes to a fresh connection.
  ASSERT_TRUE(Ok(pool.Exec("SET @probe = ?", {V(1)})));
  KillAndWait(config_, fresh);
  EXPECT_TRUE(Ok(pool.Exec("SET @probe = ?", {V(2)})));
  EXPECT_NE(ConnectionId(pool), fresh);

  // A write on a connection that breaks while it is held is reported, not
  // repeated, and the connection is not returned to the pool.
  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(Ok(lease));
    const int64_t held = AsInt((*lease)->Query("SELECT CONNECTION_ID()", {}).value().front().at(0));
    KillAndWait(config_, held);
    auto write = (*lease)->Exec("SET @probe = ?", {V(3)});
    ASSERT_FALSE(write.ok());
    EXPECT_TRUE(IsLinkError(write.error().code)) << write.error().text;
  }
  EXPECT_EQ(pool.open_count(), 0);
  EXPECT_TRUE(Ok(pool.Exec("SET @probe = ?", {V(4)})));

  // With the idle check on, a dead link is found before the statement runs.
  MysqlConfig ping = config_;
  ping.pool_size = 1;
  ping.idle_check_ms = 0;
  Pool pinged(ping);
  ASSERT_TRUE(Ok(pinged.Exec("SET @probe = ?", {V(1)})));
  KillAndWait(config_, ConnectionId(pinged));
  EXPECT_TRUE(Ok(pinged.Exec("SET @probe = ?", {V(2)})));
}

TEST_F(DbTest, CommitOnBrokenConnectionFails) {
  CreateTable("id INT NOT NULL PRIMARY KEY");
  const Status status = pool_->Transaction([&](Tx& tx) -> Status {
    if (auto r = Table(tx).Insert({{"id", V(1)}}); !r.ok()) return r.error();
    KillAndWait(config_, ConnectionId(tx));
    return Status::Ok();
  });
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(IsLinkError(status.error().code)) << status.error().text;
  EXPECT_EQ(Table().Count().value(), 0);
  // The next transaction starts on a sound connection.
  EXPECT_TRUE(Ok(pool_->Transaction([&](Tx& tx) -> Status {
    auto r = Table(tx).Insert({{"id", V(2)}});
    return r.ok() ? Status::Ok() : Status(r.error());
  })));
  EXPECT_EQ(Table().Count().value(), 1);
}

const char* RestartCommand() {
  for (const char* name : {"TALENT_TEST_RESTART_MYSQL_CMD", "TALENT_TEST_RESTART_CMD"}) {
    const char* cmd = std::getenv(name);
    if (cmd != nullptr && *cmd != '\0') return cmd;
  }
  return nullptr;
}

TEST(DbRestart, NextRequestAfterRestartSucceeds) {
  const auto config = ConfigFromEnv();
  ASSERT_TRUE(config.has_value()) << kNoServer;
  const char* restart = RestartCommand();
  ASSERT_NE(restart, nullptr)
      << "TALENT_TEST_RESTART_MYSQL_CMD is not set: give a command that restarts the private "
         "MariaDB on the same port and data, e.g. \"scripts/stack.sh restart-mysql test\"";

  // Three ways back: a read retried after failing on a dead link, a write on
  // a connection pinged after being idle, and a transaction whose START
  // TRANSACTION found the dead link.
  MysqlConfig no_ping = *config;
  no_ping.pool_size = 2;
  no_ping.idle_check_ms = 3'600'000;
  MysqlConfig ping = *config;
  ping.pool_size = 2;
  ping.idle_check_ms = 0;
  Pool reads(no_ping);
  Pool writes(ping);
  Pool transactions(no_ping);
  ASSERT_TRUE(Ok(reads.Query("SELECT 1", {})));
  ASSERT_TRUE(Ok(writes.Exec("SET @probe = ?", {V(1)})));
  ASSERT_TRUE(Ok(transactions.Transaction(
      [](Tx& tx) { return Status(tx.Query("SELECT 1", {}).ok() ? Status::Ok() : Error{"x"}); })));

  ASSERT_EQ(std::system(restart), 0) << restart;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Connection::Open(*config).ok()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "MariaDB did not come back";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  auto read = reads.Query("SELECT 1", {});
  EXPECT_TRUE(Ok(read));
  EXPECT_TRUE(Ok(writes.Exec("SET @probe = ?", {V(2)})));
  EXPECT_TRUE(Ok(transactions.Transaction([](Tx& tx) {
    auto r = tx.Query("SELECT 1", {});
    return r.ok() ? Status::Ok() : Status(r.error());
  })));
}

}  // namespace
}  // namespace talent::db
