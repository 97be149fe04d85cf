#include "redis/redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/task.h"
#include "private_redis.h"

namespace talent::redis {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using talent::testing::FreePort;
using talent::testing::PrivateRedis;

// Keys unique to this process and test, so parallel runs on one Redis do not meet.
std::string KeyPrefix() {
  // current_test_info() is null outside a running test, so this may be called from SetUp or a test
  // body but not from static initialisation. In process 4711 the test GetSetDel gets
  // "redis_test:4711:GetSetDel:".
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "redis_test:" + std::to_string(::getpid()) + ":" + info->name() + ":";
}

// Redis's own count of socket reads, over a separate raw connection.
long long ReadsProcessed(int port) {
  redisContext* c = redisConnect("127.0.0.1", port);
  long long reads = -1;
  if (c != nullptr && c->err == 0) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "INFO stats"));
    if (r != nullptr && r->type == REDIS_REPLY_STRING) {
      const std::string info(r->str, r->len);
      const std::string field = "total_reads_processed:";
      const size_t at = info.find(field);
      // atoll stops at the first character that is not a digit, so "total_reads_processed:42"
      // followed by CRLF yields 42.
      if (at != std::string::npos) reads = std::atoll(info.c_str() + at + field.size());
    }
    if (r != nullptr) freeReplyObject(r);
  }
  if (c != nullptr) redisFree(c);
  return reads;
}

// Suspends only the calling coroutine; the io_context goes on running other handlers on the same
// thread. The timer lives in the coroutine frame and so outlasts the wait.
Task<void> SleepFor(milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Retries GET until it answers `want` or `bound` passes: the client reconnects
// in the background, so this waits for that rather than for a fixed time.
Task<bool> GetEventually(Client& client, std::string key, std::string want, milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  // The bound is checked between attempts, so a GET already under way can run past it by as long
  // as that GET takes to finish.
  while (Clock::now() < deadline) {
    // A failed GET is treated as not ready yet and tried again, which is what lets the loop ride
    // out the errors seen while the connection is down.
    const auto got = co_await client.Get(key);
    if (got.ok() && got->value_or("") == want) co_return true;
    co_await SleepFor(milliseconds(20));
  }
  co_return false;
}

// With a start position of 0, rfind can match only at index 0, which makes this a prefix test that
// does not scan the rest of the text.
bool StartsWithRedis(const std::string& text) { return text.rfind("redis: ", 0) == 0; }

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("TALENT_REDIS_PORT");
    // A missing port is a failure rather than a skip. FAIL() returns from SetUp, and gtest does
    // not run the test body after a fatal failure there.
    if (port == nullptr || *port == '\0') {
      FAIL() << "TALENT_REDIS_PORT is not set: start a private Redis (for example "
                "redis-server --port 36479 --bind 127.0.0.1 --save '' --daemonize yes) and "
                "export its port";
    }
    cfg_.port = std::atoi(port);
    cfg_.timeout_ms = 1000;
    prefix_ = KeyPrefix();
  }

  // Lets a test body, which is not a coroutine, take the result of a client call as an ordinary
  // value. The task runs on ioc_, the same context the fixture's clients use.
  template <class T>
  T Run(Task<T> task) {
    return RunSync(ioc_, std::move(task));
  }

  std::string Key(const std::string& name) const { return prefix_ + name; }

  // Declared first: every client in a test is destroyed before its io_context.
  asio::io_context ioc_;
  // gtest builds a new fixture for each test, so a test can change cfg_ before creating its client
  // without affecting the others.
  RedisConfig cfg_;
  std::string prefix_;
};

// Strings with an embedded NUL are built with an explicit length, since the constructor would
// otherwise stop at the NUL: 7 bytes for the binary value, 20 for the odd key. Change the length
// together with the literal.
TEST_F(RedisTest, GetSetDel) {
  Client client(ioc_, cfg_);
  const auto missing = Run(client.Get(Key("missing")));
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
    ASSERT_TRUE(Run(client.Set(key, value)).ok());
    const auto got = Run(client.Get(key));
    ASSERT_TRUE(got.ok()) << got.error().text;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, value);
  }
  ASSERT_TRUE(Run(client.Set(Key("plain"), "second")).ok());
  EXPECT_EQ(Run(client.Get(Key("plain")))->value_or("?"), "second");

  // A second pass, so that all the keys exist side by side before any is deleted. Keys cut short
  // at a NUL or CRLF could otherwise go unnoticed.
  for (const auto& [key, value] : pairs) {
    ASSERT_TRUE(Run(client.Del(key)).ok());
    EXPECT_FALSE(Run(client.Get(key))->has_value());
  }
  // DEL of a key that does not exist answers 0, which the client must report as success.
  EXPECT_TRUE(Run(client.Del(Key("never-set"))).ok());
}

// A write is sent at once rather than after a wait for writability; one
// larger than the socket takes waits for room, and the waits for answers
// after it still see every reply.
TEST_F(RedisTest, ValueLargerThanTheSocketBufferGoesOutWhole) {
  Client client(ioc_, cfg_);
  std::string big(24 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(Run(client.Set(Key("big"), big)).ok());
    const auto got = Run(client.Get(Key("big")));
    ASSERT_TRUE(got.ok()) << got.error().text;
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE(**got == big);
    for (int i = 0; i < 50; ++i) {
      const std::string value = std::to_string(round * 100 + i);
      ASSERT_TRUE(Run(client.Set(Key("small"), value)).ok());
      EXPECT_EQ(Run(client.Get(Key("small")))->value_or("?"), value);
    }
  }
  Run(client.Del(Key("big")));
  Run(client.Del(Key("small")));
}

