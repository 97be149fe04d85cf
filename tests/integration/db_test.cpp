// Data layer against a real MariaDB: the private server of the test stack,
// reached through TALENT_MYSQL_PORT and TALENT_DB_PASSWORD (user and database
// "talent" on 127.0.0.1). Each test works in a scratch table of its own.
//
// DbRestart.* restarts that server: it runs the command in
// TALENT_TEST_RESTART_MYSQL_CMD (or TALENT_TEST_RESTART_CMD), which must stop
// the server and start it again on the same port and data; run it on its own
// (--gtest_filter='DbRestart.*') since it cuts every other client off.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/metrics.h"
#include "common/task.h"
#include "db/connection.h"
#include "db/pool.h"
#include "db/query.h"
#include "db/value.h"

namespace talent::db {
namespace {

namespace net = boost::asio;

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

// The test thread's io_context. It outlives every pool, as the pool's threads
// may still hold timers of a caller's io_context just after answering it.
net::io_context& TestIo() {
  static net::io_context ioc;
  return ioc;
}

// Runs one coroutine to completion from a test body (not from a coroutine).
template <class T>
T Await(Task<T> task) {
  return RunSync(TestIo(), std::move(task));
}

Task<int64_t> ConnectionId(Executor& ex) {
  auto rows = co_await ex.Query("SELECT CONNECTION_ID()", {});
  if (!rows.ok() || rows->empty()) co_return -1;
  co_return AsInt(rows->front().at(0));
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

// A failed link answers a fixed text that names nothing of the server; the
// driver's own code stays for callers that sort failures.
void ExpectHidesServer(const Error& e, const MysqlConfig& config) {
  EXPECT_EQ(e.text, kDbUnavailable);
  EXPECT_EQ(e.text.find(config.host), std::string::npos) << e.text;
  EXPECT_EQ(e.text.find(std::to_string(config.port)), std::string::npos) << e.text;
  if (!config.password.empty()) {
    EXPECT_EQ(e.text.find(config.password), std::string::npos);
  }
}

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
      EXPECT_TRUE(Ok(Await(pool_->Exec("DROP TABLE IF EXISTS " + QuoteIdent(table_), {}))));
    }
  }

  void CreateTable(const std::string& columns) {
    ASSERT_TRUE(Ok(Await(pool_->Exec("DROP TABLE IF EXISTS " + QuoteIdent(table_), {}))));
    ASSERT_TRUE(Ok(Await(pool_->Exec("CREATE TABLE " + QuoteIdent(table_) + " (" + columns +
                                         ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
                                     {}))));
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
  ASSERT_TRUE(Ok(Await(Table().Insert(
      {{"i64", V(kMax)}, {"u64", V(uint64_t{0})}, {"d", V(-1e300)}, {"at", V(DateTime{})}}))));
  ASSERT_TRUE(Ok(Await(Table().Insert({}))));  // every column NULL or default

  auto rows = Await(Table().OrderAsc("id").All());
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
  auto first = Await(Table().Insert({{"id", V(0)}, {"name", V("a")}}));
  ASSERT_TRUE(Ok(first));
  EXPECT_EQ(first->affected_rows, 1u);
  EXPECT_GT(first->insert_id, 0u);
  auto second = Await(Table().Insert({{"name", V("b")}}));
  ASSERT_TRUE(Ok(second));
  EXPECT_EQ(second->insert_id, first->insert_id + 1);

  auto row = Await(Table().Where("id", V(second->insert_id)).One());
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

  auto rows = Await(Table().All());
  ASSERT_TRUE(Ok(rows));
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().at("name"), V("b"));
  EXPECT_EQ(rows->front().at("n"), V(2));
}

