#include "redis/redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace talent::redis {
namespace {

using Clock = std::chrono::steady_clock;

// Keys unique to this process and test, so parallel runs on one Redis do not meet.
std::string KeyPrefix() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "redis_test:" + std::to_string(::getpid()) + ":" + info->name() + ":";
}

// Raw hiredis PING; true when a Redis answers on the port.
bool Pong(int port) {
  const timeval tv{0, 200'000};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  bool ok = false;
  if (c != nullptr && c->err == 0) {
    redisSetTimeout(c, tv);
    auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
    ok = r != nullptr && r->type == REDIS_REPLY_STATUS && std::string(r->str) == "PONG";
    if (r != nullptr) freeReplyObject(r);
  }
  if (c != nullptr) redisFree(c);
  return ok;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A redis-server of this test's own, as a child process it can stop, pause
// and restart.
class PrivateRedis {
 public:
  PrivateRedis() : port_(FreePort()) {}
  ~PrivateRedis() { Stop(); }

  int port() const { return port_; }

  bool Start() {
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {"redis-server", "--port",      port, "--bind",
                                     "127.0.0.1",    "--save",      "",   "--appendonly",
                                     "no",           "--daemonize", "no"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (Pong(port_)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited, e.g. port taken
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  void Pause() { ::kill(pid_, SIGSTOP); }
  void Resume() { ::kill(pid_, SIGCONT); }

 private:
  int port_;
  pid_t pid_ = -1;
};

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("TALENT_REDIS_PORT");
    if (port == nullptr || *port == '\0') {
      FAIL() << "TALENT_REDIS_PORT is not set: start a private Redis (for example "
                "redis-server --port 36479 --bind 127.0.0.1 --save '' --daemonize yes) and "
                "export its port";
    }
    cfg_.port = std::atoi(port);
    cfg_.pool_size = 4;
    cfg_.timeout_ms = 1000;
    prefix_ = KeyPrefix();
  }

  std::string Key(const std::string& name) const { return prefix_ + name; }

  RedisConfig cfg_;
  std::string prefix_;
};

TEST_F(RedisTest, GetSetDel) {
  Client client(cfg_);
  const auto missing = client.Get(Key("missing"));
  ASSERT_TRUE(missing.ok()) << missing.error().text;
  EXPECT_FALSE(missing->has_value());

  // Values and keys are binary-safe: NUL, CRLF and protocol-looking text pass unchanged.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {Key("plain"), "value"},
      {Key("empty"), ""},
      {Key("binary"), std::string("a\0b\r\nc\xFF", 7)},
      {Key("proto"), "*3\r\n$3\r\nSET\r\n$1\r\nx\r\n$1\r\ny\r\n"},
      {Key(std::string("key with space\r\n\0end", 20)), "达人"},
  };
  for (const auto& [key, value] : pairs) {
    ASSERT_TRUE(client.Set(key, value).ok());
    const auto got = client.Get(key);
    ASSERT_TRUE(got.ok()) << got.error().text;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, value);
  }
  ASSERT_TRUE(client.Set(Key("plain"), "second").ok());
  EXPECT_EQ(client.Get(Key("plain"))->value_or("?"), "second");

  for (const auto& [key, value] : pairs) {
    ASSERT_TRUE(client.Del(key).ok());
    EXPECT_FALSE(client.Get(key)->has_value());
  }
  EXPECT_TRUE(client.Del(Key("never-set")).ok());
}

TEST_F(RedisTest, LifetimesAndTtl) {
  Client client(cfg_);
  ASSERT_TRUE(client.SetEx(Key("s"), 100, "v").ok());
  auto ttl = client.Ttl(Key("s"));
  ASSERT_TRUE(ttl.ok());
  EXPECT_GE(*ttl, 98);
  EXPECT_LE(*ttl, 100);
  EXPECT_EQ(client.Get(Key("s"))->value_or(""), "v");

  ASSERT_TRUE(client.Expire(Key("s"), 40).ok());
  EXPECT_LE(*client.Ttl(Key("s")), 40);
  EXPECT_GE(*client.Ttl(Key("s")), 38);

  ASSERT_TRUE(client.Set(Key("forever"), "v").ok());
  EXPECT_EQ(*client.Ttl(Key("forever")), -1);
  EXPECT_EQ(*client.Ttl(Key("absent")), -2);
  EXPECT_TRUE(client.Expire(Key("absent"), 10).ok());
  EXPECT_EQ(*client.Ttl(Key("absent")), -2);

  for (const int bad : {0, -1}) {
    const Status st = client.SetEx(Key("bad"), bad, "v");
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().text.rfind("redis: ", 0), 0u) << st.error().text;
    EXPECT_FALSE(client.Get(Key("bad"))->has_value());
  }
  client.Del(Key("s"));
  client.Del(Key("forever"));
}