TEST_F(RedisTest, LifetimesAndTtl) {
  Client client(ioc_, cfg_);
  ASSERT_TRUE(Run(client.SetEx(Key("s"), 100, "v")).ok());
  auto ttl = Run(client.Ttl(Key("s")));
  ASSERT_TRUE(ttl.ok());
  // TTL counts down in whole seconds, so the range leaves two seconds for a slow run: 98 to 100
  // for a lifetime of 100, and 38 to 40 further down.
  EXPECT_GE(*ttl, 98);
  EXPECT_LE(*ttl, 100);
  EXPECT_EQ(Run(client.Get(Key("s")))->value_or(""), "v");

  ASSERT_TRUE(Run(client.Expire(Key("s"), 40)).ok());
  EXPECT_LE(*Run(client.Ttl(Key("s"))), 40);
  EXPECT_GE(*Run(client.Ttl(Key("s"))), 38);

  ASSERT_TRUE(Run(client.Set(Key("forever"), "v")).ok());
  // Redis answers TTL with -1 for a key that has no lifetime and -2 for a key that does not exist.
  // The client passes both on as values, not as errors.
  EXPECT_EQ(*Run(client.Ttl(Key("forever"))), -1);
  EXPECT_EQ(*Run(client.Ttl(Key("absent"))), -2);
  // Setting a lifetime on an absent key succeeds but must not create the key, which the following
  // -2 confirms.
  EXPECT_TRUE(Run(client.Expire(Key("absent"), 10)).ok());
  EXPECT_EQ(*Run(client.Ttl(Key("absent"))), -2);

  // Zero and negative lifetimes are treated differently by the two commands: SetEx must fail and
  // store nothing, while Expire succeeds and removes the key.
  for (const int bad : {0, -1}) {
    const Status st = Run(client.SetEx(Key("bad"), bad, "v"));
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_TRUE(StartsWithRedis(st.error().text)) << st.error().text;
    EXPECT_FALSE(Run(client.Get(Key("bad")))->has_value());

    // EXPIRE with no lifetime left deletes the key, as in Redis.
    ASSERT_TRUE(Run(client.Set(Key("doomed"), "v")).ok());
    EXPECT_TRUE(Run(client.Expire(Key("doomed"), bad)).ok()) << bad;
    EXPECT_FALSE(Run(client.Get(Key("doomed")))->has_value()) << bad;
  }
  Run(client.Del(Key("s")));
  Run(client.Del(Key("forever")));
}

TEST_F(RedisTest, SetNxEx) {
  Client client(ioc_, cfg_);
  const auto first = Run(client.SetNxEx(Key("mark"), "1", 30));
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_TRUE(*first);
  // The refused call uses a different value and a longer lifetime on purpose. If it had touched
  // the key, the value would be "2" or the TTL would be above 30, and the checks below would catch
  // either one.
  const auto second = Run(client.SetNxEx(Key("mark"), "2", 60));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(Run(client.Get(Key("mark")))->value_or(""), "1");
  const auto ttl = Run(client.Ttl(Key("mark")));
  EXPECT_GE(*ttl, 28);
  EXPECT_LE(*ttl, 30);
  for (const int bad : {0, -5}) {
    EXPECT_FALSE(Run(client.SetNxEx(Key("other"), "1", bad)).ok()) << bad;
  }
  EXPECT_FALSE(Run(client.Get(Key("other")))->has_value());
  Run(client.Del(Key("mark")));
}

TEST_F(RedisTest, ExpireManyPipelined) {
  Client client(ioc_, cfg_);
  std::vector<std::pair<std::string, int>> items;
  for (int i = 0; i < 50; ++i) {
    const std::string key = Key("k" + std::to_string(i));
    ASSERT_TRUE(Run(client.Set(key, "v")).ok());
    // Lifetimes run from 100 for k0 to 590 for k49, ten apart. With a tolerance of two seconds, a
    // lifetime applied to the wrong key shows up.
    items.emplace_back(key, 100 + i * 10);
  }
  // EXPIRE on a missing key answers 0; this entry checks that such an answer does not fail the
  // batch. It is added last, so indexes 0 to 49 still match the keys that exist.
  items.emplace_back(Key("absent"), 100);
  ASSERT_TRUE(Run(client.ExpireMany(items)).ok());
  for (int i = 0; i < 50; ++i) {
    const auto ttl = Run(client.Ttl(items[i].first));
    ASSERT_TRUE(ttl.ok());
    EXPECT_LE(*ttl, items[i].second);
    EXPECT_GE(*ttl, items[i].second - 2);
  }
  EXPECT_TRUE(Run(client.ExpireMany({})).ok());
  for (const auto& item : items) Run(client.Del(item.first));
}