TEST_F(DbTest, UpdateCountsMatchedRows) {
  CreateTable("id INT NOT NULL PRIMARY KEY, state INT NOT NULL");
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(Ok(Await(Table().Insert({{"id", V(id)}, {"state", V(1)}}))));
  }

  struct Case {
    const char* name;
    std::function<Result<ExecResult>()> run;
    uint64_t affected;
  };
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
    threads.emplace_back([&, &ioc = *iocs[t]] {
      for (int i = 0; i < kEach; ++i) {
        auto row = [&] { return Query(pool, table_).Where("id", V(1)); };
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
  EXPECT_EQ((*row)->at("amount"), V(kThreads * kEach * 0.25));
  EXPECT_LE(pool.open_count(), 2);
}

// Inside coroutines, rows to write and callables to pass are built in locals
// first: g++ 12 rejects a braced list inside a co_await expression and
// destroys a capturing lambda made there twice.

int ThreadCount() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// Statements run on the caller's own thread: the pool starts no thread of its
// own, each io_context gets back the connection it used last, and a
// connection moves to another io_context (a hand-over) only when that one
// finds none of its own free.
TEST_F(DbTest, StatementsRunOnTheCallersThreadAndConnectionsStayWithIt) {
  const int threads_before = ThreadCount();
  net::io_context a;  // both outlive the pools
  net::io_context b;
  MysqlConfig two = config_;
  two.pool_size = 2;
  Pool pool(two);
  std::map<const net::io_context*, std::set<int64_t>> seen;
  for (int round = 0; round < 3; ++round) {
    for (net::io_context* ioc : {&a, &b}) {
      seen[ioc].insert(RunSync(*ioc, ConnectionId(pool)));
      std::vector<Statement> reads;
      reads.push_back(Statement{"SELECT CONNECTION_ID()", {}});
      reads.push_back(Statement{"SELECT ?", {V(round)}});
      const auto batch = RunSync(*ioc, pool.QueryEach(std::move(reads)));
      ASSERT_TRUE(Ok(batch.at(0)));
      ASSERT_TRUE(Ok(batch.at(1)));
      seen[ioc].insert(AsInt(batch[0]->front().at(0)));
    }
  }
  EXPECT_EQ(ThreadCount(), threads_before);
  ASSERT_EQ(seen[&a].size(), 1u);
  ASSERT_EQ(seen[&b].size(), 1u);
  EXPECT_NE(*seen[&a].begin(), *seen[&b].begin());
  EXPECT_EQ(pool.handovers(), 0u);

  MysqlConfig one = config_;
  one.pool_size = 1;
  Pool single(one);
  for (net::io_context* ioc : {&a, &a, &b, &b, &a})
    EXPECT_GT(RunSync(*ioc, ConnectionId(single)), 0);
  EXPECT_EQ(single.handovers(), 2u);
}

TEST_F(DbTest, TransactionCommits) {
  CreateTable("id INT NOT NULL PRIMARY KEY, name VARCHAR(20) NOT NULL");
  int64_t seen_inside = -1;
  int64_t seen_outside = -1;
  const Status status = Await(pool_->Transaction([&](Tx& tx) -> Task<Status> {
    for (int id = 1; id <= 2; ++id) {
      const Assignments row{{"id", V(id)}, {"name", V("n")}};
      auto r = co_await Table(tx).Insert(row);
      if (!r.ok()) co_return r.error();
    }
    // FOR UPDATE only means something inside a transaction; it must run here.
    auto locked = co_await Table(tx).Where("id", V(1)).ForUpdate().One();
    if (!locked.ok()) co_return locked.error();
    seen_inside = (co_await Table(tx).Count()).value();
    seen_outside = (co_await Table().Count()).value();  // another connection: not committed yet
    co_return Status::Ok();
  }));
  ASSERT_TRUE(Ok(status));
  EXPECT_EQ(seen_inside, 2);
  EXPECT_EQ(seen_outside, 0);
  auto count = Await(Table().Count());
  ASSERT_TRUE(Ok(count));
  EXPECT_EQ(*count, 2);
}

TEST_F(DbTest, TransactionRollsBackOnErrorAndException) {
  CreateTable("id INT NOT NULL PRIMARY KEY");
  const Status status = Await(pool_->Transaction([&](Tx& tx) -> Task<Status> {
    const Assignments row{{"id", V(1)}};
    auto r = co_await Table(tx).Insert(row);
    if (!r.ok()) co_return r.error();
    co_return Error{"stopped by the operation", 7};
  }));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, "stopped by the operation");
  EXPECT_EQ(status.error().code, 7);

  // Thrown after the body has been suspended on its connection.
  EXPECT_THROW(Await(pool_->Transaction([&](Tx& tx) -> Task<Status> {
                 const Assignments row{{"id", V(2)}};
                 auto r = co_await Table(tx).Insert(row);
                 if (!r.ok()) co_return r.error();
                 throw std::runtime_error("boom");
               })),
               std::runtime_error);

  auto count = Await(Table().Count());
  ASSERT_TRUE(Ok(count));
  EXPECT_EQ(*count, 0);
  // The connections went back to the pool outside any transaction.
  ASSERT_TRUE(Ok(Await(pool_->Transaction([&](Tx& tx) -> Task<Status> {
    const Assignments row{{"id", V(3)}};
    auto r = co_await Table(tx).Insert(row);
    co_return r.ok() ? Status::Ok() : Status(r.error());
  }))));
  EXPECT_EQ(Await(Table().Count()).value(), 1);
}

// Several servers listed: every connection goes to the first listed that
// serves. The first listed here refuses connections; every statement,
// transaction and batch of writes still runs, on the second.
TEST_F(DbTest, ThreadsMoveOnFromAServerThatIsGone) {
  CreateTable("id INT NOT NULL PRIMARY KEY");
  MysqlConfig listed = config_;
  listed.host = "127.0.0.1";
  listed.port = 1;  // nothing listens there
  listed.hosts = {{.host = "127.0.0.1", .port = 1}, {.host = config_.host, .port = config_.port}};
  listed.pool_size = 2;
  Pool pool(listed);
  {
    // Two connections at once, both past the refusing server.
    auto a = Await(pool.Acquire());
    auto b = Await(pool.Acquire());
    ASSERT_TRUE(Ok(a));
    ASSERT_TRUE(Ok(b));
    EXPECT_TRUE(Ok(Await((*a)->Query("SELECT 1", {}))));
    EXPECT_TRUE(Ok(Await((*b)->Query("SELECT 1", {}))));
  }
  EXPECT_EQ(pool.open_count(), 2);
  for (int id = 1; id <= 4; ++id) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(Ok(Await(pool.Query("SELECT 1", {}))));
    EXPECT_TRUE(Ok(Await(Query(pool, table_).Insert({{"id", V(id * 10)}}))));
    const Status tx = Await(pool.Transaction([&](Tx& t) -> Task<Status> {
      const Assignments row{{"id", V(id * 10 + 1)}};
      auto r = co_await Query(t, table_).Insert(row);
      co_return r.ok() ? Status::Ok() : Status(r.error());
    }));
    EXPECT_TRUE(Ok(tx));
  }
  EXPECT_EQ(Await(Table().Count()).value(), 8);
}

// Bound values made outside the coroutines: GCC 12 cannot keep a braced list
// alive across a co_await.
std::vector<Value> Params(int id) { return {V(id)}; }

// Waits until a statement of this user that changes `table` has run for
// more than 50 ms: on a table of four rows it can only be waiting for a lock.
// (A session lists its user's own sessions without the PROCESS privilege.)
Task<Status> UntilAnUpdateWaits(Executor& ex, std::string table) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  net::steady_timer timer(co_await net::this_coro::executor);
  const std::vector<Value> pattern{V("UPDATE " + table + " %")};
  for (;;) {
    auto rows = co_await ex.Query(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND TIME_MS > 50",
        pattern);
    if (!rows.ok()) co_return rows.error();
    if (AsInt(rows->front().at(0)) > 0) co_return Status::Ok();
    if (std::chrono::steady_clock::now() > deadline) co_return Error{"no update waits"};
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(net::use_awaitable);
  }
}

