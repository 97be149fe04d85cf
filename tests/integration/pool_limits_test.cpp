// No caller can take the database pool or hold the process: one talent's
// row-lock waits hold only its share of the connections, readiness is one
// shared check on a connection of its own, work nobody waits for is dropped or
// bounded, and a graceful stop ends in its bound with MariaDB frozen.
//
// PoolLimitsPaused.* freezes the private MariaDB (SIGSTOP through
// TALENT_TEST_PAUSE_MYSQL_CMD / TALENT_TEST_RESUME_MYSQL_CMD): the test
// script runs it last, on its own, since every other client waits meanwhile.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db/pool.h"
#include "db/query.h"
#include "harness.h"
#include "task_rows.h"

namespace talent::testing {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr const char* kWithdraw = "/vorsee/c/t/p/withdraw";
constexpr const char* kTalentInfo = "/vorsee/c/t/g/get-talent-info";
constexpr const char* kProjects = "/vorsee/c/g/get-project-list?idx=0&cnt=10";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A guarded request of `c` to `server`, kept apart from the duplicate guard
// by a unique query value, as the mini-program's requests are.
HttpReply Send(const ServerProcess& server, const Caller& c, const std::string& method,
               const std::string& target, const json& body = nullptr) {
  const std::string unique =
      target + (target.find('?') == std::string::npos ? "?" : "&") + "_r=" + Env::UniqueSuffix();
  HeaderList headers = c.Auth();
  if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
  return Http(server.port(), method, unique, body.is_null() ? "" : body.dump(), headers);
}

int Code(const HttpReply& r) {
  const json j = json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("code") && j["code"].is_number() ? j["code"].get<int>()
                                                                      : -1000;
}

// One series of the server's metrics, or -1 when it is missing.
double Metric(const ServerProcess& server, const std::string& series) {
  const std::string body = Http(server.admin_port(), "GET", "/metrics").body;
  const size_t at = body.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(body.substr(at + series.size() + 2));
}

// Waits (at most `bound_s`) for `done`; false when it did not come.
bool AwaitCondition(const std::function<bool()>& done, double bound_s) {
  const auto start = Clock::now();
  while (!done()) {
    if (SecondsSince(start) > bound_s) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A talent on `server` with payout details, 100 withdrawable and one income
// of 10 it may withdraw.
struct Withdrawer {
  Caller caller;
  int64_t income = 0;
};

Withdrawer NewWithdrawer(const ServerProcess& server) {
  Withdrawer w{LoginAt(server.port(), Env::UniqueCode("pl"))};
  const std::string& id = w.caller.talent_id;
  SqlExec("UPDATE vorsee_talent_info SET canwithdraw = 100, withdrawing = 0 WHERE id = ?",
          {db::V(id)});
  SqlExec(
      "INSERT INTO vorssee_talent_bank (talent_id, name, phone, bank, bank_card_number, "
      "bank_open_address, alipay_number, alipay_real_name, alipay_card_id, bank_card_id, "
      "create_at, update_at) VALUES (?, '张三', '13800000000', 'Bank', '6222', 310000, '', '', '', "
      "'3101', NULL, '2026-03-04 05:06:07')",
      {db::V(id)});
  w.income = SqlInsert(
      "INSERT INTO vorssee_talent_income (talent_id, project_id, selection_id, task_id, "
      "sectask_id, brand_name, task_name, team_id, income, income_type, withdraw_status, "
      "income_at, photo_url, type) VALUES (?, '', '', 'T1', 'S1', 'brand', '任务', 'team', 10, 1, "
      "1, '2026-01-02 03:04:05', 'https://p/1.png', 1)",
      {db::V(id)});
  return w;
}

json WithdrawBody(const Withdrawer& w) {
  return {{"income_id_list", std::to_string(w.income)}, {"total_amount", 10}, {"real_amount", 10}};
}

// Another system holds one talent's income rows (a stuck session, a long job
// of its own) while that talent's mini-program sends more withdrawals than the
// server has connections. Each waits on the row lock; only its share of the
// pool waits so, the rest of the pool serves the other talents and readiness
// as usual, the held talent's withdrawals answer their failure, and the whole
// pool serves once the rows are free.
TEST(PoolLimits, OneTalentsLockWaitsLeaveThePoolToOthers) {
  ServerProcess server;
  ServerOptions options;
  // Lock waits of 3 s (the statement deadline's whole seconds below it), and a
  // wait for a connection longer than one lock wait.
  options.database_toml = "queryTimeoutMs = 4000\nacquireTimeoutMs = 5000\n";
  server.Start(Env::Get().standin().base_url(), "", options);
  constexpr int kPool = 4;  // the test configuration's poolSize
  const Withdrawer held = NewWithdrawer(server);
  std::vector<Caller> others;
  for (int i = 0; i < 3; ++i) others.push_back(LoginAt(server.port(), Env::UniqueCode("pl")));

  const double waits_before = Metric(server, "talent_db_connection_waits_total");
  ASSERT_GE(waits_before, 0);
  constexpr int kWithdrawals = kPool + 2;
  std::vector<std::future<HttpReply>> withdrawals;
  {
    HeldWrite rows(
        "UPDATE vorssee_talent_income SET withdraw_status = withdraw_status WHERE talent_id = ?",
        {db::V(held.caller.talent_id)});
    const auto sent = Clock::now();
    for (int i = 0; i < kWithdrawals; ++i) {
      withdrawals.push_back(std::async(std::launch::async, [&] {
        return Send(server, held.caller, "POST", kWithdraw, WithdrawBody(held));
      }));
    }
    rows.WaitForWaiterOn("vorssee_talent_income");
    // Every withdrawal has reached the pool: with more of them than
    // connections, some wait for one (held ones on the old code, their share
    // on this one).
    ASSERT_TRUE(AwaitCondition(
        [&] {
          return Metric(server, "talent_db_connection_waits_total") >=
                 waits_before + (kWithdrawals - kPool);
        },
        10))
        << "the withdrawals did not all reach the pool";

    // Meanwhile the other talents and the balancer are served as usual: well
    // within one lock wait (3 s), the time they waited on the old code.
    for (const Caller& c : others) {
      for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
               {"GET", kTalentInfo}, {"GET", kProjects}}) {
        const auto start = Clock::now();
        const HttpReply r = Send(server, c, method, target);
        EXPECT_LT(SecondsSince(start), 1.5) << target;
        EXPECT_EQ(Code(r), 0) << target << ": " << r.body;
      }
      const auto start = Clock::now();
      const HttpReply ready = Http(server.port(), "GET", "/readyz");
      EXPECT_LT(SecondsSince(start), 1.5);
      EXPECT_EQ(ready.status, 200) << ready.body;
    }

    // The held talent's withdrawals all answer, each its failure, while the
    // rows stay held: a lock wait or the wait for its share, within the
    // longest of those in a row (3 s + 5 s) and a margin.
    for (auto& f : withdrawals) {
      ASSERT_EQ(f.wait_until(sent + std::chrono::seconds(15)), std::future_status::ready)
          << "a withdrawal of the held talent did not answer";
      const HttpReply r = f.get();
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(Code(r), 0) << r.body;
      EXPECT_NE(Code(r), -1000) << r.body;
    }
  }
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM vorssee_withdraw_record WHERE talent_id = ?",
                   {db::V(held.caller.talent_id)}),
            0);

  // The pool is whole: reads of every connection at once, then the held
  // talent's withdrawal, succeed.
  std::vector<std::future<HttpReply>> reads;
  for (int i = 0; i < kPool; ++i) {
    reads.push_back(std::async(std::launch::async, [&, i] {
      return Send(server, others[i % others.size()], "GET", kTalentInfo);
    }));
  }
  for (auto& f : reads) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(Code(f.get()), 0);
  }
  const HttpReply again = Send(server, held.caller, "POST", kWithdraw, WithdrawBody(held));
  EXPECT_EQ(Code(again), 0) << again.body;
  EXPECT_EQ(server.Terminate(10000), 0);
}

