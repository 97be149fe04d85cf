#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/task.h"
#include "db/connection.h"
#include "db/pool.h"
#include "redis/redis.h"
#include "standin_process.h"

// Black-box harness: the real server binary against the private MariaDB and
// Redis that the test script started (ports from the environment) and the
// WeChat stand-in.
namespace talent::testing {

struct StackEnv {
  int mysql_port = 0;
  int redis_port = 0;
  std::string db_password;
  // Throws with a clear message when the test script did not provide the stack.
  static const StackEnv& Get();
};

db::MysqlConfig TestMysqlConfig();
redis::RedisConfig TestRedisConfig();

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const;
  nlohmann::json Json() const;  // throws when the body is not JSON
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 exchange on a fresh loopback connection.
HttpReply Http(int port, const std::string& method, const std::string& target,
               const std::string& body = "", const HeaderList& headers = {});
// Sends raw bytes and returns whatever the server answers before it closes or
// `timeout_ms` passes.
std::string RawExchange(int port, const std::string& bytes, int timeout_ms = 5000);

// Changes to the test configuration of one server.
inline constexpr int kTestReferenceCacheMs = 200;

// After a change to a reference table (platforms, banks, stages, ...): waits
// until a test server's earlier reads of them have expired, as another system
// changing them would.
void AwaitReferenceCache();

struct ServerOptions {
  std::string server_toml;    // more keys of [server]
  std::string database_toml;  // more keys of [database.default]
  std::string redis_toml;     // more keys of [redis.default]
  std::optional<int> mysql_port;
  std::optional<int> redis_port;
  // Standard output goes to a pipe that nobody reads until ReadStdoutPipe: a
  // stuck log reader.
  bool stdout_pipe = false;
  // server.stopDelayMs: readiness 503 before the listener closes (0: none, so
  // that stopping a test server takes no longer than it must).
  int stop_delay_ms = 0;
  // database.referenceCacheMs: how long reference tables are answered from
  // memory. Short, so that a test which changes them waits little.
  int reference_cache_ms = kTestReferenceCacheMs;
};

class ServerProcess {
 public:
  ~ServerProcess();
  // Writes a configuration for the test stack and starts the server; waits until
  // it accepts connections. `extra_toml` is appended to the configuration.
  void Start(const std::string& wechat_base_url, const std::string& extra_toml = "",
             const ServerOptions& options = {});
  void Stop();
  // Sends SIGTERM and waits up to `timeout_ms` for the exit: its exit status,
  // or -1 when it had to be killed or ended by a signal.
  int Terminate(int timeout_ms);
  // Sends `signal` and returns at once.
  void Signal(int signal);
  int port() const { return port_; }
  // The admin listener (metrics, openapi.yaml, try-it) on loopback.
  int admin_port() const { return admin_port_; }
  // The access log (server.accessLog is a file in dir()), once caught up.
  std::string AccessLogText() const;
  // The log files once the server has stopped writing to them for a moment:
  // its lines are written by a writer thread, shortly after the request that
  // logged them has answered.
  std::string StdoutText() const;
  std::string StderrText() const;
  // With `stdout_pipe`: reads the pipe until what it has given contains
  // `until` or `timeout_ms` pass, and returns everything read from it so far.
  std::string ReadStdoutPipe(const std::string& until, int timeout_ms);
  const std::string& dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int admin_port_ = 0;
  std::string dir_;
  int stdout_pipe_ = -1;  // the read end
  std::string piped_;
};

// A logged-in caller: its token and session id.
struct Caller {
  std::string token;
  std::string session_id;
  std::string talent_id;
  nlohmann::json login_answer;

  // The Token header and the session cookie.
  HeaderList Auth() const;
  // Guarded requests; a unique `_r` query value keeps each request apart from
  // the one-second duplicate guard.
  HttpReply Get(const std::string& target) const;
  HttpReply PostJson(const std::string& target, const nlohmann::json& body) const;
  HttpReply PostForm(const std::string& target, const std::string& form) const;
};

// Logs in through the stand-in on the server at `port` (openid
// "standin-openid-<code>").
Caller LoginAt(int port, const std::string& code, const std::string& nickname = "nick",
               const std::string& avatar = "https://img.example/a.png");

// The test Redis seen synchronously from a test body: each call runs the
// client's command to completion on the environment's io_context.
class RedisSync {
 public:
  RedisSync(boost::asio::io_context& ioc, redis::Client& client) : ioc_(ioc), client_(client) {}
  Result<std::optional<std::string>> Get(const std::string& key);
  Status SetEx(const std::string& key, int seconds, const std::string& value);
  Status Del(const std::string& key);
  Result<int64_t> Ttl(const std::string& key);
  redis::Client& client() { return client_; }