// A real deadlock: the holder changes rows 1, 3 and 4, the other side takes
// row 2 and then waits for row 1, and the holder then asks for row 2. InnoDB
// undoes the side that changed less (the loser), which then runs again from
// the start and goes through: both succeed, every row is counted once per
// success, and the metrics count every run and the retry. The loser is each
// form of write.
TEST_F(DbTest, DeadlockLoserRunsAgainWhole) {
  enum class Form { kTransaction, kTransactionOf, kAutocommit };
  struct Case {
    const char* name;
    Form form;
  };
  const Case cases[] = {
      {.name = "transaction body", .form = Form::kTransaction},
      {.name = "writes in one hand-over", .form = Form::kTransactionOf},
      {.name = "autocommit statement", .form = Form::kAutocommit},
  };
  CreateTable("id INT NOT NULL PRIMARY KEY, n INT NOT NULL");
  const std::string t = QuoteIdent(table_);
  const std::string bump = "UPDATE " + t + " SET n = n + 1 WHERE id = ?";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Ok(Await(pool_->Exec("DELETE FROM " + t, {}))));
    ASSERT_TRUE(Ok(Await(
        pool_->Exec("INSERT INTO " + t + " (id, n) VALUES (1, 0), (2, 0), (3, 0), (4, 0)", {}))));
    metrics::Registry registry;
    // The io_context the statements run on outlives the pool.
    net::io_context ioc;
    Pool pool(config_);
    pool.SetMetrics(&registry);

    bool holds = false;
    int loser_runs = 0;
    Status holder = Error{"not run"};
    Status loser = Error{"not run"};
    auto hold = [&]() -> Task<void> {
      holder = co_await pool.Transaction([&](Tx& tx) -> Task<Status> {
        const std::vector<int> ids{1, 3, 4};
        for (const int id : ids) {
          if (auto r = co_await tx.Exec(bump, Params(id)); !r.ok()) co_return r.error();
        }
        holds = true;
        const Status waited = co_await UntilAnUpdateWaits(pool, t);
        if (!waited.ok()) co_return waited;
        auto r = co_await tx.Exec(bump, Params(2));
        co_return r.ok() ? Status::Ok() : Status(r.error());
      });
    };
    auto lose = [&]() -> Task<void> {
      // Starts once the holder has its rows: it must wait for row 1.
      net::steady_timer timer(co_await net::this_coro::executor);
      while (!holds) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(net::use_awaitable);
      }
      switch (c.form) {
        case Form::kTransaction:
          loser = co_await pool.Transaction([&](Tx& tx) -> Task<Status> {
            ++loser_runs;
            const std::vector<int> ids{2, 1};
            for (const int id : ids) {
              if (auto r = co_await tx.Exec(bump, Params(id)); !r.ok()) co_return r.error();
            }
            co_return Status::Ok();
          });
          break;
        case Form::kTransactionOf: {
          std::vector<Statement> writes{{bump, Params(2)}, {bump, Params(1)}};
          auto done = co_await pool.TransactionOf(std::move(writes));
          loser = done.ok() ? Status::Ok() : Status(done.error());
          break;
        }
        case Form::kAutocommit: {
          auto done = co_await pool.Exec(
              "UPDATE " + t + " SET n = n + 1 WHERE id IN (1, 2) ORDER BY id DESC", {});
          loser = done.ok() ? Status::Ok() : Status(done.error());
          break;
        }
      }
    };
    net::co_spawn(ioc, hold(), net::detached);
    net::co_spawn(ioc, lose(), net::detached);
    ioc.run();

    EXPECT_TRUE(Ok(holder));
    EXPECT_TRUE(Ok(loser));
    if (c.form == Form::kTransaction) {
      EXPECT_EQ(loser_runs, 2);
    }
    auto rows = Await(pool_->Query("SELECT id, n FROM " + t + " ORDER BY id", {}));
    ASSERT_TRUE(Ok(rows));
    std::vector<int64_t> counts;
    for (const Row& row : *rows) counts.push_back(AsInt(row.at(1)));
    EXPECT_EQ(counts, (std::vector<int64_t>{2, 2, 1, 1}));
    // Every form counts each run: the holder's and the loser's second commit,
    // the loser's first run rolled back, then retried.
    const std::string scraped = registry.Scrape();
    for (const char* line : {"talent_db_transactions_total{outcome=\"commit\"} 2\n",
                             "talent_db_transactions_total{outcome=\"rollback\"} 1\n",
                             "talent_db_transactions_total{outcome=\"unknown\"} 0\n",
                             "talent_db_transactions_total{outcome=\"retry\"} 1\n"}) {
      EXPECT_NE(scraped.find(line), std::string::npos) << line;
    }
  }
}

// Writes known in advance go as one transaction in one hand-over: all land,
// or a failing statement undoes the earlier ones and its error code comes back.
TEST_F(DbTest, TransactionOfWritesAllOrNothing) {
  CreateTable("id INT NOT NULL PRIMARY KEY, n INT NOT NULL");
  ASSERT_TRUE(Ok(Await(Table().Insert({{"id", V(1)}, {"n", V(0)}}))));
  auto writes = [&](int new_id) {
    std::vector<Statement> out;
    out.push_back(Table().InsertStatement({{"id", V(new_id)}, {"n", V(5)}}));
    out.push_back(Table().Where("id", V(1)).IncrementStatement("n", V(1)).value());
    return out;
  };
  auto done = Await(pool_->TransactionOf(writes(2)));
  ASSERT_TRUE(Ok(done));
  ASSERT_EQ(done->size(), 2u);
  EXPECT_EQ((*done)[1].affected_rows, 1u);

  // The second write fails on the key the first one took: nothing stays.
  std::vector<Statement> clash = writes(3);
  clash.push_back(Table().InsertStatement({{"id", V(3)}, {"n", V(0)}}));
  auto refused = Await(pool_->TransactionOf(std::move(clash)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 1062) << refused.error().text;
  EXPECT_EQ(Await(Table().Count()).value(), 2);
  auto n = Await(Table().Where("id", V(1)).Fields({"n"}).One());
  ASSERT_TRUE(Ok(n));
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ(AsInt((**n).at("n")), 1);
  // The connection serves autocommit statements afterwards.
  ASSERT_TRUE(Ok(Await(Table().Insert({{"id", V(9)}, {"n", V(0)}}))));
  auto fresh = Connection::Open(config_);
  ASSERT_TRUE(Ok(fresh));
  auto rows = (*fresh)->Query("SELECT COUNT(*) FROM " + QuoteIdent(table_), {});
  ASSERT_TRUE(Ok(rows));
  EXPECT_EQ(AsInt(rows->front().at(0)), 3);
}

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
  EXPECT_EQ(results[1].error().code, 1064);
  ASSERT_TRUE(Ok(results[2]));
  EXPECT_EQ(AsInt(results[2]->front().at(0)), 42);

  // Through a request's scope inside its transaction: refused like any other use.
  Scope scope(*pool_);
  const Status status = Await(scope.Transaction([&](Tx&) -> Task<Status> {
    std::vector<Statement> nested;
    nested.push_back(Statement{"SELECT 1", {}});
    const auto refused = co_await scope.QueryEach(std::move(nested));
    EXPECT_EQ(refused.at(0).error().text, kDbNestedAcquire);
    co_return Status::Ok();
  }));
  EXPECT_TRUE(status.ok());
}