TEST_F(RedisTest, SetNxEx) {
  Client client(cfg_);
  const auto first = client.SetNxEx(Key("mark"), "1", 30);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_TRUE(*first);
  const auto second = client.SetNxEx(Key("mark"), "2", 60);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(client.Get(Key("mark"))->value_or(""), "1");
  const auto ttl = client.Ttl(Key("mark"));
  EXPECT_GE(*ttl, 28);
  EXPECT_LE(*ttl, 30);
  EXPECT_FALSE(client.SetNxEx(Key("other"), "1", 0).ok());
  client.Del(Key("mark"));
}

TEST_F(RedisTest, ExpireManyPipelined) {
  Client client(cfg_);
  std::vector<std::pair<std::string, int>> items;
  for (int i = 0; i < 50; ++i) {
    const std::string key = Key("k" + std::to_string(i));
    ASSERT_TRUE(client.Set(key, "v").ok());
    items.emplace_back(key, 100 + i * 10);
  }
  items.emplace_back(Key("absent"), 100);
  ASSERT_TRUE(client.ExpireMany(items).ok());
  for (int i = 0; i < 50; ++i) {
    const auto ttl = client.Ttl(items[i].first);
    ASSERT_TRUE(ttl.ok());
    EXPECT_LE(*ttl, items[i].second);
    EXPECT_GE(*ttl, items[i].second - 2);
  }
  EXPECT_TRUE(client.ExpireMany({}).ok());
  for (const auto& item : items) client.Del(item.first);
}

TEST_F(RedisTest, ErrorReplyKeepsClientUsable) {
  // A list under the key makes GET answer WRONGTYPE.
  redisContext* raw = redisConnect("127.0.0.1", cfg_.port);
  ASSERT_TRUE(raw != nullptr && raw->err == 0);
  const std::string key = Key("list");
  freeReplyObject(redisCommand(raw, "RPUSH %b x", key.data(), key.size()));
  redisFree(raw);

  cfg_.pool_size = 1;
  Client client(cfg_);
  const auto got = client.Get(key);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text.find("WRONGTYPE"), std::string::npos) << got.error().text;
  EXPECT_EQ(got.error().text.rfind("redis: ", 0), 0u) << got.error().text;
  ASSERT_TRUE(client.Set(Key("after"), "ok").ok());
  EXPECT_EQ(client.Get(Key("after"))->value_or(""), "ok");
  client.Del(key);
  client.Del(Key("after"));
}

