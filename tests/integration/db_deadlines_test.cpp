// Deadlines and hung servers: a statement's caller answered at its deadline,
// the statement ended on the server too, and a frozen server (DbPaused.*,
// run on its own) that answers a START TRANSACTION or a COMMIT late.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/metrics.h"
#include "db/connection.h"
#include "db_fixture.h"

namespace talent::db {
namespace {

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