TEST_F(DbTest, DuplicateKeyKeepsConnection) {
  CreateTable("id INT NOT NULL PRIMARY KEY");
  MysqlConfig one = config_;
  one.pool_size = 1;
  Pool pool(one);
  ASSERT_TRUE(Ok(Await(Query(pool, table_).Insert({{"id", V(1)}}))));
  const int64_t before = Await(ConnectionId(pool));

  auto dup = Await(Query(pool, table_).Insert({{"id", V(1)}}));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code, 1062);
  EXPECT_EQ(dup.error().text.rfind("Error 1062 (23000): Duplicate entry", 0), 0u)
      << dup.error().text;

  auto syntax = Await(pool.Query("SELEC 1", {}));
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().code, 1064);

  EXPECT_EQ(Await(ConnectionId(pool)), before);  // still the same connection
  EXPECT_EQ(pool.open_count(), 1);

  // Inside a transaction the failure rolls back what ran before it.
  const Status status = Await(pool.Transaction([&](Tx& tx) -> Task<Status> {
    const Assignments fresh{{"id", V(2)}};
    const Assignments taken{{"id", V(1)}};
    if (auto r = co_await Query(tx, table_).Insert(fresh); !r.ok()) co_return r.error();
    if (auto r = co_await Query(tx, table_).Insert(taken); !r.ok()) co_return r.error();
    co_return Status::Ok();
  }));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, 1062);
  EXPECT_EQ(Await(Query(pool, table_).Count()).value(), 1);
  EXPECT_EQ(Await(ConnectionId(pool)), before);
}

TEST_F(DbTest, HostileTextIsStoredAndMatchedLiterally) {
  CreateTable("id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, txt VARCHAR(100) NOT NULL");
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
    ASSERT_EQ(rows->size(), 1u) << v;
    EXPECT_EQ(rows->front().at("txt"), V(v));
  }
  EXPECT_EQ(Await(Table().Count()).value(), static_cast<int64_t>(values.size()));
}

TEST_F(DbTest, LikeMatchesUserTextLiterally) {
  CreateTable("id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, txt VARCHAR(100) NOT NULL");
  for (const char* v : {"50% off", "500 off", "a_b", "axb", "back\\slash", "backslash", "tail%"}) {
    ASSERT_TRUE(Ok(Await(Table().Insert({{"txt", V(v)}}))));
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
    auto rows = Await(Table().Where(Cond::Like("txt", c.pattern)).All());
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
    ASSERT_TRUE(Ok(Await(Table().Insert({{"id", V(s.id)},
                                         {"grp", V(s.grp)},
                                         {"name", V(s.name)},
                                         {"amount", V(s.amount)},
                                         {"at", V(s.at)}}))));
  }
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

  EXPECT_EQ(Await(Table().Where("grp", V(1)).Count()).value(), 3);
  EXPECT_DOUBLE_EQ(Await(Table().Where("grp", V(1)).Sum("amount")).value(), 26.75);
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
  const Value cases[] = {V(7),    V("abc"), V(big), V("z"),       V(DateTime{2024, 5, 1, 9, 30, 0}),
                         V(-2.5), Null{},   V(8),   V(big + "y"), V("")};
  for (const Value& v : cases) {
    auto rows = c.Query("SELECT ? AS v, 1 AS k", {v});
    ASSERT_TRUE(Ok(rows));
    ASSERT_EQ(rows->size(), 1u);
    const Row& row = rows->front();
    ASSERT_EQ(row.names(), (std::vector<std::string>{"v", "k"}));
    if (const auto* d = std::get_if<DateTime>(&v)) {
      EXPECT_EQ(AsDateTime(row.at("v")), *d);
    } else {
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
  const std::string select = "SELECT * FROM " + QuoteIdent(table_) + " ORDER BY id";
  auto before = Await(pool.Query(select, {}));
  ASSERT_TRUE(Ok(before));
  ASSERT_EQ(before->front().names(), (std::vector<std::string>{"id", "name"}));
  struct Change {
    const char* alter;
    std::vector<std::string> names;
    Value last;
  };
  const Change changes[] = {
      {"ADD COLUMN extra INT NOT NULL DEFAULT 5", {"id", "name", "extra"}, V(5)},
      {"MODIFY extra BIGINT UNSIGNED NOT NULL DEFAULT 5", {"id", "name", "extra"}, V(uint64_t{5})},
      {"MODIFY extra VARCHAR(10) NOT NULL DEFAULT 'five'", {"id", "name", "extra"}, V("5")},
      {"MODIFY extra DOUBLE NOT NULL DEFAULT 5", {"id", "name", "extra"}, V(5.0)},
      {"DROP COLUMN extra", {"id", "name"}, V("one")},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.alter);
    ASSERT_TRUE(
        Ok(Await(pool_->Exec("ALTER TABLE " + QuoteIdent(table_) + " " + change.alter, {}))));
    auto rows = Await(pool.Query(select, {}));
    ASSERT_TRUE(Ok(rows));
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().names(), change.names);
    EXPECT_EQ(rows->front().values().back(), change.last);
  }
}