 private:
  boost::asio::io_context& ioc_;
  redis::Client& client_;
};

// The shared test environment, started on first use and stopped at exit.
class Env {
 public:
  static Env& Get();
  StandinProcess& standin() { return standin_; }
  ServerProcess& server() { return server_; }
  int port() const { return server_.port(); }
  db::Pool& db() { return *db_; }
  RedisSync& redis() { return *redis_sync_; }
  // Run only from the test thread, by Await and RedisSync.
  boost::asio::io_context& io() { return ioc_; }

  // Logs in through the stand-in (openid "standin-openid-<code>").
  Caller Login(const std::string& code, const std::string& nickname = "nick",
               const std::string& avatar = "https://img.example/a.png");
  // A fresh unique login code for this test run.
  static std::string UniqueCode(const std::string& prefix = "c");
  static std::string UniqueSuffix();

  void Shutdown();

 private:
  Env();
  // First, so that it outlives the pool and the client that complete on it.
  boost::asio::io_context ioc_;
  StandinProcess standin_;
  ServerProcess server_;
  std::unique_ptr<db::Pool> db_;
  std::unique_ptr<redis::Client> redis_;
  std::unique_ptr<RedisSync> redis_sync_;
};

// Runs one database or Redis coroutine to completion from a test body, e.g.
// Await(dao::X.Ctx(Env::Get().db()).Where(...).All()). Not from inside a
// coroutine: there, co_await it.
template <class T>
T Await(Task<T> task) {
  return RunSync(Env::Get().io(), std::move(task));
}

// The member names of a JSON object in the order they were written.
std::vector<std::string> Keys(const nlohmann::ordered_json& object);

// Runs a SQL statement on the test database and fails the test on error.
db::Rows Sql(const std::string& sql, const std::vector<db::Value>& params = {});
void SqlExec(const std::string& sql, const std::vector<db::Value>& params = {});

// Renames a table away for the scope, so that every read of it fails as a
// broken read would; renamed back when the scope ends.
class TableAway {
 public:
  explicit TableAway(std::string table);
  ~TableAway();
  TableAway(const TableAway&) = delete;
  TableAway& operator=(const TableAway&) = delete;

 private:
  std::string table_;
};

// Another client's transaction that has written and not committed yet: its
// rows stay locked, and other sessions still read them as they were. A
// request started meanwhile reads the old rows and then waits for the lock
// at its first write to one of them; Commit lets it go on against the
// changed rows. Rolled back when the scope ends without Commit.
class HeldWrite {
 public:
  HeldWrite(const std::string& sql, const std::vector<db::Value>& params);
  ~HeldWrite();
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

  // Waits (up to 20 s, then fails the test) until another session runs an
  // UPDATE that names `table`, which can only be waiting for the held rows.
  void WaitForWaiterOn(const std::string& table);
  void Commit();

 private:
  std::unique_ptr<db::Connection> conn_;
  bool open_ = false;
};

// A write the database refuses on purpose, as the server would refuse it: a
// trigger on `table` lets `passes` matching rows through, then fails the
// next `failures` matching rows' statements with `error_number`
// (ER_LOCK_DEADLOCK for a deadlock). `row_condition` is SQL over OLD and NEW
// with test-made values only. The trigger goes when the scope ends.
class RefusedWrites {
 public:
  RefusedWrites(const std::string& table, const std::string& row_condition, int passes,
                int failures, int error_number);
  ~RefusedWrites();
  RefusedWrites(const RefusedWrites&) = delete;
  RefusedWrites& operator=(const RefusedWrites&) = delete;
  // Refusals still to come.
  int64_t FailuresLeft() const;

 private:
  std::string name_;
};

}  // namespace talent::testing
