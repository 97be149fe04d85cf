// Which connection serves whom: statements on the caller's own thread, the
// first listed server that serves, waiters served one at a time.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "db_fixture.h"

namespace talent::db {
namespace {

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

// Several threads share fewer connections than they have callers, as the I/O
// threads do: reads take a connection off their own thread's shelf, writes
// under the writes' limits, and a caller that finds none free waits in line.
// A release that put its connection back unseen by a caller joining the line
// would leave that caller waiting until its acquire deadline: with a short
// one, such a loss shows as "pool exhausted".
TEST_F(DbTest, ThreadsSharingFewConnectionsAreEachServedInTime) {
  CreateTable("id INT NOT NULL PRIMARY KEY, n INT NOT NULL");
  ASSERT_TRUE(Ok(Await(Table().Insert({{"id", V(1)}, {"n", V(0)}}))));
  MysqlConfig few = config_;
  few.pool_size = 3;
  few.acquire_timeout_ms = 3000;
  constexpr int kThreads = 5;
  constexpr int kCallers = 6;  // per thread
  constexpr int kRounds = 40;  // per caller: reads, then one write
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (int t = 0; t < kThreads; ++t) contexts.push_back(std::make_unique<net::io_context>(1));
  std::mutex mu;
  std::vector<std::string> failures;
  int writes = 0;
  {
    Pool pool(few);
    const std::string read_sql = "SELECT ?";
    const std::string write_sql = "UPDATE " + QuoteIdent(table_) + " SET n = n + 1 WHERE id = 1";
    auto caller = [&](int who) -> Task<void> {
      const std::string name = "caller " + std::to_string(who % 4);
      for (int round = 0; round < kRounds; ++round) {
        std::vector<Value> params;
        params.push_back(V(round));
        auto read = co_await pool.Query(read_sql, std::move(params));
        auto write = co_await pool.ExecFor(name, write_sql, {});
        std::lock_guard lock(mu);
        if (!read.ok()) failures.push_back("read: " + read.error().text);
        if (!write.ok()) failures.push_back("write: " + write.error().text);
        if (write.ok()) ++writes;
      }
    };
    for (int t = 0; t < kThreads; ++t) {
      for (int c = 0; c < kCallers; ++c) {
        net::co_spawn(*contexts[t], caller(t * kCallers + c), [&](std::exception_ptr e) {
          std::lock_guard lock(mu);
          if (e) failures.push_back("exception");
        });
      }
    }
    std::vector<std::thread> threads;
    for (auto& ioc : contexts) threads.emplace_back([&ioc] { ioc->run(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(pool.idle_count(), pool.open_count());
    // More threads than connections: some were lent across threads.
    EXPECT_GT(pool.handovers(), 0u);
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(writes, kThreads * kCallers * kRounds);
  auto n = Await(Table().Where("id", V(1)).Fields({"n"}).One());
  ASSERT_TRUE(Ok(n));
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ(AsInt((**n).at("n")), kThreads * kCallers * kRounds);
}

}  // namespace
}  // namespace talent::db