TEST_F(DbTest, OpeningFailuresAreErrors) {
  MysqlConfig wrong = config_;
  wrong.password = "not-the-password-x9";
  wrong.pool_size = 1;
  Pool pool(wrong);
  auto rows = Await(pool.Query("SELECT 1", {}));
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().code, 1045);
  ExpectHidesServer(rows.error(), wrong);
  EXPECT_EQ(pool.open_count(), 0);  // the failed attempt gave its slot back

  MysqlConfig one = config_;
  one.pool_size = 1;
  one.acquire_timeout_ms = 200;
  Pool busy(one);
  auto held = Await(busy.Acquire());
  ASSERT_TRUE(Ok(held));
  auto waited = Await(busy.Acquire());
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().text, "database pool exhausted");
}

TEST_F(DbTest, BrokenConnectionsAreReplaced) {
  // Long idle check: only the failure itself can reveal the dead links.
  MysqlConfig no_ping = config_;
  no_ping.pool_size = 2;
  no_ping.idle_check_ms = 3'600'000;
  Pool pool(no_ping);
  auto held_ids = [&] {
    std::set<int64_t> ids;
    auto a = Await(pool.Acquire());
    auto b = Await(pool.Acquire());
    EXPECT_TRUE(Ok(a));
    EXPECT_TRUE(Ok(b));
    if (a.ok() && b.ok()) {
      ids.insert(Await(ConnectionId(**a)));
      ids.insert(Await(ConnectionId(**b)));
    }
    return ids;
  };
  const std::set<int64_t> old_ids = held_ids();
  ASSERT_EQ(old_ids.size(), 2u);
  ASSERT_EQ(pool.idle_count(), 2);
  for (const int64_t id : old_ids) KillAndWait(config_, id);

  // A read is retried once on a fresh connection.
  const int64_t fresh = Await(ConnectionId(pool));
  EXPECT_GT(fresh, 0);
  EXPECT_EQ(old_ids.count(fresh), 0u);

  // An idle connection the server closed is noticed before anything is sent,
  // so even a write goes to a fresh connection.
  ASSERT_TRUE(Ok(Await(pool.Exec("SET @probe = ?", {V(1)}))));
  KillAndWait(config_, fresh);
  EXPECT_TRUE(Ok(Await(pool.Exec("SET @probe = ?", {V(2)}))));
  EXPECT_NE(Await(ConnectionId(pool)), fresh);

  // A write on a connection that breaks while it is held is reported, not
  // repeated, and that connection is never handed out again.
  int64_t broken = -1;
  {
    auto lease = Await(pool.Acquire());
    ASSERT_TRUE(Ok(lease));
    broken = Await(ConnectionId(**lease));
    KillAndWait(config_, broken);
    auto write = Await((*lease)->Exec("SET @probe = ?", {V(3)}));
    ASSERT_FALSE(write.ok());
    EXPECT_TRUE(IsLinkError(write.error().code)) << write.error().text;
    ExpectHidesServer(write.error(), config_);
  }
  EXPECT_TRUE(Ok(Await(pool.Exec("SET @probe = ?", {V(4)}))));
  const std::set<int64_t> now_ids = held_ids();
  EXPECT_EQ(now_ids.size(), 2u);
  EXPECT_EQ(now_ids.count(broken), 0u);
  EXPECT_EQ(now_ids.count(fresh), 0u);
  for (const int64_t id : old_ids) EXPECT_EQ(now_ids.count(id), 0u);

  // The readiness ping finds its link closed and answers on a fresh one.
  {
    auto lease = Await(pool.Acquire());
    ASSERT_TRUE(Ok(lease));
    broken = Await(ConnectionId(**lease));
  }
  KillAndWait(config_, broken);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Ok(Await(pool.Ping(5000)))) << i;
  for (const int64_t id : held_ids()) EXPECT_NE(id, broken);

  // With the idle check on, a dead link is found before the statement runs.
  MysqlConfig ping = config_;
  ping.pool_size = 1;
  ping.idle_check_ms = 0;
  Pool pinged(ping);
  ASSERT_TRUE(Ok(Await(pinged.Exec("SET @probe = ?", {V(1)}))));
  KillAndWait(config_, Await(ConnectionId(pinged)));
  EXPECT_TRUE(Ok(Await(pinged.Exec("SET @probe = ?", {V(2)}))));
}

// One session killed from another client (an operator's KILL, a server's
// idle limit): only that connection is replaced; the pool's other connections
// and their prepared statements stay, also after the replacement.
TEST_F(DbTest, OneKilledConnectionIsReplacedAlone) {
  MysqlConfig four = config_;
  four.pool_size = 4;
  four.idle_check_ms = 3'600'000;
  Pool pool(four);
  // Every connection of the pool at once, each asked for its session id.
  auto all_ids = [&] {
    std::vector<std::unique_ptr<Lease>> leases;
    std::set<int64_t> ids;
    for (int i = 0; i < four.pool_size; ++i) {
      auto lease = Await(pool.Acquire());
      EXPECT_TRUE(Ok(lease));
      if (!lease.ok()) return ids;
      ids.insert(Await(ConnectionId(**lease)));
      leases.push_back(std::move(*lease));
    }
    return ids;
  };
  const std::set<int64_t> before = all_ids();
  ASSERT_EQ(before.size(), 4u);
  ASSERT_EQ(before.count(-1), 0u);
  const int64_t killed = *std::next(before.begin(), 2);
  KillAndWait(config_, killed);
  // Statements on whichever connections come first, then every connection
  // twice: the second round would show any replacement the first set off.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Ok(Await(pool.Query("SELECT 1", {}))));
  const std::set<int64_t> first = all_ids();
  const std::set<int64_t> second = all_ids();
  EXPECT_EQ(first, second);
  std::set<int64_t> kept;
  for (const int64_t id : second) {
    if (before.count(id) != 0) kept.insert(id);
  }
  std::set<int64_t> expected_kept = before;
  expected_kept.erase(killed);
  EXPECT_EQ(kept, expected_kept) << "the connections not killed are kept";
  EXPECT_EQ(second.size() - kept.size(), 1u) << "one new connection";
  EXPECT_EQ(second.count(killed), 0u);
  EXPECT_EQ(pool.open_count(), 4);
}