TEST_F(RedisTest, ErrorReplyKeepsClientUsable) {
  // A list under the key makes GET answer WRONGTYPE.
  redisContext* raw = redisConnect("127.0.0.1", cfg_.port);
  ASSERT_TRUE(raw != nullptr && raw->err == 0);
  const std::string key = Key("list");
  // %b takes a pointer and a size_t length, so the key goes out as raw bytes and is not parsed as
  // part of the format.
  freeReplyObject(redisCommand(raw, "RPUSH %b x", key.data(), key.size()));
  redisFree(raw);

  Client client(ioc_, cfg_);
  const auto got = Run(client.Get(key));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text.find("WRONGTYPE"), std::string::npos) << got.error().text;
  EXPECT_TRUE(StartsWithRedis(got.error().text)) << got.error().text;
  // WRONGTYPE concerns one command, not the connection, so the same client must still be able to
  // write and read.
  ASSERT_TRUE(Run(client.Set(Key("after"), "ok")).ok());
  EXPECT_EQ(Run(client.Get(Key("after")))->value_or(""), "ok");
  Run(client.Del(key));
  Run(client.Del(Key("after")));
}

TEST_F(RedisTest, SelectAndAuthFromConfig) {
  RedisConfig db1 = cfg_;
  db1.db = 1;
  Client in_db1(ioc_, db1);
  Client in_db0(ioc_, cfg_);
  ASSERT_TRUE(Run(in_db1.Set(Key("db"), "one")).ok());
  // The same key name is looked up in both databases. Had SELECT not taken effect, both clients
  // would share database 0 and this GET would find the value.
  EXPECT_FALSE(Run(in_db0.Get(Key("db")))->has_value());
  EXPECT_EQ(Run(in_db1.Get(Key("db")))->value_or(""), "one");
  Run(in_db1.Del(Key("db")));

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
  // Each case breaks one setting, and `want` is the step the error must name. The client gets its
  // connection settings from the config, so the mistakes surface on a GET and not in the
  // constructor.
  for (const Case& c : {Case{"db", bad_db, "SELECT"}, Case{"password", bad_password, "AUTH"},
                        Case{"port", nobody, "connect to 127.0.0.1:"}}) {
    Client client(ioc_, c.cfg);
    // The first command and the one after it (the client is then waiting to
    // reconnect) both carry the reason.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto got = Run(client.Get(Key("x")));
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_NE(got.error().text.find(c.want), std::string::npos) << got.error().text;
      EXPECT_TRUE(StartsWithRedis(got.error().text)) << got.error().text;
    }
  }
}

TEST_F(RedisTest, PipelineAnswersInOrder) {
  Client client(ioc_, cfg_);
  const std::string mark = Key("mark");
  const std::string list = Key("list");

  // SET with NX and EX sets the key only if it is absent, with a one-second lifetime. The GET
  // after it depends on commands running in the order given.
  const auto first = Run(client.Pipeline({{"SET", mark, "1", "NX", "EX", "1"}, {"GET", mark}}));
  ASSERT_EQ(first.size(), 2u);
  const auto set = Client::AsSetNx(first[0]);
  ASSERT_TRUE(set.ok()) << set.error().text;
  EXPECT_TRUE(*set);
  EXPECT_EQ(Client::AsOptionalString(first[1])->value_or(""), "1");

  // Within the second the mark still stands; an error reply fails only its own slot.
  const auto second = Run(client.Pipeline(
      {{"SET", mark, "2", "NX", "EX", "1"}, {"RPUSH", list, "x"}, {"GET", list}, {"GET", mark}}));
  // One slot per command, including the one that fails. The last GET still reading "1" shows both
  // that the second SET changed nothing and that replies stay matched to commands after an error.
  ASSERT_EQ(second.size(), 4u);
  const auto again = Client::AsSetNx(second[0]);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_FALSE(*again);
  ASSERT_TRUE(second[1].ok());
  EXPECT_EQ(second[1]->kind, Reply::Kind::kInteger);
  EXPECT_EQ(second[1]->integer, 1);
  ASSERT_FALSE(second[2].ok());
  EXPECT_NE(second[2].error().text.find("WRONGTYPE"), std::string::npos);
  EXPECT_EQ(Client::AsOptionalString(second[3])->value_or(""), "1");

  EXPECT_TRUE(Run(client.Pipeline({})).empty());
  // The list has no lifetime and must be deleted by hand; the mark expires by itself after its
  // second.
  Run(client.Del(list));
}

