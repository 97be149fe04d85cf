// The kind every failure carries, decided where it is seen, from real
// failures: the private MariaDB refusing a row, ending a statement at its
// deadline, sending a conflict or a node's refusal; sessions killed before and
// after a statement is sent; Redis servers that are a replica, absent or hung.
// Each test works in a scratch table of its own.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <errmsg.h>
#include <mysqld_error.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/metrics.h"
#include "common/result.h"
#include "common/task.h"
#include "db/connection.h"
#include "db/pool.h"
#include "db/query.h"
#include "db/value.h"
#include "harness.h"
#include "private_redis.h"
#include "redis/redis.h"

namespace talent {
namespace {

namespace net = boost::asio;
using db::kDbNestedAcquire;
using db::kDbPoolExhausted;
using db::kDbTimeout;
using db::kDbUnavailable;
using db::V;

::testing::AssertionResult IsKind(const Error& e, ErrorKind want) {
  if (e.kind == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "kind " << ErrorKindName(e.kind) << ", want " << ErrorKindName(want) << " (" << e.code
         << " " << e.text << ")";
}

template <class R>
::testing::AssertionResult Ok(const R& r) {
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().text;
}

bool IsLinkNumber(int code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED;
}

class DbErrorKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::TestMysqlConfig();
    table_ = "errkind_" + std::to_string(::getpid()) + "_";
    for (const char c :
         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) {
      table_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    table_.resize(std::min<size_t>(table_.size(), 48));  // names end at 64, the trigger's too
    admin_ = Admin();
    Sql("DROP TABLE IF EXISTS " + db::QuoteIdent(table_));
    Sql("CREATE TABLE " + db::QuoteIdent(table_) + " (id INT NOT NULL PRIMARY KEY)");
  }
  void TearDown() override {
    if (admin_) Sql("DROP TABLE IF EXISTS " + db::QuoteIdent(table_));
  }

  std::unique_ptr<db::Connection> Admin() {
    auto conn = db::Connection::Open(config_);
    if (!conn.ok()) ADD_FAILURE() << conn.error().text;
    return conn.ok() ? std::move(conn.value()) : nullptr;
  }
  void Sql(const std::string& sql) {
    auto done = admin_->Exec(sql, {});
    ASSERT_TRUE(Ok(done)) << sql;
  }
  int64_t Count() {
    auto rows = admin_->Query("SELECT COUNT(*) FROM " + db::QuoteIdent(table_), {});
    EXPECT_TRUE(Ok(rows));
    return rows.ok() ? db::AsInt(rows->front().at(0)) : -1;
  }
  std::string Insert() const {
    return "INSERT INTO " + db::QuoteIdent(table_) + " (id) VALUES (?)";
  }

  // Kills a session from the admin connection and waits until the server
  // has let it go, so the victim's next call is sure to find its link closed.
  void KillAndWait(int64_t id) {
    ASSERT_TRUE(Ok(admin_->Exec("KILL CONNECTION " + std::to_string(id), {})));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto rows = admin_->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                                {V(id)});
      ASSERT_TRUE(Ok(rows));
      if (db::AsInt(rows->front().at(0)) == 0) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "session " << id << " still listed";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A trigger that refuses every insert into the table as the server would
  // refuse it, with `number` and `sqlstate`.
  void RefuseInserts(int number, const char* sqlstate) {
    Sql("CREATE TRIGGER " + db::QuoteIdent(table_ + "_refuse") + " BEFORE INSERT ON " +
        db::QuoteIdent(table_) + " FOR EACH ROW SIGNAL SQLSTATE '" + sqlstate +
        "' SET MYSQL_ERRNO = " + std::to_string(number) + ", MESSAGE_TEXT = 'refused by the test'");
  }

  template <class T>
  T Await(Task<T> task) {
    return RunSync(ioc_, std::move(task));
  }

  // First, so that every pool a test makes goes before it.
  net::io_context ioc_;
  db::MysqlConfig config_;
  std::string table_;
  std::unique_ptr<db::Connection> admin_;
};

Task<int64_t> SessionId(db::Statements& ex) {
  auto rows = co_await ex.Query("SELECT CONNECTION_ID()", {});
  co_return rows.ok() && !rows->empty() ? db::AsInt(rows->front().at(0)) : -1;
}

// A duplicate key keeps the server's number and text in every form a write
// takes, with the kind the services decide on; a statement the server refuses
// for another reason has no kind.
TEST_F(DbErrorKinds, ServerRefusalsKeepNumberAndTextWithTheirKind) {
  db::Pool pool(config_);
  ASSERT_TRUE(Ok(Await(pool.Exec(Insert(), {V(1)}))));
  using Form = std::function<Task<Status>(db::Pool&, const std::string&)>;
  struct Case {
    const char* name;
    std::string sql;
    Form run;
    int code;
    ErrorKind kind;
  };
  const Form autocommit = [](db::Pool& p, const std::string& sql) -> Task<Status> {
    std::vector<db::Value> one{V(1)};
    auto r = co_await p.Exec(sql, std::move(one));
    co_return r.ok() ? Status::Ok() : Status(r.error());
  };
  const Form in_transaction = [](db::Pool& p, const std::string& sql) -> Task<Status> {
    db::Pool::TxBody body = [&sql](db::Tx& tx) -> Task<Status> {
      std::vector<db::Value> one{V(1)};
      auto r = co_await tx.Exec(sql, std::move(one));
      co_return r.ok() ? Status::Ok() : Status(r.error());
    };
    co_return co_await p.Transaction(std::move(body));
  };
  const Form handed_over = [](db::Pool& p, const std::string& sql) -> Task<Status> {
    std::vector<db::Statement> writes{{sql, {V(1)}}};
    auto r = co_await p.TransactionOf(std::move(writes));
    co_return r.ok() ? Status::Ok() : Status(r.error());
  };
  const std::string syntax = "INSERT INTO " + db::QuoteIdent(table_) + " (id) VALUE S (?)";
  const Case cases[] = {
      {"duplicate, autocommit", Insert(), autocommit, ER_DUP_ENTRY, ErrorKind::kDuplicateKey},
      {"duplicate, in a transaction", Insert(), in_transaction, ER_DUP_ENTRY,
       ErrorKind::kDuplicateKey},
      {"duplicate, handed over", Insert(), handed_over, ER_DUP_ENTRY, ErrorKind::kDuplicateKey},
      {"syntax, autocommit", syntax, autocommit, ER_PARSE_ERROR, ErrorKind::kNone},
      {"syntax, in a transaction", syntax, in_transaction, ER_PARSE_ERROR, ErrorKind::kNone},
  };
  for (const Case& c : cases) {
    const Status st = Await(c.run(pool, c.sql));
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(IsKind(st.error(), c.kind)) << c.name;
    EXPECT_EQ(st.error().code, c.code) << c.name;
    EXPECT_EQ(st.error().text.rfind("Error " + std::to_string(c.code) + " (", 0), 0u)
        << c.name << ": " << st.error().text;
  }
  EXPECT_EQ(Count(), 1);
  // The connections stayed usable.
  EXPECT_TRUE(Ok(Await(pool.Exec(Insert(), {V(2)}))));
}

// The server's conflict (1213) and a node's refusal (1047, which also ends
// the connection) run again from the start up to the configured runs, each
// counted; a duplicate key never does. The last run's kind is answered.
TEST_F(DbErrorKinds, RefusalsOfTheClusterRunAgainUpToTheBudget) {
  struct Case {
    const char* name;
    int number;
    const char* sqlstate;
    ErrorKind kind;
    const char* text_start;
  };
  const Case cases[] = {
      {"conflict", ER_LOCK_DEADLOCK, "40001", ErrorKind::kConflict, "Error 1213 (40001)"},
      {"node not ready", ER_UNKNOWN_COM_ERROR, "08S01", ErrorKind::kNodeNotReady, kDbUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DROP TRIGGER IF EXISTS " + db::QuoteIdent(table_ + "_refuse"));
    RefuseInserts(c.number, c.sqlstate);
    db::MysqlConfig three = config_;
    three.pool_size = 1;
    three.tx_attempts = 3;
    three.tx_backoff_ms = 1;
    metrics::Registry registry;
    db::Pool pool(three);
    pool.SetMetrics(&registry);
    const int64_t before = Await(SessionId(pool));

    auto write = Await(pool.Exec(Insert(), {V(7)}));
    ASSERT_FALSE(write.ok());
    EXPECT_TRUE(IsKind(write.error(), c.kind));
    EXPECT_EQ(write.error().code, c.number);
    EXPECT_EQ(write.error().text.rfind(c.text_start, 0), 0u) << write.error().text;

    int runs = 0;
    db::Pool::TxBody body = [&](db::Tx& tx) -> Task<Status> {
      ++runs;
      std::vector<db::Value> id{V(8)};
      auto r = co_await tx.Exec(Insert(), std::move(id));
      co_return r.ok() ? Status::Ok() : Status(r.error());
    };
    const Status tx = Await(pool.Transaction(std::move(body)));
    ASSERT_FALSE(tx.ok());
    EXPECT_TRUE(IsKind(tx.error(), c.kind));
    EXPECT_EQ(runs, 3);

    const std::string scraped = registry.Scrape();
    for (const char* line : {"talent_db_transactions_total{outcome=\"retry\"} 4\n",
                             "talent_db_transactions_total{outcome=\"rollback\"} 6\n",
                             "talent_db_transactions_total{outcome=\"unknown\"} 0\n"}) {
      EXPECT_NE(scraped.find(line), std::string::npos) << line << scraped;
    }
    // A refusing node's connection is replaced; a conflict leaves it be.
    const int64_t after = Await(SessionId(pool));
    EXPECT_EQ(after != before, c.kind == ErrorKind::kNodeNotReady) << before << " " << after;
  }
  EXPECT_EQ(Count(), 0);
}

// A held connection whose session was killed. Killed while idle: a statement
// sent on it (prepared already, or new and failing while being prepared)
// never reached a live session, so nothing of it ran. Killed while the server
// runs the statement: it may have run. Every later call fails before anything
// is sent.
TEST_F(DbErrorKinds, KilledSessionFailsAsLostOnceSentAndDownBefore) {
  db::MysqlConfig no_ping = config_;
  no_ping.idle_check_ms = 3'600'000;
  db::Pool pool(no_ping);
  struct Case {
    const char* name;
    std::string read;
    std::vector<db::Value> params;
    bool while_running;
    ErrorKind first;
  };
  const Case cases[] = {
      {"prepared statement, killed before",
       "SELECT CONNECTION_ID()",
       {},
       false,
       ErrorKind::kLinkDown},
      {"new statement, killed before", "SELECT 1 + ?", {V(1)}, false, ErrorKind::kLinkDown},
      {"killed while it runs", "SELECT SLEEP(?)", {V(5)}, true, ErrorKind::kLinkLost},
  };
  // Each open connection holds two descriptors (the driver's socket and the
  // one Asio waits on); a killed one must leave none behind.
  const auto descriptors_beyond_connections = [&pool] {
    const auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                    std::filesystem::directory_iterator());
    return open - 2 * pool.open_count();
  };
  ASSERT_GT(Await(SessionId(pool)), 0);
  const auto descriptors_before = descriptors_beyond_connections();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lease = Await(pool.Acquire());
    ASSERT_TRUE(Ok(lease));
    const int64_t id = Await(SessionId(**lease));
    ASSERT_GT(id, 0);
    std::thread killer;
    if (c.while_running) {
      killer = std::thread([this, id] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
          auto rows = admin_->Query(
              "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND "
              "INFO LIKE 'SELECT SLEEP%'",
              {V(id)});
          ASSERT_TRUE(Ok(rows));
          if (db::AsInt(rows->front().at(0)) == 1) break;
          ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sleep never ran";
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        KillAndWait(id);
      });
    } else {
      KillAndWait(id);
    }
    auto first = Await((*lease)->Query(c.read, c.params));
    if (killer.joinable()) killer.join();
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(IsKind(first.error(), c.first));
    EXPECT_EQ(first.error().text, kDbUnavailable);
    EXPECT_TRUE(IsLinkNumber(first.error().code)) << first.error().code;
    auto again = Await((*lease)->Exec(Insert(), {V(1)}));
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(IsKind(again.error(), ErrorKind::kLinkDown));
    EXPECT_EQ(again.error().text, kDbUnavailable);
  }
  EXPECT_EQ(Count(), 0);
  // The pool replaced the killed connections.
  EXPECT_TRUE(Ok(Await(pool.Exec(Insert(), {V(2)}))));
  EXPECT_EQ(descriptors_beyond_connections(), descriptors_before);
}