// A link lost while the pool's autocommit statement runs: a read runs again
// on a fresh connection and answers; a write may have reached the server, so
// it is answered as a lost link and never sent again.
TEST_F(DbTest, LinkLostWhileRunningRepeatsReadsNotWrites) {
  CreateTable("id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, slept INT");
  MysqlConfig one = config_;
  one.pool_size = 1;
  one.idle_check_ms = 3'600'000;
  const std::string insert = "INSERT INTO " + QuoteIdent(table_) + " (slept) SELECT SLEEP(?)";
  struct Case {
    const char* name;
    bool read;
  };
  for (const Case& c : {Case{"read", true}, Case{"write", false}}) {
    SCOPED_TRACE(c.name);
    Pool pool(one);
    const int64_t id = Await(ConnectionId(pool));
    ASSERT_GT(id, 0);
    // Kills the session once the server shows it inside the statement.
    std::thread killer([&] {
      auto admin = Connection::Open(config_);
      ASSERT_TRUE(Ok(admin));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        auto rows = (*admin)->Query(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND INFO LIKE "
            "'%SLEEP%'",
            {V(id)});
        ASSERT_TRUE(Ok(rows));
        if (AsInt(rows->front().at(0)) > 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the statement never ran";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      KillAndWait(config_, id);
    });
    Result<Rows> read = Error{"not run"};
    Result<ExecResult> write = Error{"not run"};
    if (c.read) {
      read = Await(pool.Query("SELECT SLEEP(?)", {V(1)}));
    } else {
      write = Await(pool.Exec(insert, {V(1)}));
    }
    killer.join();
    if (c.read) {
      // The repeat slept to the end.
      EXPECT_TRUE(Ok(read));
      if (read.ok()) {
        EXPECT_EQ(AsInt(read->front().at(0)), 0);
      }
    } else {
      ASSERT_FALSE(write.ok());
      EXPECT_TRUE(IsLinkError(write.error().code) || write.error().code == 1927)
          << write.error().code << " " << write.error().text;
      ExpectHidesServer(write.error(), config_);
      EXPECT_EQ(Await(Table().Count()).value(), 0);
    }
    EXPECT_NE(Await(ConnectionId(pool)), id);
  }
}

TEST_F(DbTest, CommitOnBrokenConnectionFails) {
  CreateTable("id INT NOT NULL PRIMARY KEY");
  const Status status = Await(pool_->Transaction([&](Tx& tx) -> Task<Status> {
    const Assignments row{{"id", V(1)}};
    if (auto r = co_await Table(tx).Insert(row); !r.ok()) co_return r.error();
    KillAndWait(config_, co_await ConnectionId(tx));
    co_return Status::Ok();
  }));
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(IsLinkError(status.error().code)) << status.error().text;
  ExpectHidesServer(status.error(), config_);
  EXPECT_EQ(Await(Table().Count()).value(), 0);
  // The next transaction starts on a sound connection.
  EXPECT_TRUE(Ok(Await(pool_->Transaction([&](Tx& tx) -> Task<Status> {
    const Assignments row{{"id", V(2)}};
    auto r = co_await Table(tx).Insert(row);
    co_return r.ok() ? Status::Ok() : Status(r.error());
  }))));
  EXPECT_EQ(Await(Table().Count()).value(), 1);
}

// A request's transaction holds its connection: through the request's Scope a
// further statement or transaction fails at once rather than wait on the pool
// (with one connection it could only end as "pool exhausted"), and the
// transaction still ends as its body decides.
TEST_F(DbTest, ScopeRefusesNestedUseInsideItsTransaction) {
  CreateTable("id INT NOT NULL PRIMARY KEY");
  MysqlConfig one = config_;
  one.pool_size = 1;
  one.acquire_timeout_ms = 5000;
  Pool pool(one);
  struct Case {
    const char* name;
    int id;
    bool commit;
  };
  for (const Case& c : {Case{"body commits", 1, true}, Case{"body gives up", 2, false}}) {
    Scope scope(pool);
    std::vector<std::string> refused;
    bool inner_ran = false;
    const Status status = Await(scope.Transaction([&](Tx& tx) -> Task<Status> {
      const Assignments row{{"id", V(c.id)}};
      if (auto r = co_await Query(tx, table_).Insert(row); !r.ok()) co_return r.error();
      auto read = co_await scope.Query("SELECT 1", {});
      refused.push_back(read.ok() ? "ran" : read.error().text);
      auto write = co_await scope.Exec("DO 1", {});
      refused.push_back(write.ok() ? "ran" : write.error().text);
      Pool::TxBody nested_body = [&](Tx&) -> Task<Status> {
        inner_ran = true;
        co_return Status::Ok();
      };
      const Status inner = co_await scope.Transaction(std::move(nested_body));
      refused.push_back(inner.ok() ? "ran" : inner.error().text);
      if (!c.commit) co_return Error{"the body gave up"};
      co_return Status::Ok();
    }));
    EXPECT_EQ(refused, std::vector<std::string>(3, kDbNestedAcquire)) << c.name;
    EXPECT_FALSE(inner_ran) << c.name;
    EXPECT_EQ(status.ok(), c.commit) << c.name;
    EXPECT_FALSE(scope.in_transaction()) << c.name;
    // The scope serves statements again once its transaction is over.
    auto count = Await(Query(scope, table_).Where("id", V(c.id)).Count());
    ASSERT_TRUE(Ok(count)) << c.name;
    EXPECT_EQ(*count, c.commit ? 1 : 0) << c.name;
  }
}

TEST_F(DbTest, StatementDeadlineAnswersInTimeAndPoolStillServes) {
  MysqlConfig one = config_;
  one.pool_size = 1;
  one.query_timeout_ms = 300;
  Pool pool(one);
  const auto start = std::chrono::steady_clock::now();
  auto slept = Await(pool.Query("SELECT SLEEP(3)", {}));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slept.ok());
  EXPECT_EQ(slept.error().text, kDbTimeout);
  EXPECT_LT(waited, std::chrono::milliseconds(2500)) << "the caller waited for the statement";
  // The only connection finishes the sleep first; the next statement then runs.
  auto next = Await(pool.Query("SELECT 7", {}));
  ASSERT_TRUE(Ok(next));
  EXPECT_EQ(AsInt(next->front().at(0)), 7);
}

