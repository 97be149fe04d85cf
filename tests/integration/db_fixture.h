#pragma once

// What the data layer's tests share: they run against a real MariaDB, the
// private server of the test stack, reached through TALENT_MYSQL_PORT and
// TALENT_DB_PASSWORD (user and database "talent" on 127.0.0.1). Each test
// works in a scratch table of its own.

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/task.h"
#include "db/pool.h"
#include "db/query.h"
#include "db/value.h"

// Not in an unnamed namespace: every test file's DbTest is the same fixture.
namespace talent::db {

namespace net = boost::asio;

inline std::optional<MysqlConfig> ConfigFromEnv() {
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

inline constexpr const char* kNoServer =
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
inline net::io_context& TestIo() {
  static net::io_context ioc;
  return ioc;
}

// Runs one coroutine to completion from a test body (not from a coroutine).
template <class T>
T Await(Task<T> task) {
  return RunSync(TestIo(), std::move(task));
}

inline Task<int64_t> ConnectionId(Statements& ex) {
  auto rows = co_await ex.Query("SELECT CONNECTION_ID()", {});
  if (!rows.ok() || rows->empty()) co_return -1;
  co_return AsInt(rows->front().at(0));
}

// Inside coroutines, rows to write and callables to pass are built in locals
// first: g++ 12 rejects a braced list inside a co_await expression and
// destroys a capturing lambda made there twice.

// Bound values made outside the coroutines: GCC 12 cannot keep a braced list
// alive across a co_await.
inline std::vector<Value> Params(int id) { return {V(id)}; }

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

  Query Table(Statements& ex) { return Query(ex, table_); }
  Query Table() { return Query(*pool_, table_); }

  MysqlConfig config_;
  std::unique_ptr<Pool> pool_;
  std::string table_;
  bool created_ = false;
};

}  // namespace talent::db