// A transaction whose link broke before its COMMIT runs again and commits; one
// whose COMMIT was sent on a killed link may have landed: it is answered as
// unknown, counted so, and never run again.
TEST_F(DbErrorKinds, LinkBrokenBeforeCommitRunsAgainAfterCommitIsUnknown) {
  struct Case {
    const char* name;
    bool kill_before_statement;
    bool ok;
    int runs;
    const char* outcomes;
  };
  const Case cases[] = {
      {"before a statement", true, true, 2,
       "talent_db_transactions_total{outcome=\"commit\"} 1\n"
       "talent_db_transactions_total{outcome=\"rollback\"} 1\n"
       "talent_db_transactions_total{outcome=\"unknown\"} 0\n"
       "talent_db_transactions_total{outcome=\"retry\"} 1\n"},
      {"before COMMIT", false, false, 1,
       "talent_db_transactions_total{outcome=\"commit\"} 0\n"
       "talent_db_transactions_total{outcome=\"rollback\"} 0\n"
       "talent_db_transactions_total{outcome=\"unknown\"} 1\n"
       "talent_db_transactions_total{outcome=\"retry\"} 0\n"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::MysqlConfig no_ping = config_;
    no_ping.idle_check_ms = 3'600'000;
    metrics::Registry registry;
    db::Pool pool(no_ping);
    pool.SetMetrics(&registry);
    ++id;
    int runs = 0;
    db::Pool::TxBody body = [&](db::Tx& tx) -> Task<Status> {
      ++runs;
      const int64_t session = co_await SessionId(tx);
      if (runs == 1 && c.kill_before_statement) KillAndWait(session);
      std::vector<db::Value> row{V(id)};
      auto r = co_await tx.Exec(Insert(), std::move(row));
      if (!r.ok()) co_return r.error();
      if (runs == 1 && !c.kill_before_statement) KillAndWait(session);
      co_return Status::Ok();
    };
    const Status st = Await(pool.Transaction(std::move(body)));
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().text);
    if (!st.ok()) {
      EXPECT_TRUE(IsKind(st.error(), ErrorKind::kCommitUnknown));
      EXPECT_EQ(st.error().text, kDbUnavailable);
      EXPECT_TRUE(IsLinkNumber(st.error().code)) << st.error().code;
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_NE(registry.Scrape().find(c.outcomes), std::string::npos)
        << c.outcomes << registry.Scrape();
  }
  // Only the transaction that ran again committed (the killed session took
  // the other's row with it).
  EXPECT_EQ(Count(), 1);
}

// The server ends a statement at max_statement_time (the caller's deadline):
// the connection sees the server's kind; the pool answers its callers the
// time-out it is, in every form.
TEST_F(DbErrorKinds, StatementPastTheDeadline) {
  db::MysqlConfig quick = config_;
  quick.query_timeout_ms = 300;
  auto conn = db::Connection::Open(quick);
  ASSERT_TRUE(Ok(conn));
  auto slept = (*conn)->Query("SELECT SLEEP(3)", {});
  ASSERT_FALSE(slept.ok());
  EXPECT_TRUE(IsKind(slept.error(), ErrorKind::kServerTimeout));
  EXPECT_EQ(slept.error().code, ER_STATEMENT_TIMEOUT);
  EXPECT_FALSE((*conn)->broken());

  db::Pool pool(quick);
  auto read = Await(pool.Query("SELECT SLEEP(3)", {}));
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(IsKind(read.error(), ErrorKind::kTimeout));
  EXPECT_EQ(read.error().text, kDbTimeout);
  std::vector<db::Statement> writes{
      {Insert(), {V(1)}},
      {"INSERT INTO " + db::QuoteIdent(table_) + " (id) SELECT 2 FROM DUAL WHERE SLEEP(?) = 0",
       {V(3)}}};
  auto handed = Await(pool.TransactionOf(std::move(writes)));
  ASSERT_FALSE(handed.ok());
  EXPECT_TRUE(IsKind(handed.error(), ErrorKind::kTimeout));
  EXPECT_EQ(handed.error().text, kDbTimeout);
  EXPECT_EQ(Count(), 0);
}

// What the pool itself refuses: no server, a wrong password, no free
// connection in time, a stopped pool, a connection asked for inside the
// caller's own transaction.
TEST_F(DbErrorKinds, PoolRefusals) {
  struct Case {
    const char* name;
    std::function<Error()> fail;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"no server",
       [&] {
         db::MysqlConfig nowhere = config_;
         nowhere.port = testing::FreePort();
         db::Pool pool(nowhere);
         return Await(pool.Query("SELECT 1", {})).error();
       },
       ErrorKind::kUnavailable, kDbUnavailable},
      {"wrong password",
       [&] {
         db::MysqlConfig wrong = config_;
         wrong.password = "not-the-password-e7";
         db::Pool pool(wrong);
         const Error e = Await(pool.Query("SELECT 1", {})).error();
         EXPECT_EQ(e.code, ER_ACCESS_DENIED_ERROR);
         return e;
       },
       ErrorKind::kUnavailable, kDbUnavailable},
      {"exhausted",
       [&] {
         db::MysqlConfig one = config_;
         one.pool_size = 1;
         one.acquire_timeout_ms = 100;
         db::Pool pool(one);
         auto held = Await(pool.Acquire());
         EXPECT_TRUE(Ok(held));
         return Await(pool.Acquire()).error();
       },
       ErrorKind::kPoolExhausted, kDbPoolExhausted},
      {"stopped",
       [&] {
         db::Pool pool(config_);
         pool.Stop();
         return Await(pool.Exec(Insert(), {V(1)})).error();
       },
       ErrorKind::kUnavailable, kDbUnavailable},
      {"nested",
       [&] {
         db::Pool pool(config_);
         db::Scope scope(pool);
         Error inner;
         db::Pool::TxBody body = [&](db::Tx&) -> Task<Status> {
           auto r = co_await scope.Query("SELECT 1", {});
           if (!r.ok()) inner = r.error();
           co_return Status::Ok();
         };
         EXPECT_TRUE(Ok(Await(scope.Transaction(std::move(body)))));
         return inner;
       },
       ErrorKind::kNestedAcquire, kDbNestedAcquire},
  };
  for (const Case& c : cases) {
    const Error e = c.fail();
    EXPECT_TRUE(IsKind(e, c.kind)) << c.name;
    EXPECT_EQ(e.text, c.text) << c.name;
  }
  EXPECT_EQ(Count(), 0);
}