TEST(RedisReaders, OptionalStringAndSetNx) {
  auto reply = [](Reply::Kind kind, std::string str = {}) {
    Reply r;
    r.kind = kind;
    r.str = std::move(str);
    // The integer is 1 whatever the kind, so a reader that looked at it without checking the kind
    // would take it for success. The "integer" case expects an error from both readers.
    r.integer = 1;
    return Result<Reply>(std::move(r));
  };
  struct Case {
    const char* what;
    Result<Reply> in;
    // Two levels: an empty outer optional means the reader must fail, while a filled outer one
    // holding an empty inner one means success with no value, as for a nil reply.
    std::optional<std::optional<std::string>> as_string;  // nullopt: an Error
    std::optional<bool> as_set_nx;                        // nullopt: an Error
  };
  // Nil counts as false for AsSetNx because SET with NX answers nil when the key already exists,
  // and a status of OK as true. Any other status is an error. The error case must stay last, since
  // the final check reads cases.back().
  const std::vector<Case> cases = {
      {"nil", reply(Reply::Kind::kNil), std::optional<std::string>(), false},
      {"string", reply(Reply::Kind::kString, "v"), std::optional<std::string>("v"), std::nullopt},
      {"OK", reply(Reply::Kind::kStatus, "OK"), std::nullopt, true},
      {"other status", reply(Reply::Kind::kStatus, "QUEUED"), std::nullopt, std::nullopt},
      {"integer", reply(Reply::Kind::kInteger), std::nullopt, std::nullopt},
      {"array", reply(Reply::Kind::kArray), std::nullopt, std::nullopt},
      {"error", Result<Reply>(Error{"redis: WRONGTYPE"}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto s = Client::AsOptionalString(c.in);
    ASSERT_EQ(s.ok(), c.as_string.has_value()) << c.what;
    if (s.ok()) {
      EXPECT_EQ(*s, *c.as_string) << c.what;
    } else {
      EXPECT_TRUE(StartsWithRedis(s.error().text)) << c.what << ": " << s.error().text;
    }
    const auto nx = Client::AsSetNx(c.in);
    ASSERT_EQ(nx.ok(), c.as_set_nx.has_value()) << c.what;
    if (nx.ok()) {
      EXPECT_EQ(*nx, *c.as_set_nx) << c.what;
    } else {
      EXPECT_TRUE(StartsWithRedis(nx.error().text)) << c.what << ": " << nx.error().text;
    }
  }
  // An error passes through unchanged.
  EXPECT_EQ(Client::AsOptionalString(cases.back().in).error().text, "redis: WRONGTYPE");
}

// Pending commands fail when the client is closed or destroyed under them,
// and nothing is left for the io_context to run.
TEST_F(RedisTest, CloseFailsPendingCommands) {
  // Long enough to tell the two causes of failure apart: the commands must fail in under 2500 ms,
  // half of this, so their own deadline cannot be what ended them.
  cfg_.timeout_ms = 5000;
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    auto client = std::make_unique<Client>(ioc_, cfg_);
    // Connects first, so the GETs below are pending on a working connection rather than waiting
    // for one.
    ASSERT_TRUE(Run(client->Set(Key("k"), "v")).ok());

    constexpr int kPending = 3;
    int issued = 0;
    // The outer optional stays empty until a coroutine has finished, which separates a command
    // that never completed from one that failed.
    std::vector<std::optional<Result<std::optional<std::string>>>> got(kPending);
    for (int i = 0; i < kPending; ++i) {
      asio::co_spawn(
          ioc_,
          [&, i]() -> Task<void> {
            ++issued;  // the GET is queued before this coroutine first suspends
            got[i].emplace(co_await client->Get(Key("k")));
          },
          asio::detached);
    }
    // This coroutine yields through post until all three GETs have been issued, then closes or
    // destroys the client from inside the io_context. Everything runs on one thread, so the
    // counter needs no lock.
    asio::co_spawn(
        ioc_,
        [&]() -> Task<void> {
          const auto ex = co_await asio::this_coro::executor;
          while (issued < kPending) co_await asio::post(ex, asio::use_awaitable);
          if (destroy) {
            client.reset();
          } else {
            client->Close();
          }
        },
        asio::detached);
    const auto start = Clock::now();
    // An io_context that has run out of work stays stopped until restart(), and run_for would
    // return without running the new coroutines.
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(20));
    // run_for leaves the context stopped when the work ran out, but not when the 20 seconds did. A
    // forgotten timer or socket operation therefore shows up here.
    EXPECT_TRUE(ioc_.stopped()) << "work left on the io_context";
    EXPECT_LT(Clock::now() - start, milliseconds(cfg_.timeout_ms / 2));
    for (const auto& r : got) {
      ASSERT_TRUE(r.has_value());
      ASSERT_FALSE(r->ok());
      EXPECT_TRUE(StartsWithRedis(r->error().text)) << r->error().text;
      EXPECT_NE(r->error().text.find("closed"), std::string::npos) << r->error().text;
    }
    // After Close the object still exists and must refuse new commands. In the destroyed case
    // there is no client left to ask.
    if (!destroy) {
      const auto after = Run(client->Get(Key("k")));
      ASSERT_FALSE(after.ok());
      EXPECT_NE(after.error().text.find("closed"), std::string::npos) << after.error().text;
    }
  }
  Client cleanup(ioc_, cfg_);
  Run(cleanup.Del(Key("k")));
}