TEST_F(RedisTest, SelectAndAuthFromConfig) {
  RedisConfig db1 = cfg_;
  db1.db = 1;
  Client in_db1(db1);
  Client in_db0(cfg_);
  ASSERT_TRUE(in_db1.Set(Key("db"), "one").ok());
  EXPECT_FALSE(in_db0.Get(Key("db"))->has_value());
  EXPECT_EQ(in_db1.Get(Key("db"))->value_or(""), "one");
  in_db1.Del(Key("db"));

  struct Case {
    const char* what;
    RedisConfig cfg;
    const char* want;
  };
  RedisConfig bad_db = cfg_;
  bad_db.db = 100000;
  RedisConfig bad_password = cfg_;  // the test Redis has no password
  bad_password.password = "not-the-password";
  RedisConfig nobody = cfg_;
  nobody.port = FreePort();
  for (const Case& c : {Case{"db", bad_db, "SELECT"}, Case{"password", bad_password, "AUTH"},
                        Case{"port", nobody, "connect to 127.0.0.1:"}}) {
    Client client(c.cfg);
    const auto got = client.Get(Key("x"));
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_NE(got.error().text.find(c.want), std::string::npos) << got.error().text;
    EXPECT_EQ(got.error().text.rfind("redis: ", 0), 0u) << got.error().text;
  }
}

TEST_F(RedisTest, ConcurrentUseOfSmallPool) {
  cfg_.pool_size = 2;
  Client client(cfg_);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = Key("t" + std::to_string(t));
      for (int i = 0; i < 200; ++i) {
        const std::string value = std::to_string(t) + ":" + std::to_string(i);
        if (!client.Set(key, value).ok()) ++failures;
        const auto got = client.Get(key);
        if (!got.ok() || got->value_or("") != value) ++failures;
      }
      client.Del(key);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Own server: stopped, paused and restarted under a running client.
TEST(RedisOutage, FailsWithinTimeoutAndRecovers) {
  PrivateRedis server;
  ASSERT_GT(server.port(), 0);
  ASSERT_TRUE(server.Start()) << "could not start redis-server on port " << server.port();

  RedisConfig cfg;
  cfg.port = server.port();
  cfg.pool_size = 2;
  cfg.timeout_ms = 400;
  Client client(cfg);
  ASSERT_TRUE(client.Set("k", "v").ok());

  // Restart between two calls: the pooled connection is dead, the next
  // idempotent command goes through on a fresh one.
  server.Stop();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(client.Set("k", "after-restart").ok());
  EXPECT_EQ(client.Get("k")->value_or(""), "after-restart");

  // Stopped: every kind of command fails, quickly, with a text.
  server.Stop();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const auto got = client.Get("k");
    const Status set = client.SetEx("k", 10, "v");
    const auto nx = client.SetNxEx("n", "v", 10);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(got.ok());
    ASSERT_FALSE(set.ok());
    ASSERT_FALSE(nx.ok());
    EXPECT_EQ(got.error().text.rfind("redis: ", 0), 0u) << got.error().text;
    EXPECT_LT(elapsed, std::chrono::milliseconds(3 * 2 * cfg.timeout_ms));
  }

  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(client.Set("k", "back").ok());
  EXPECT_EQ(client.Get("k")->value_or(""), "back");

  // Hung (process paused, connections still accepted by the kernel): a
  // command gives up after the command time-out instead of blocking.
  server.Pause();
  // Should the time-out not work, the watchdog resumes the server so the test
  // fails on the elapsed time instead of hanging.
  std::promise<void> done;
  std::thread watchdog([&server, finished = done.get_future(), &cfg] {
    if (finished.wait_for(std::chrono::milliseconds(cfg.timeout_ms * 5)) ==
        std::future_status::timeout) {
      server.Resume();
    }
  });
  const auto start = Clock::now();
  const auto hung = client.Get("k");
  const auto elapsed = Clock::now() - start;
  done.set_value();
  watchdog.join();
  server.Resume();
  ASSERT_FALSE(hung.ok());
  EXPECT_GE(elapsed, std::chrono::milliseconds(cfg.timeout_ms * 3 / 4));
  EXPECT_LT(elapsed, std::chrono::milliseconds(cfg.timeout_ms * 3));

  const auto again = client.Get("k");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->value_or(""), "back");
}

}  // namespace
}  // namespace talent::redis