// A flood of /readyz beside normal reads: its callers share one check at a
// time, none takes a pooled connection, and the reads never wait for one.
TEST(PoolLimits, ReadinessFloodSharesOneCheckAtATime) {
  ServerProcess server;
  server.Start(Env::Get().standin().base_url());
  const Caller reader = LoginAt(server.port(), Env::UniqueCode("pl"));
  ASSERT_EQ(Http(server.port(), "GET", "/readyz").status, 200);
  const double checks_before = Metric(server, "talent_readiness_checks_total");
  const double waits_before = Metric(server, "talent_db_connection_waits_total");
  ASSERT_GE(checks_before, 0) << "no readiness check counter";

  std::atomic<bool> flooding{true};
  std::atomic<int> ready{0}, unready{0};
  std::vector<std::thread> flood;
  const auto start = Clock::now();
  for (int i = 0; i < 12; ++i) {
    flood.emplace_back([&] {
      while (flooding) {
        const int status = Http(server.port(), "GET", "/readyz").status;
        ++(status == 200 ? ready : unready);
      }
    });
  }
  double slowest = 0;
  int reads = 0;
  while (SecondsSince(start) < 2.0) {
    const auto sent = Clock::now();
    const HttpReply r = Send(server, reader, "GET", kTalentInfo);
    slowest = std::max(slowest, SecondsSince(sent));
    EXPECT_EQ(Code(r), 0) << r.body;
    ++reads;
  }
  flooding = false;
  for (auto& t : flood) t.join();
  const double took = SecondsSince(start);

  EXPECT_EQ(unready, 0);
  EXPECT_GT(ready, 100) << "the flood was too thin to show anything";
  EXPECT_GT(reads, 5);
  EXPECT_LT(slowest, 1.5);
  // One check per 250 ms at most, and the one running when the flood began.
  const double checks = Metric(server, "talent_readiness_checks_total") - checks_before;
  EXPECT_LE(checks, took / 0.25 + 2) << ready << " answers";
  EXPECT_EQ(Metric(server, "talent_db_connection_waits_total"), waits_before)
      << "readiness checks took pooled connections";
  EXPECT_EQ(server.Terminate(10000), 0);
}

