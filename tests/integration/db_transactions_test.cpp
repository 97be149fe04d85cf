// Transactions: commit, rollback on an error or an exception, the run again of
// a deadlock's loser, writes in one hand-over, the request scope's refusal of
// a nested use.

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <mysqld_error.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/metrics.h"
#include "db/connection.h"
#include "db_fixture.h"

namespace talent::db {
namespace {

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

// Waits until a statement of this user that changes `table` has run for
// more than 50 ms: on a table of four rows it can only be waiting for a lock.
// (A session lists its user's own sessions without the PROCESS privilege.)
Task<Status> UntilAnUpdateWaits(Statements& ex, std::string table) {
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
  EXPECT_EQ(refused.error().code, ER_DUP_ENTRY) << refused.error().text;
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

}  // namespace
}  // namespace talent::db