// A statement of a hand-over transaction that the server ends at its deadline
// (max_statement_time) undoes the transaction like any failed statement:
// answered and counted as the time-out it is, not as a COMMIT of unknown
// outcome, and nothing of it stays.
TEST_F(DbTest, StatementAtDeadlineInTransactionOfIsATimeOut) {
  CreateTable("id INT NOT NULL PRIMARY KEY, slept INT NULL");
  metrics::Registry registry;
  MysqlConfig quick = config_;
  quick.query_timeout_ms = 300;
  Pool pool(quick);
  pool.SetMetrics(&registry);
  const std::string t = QuoteIdent(table_);
  std::vector<Statement> writes{
      {"INSERT INTO " + t + " (id, slept) VALUES (1, 0)", {}},
      {"INSERT INTO " + t + " (id, slept) SELECT 2, SLEEP(?)", Params(3)}};
  auto done = Await(pool.TransactionOf(std::move(writes)));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text, kDbTimeout);
  EXPECT_EQ(Await(Table().Count()).value(), 0);
  const std::string scraped = registry.Scrape();
  for (const char* line :
       {"talent_db_timeouts_total 1\n", "talent_db_transactions_total{outcome=\"rollback\"} 1\n",
        "talent_db_transactions_total{outcome=\"unknown\"} 0\n",
        "talent_db_transactions_total{outcome=\"retry\"} 0\n"}) {
    EXPECT_NE(scraped.find(line), std::string::npos) << line << scraped;
  }
}

// Another client's transaction holds a row that every connection of the pool
// is waiting for. Once their callers have given up, the statements end on the
// server too: the connections come back and serve other rows at once instead
// of waiting out the server's own lock time-out.
TEST_F(DbTest, StatementPastItsDeadlineEndsOnTheServer) {
  CreateTable("id INT NOT NULL PRIMARY KEY, n INT NOT NULL");
  ASSERT_TRUE(Ok(Await(Table().Insert({{"id", V(1)}, {"n", V(0)}}))));
  ASSERT_TRUE(Ok(Await(Table().Insert({{"id", V(2)}, {"n", V(0)}}))));
  auto holder = Connection::Open(config_);
  ASSERT_TRUE(Ok(holder));
  ASSERT_TRUE(Ok((*holder)->Begin()));
  ASSERT_TRUE(
      Ok((*holder)->Query("SELECT n FROM " + QuoteIdent(table_) + " WHERE id = 1 FOR UPDATE", {})));

  net::io_context ioc;  // outlives the pool
  MysqlConfig two = config_;
  two.pool_size = 2;
  two.query_timeout_ms = 500;
  two.acquire_timeout_ms = 5000;
  Pool pool(two);
  std::vector<std::string> writers;
  auto writer = [&]() -> Task<void> {
    auto r = co_await pool.Exec("UPDATE " + QuoteIdent(table_) + " SET n = n + 1 WHERE id = 1", {});
    writers.push_back(r.ok() ? "ran" : "failed");
  };
  for (int i = 0; i < two.pool_size; ++i) net::co_spawn(ioc, writer(), net::detached);
  ioc.run();
  EXPECT_EQ(writers, std::vector<std::string>(2, "failed"));

  const auto start = std::chrono::steady_clock::now();
  auto other = Await(pool.Query("SELECT n FROM " + QuoteIdent(table_) + " WHERE id = 2", {}));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(Ok(other));
  EXPECT_LT(waited, std::chrono::seconds(1)) << "the pool was still held by abandoned statements";
  EXPECT_EQ(pool.idle_count(), two.pool_size);

  ASSERT_TRUE(Ok((*holder)->Rollback()));
  auto n = Await(Table().Where("id", V(1)).Fields({"n"}).One());
  ASSERT_TRUE(Ok(n));
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ(AsInt((**n).at("n")), 0) << "an abandoned write was applied";
}

TEST_F(DbTest, WaitersAreServedOneAtATime) {
  CreateTable("id INT NOT NULL PRIMARY KEY, n INT NOT NULL");
  ASSERT_TRUE(Ok(Await(Table().Insert({{"id", V(1)}, {"n", V(0)}}))));
  net::io_context ioc;  // outlives the pool
  MysqlConfig one = config_;
  one.pool_size = 1;
  Pool pool(one);
  constexpr int kCallers = 20;
  // Callers come back for more while others still queue, so a connection
  // handed out twice would show.
  constexpr int kRounds = 3;
  int inside = 0;
  int most_inside = 0;
  int succeeded = 0;
  std::vector<std::string> failures;
  const Pool::TxBody increment = [&](Tx& tx) -> Task<Status> {
    most_inside = std::max(most_inside, ++inside);
    // Read, then write what was read plus one: two bodies sharing the
    // connection at once would lose an increment.
    auto row = co_await Query(tx, table_).Where("id", V(1)).One();
    Status done = Error{"counter row missing"};
    if (!row.ok()) {
      done = row.error();
    } else if (row->has_value()) {
      const Assignments next{{"n", V(AsInt((**row).at("n")) + 1)}};
      auto w = co_await Query(tx, table_).Where("id", V(1)).Update(next);
      done = w.ok() ? Status::Ok() : Status(w.error());
    }
    --inside;
    co_return done;
  };
  auto caller = [&]() -> Task<void> {
    for (int round = 0; round < kRounds; ++round) {
      Pool::TxBody body = increment;
      const Status st = co_await pool.Transaction(std::move(body));
      if (st.ok()) {
        ++succeeded;
      } else {
        failures.push_back(st.error().text);
      }
    }
  };
  for (int i = 0; i < kCallers; ++i) {
    net::co_spawn(ioc, caller(), [&](std::exception_ptr e) {
      if (e) failures.push_back("exception");
    });
  }
  ioc.run();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(succeeded, kCallers * kRounds);
  EXPECT_EQ(most_inside, 1);
  auto n = Await(Table().Where("id", V(1)).Fields({"n"}).One());
  ASSERT_TRUE(Ok(n));
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ(AsInt((**n).at("n")), kCallers * kRounds);
}