// A table of one test's own, dropped when the test ends.
struct ScratchTable {
  explicit ScratchTable(const std::string& columns) : name("pool_limits_" + UniqueNumber()) {
    SqlExec("CREATE TABLE " + name + " (" + columns + ") ENGINE=InnoDB");
  }
  ~ScratchTable() { SqlExec("DROP TABLE IF EXISTS " + name); }
  ScratchTable(const ScratchTable&) = delete;
  ScratchTable& operator=(const ScratchTable&) = delete;
  std::string name;
};

// Two statements on one lease: the first waits on a row lock past its
// caller's deadline, the second is queued behind it and its caller gives up
// too. Once the lock is free the first ends, and the second, which nobody
// waits for any more, is never sent.
TEST(PoolLimits, QueuedStatementWhoseCallerLeftIsNotSent) {
  const ScratchTable scratch("id INT NOT NULL PRIMARY KEY, v INT NOT NULL");
  const std::string& table = scratch.name;
  SqlExec("INSERT INTO " + table + " (id, v) VALUES (1, 0)");

  db::MysqlConfig config = TestMysqlConfig();
  config.pool_size = 1;
  config.query_timeout_ms = 500;
  config.acquire_timeout_ms = 10000;
  db::Pool pool(config);
  auto lease = Await(pool.Acquire());
  ASSERT_TRUE(lease.ok()) << lease.error().text;
  // This session's lock wait outlasts its caller's deadline.
  ASSERT_TRUE(
      Await((*lease)->Exec("SET SESSION innodb_lock_wait_timeout = 30, max_statement_time = 0", {}))
          .ok());

  auto& io = Env::Get().io();
  std::optional<HeldWrite> row;
  row.emplace("UPDATE " + table + " SET v = 1 WHERE id = 1", std::vector<db::Value>{});
  std::optional<Result<db::ExecResult>> waiting, queued;
  auto exec = [&](std::string sql, std::optional<Result<db::ExecResult>>& out) -> Task<void> {
    out.emplace(co_await (*lease)->Exec(std::move(sql), {}));
  };
  boost::asio::co_spawn(io, exec("UPDATE " + table + " SET v = 2 WHERE id = 1", waiting),
                        boost::asio::detached);
  boost::asio::co_spawn(io, exec("INSERT INTO " + table + " (id, v) VALUES (2, 0)", queued),
                        boost::asio::detached);
  io.restart();
  const auto start = Clock::now();
  while (!(waiting && queued) && SecondsSince(start) < 10) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waiting && queued) << "the callers did not get their deadline's answer";
  EXPECT_EQ(waiting->error().text, db::kDbTimeout);
  EXPECT_EQ(queued->error().text, db::kDbTimeout);

  // The lock goes: the first statement ends, then the lease, and the only
  // connection serves again.
  row.reset();
  lease->reset();
  auto next = Await(pool.Query("SELECT v FROM " + table + " WHERE id = 1", {}));
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM " + table + " WHERE id = 2", {}), 0)
      << "a statement whose caller had left was sent";
}

// Freezes the private MariaDB for the life of the object.
class FrozenDatabase {
 public:
  FrozenDatabase() {
    pause_ = Command("TALENT_TEST_PAUSE_MYSQL_CMD");
    resume_ = Command("TALENT_TEST_RESUME_MYSQL_CMD");
    if (std::system(pause_.c_str()) != 0) throw std::runtime_error("failed: " + pause_);
    frozen_ = true;
  }
  ~FrozenDatabase() { Resume(); }
  FrozenDatabase(const FrozenDatabase&) = delete;
  FrozenDatabase& operator=(const FrozenDatabase&) = delete;
  void Resume() {
    if (frozen_ && std::system(resume_.c_str()) == 0) frozen_ = false;
  }

 private:
  static std::string Command(const char* name) {
    const char* cmd = std::getenv(name);
    if (cmd == nullptr || *cmd == '\0') {
      throw std::runtime_error(std::string(name) +
                               " must name a command that freezes or resumes the private MariaDB");
    }
    return cmd;
  }
  std::string pause_, resume_;
  bool frozen_ = false;
};