template <class T>
T RunOn(net::io_context& ioc, Task<T> task) {
  return RunSync(ioc, std::move(task));
}

// A replica refuses writes (READONLY) and serves reads; any other error
// reply has no kind.
TEST(RedisErrorKinds, ReplicaRefusesWritesAsReadOnly) {
  testing::PrivateRedis replica;
  ASSERT_TRUE(replica.Start());
  {
    // A replica of a master that is not there: it refuses writes at once.
    redisContext* raw = redisConnect("127.0.0.1", replica.port());
    ASSERT_TRUE(raw != nullptr && raw->err == 0);
    auto* r =
        static_cast<redisReply*>(redisCommand(raw, "REPLICAOF 127.0.0.1 %d", testing::FreePort()));
    ASSERT_TRUE(r != nullptr && r->type == REDIS_REPLY_STATUS);
    freeReplyObject(r);
    redisFree(raw);
  }
  net::io_context ioc;
  redis::RedisConfig cfg;
  cfg.port = replica.port();
  cfg.timeout_ms = 1000;
  redis::Client client(ioc, cfg);
  const Status set = RunOn(ioc, client.Set("k", "v"));
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(IsKind(set.error(), ErrorKind::kReadOnly));
  EXPECT_EQ(set.error().text.rfind("redis: READONLY", 0), 0u) << set.error().text;
  const auto got = RunOn(ioc, client.Get("k"));
  EXPECT_TRUE(Ok(got));

  redis::RedisConfig shared = testing::TestRedisConfig();
  redis::Client other(ioc, shared);
  const std::string key = "errkind:" + std::to_string(::getpid()) + ":list";
  ASSERT_TRUE(Ok(RunOn(ioc, other.Pipeline({{"DEL", key}, {"RPUSH", key, "x"}})).back()));
  const auto wrong = RunOn(ioc, other.Get(key));
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(IsKind(wrong.error(), ErrorKind::kNone));
  EXPECT_NE(wrong.error().text.find("WRONGTYPE"), std::string::npos) << wrong.error().text;
  EXPECT_TRUE(Ok(RunOn(ioc, other.Del(key))));
}