const char* RestartCommand() {
  for (const char* name : {"TALENT_TEST_RESTART_MYSQL_CMD", "TALENT_TEST_RESTART_CMD"}) {
    const char* cmd = std::getenv(name);
    if (cmd != nullptr && *cmd != '\0') return cmd;
  }
  return nullptr;
}

Task<Status> SelectOne(Tx& tx) {
  auto r = co_await tx.Query("SELECT 1", {});
  co_return r.ok() ? Status::Ok() : Status(r.error());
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
  ASSERT_TRUE(Ok(Await(reads.Query("SELECT 1", {}))));
  ASSERT_TRUE(Ok(Await(writes.Exec("SET @probe = ?", {V(1)}))));
  ASSERT_TRUE(Ok(Await(transactions.Transaction(SelectOne))));

  ASSERT_EQ(std::system(restart), 0) << restart;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Connection::Open(*config).ok()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "MariaDB did not come back";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  auto read = Await(reads.Query("SELECT 1", {}));
  EXPECT_TRUE(Ok(read));
  EXPECT_TRUE(Ok(Await(writes.Exec("SET @probe = ?", {V(2)}))));
  EXPECT_TRUE(Ok(Await(transactions.Transaction(SelectOne))));
}

const char* EnvCommand(const char* name) {
  const char* cmd = std::getenv(name);
  return cmd != nullptr && *cmd != '\0' ? cmd : nullptr;
}

// Freezes the private MariaDB for the life of the object (DbPaused.* runs on
// its own, as every client of that server waits meanwhile).
class PausedServer {
 public:
  PausedServer() {
    pause_ = EnvCommand("TALENT_TEST_PAUSE_MYSQL_CMD");
    resume_ = EnvCommand("TALENT_TEST_RESUME_MYSQL_CMD");
    if (pause_ == nullptr || resume_ == nullptr) {
      throw std::runtime_error(
          "TALENT_TEST_PAUSE_MYSQL_CMD and TALENT_TEST_RESUME_MYSQL_CMD must name commands that "
          "freeze and resume the private MariaDB, e.g. \"scripts/stack.sh pause-mysql test\"");
    }
    if (std::system(pause_) != 0) throw std::runtime_error(std::string("failed: ") + pause_);
    paused_ = true;
  }
  ~PausedServer() { Resume(); }
  PausedServer(const PausedServer&) = delete;
  PausedServer& operator=(const PausedServer&) = delete;
  void Resume() {
    if (paused_ && std::system(resume_) == 0) paused_ = false;
  }
  // Resumes the server after `delay` from another thread, while the test
  // thread waits on it.
  std::thread ResumeAfter(std::chrono::milliseconds delay) {
    return std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      Resume();
    });
  }

 private:
  const char* pause_ = nullptr;
  const char* resume_ = nullptr;
  bool paused_ = false;
};

class DbPaused : public DbTest {};

// A START TRANSACTION that misses its deadline still runs once the server
// answers; the connection must not go back to the pool inside that
// transaction, or the next caller's autocommit write would be held in it.
TEST_F(DbPaused, BeginPastItsDeadlineLeavesNoTransactionBehind) {
  CreateTable("id INT NOT NULL PRIMARY KEY");
  MysqlConfig one = config_;
  one.pool_size = 1;
  one.query_timeout_ms = 300;
  one.idle_check_ms = 3'600'000;
  Pool pool(one);
  ASSERT_TRUE(Ok(Await(pool.Query("SELECT 1", {}))));

  bool body_ran = false;
  Status begun = Status::Ok();
  {
    PausedServer paused;
    Pool::TxBody body = [&](Tx&) -> Task<Status> {
      body_ran = true;
      co_return Status::Ok();
    };
    begun = Await(pool.Transaction(std::move(body)));
  }
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error().text, kDbTimeout);
  EXPECT_FALSE(body_ran);

  // The next user of the only connection writes without a transaction.
  ASSERT_TRUE(Ok(Await(Query(pool, table_).Insert({{"id", V(1)}}))));
  auto fresh = Connection::Open(config_);
  ASSERT_TRUE(Ok(fresh));
  auto rows = (*fresh)->Query("SELECT COUNT(*) FROM " + QuoteIdent(table_), {});
  ASSERT_TRUE(Ok(rows));
  EXPECT_EQ(AsInt(rows->front().at(0)), 1) << "the write is held in a transaction nobody ends";
}

// A COMMIT whose answer comes after the statement deadline may have landed:
// its caller waits for that answer instead of reporting a failure.
TEST_F(DbPaused, CommitPastTheStatementDeadlineAnswersItsOwnOutcome) {
  CreateTable("id INT NOT NULL PRIMARY KEY");
  MysqlConfig one = config_;
  one.pool_size = 1;
  one.query_timeout_ms = 300;
  Pool pool(one);
  std::thread resumer;
  std::optional<PausedServer> paused;
  const Status status = Await(pool.Transaction([&](Tx& tx) -> Task<Status> {
    const Assignments row{{"id", V(1)}};
    if (auto r = co_await Query(tx, table_).Insert(row); !r.ok()) co_return r.error();
    paused.emplace();
    resumer = paused->ResumeAfter(std::chrono::milliseconds(900));
    co_return Status::Ok();
  }));
  resumer.join();
  paused.reset();
  EXPECT_TRUE(Ok(status));
  EXPECT_EQ(Await(Table().Count()).value(), 1);
}

}  // namespace
}  // namespace talent::db