// A lease given back inside a transaction is rolled back before the next
// caller gets its connection. With the server frozen that rollback is never
// answered: past its bound the connection is closed instead (which ends the
// transaction as surely), and the slot serves the next caller.
TEST(PoolLimitsPaused, RollbackAtReleaseOnAFrozenServerIsBounded) {
  const ScratchTable scratch("id INT NOT NULL PRIMARY KEY");
  const std::string& table = scratch.name;

  db::MysqlConfig config = TestMysqlConfig();
  config.pool_size = 1;
  config.query_timeout_ms = 1000;
  config.acquire_timeout_ms = 6000;
  db::Pool pool(config);
  {
    auto lease = Await(pool.Acquire());
    ASSERT_TRUE(lease.ok()) << lease.error().text;
    ASSERT_TRUE(Await((*lease)->Exec("SET SESSION autocommit = 0", {})).ok());
    ASSERT_TRUE(Await((*lease)->Exec("INSERT INTO " + table + " (id) VALUES (1)", {})).ok());
    FrozenDatabase frozen;
    const auto released = Clock::now();
    lease->reset();  // inside its transaction: rolled back at release
    auto next = Await(pool.Acquire());
    const double waited = SecondsSince(released);
    ASSERT_TRUE(next.ok()) << next.error().text << " after " << waited << " s";
    // The rollback's bound (2 s) and a margin.
    EXPECT_LT(waited, 3.5);
  }
  ASSERT_TRUE(Await(pool.Query("SELECT 1", {})).ok());
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM " + table, {}), 0);
}

// With MariaDB frozen: readiness turns within a second; requests that hold
// connections, wait for them or are queued behind statements their callers
// gave up on answer their failure; then a graceful stop, with some of them
// still running, ends within its bound and exits 0.
TEST(PoolLimitsPaused, GracefulStopWithAFrozenDatabaseEndsInItsBound) {
  ServerProcess server;
  ServerOptions options;
  constexpr int kShutdownMs = 2000;
  options.server_toml = "shutdownTimeoutMs = " + std::to_string(kShutdownMs) + "\n";
  // Waits for a connection outlast the stop's time for requests: the stop
  // must cut them.
  options.database_toml = "queryTimeoutMs = 1000\nacquireTimeoutMs = 6000\n";
  server.Start(Env::Get().standin().base_url(), "", options);
  std::vector<Withdrawer> writers;
  for (int i = 0; i < 3; ++i) writers.push_back(NewWithdrawer(server));
  const Caller reader = LoginAt(server.port(), Env::UniqueCode("pl"));
  ASSERT_EQ(Http(server.port(), "GET", "/readyz").status, 200);

  FrozenDatabase frozen;
  const auto froze = Clock::now();
  ASSERT_TRUE(
      AwaitCondition([&] { return Http(server.port(), "GET", "/readyz").status == 503; }, 5))
      << "readiness did not see the frozen database";
  // The shared verdict's age (250 ms) and the check's deadline (700 ms), and
  // a margin for the test build.
  EXPECT_LT(SecondsSince(froze), 1.5);

  auto burst = [&] {
    std::vector<std::future<HttpReply>> out;
    for (const Withdrawer& w : writers) {
      for (int i = 0; i < 2; ++i) {
        out.push_back(std::async(std::launch::async, [&] {
          return Send(server, w.caller, "POST", kWithdraw, WithdrawBody(w));
        }));
      }
    }
    for (int i = 0; i < 4; ++i) {
      out.push_back(
          std::async(std::launch::async, [&] { return Send(server, reader, "GET", kTalentInfo); }));
    }
    return out;
  };
  // More requests than connections: each answers its failure within its
  // deadlines (statement, connection wait) and a margin.
  std::vector<std::future<HttpReply>> first = burst();
  for (auto& f : first) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    const HttpReply r = f.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(Code(r), 0) << r.body;
  }
  // Then more, and the stop while they run: the connections are still held
  // by statements given up on (each up to readTimeout, 30 s, on the frozen
  // server), so these wait for one past the stop's time.
  std::vector<std::future<HttpReply>> second = burst();
  ASSERT_TRUE(
      AwaitCondition([&] { return Metric(server, "talent_http_requests_in_flight") >= 1; }, 5));
  const auto stopping = Clock::now();
  const int exit_status = server.Terminate(kShutdownMs + 10000);
  const double took = SecondsSince(stopping);
  EXPECT_EQ(exit_status, 0);
  // shutdownTimeoutMs, then what the stop does after it (interrupting the
  // database work, closing the clients, flushing the log) and a margin.
  EXPECT_LT(took, kShutdownMs / 1000.0 + 3.0);
  for (auto& f : second) f.wait();
}

}  // namespace
}  // namespace talent::testing