// Own server: its counters are ours alone.
TEST(RedisShared, ManyCoroutinesShareOneConnection) {
  PrivateRedis server;
  ASSERT_GT(server.port(), 0);
  ASSERT_TRUE(server.Start()) << "could not start redis-server on port " << server.port();
  asio::io_context ioc;
  RedisConfig cfg;
  cfg.port = server.port();
  Client client(ioc, cfg);
  // Connecting beforehand keeps the handshake reads out of the difference measured below.
  ASSERT_TRUE(RunSync(ioc, client.Set("warm", "up")).ok());  // connected before the burst

  const long long reads_before = ReadsProcessed(server.port());
  constexpr int kCoroutines = 100;
  struct Outcome {
    std::string value;
    long long client_id = -1;
    std::string error;
  };
  std::vector<Outcome> outcomes(kCoroutines);
  int finished = 0;
  for (int i = 0; i < kCoroutines; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> Task<void> {
          const std::string key = "c" + std::to_string(i);
          // Three commands per coroutine give 300 in all. CLIENT ID returns the server's number
          // for the connection it arrives on, so equal numbers prove a shared connection.
          std::vector<Command> commands = {
              {"SET", key, "v" + std::to_string(i)}, {"GET", key}, {"CLIENT", "ID"}};
          const auto r = co_await client.Pipeline(std::move(commands));
          Outcome& out = outcomes[i];
          for (const auto& one : r) {
            if (!one.ok()) out.error = one.error().text;
          }
          // The replies are dereferenced only if none of the three failed; otherwise the error
          // text is kept and checked after the loop.
          if (out.error.empty()) {
            out.value = r[1]->str;
            out.client_id = r[2]->integer;
          }
          ++finished;
        },
        asio::detached);
  }
  ioc.restart();
  // Runs one handler at a time until the last coroutine reports. run_one returns 0 when no work is
  // left, so a lost coroutine ends the loop and fails the count check instead of hanging the test.
  while (finished < kCoroutines && ioc.run_one() > 0) {
  }
  ASSERT_EQ(finished, kCoroutines);
  // If both counts fail they are -1, the difference is 0, and the lower bound below rejects it.
  const long long reads = ReadsProcessed(server.port()) - reads_before;

  for (int i = 0; i < kCoroutines; ++i) {
    ASSERT_EQ(outcomes[i].error, "") << i;
    EXPECT_EQ(outcomes[i].value, "v" + std::to_string(i));
    EXPECT_EQ(outcomes[i].client_id, outcomes[0].client_id) << "not one connection";
  }
  // 300 commands sent one write each would cost Redis about as many reads;
  // batched they take a handful (plus the INFO above).
  EXPECT_GT(reads, 0);
  EXPECT_LT(reads, 20) << "commands were not batched into few writes";
}