// No server at the address: nothing was sent (kUnavailable). A server that
// stops answering: the command's deadline passes (kTimeout).
TEST(RedisErrorKinds, AbsentServerIsUnavailableHungOneTimesOut) {
  net::io_context ioc;
  redis::RedisConfig nowhere;
  nowhere.port = testing::FreePort();
  nowhere.timeout_ms = 500;
  redis::Client absent(ioc, nowhere);
  const auto refused = RunOn(ioc, absent.Get("k"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsKind(refused.error(), ErrorKind::kUnavailable));
  EXPECT_EQ(refused.error().text.rfind("redis: connect to", 0), 0u) << refused.error().text;

  testing::PrivateRedis hung;
  ASSERT_TRUE(hung.Start());
  redis::RedisConfig cfg;
  cfg.port = hung.port();
  cfg.timeout_ms = 300;
  redis::Client client(ioc, cfg);
  ASSERT_TRUE(Ok(RunOn(ioc, client.Set("k", "v"))));
  hung.Pause();
  const auto late = RunOn(ioc, client.Get("k"));
  hung.Resume();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(IsKind(late.error(), ErrorKind::kTimeout));
  EXPECT_NE(late.error().text.find("timeout"), std::string::npos) << late.error().text;
}

}  // namespace
}  // namespace talent
