// Failed and broken links: opening failures, connections killed idle, held or
// while running, a COMMIT on a dead link, and a server restart.
//
// DbRestart.* restarts that server: it runs the command in
// TALENT_TEST_RESTART_MYSQL_CMD (or TALENT_TEST_RESTART_CMD), which must stop
// the server and start it again on the same port and data; run it on its own
// (--gtest_filter='DbRestart.*') since it cuts every other client off.

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <errmsg.h>
#include <mysqld_error.h>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "db_fixture.h"

namespace talent::db {
namespace {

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

bool IsLinkError(int code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED;
}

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

TEST_F(DbTest, OpeningFailuresAreErrors) {
  MysqlConfig wrong = config_;
  wrong.password = "not-the-password-x9";
  wrong.pool_size = 1;
  Pool pool(wrong);
  auto rows = Await(pool.Query("SELECT 1", {}));
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().code, ER_ACCESS_DENIED_ERROR);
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

  // A killed connection of the pool leaves the readiness ping answering (it
  // has a connection of its own), and the killed one is not handed out again.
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
      EXPECT_TRUE(IsLinkError(write.error().code) || write.error().code == ER_CONNECTION_KILLED)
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

}  // namespace
}  // namespace talent::db