// Own server: stopped and restarted under a running client.
TEST(RedisOutage, StoppedFailsAtOnceAndRestartRecovers) {
  PrivateRedis server;
  ASSERT_GT(server.port(), 0);
  ASSERT_TRUE(server.Start()) << "could not start redis-server on port " << server.port();
  asio::io_context ioc;
  RedisConfig cfg;
  cfg.port = server.port();
  cfg.timeout_ms = 2000;
  Client client(ioc, cfg);
  ASSERT_TRUE(RunSync(ioc, client.Set("k", "v")).ok());

  // Restarted while the client sat idle: it reconnects and serves again.
  server.Stop();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(RunSync(ioc, GetEventually(client, "k", "", milliseconds(10'000))));
  ASSERT_TRUE(RunSync(ioc, client.Set("k", "after-restart")).ok());
  EXPECT_EQ(RunSync(ioc, client.Get("k"))->value_or(""), "after-restart");

  // Stopped: every kind of command fails with a text, without waiting for its deadline.
  server.Stop();
  // The first round may meet the broken connection and later rounds a client that is already
  // waiting to reconnect; both must fail promptly. The time covers three commands together, yet
  // has to stay below the 2000 ms allowed for one.
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const auto got = RunSync(ioc, client.Get("k"));
    const Status set = RunSync(ioc, client.SetEx("k", 10, "v"));
    const auto nx = RunSync(ioc, client.SetNxEx("n", "v", 10));
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(got.ok());
    ASSERT_FALSE(set.ok());
    ASSERT_FALSE(nx.ok());
    for (const std::string* text : {&got.error().text, &set.error().text, &nx.error().text}) {
      EXPECT_TRUE(StartsWithRedis(*text)) << *text;
    }
    EXPECT_LT(elapsed, milliseconds(cfg.timeout_ms)) << got.error().text;
  }

  ASSERT_TRUE(server.Start());
  // The lambda's captures live in the temporary closure, not in the coroutine frame. That is valid
  // here because RunSync finishes the task before the full expression ends.
  EXPECT_TRUE(RunSync(ioc, [&]() -> Task<bool> {
    // The data went with the old server: wait for the empty answer, then write.
    if (!co_await GetEventually(client, "k", "", milliseconds(10'000))) co_return false;
    co_return (co_await client.Set("k", "back")).ok();
  }()));
  EXPECT_EQ(RunSync(ioc, client.Get("k"))->value_or(""), "back");
}

// Own server, paused (SIGSTOP): connections are still accepted by the kernel
// but nothing answers. Only the commands sent to it pay: they fail at their
// deadline while the thread keeps serving other work, and the client
// recovers once the server runs again.
TEST(RedisOutage, HungServerFailsAtDeadlineAndRecovers) {
  PrivateRedis server;
  ASSERT_GT(server.port(), 0);
  ASSERT_TRUE(server.Start()) << "could not start redis-server on port " << server.port();
  asio::io_context ioc;
  RedisConfig cfg;
  cfg.port = server.port();
  cfg.timeout_ms = 300;
  Client client(ioc, cfg);
  ASSERT_TRUE(RunSync(ioc, client.Set("k", "v")).ok());
  // Reads the server's number for the current connection, or -1 on failure. It is compared before
  // and after the hang to see whether the client opened a new connection.
  const auto connection_id = [&] {
    const auto r = RunSync(ioc, client.Pipeline({{"CLIENT", "ID"}}));
    return r.front().ok() ? r.front()->integer : -1;
  };
  const int64_t hung_id = connection_id();
  ASSERT_GT(hung_id, 0);

  server.Pause();
  // Should the deadline not work, the watchdog resumes the server so the test
  // fails on the elapsed time instead of hanging.
  std::promise<void> done;
  // Waits up to 3000 ms, ten times the command timeout, for the test to report that the commands
  // are done. The future is moved into the thread; the server is captured by reference, so the
  // thread must be joined before the server is destroyed.
  std::thread watchdog([&server, finished = done.get_future(), &cfg] {
    if (finished.wait_for(milliseconds(cfg.timeout_ms * 10)) == std::future_status::timeout) {
      server.Resume();
    }
  });

  constexpr int kCommands = 10;
  struct Outcome {
    bool ok = true;
    std::string text;
    Clock::duration elapsed{};
  };
  std::vector<Outcome> outcomes(kCommands);
  int finished = 0;
  int ticks = 0;
  for (int i = 0; i < kCommands; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> Task<void> {
          const auto start = Clock::now();
          const auto got = co_await client.Get("k");
          outcomes[i].elapsed = Clock::now() - start;
          outcomes[i].ok = got.ok();
          if (!got.ok()) outcomes[i].text = got.error().text;
          ++finished;
        },
        asio::detached);
  }
  // Other work on the same thread while the commands wait.
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        while (finished < kCommands) {
          co_await SleepFor(milliseconds(10));
          ++ticks;
        }
      },
      asio::detached);
  ioc.restart();
  while (finished < kCommands && ioc.run_one() > 0) {
  }
  // Signalled before the join, or the join would wait out the rest of the 3000 ms. No ASSERT may
  // stand between starting the thread and joining it: an early return would destroy a joinable
  // std::thread, which calls std::terminate.
  done.set_value();
  watchdog.join();
  server.Resume();

  ASSERT_EQ(finished, kCommands);
  for (const Outcome& out : outcomes) {
    ASSERT_FALSE(out.ok);
    EXPECT_TRUE(StartsWithRedis(out.text)) << out.text;
    EXPECT_NE(out.text.find("timeout"), std::string::npos) << out.text;
    // With a timeout of 300 ms the commands must fail between 225 and 900 ms: not at once, since
    // the connection looked healthy, and well before the watchdog steps in.
    EXPECT_GE(out.elapsed, milliseconds(cfg.timeout_ms * 3 / 4));
    EXPECT_LT(out.elapsed, milliseconds(cfg.timeout_ms * 3));
  }
  // About 30 ticks of 10 ms fit into the 300 ms wait. Asking for 5 leaves room for a loaded
  // machine but still fails if the client blocks the thread.
  EXPECT_GE(ticks, 5) << "the thread was blocked while Redis hung";

  // The value survives because the server was only halted, not restarted. The new connection
  // needed for this read is given a different id, which the last check relies on.
  EXPECT_TRUE(RunSync(ioc, GetEventually(client, "k", "v", milliseconds(10'000))));
  // The hung connection was given up, not waited out.
  EXPECT_NE(connection_id(), hung_id);
}

// A stand-in Sentinel: answers every command with the address of the master
// it names at that moment (SENTINEL get-master-addr-by-name's answer).
class FakeSentinel {
 public:
  // Listens on a port chosen by the kernel. If any step fails port_ stays 0, which the test
  // checks. The thread starts last, once the socket and port are in place, because Serve uses fd_
  // from its first pass.
  FakeSentinel() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        ::listen(fd_, 16) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeSentinel() {
    // Serve checks the flag at least every 20 ms while idle, since that is its poll timeout. The
    // listening socket is closed after the join so that the thread never polls a descriptor that
    // is already closed.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // May be called from the test thread while Serve is running; the atomic carries the new port
  // across, and later answers use it.
  void Name(int master_port) { master_ = master_port; }

 private:
  // Counts the complete commands (RESP arrays of bulk strings) at the front of `in`.
  static size_t TakeCommands(std::string& in) {
    // Counted commands are also removed from `in`, while an incomplete one stays for the next read
    // to finish. For "*2", "$3", "GET", "$1", "k", each followed by CRLF, `at` moves from 4 to 8,
    // 13, 17 and 20, which is the whole length, so 20 bytes are erased and n becomes 1.
    size_t n = 0;
    for (;;) {
      size_t at = 0;
      auto line = [&]() -> std::optional<std::string> {
        const size_t end = in.find("\r\n", at);
        if (end == std::string::npos) return std::nullopt;
        std::string text = in.substr(at, end - at);
        at = end + 2;
        return text;
      };
      const auto head = line();
      if (!head || head->empty() || (*head)[0] != '*') return n;
      const int parts = std::atoi(head->c_str() + 1);
      bool complete = true;
      for (int k = 0; k < parts && complete; ++k) {
        const auto size = line();
        if (!size) {
          complete = false;
          break;
        }
        // Skips the payload by its declared length plus its CRLF rather than searching for the
        // line end, since a bulk string may itself contain CRLF. `at` can land beyond the buffer,
        // which means the payload has not fully arrived.
        at += static_cast<size_t>(std::atoi(size->c_str() + 1)) + 2;
        complete = at <= in.size();
      }
      if (!complete) return n;
      in.erase(0, at);
      ++n;
    }
  }

  void Serve() {
    std::vector<std::pair<int, std::string>> clients;
    while (!stop_) {
      // Rebuilt on each pass with the listener at index 0 and clients[i - 1] at index i; the code
      // below depends on that pairing.
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.first, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      // A client accepted here is appended after fds was built, so the loop below does not reach
      // it until the next pass has polled it.
      if (fds[0].revents & POLLIN) clients.emplace_back(::accept(fd_, nullptr, nullptr), "");
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        auto& [fd, in] = clients[i - 1];
        char buf[4096];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        // Zero means the peer closed and a negative value an error. The entry is marked with -1
        // instead of being erased, because erasing inside the loop would shift the remaining
        // clients away from their poll entries.
        if (got <= 0) {
          ::close(fd);
          fd = -1;
          continue;
        }
        in.append(buf, static_cast<size_t>(got));
        // Read anew for each batch of input, so a change made by Name takes effect on connections
        // that are already open. For port 6379 the second bulk string is "$4" followed by "6379".
        const std::string port = std::to_string(master_.load());
        const std::string answer =
            "*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(port.size()) + "\r\n" + port + "\r\n";
        for (size_t n = TakeCommands(in); n > 0; --n) {
          if (::write(fd, answer.data(), answer.size()) < 0) break;
        }
      }
      std::erase_if(clients, [](const auto& c) { return c.first < 0; });
    }
    for (const auto& c : clients) ::close(c.first);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> master_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs one command on the server at `port` over a raw connection.
std::string RawCommand(int port, const std::string& command) {
  redisContext* c = redisConnect("127.0.0.1", port);
  std::string out = "no connection";
  if (c != nullptr && c->err == 0) {
    auto* r = static_cast<redisReply*>(redisCommand(c, command.c_str()));
    out = r == nullptr ? "no reply" : std::string(r->str != nullptr ? r->str : "", r->len);
    if (r != nullptr) freeReplyObject(r);
  }
  if (c != nullptr) redisFree(c);
  return out;
}

// A client of the master the Sentinels name "talent", with 1 s deadlines.
RedisConfig Following(std::vector<SentinelAddress> sentinels) {
  RedisConfig cfg;
  cfg.host.clear();
  cfg.sentinels = std::move(sentinels);
  cfg.master_name = "talent";
  cfg.timeout_ms = 1000;
  return cfg;
}

// The client asks the Sentinel for the master, asks again when the server it
// writes to turned replica (READONLY) or went away, and writes to the new
// master: each write goes through, at most once refused, and lands on the
// master the Sentinel names.
TEST(RedisSentinel, FollowsTheMasterTheSentinelNames) {
  PrivateRedis a;
  PrivateRedis b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_EQ(RawCommand(b.port(), "REPLICAOF 127.0.0.1 " + std::to_string(a.port())), "OK");
  FakeSentinel sentinel;
  ASSERT_GT(sentinel.port(), 0);
  sentinel.Name(a.port());

  asio::io_context ioc;
  Client client(ioc, Following({{.host = "127.0.0.1", .port = FreePort()},  // no Sentinel there
                                {.host = "127.0.0.1", .port = sentinel.port()}}));
  ASSERT_TRUE(RunSync(ioc, client.Set("k", "on-a")).ok());
  EXPECT_EQ(RawCommand(a.port(), "GET k"), "on-a");

  // Failover: b is promoted, a turns replica and refuses writes.
  ASSERT_EQ(RawCommand(b.port(), "REPLICAOF NO ONE"), "OK");
  ASSERT_EQ(RawCommand(a.port(), "REPLICAOF 127.0.0.1 " + std::to_string(b.port())), "OK");
  sentinel.Name(b.port());
  const Status moved = RunSync(ioc, client.Set("k", "on-b"));
  EXPECT_TRUE(moved.ok()) << moved.error().text;
  EXPECT_EQ(RawCommand(b.port(), "GET k"), "on-b");

  // The master dies and a is promoted: the next write after the lost
  // connection goes to a.
  ASSERT_EQ(RawCommand(a.port(), "REPLICAOF NO ONE"), "OK");
  sentinel.Name(a.port());
  b.Stop();
  int refused = 0;
  Status written = Error{"not tried"};
  for (int i = 0; i < 3 && !written.ok(); ++i) {
    written = RunSync(ioc, client.Set("k", "on-a-again"));
    if (!written.ok()) ++refused;
  }
  EXPECT_TRUE(written.ok()) << written.error().text;
  EXPECT_LE(refused, 1);
  EXPECT_EQ(RawCommand(a.port(), "GET k"), "on-a-again");
}

// Sentinel names another master while the old one still runs as a master
// (it is demoted only seconds later): nothing fails there, so only asking
// again moves the client. With the check, the first command after its period
// asks beside it and the next command goes to the new master; one still
// waiting on the old master (a WAIT that no replica answers) gets its answer
// from there. Without the check the client stays.
TEST(RedisSentinel, LeavesAReplacedMasterThatStillAnswers) {
  struct Case {
    int check_ms;
    bool moves;
  };
  for (const Case c : {Case{100, true}, Case{0, false}}) {
    SCOPED_TRACE("masterCheckMs " + std::to_string(c.check_ms));
    PrivateRedis a;
    PrivateRedis b;
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    FakeSentinel sentinel;
    ASSERT_GT(sentinel.port(), 0);
    sentinel.Name(a.port());

    asio::io_context ioc;
    RedisConfig cfg = Following({{.host = "127.0.0.1", .port = sentinel.port()}});
    cfg.master_check_ms = c.check_ms;
    Client client(ioc, cfg);
    ASSERT_TRUE(RunSync(ioc, client.Set("k", "first")).ok());
    EXPECT_EQ(RawCommand(a.port(), "GET k"), "first");

    sentinel.Name(b.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::vector<Command> wait;
    wait.push_back(Command{"WAIT", "1", "300"});
    const auto waited = RunSync(ioc, client.Pipeline(std::move(wait)));
    ASSERT_EQ(waited.size(), 1u);
    ASSERT_TRUE(waited[0].ok()) << waited[0].error().text;
    EXPECT_EQ(waited[0]->integer, 0);

    const Status st = RunSync(ioc, client.Set("k", "after"));
    ASSERT_TRUE(st.ok()) << st.error().text;
    EXPECT_EQ(RawCommand(a.port(), "GET k"), c.moves ? "first" : "after");
    EXPECT_EQ(RawCommand(b.port(), "GET k"), c.moves ? "after" : "");
  }
}

}  // namespace
}  // namespace talent::redis

namespace talent::redis {
namespace {

// Waits (at most 10 s) until the replica on `replica` has loaded what its
// master sent and follows its stream: before that it acknowledges nothing,
// though the master already lists it online.
bool AwaitReplicaLinkUp(int replica) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const std::string info = RawCommand(replica, "INFO replication");
    if (info.find("master_link_status:up") != std::string::npos &&
        info.find("master_sync_in_progress:0") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// Waits (at most 10 s) until the master on `master` counts `n` online replicas.
bool AwaitOnlineReplicas(int master, int n) {
  const std::string want = "connected_slaves:" + std::to_string(n);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const std::string info = RawCommand(master, "INFO replication");
    size_t online = 0;
    for (size_t at = info.find("state=online"); at != std::string::npos;
         at = info.find("state=online", at + 1)) {
      ++online;
    }
    if (info.find(want) != std::string::npos && online == static_cast<size_t>(n)) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// A session write is answered as done only once a replica holds it; a master
// left without its replicas (lost them, or was replaced by Sentinel and not
// told yet) does not acknowledge it, and with Sentinels the write is made
// again on the master they name.
TEST(RedisAcked, WritesAreAcknowledgedOnlyOnceAReplicaHoldsThem) {
  PrivateRedis a;
  PrivateRedis b;
  PrivateRedis c;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(c.Start());
  ASSERT_EQ(RawCommand(b.port(), "REPLICAOF 127.0.0.1 " + std::to_string(a.port())), "OK");
  ASSERT_TRUE(AwaitOnlineReplicas(a.port(), 1));
  ASSERT_TRUE(AwaitReplicaLinkUp(b.port()));

  asio::io_context ioc;
  RedisConfig cfg;
  cfg.port = a.port();
  // Generous, so that a busy machine's replica still answers in time; the
  // shortfalls below wait it out.
  cfg.timeout_ms = 3000;
  cfg.ack_replicas = 1;
  cfg.ack_timeout_ms = 1000;
  {
    Client client(ioc, cfg);
    const Status held = RunSync(ioc, client.SetExAcked("k", 60, "held"));
    EXPECT_TRUE(held.ok()) << held.error().text;
    EXPECT_EQ(RawCommand(b.port(), "GET k"), "held");

    // Two replicas asked for, one there: written, but not acknowledged.
    RedisConfig two = cfg;
    two.ack_replicas = 2;
    Client strict(ioc, two);
    const Status short_of_one = RunSync(ioc, strict.SetExAcked("k", 60, "two"));
    ASSERT_FALSE(short_of_one.ok());
    EXPECT_EQ(short_of_one.error().text, "redis: the write reached 1 of 2 replicas in 1000 ms");

    // None asked for: a plain SETEX, whatever the replicas.
    RedisConfig none = cfg;
    none.ack_replicas = 0;
    Client plain(ioc, none);
    EXPECT_TRUE(RunSync(ioc, plain.SetExAcked("k", 60, "plain")).ok());
  }

  // Sentinel has promoted b (with its own replica c); a has not been told and
  // still takes writes, which it will lose once it is turned into a replica.
  ASSERT_EQ(RawCommand(b.port(), "REPLICAOF NO ONE"), "OK");
  ASSERT_EQ(RawCommand(c.port(), "REPLICAOF 127.0.0.1 " + std::to_string(b.port())), "OK");
  ASSERT_TRUE(AwaitOnlineReplicas(b.port(), 1));
  ASSERT_TRUE(AwaitReplicaLinkUp(c.port()));
  ASSERT_TRUE(AwaitOnlineReplicas(a.port(), 0));
  FakeSentinel sentinel;
  ASSERT_GT(sentinel.port(), 0);
  sentinel.Name(a.port());
  RedisConfig followed = cfg;
  followed.host.clear();
  followed.sentinels = {{.host = "127.0.0.1", .port = sentinel.port()}};
  followed.master_name = "talent";
  Client client(ioc, followed);
  ASSERT_TRUE(RunSync(ioc, client.Set("warm", "up")).ok());  // connected to a
  sentinel.Name(b.port());
  const Status moved = RunSync(ioc, client.SetExAcked("session", 60, "kept"));
  EXPECT_TRUE(moved.ok()) << moved.error().text;
  EXPECT_EQ(RawCommand(c.port(), "GET session"), "kept");

  // Without Sentinels a master that lost its replicas answers the shortfall.
  RedisConfig quick = cfg;
  quick.ack_timeout_ms = 300;
  Client alone(ioc, quick);
  const Status lost = RunSync(ioc, alone.SetExAcked("session", 60, "lost"));
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().text, "redis: the write reached 0 of 1 replicas in 300 ms");
  EXPECT_EQ(lost.error().kind, ErrorKind::kUnreplicated);
}

}  // namespace
}  // namespace talent::redis
