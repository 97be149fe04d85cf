// The server under stress from its peers and clients: silent or hung
// neighbours cost only the requests that wait on them, the process stops
// gracefully, and every answer is well formed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace talent::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a test cannot shift a measured bound.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A loopback port that accepts connections (the kernel completes them into the
// backlog) but never reads or answers: a hung server.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0 at bind, which lets the kernel pick a free one; getsockname then
    // writes the chosen port back into addr. Connects complete in the backlog although nothing
    // ever calls accept.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 128) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent peer: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A free port nobody listens on: connections are refused at once.
int ClosedPort() {
  // The return value is copied before p is destroyed, so the caller gets the number of a port
  // whose listener has just closed.
  SilentPeer p;
  return p.port();
}

// Opens a connection and keeps it open without sending anything.
class IdleConnection {
 public:
  explicit IdleConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Success means that the kernel has finished the handshake, not that the server has counted
    // the connection. A test that depends on the count waits for it with AwaitOpenConnections.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~IdleConnection() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    // With fd_ at -1 a second Close, such as the destructor's, does nothing; otherwise it could
    // close a descriptor that has since been reused.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

HttpReply TimedGet(int port, const std::string& target, double& seconds,
                   const HeaderList& headers = {}) {
  const auto start = Clock::now();
  auto r = Http(port, "GET", target, "", headers);
  seconds = SecondsSince(start);
  return r;
}

TEST(Resilience, SilentWechatCostsOnlyTheLoginsWaitingOnIt) {
  auto& env = Env::Get();
  auto caller = env.Login(Env::UniqueCode());
  env.standin().Override({{"path", "/sns/jscode2session"}, {"mode", "no_answer"}});
  std::vector<std::future<HttpReply>> logins;
  for (int i = 0; i < 20; ++i) {
    logins.push_back(std::async(std::launch::async, [i] {
      const nlohmann::json body = {{"code", Env::UniqueCode("silent" + std::to_string(i))},
                                   {"nickname", "n"},
                                   {"avatar", "a"},
                                   {"gender", 1}};
      return Http(Env::Get().port(), "POST", "/vorsee/c/p/login", body.dump(),
                  {{"Content-Type", "application/json"}});
    }));
  }
  // While twenty logins wait on a peer that never answers, other routes answer
  // at their usual pace (the bound is generous: a login waits 2 s here).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 5; ++i) {
    double ping_s = 0, read_s = 0;
    EXPECT_EQ(TimedGet(env.port(), "/ping", ping_s).status, 200);
    auto info = caller.Get("/vorsee/c/t/g/get-talent-info");
    const auto start = Clock::now();
    info = caller.Get("/vorsee/c/t/g/get-talent-info");
    read_s = SecondsSince(start);
    EXPECT_EQ(info.Json()["code"], 0) << info.body;
    EXPECT_LT(ping_s, 1.0);
    EXPECT_LT(read_s, 1.0);
  }
  for (auto& f : logins) {
    auto r = f.get();
    // A failed login is still HTTP 200; the failure is in the JSON code.
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.Json()["code"], 0) << r.body;  // the login fails with its own code
  }
  // Reset waits until the last login has returned, so that none of them meets the normal answer.
  env.standin().Reset();
}

TEST(Resilience, HungRedisCostsOnlyTheRequestsThatNeedIt) {
  // Declared before the server, so destroyed after it: the Redis port stays hung, and does not
  // start refusing, for the server's whole life.
  SilentPeer redis;
  ServerProcess server;
  ServerOptions options;
  options.redis_port = redis.port();
  server.Start(Env::Get().standin().base_url(), "", options);
  std::vector<std::future<HttpReply>> guarded;
  for (int i = 0; i < 10; ++i) {
    guarded.push_back(std::async(std::launch::async, [&server, i] {
      return Http(server.port(), "GET", "/vorsee/c/t/g/get-talent-info?i=" + std::to_string(i), "",
                  {{"Token", "t"}, {"Cookie", "session=s"}});
    }));
  }
  // Gives the ten requests time to reach their wait on Redis, so that the ping is timed while they
  // are pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double ping_s = 0;
  EXPECT_EQ(TimedGet(server.port(), "/ping", ping_s).status, 200);
  EXPECT_LT(ping_s, 0.5);
  for (auto& f : guarded) {
    auto r = f.get();
    // The session cannot be read: an internal failure, answered with the fixed line.
    EXPECT_EQ(r.status, 500) << r.body;
  }
}

TEST(Resilience, HungOrLostDatabaseCostsOnlyItsRequestsAndNamesNoServer) {
  SilentPeer hung;
  const int refused = ClosedPort();
  // The two ports fail differently: the hung one accepts and stays silent, so a timeout has to end
  // the wait, while the refused one fails at once. Each gets a server of its own.
  for (const int db_port : {hung.port(), refused}) {
    ServerProcess server;
    ServerOptions options;
    options.mysql_port = db_port;
    // Short limits keep the reads from waiting long on the silent port. Which limit runs out first
    // decides which of the three error texts below a read gets, so the test accepts each of them.
    options.database_toml = "connectTimeout = 1\nqueryTimeoutMs = 600\nacquireTimeoutMs = 600\n";
    server.Start(Env::Get().standin().base_url(), "", options);
    std::vector<std::future<HttpReply>> reads;
    for (int i = 0; i < 6; ++i) {
      reads.push_back(std::async(std::launch::async, [&server, i] {
        // This route answers the database's error text as it is.
        return Http(server.port(), "GET", "/douyinauth?code=c&state=" + std::to_string(i));
      }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double ping_s = 0;
    EXPECT_EQ(TimedGet(server.port(), "/ping", ping_s).status, 200);
    EXPECT_LT(ping_s, 0.5) << "db port " << db_port;
    for (auto& f : reads) {
      auto r = f.get();
      // A failed ASSERT leaves the test early. The futures are declared after the server, so they
      // are destroyed first, and each waits for its thread, which still uses the server.
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(r.body.find("\"error\":\"database unavailable\"") != std::string::npos ||
                  r.body.find("\"error\":\"database query timed out\"") != std::string::npos ||
                  r.body.find("\"error\":\"database pool exhausted\"") != std::string::npos)
          << r.body;
      EXPECT_EQ(r.body.find("127.0.0.1"), std::string::npos) << r.body;
      // Looks for the port this round was configured with, since a connection error passed on
      // unchanged could name it.
      EXPECT_EQ(r.body.find(std::to_string(db_port)), std::string::npos) << r.body;
    }
    const auto tables = Http(server.port(), "GET", "/vorsee/c/g/get-info-tables");
    EXPECT_NE(tables.Json()["code"], 0) << tables.body;
  }
}

TEST(Resilience, SigtermLetsARunningRequestAnswerThenExitsZero) {
  ServerProcess server;
  server.Start(Env::Get().standin().base_url());
  const nlohmann::json answer = {{"openid", "o-term-" + Env::UniqueSuffix()},
                                 {"session_key", "k-term"}};
  // The answer is held back 1200 ms and the signal goes out after about 400 ms, so the login is
  // still waiting when the shutdown starts. Without the delay it could finish first, and the test
  // would show nothing about draining.
  Env::Get().standin().Override(
      {{"path", "/sns/jscode2session"}, {"delay_ms", 1200}, {"body", answer.dump()}});
  const std::string code = Env::UniqueCode("term");
  auto login = std::async(std::launch::async, [&] {
    const nlohmann::json body = {{"code", code}, {"nickname", "n"}, {"avatar", "a"}, {"gender", 1}};
    return Http(server.port(), "POST", "/vorsee/c/p/login", body.dump(),
                {{"Content-Type", "application/json"}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Called before login.get(), because the login has to be open while the server stops.
  const int status = server.Terminate(10000);
  const auto r = login.get();
  Env::Get().standin().Reset();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["code"], 0) << r.body;
  EXPECT_EQ(status, 0);
}

// Sends the headers of a request whose body then comes one byte every 50 ms,
// until the server closes the connection or `limit` passes.
class TricklingBody {
 public:
  // The thread starts in the initializer list and uses sent_ through `this`, so sent_ has to stay
  // declared before done_: members are initialized in declaration order.
  TricklingBody(int port, std::chrono::milliseconds limit)
      : done_(std::async(std::launch::async, [this, port, limit] { Send(port, limit); })) {}
  // Waits for Send to return, about the whole limit if the server keeps the connection open, so
  // the thread does not outlive the object it writes to.
  ~TricklingBody() { done_.wait(); }
  int sent() const { return sent_.load(); }

 private:
  void Send(int port, std::chrono::milliseconds limit) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    // Content-Length promises 1000 bytes. At one byte per 50 ms they would take 50 s, so under the
    // 4 s limit used below about 80 go out at most and the request never completes.
    const std::string head =
        "POST /vorsee/c/p/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000\r\n\r\n";
    const auto end = Clock::now() + limit;
    // MSG_NOSIGNAL makes a send on a closed connection return an error, which ends the loop; a
    // SIGPIPE would end the whole test process.
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      while (Clock::now() < end && send(fd, "x", 1, MSG_NOSIGNAL) == 1) {
        ++sent_;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    close(fd);
  }

  // Written by the sending thread and polled by the test, hence atomic. It counts bytes handed to
  // the kernel, not bytes the server has read.
  std::atomic<int> sent_{0};
  std::future<void> done_;
};

TEST(Resilience, SigtermPastTheDeadlineEndsStuckRequestsBeforeTeardown) {
  ServerProcess server;
  ServerOptions options;
  // The login's 5000 ms delay and the 4 s upload both run well past these 500 ms, so the server
  // has to end both requests itself.
  options.server_toml = "shutdownTimeoutMs = 500\n";
  server.Start(Env::Get().standin().base_url(), "", options);
  auto& standin = Env::Get().standin();
  // The count may include logins of earlier tests, so the loop below waits for a rise above this
  // baseline. A path without an entry counts as 0.
  const int logins_before =
      standin.Calls().value("/sns/jscode2session", nlohmann::json::object()).value("count", 0);
  const nlohmann::json answer = {{"openid", "o-late-" + Env::UniqueSuffix()},
                                 {"session_key", "k-late"}};
  standin.Override({{"path", "/sns/jscode2session"}, {"delay_ms", 5000}, {"body", answer.dump()}});
  const nlohmann::json body = {
      {"code", Env::UniqueCode("late")}, {"nickname", "n"}, {"avatar", "a"}, {"gender", 1}};
  auto login = std::async(std::launch::async, [&] {
    return RawExchange(server.port(),
                       "POST /vorsee/c/p/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                       "application/json\r\nContent-Length: " +
                           std::to_string(body.dump().size()) + "\r\n\r\n" + body.dump(),
                       8000);
  });
  TricklingBody upload(server.port(), std::chrono::seconds(4));
  // Both requests are in flight: the login waits on WeChat, the body is arriving.
  for (int i = 0; i < 250; ++i) {
    const int logins =
        standin.Calls().value("/sns/jscode2session", nlohmann::json::object()).value("count", 0);
    if (logins > logins_before && upload.sent() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int status = server.Terminate(10000);
  // Waits for the client thread; the reply is not checked, as the server may cut this connection
  // without one.
  login.get();
  standin.Reset();
  const std::string log = server.StderrText();
  EXPECT_NE(log.find("stopping with 2 connection(s) still busy"), std::string::npos) << log;
  EXPECT_EQ(status, 0) << log;
  // In a build with sanitizers, a request that touches freed state during teardown would be
  // reported on stderr and found here.
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error"}) {
    EXPECT_EQ(log.find(report), std::string::npos) << log;
  }
}

TEST(Resilience, UnreadStdoutHoldsNoRequest) {
  ServerProcess server;
  ServerOptions options;
  options.stdout_pipe = true;
  // Several I/O threads, whatever the machine: lines of requests served by
  // different threads still leave in the order the requests came. Each
  // thread holds the lines of two listings, fewer than it is given.
  options.server_toml = "logQueueLines = 8\nioThreads = 8\n";
  server.Start(Env::Get().standin().base_url(), "", options);
  const Caller caller = LoginAt(server.port(), Env::UniqueCode("pipe"));
  // Each listing prints its search value: forty lines of 8 KB are far more
  // than the pipe holds, and more lines than the log queue.
  const std::string filler(8000, 'x');
  const int kListings = 40;
  for (int i = 0; i < kListings; ++i) {
    const std::string out = RawExchange(
        server.port(),
        "GET /vorsee/c/g/get-project-list?idx=0&cnt=1&searchvalue=line" + std::to_string(i) + "-" +
            filler + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        2000);
    ASSERT_TRUE(out.starts_with("HTTP/1.1 200")) << "listing " << i << " unanswered";
  }
  for (int i = 0; i < 3; ++i) {
    double ping_s = 0;
    EXPECT_EQ(TimedGet(server.port(), "/ping", ping_s).status, 200);
    EXPECT_LT(ping_s, 1.0);
    double read_s = 0;
    const auto info =
        TimedGet(server.port(), "/vorsee/c/t/g/get-talent-info?n=" + std::to_string(i), read_s,
                 caller.Auth());
    EXPECT_EQ(info.Json()["code"], 0) << info.body;
    EXPECT_LT(read_s, 1.0);
  }
  // Read again, the pipe gets the lines that were kept, in the order they were
  // logged, and the standard log counts the ones dropped.
  const std::string last = "searchValue:line" + std::to_string(kListings - 1) + "-";
  const std::string out = server.ReadStdoutPipe(last, 10000);
  ASSERT_NE(out.find(last), std::string::npos);
  int previous = -1;
  for (size_t at = out.find("searchValue:line"); at != std::string::npos;
       at = out.find("searchValue:line", at + 1)) {
    const int n = std::atoi(out.c_str() + at + std::strlen("searchValue:line"));
    EXPECT_GT(n, previous) << "lines out of order";
    previous = n;
  }
  std::string log;
  for (int i = 0; i < 100 && log.find("log queue full: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = server.StderrText();
  }
  EXPECT_NE(log.find("line(s) dropped"), std::string::npos) << log;
  EXPECT_EQ(server.Terminate(10000), 0);
}

// The server's count of open public connections, from its metrics.
int OpenConnections(const ServerProcess& server) {
  const std::string series = "talent_http_connections_open ";
  const std::string body = Http(server.admin_port(), "GET", "/metrics").body;
  // The leading newline ties the match to the start of a line, which skips the "# HELP" and "#
  // TYPE" lines naming the same series. The value starts after that newline and the series name
  // with its space.
  const size_t at = body.find("\n" + series);
  // A missing series gives -1, which equals no count a test waits for, so AwaitOpenConnections
  // keeps polling.
  if (at == std::string::npos) return -1;
  return std::stoi(body.substr(at + 1 + series.size()));
}

// Waits (at most 10 s) until the server counts `n` open connections.
void AwaitOpenConnections(const ServerProcess& server, int n) {
  int seen = -1;
  for (int i = 0; i < 500 && (seen = OpenConnections(server)) != n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A failed ASSERT returns from this helper alone; the calling test goes on, with the failure
  // recorded.
  ASSERT_EQ(seen, n);
}

TEST(Resilience, ConnectionsOverTheCapAreAnswered503) {
  ServerProcess server;
  ServerOptions options;
  options.server_toml = "maxConnections = 2\n";
  server.Start(Env::Get().standin().base_url(), "", options);
  // The start-up probe's connection holds a place until the server has read
  // its close; two idle connections taken before that would leave the second
  // refused and the cap seemingly loose.
  AwaitOpenConnections(server, 0);
  auto first = std::make_unique<IdleConnection>(server.port());
  IdleConnection second(server.port());
  AwaitOpenConnections(server, 2);
  for (int i = 0; i < 5; ++i) {
    const std::string over = RawExchange(
        server.port(), "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2000);
    EXPECT_TRUE(over.starts_with("HTTP/1.1 503 ")) << over;
    EXPECT_NE(over.find("Access-Control-Allow-Origin: *"), std::string::npos) << over;
  }
  // The refused connections must not take places of their own, and the two idle ones must still
  // hold theirs without having sent a byte.
  EXPECT_EQ(OpenConnections(server), 2);
  first->Close();
  // The ping needs the freed place; sent before the server has noticed the close, it could still
  // be answered 503.
  AwaitOpenConnections(server, 1);
  EXPECT_EQ(Http(server.port(), "GET", "/ping").status, 200);
}

TEST(Resilience, HeadOnKeepAliveThenAnotherRequest) {
  const std::string two =
      "HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string out = RawExchange(Env::Get().port(), two);
  // Searching from index 1 skips the first status line, so this finds where the GET answer starts.
  // A body sent with the HEAD answer would end up in `head` and fail the check on its ending.
  const size_t second = out.find("HTTP/1.1 ", 1);
  ASSERT_NE(second, std::string::npos) << out;
  const std::string head = out.substr(0, second);
  const std::string get = out.substr(second);
  // The HEAD answer ends with its headers; its Content-Length is the GET body's.
  ASSERT_TRUE(head.ends_with("\r\n\r\n")) << head;
  const size_t body_at = get.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  const std::string get_body = get.substr(body_at + 4);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(get_body.size())), std::string::npos)
      << head;
  EXPECT_TRUE(get.starts_with("HTTP/1.1 200")) << get;
}

TEST(Resilience, RefusalsCarryCrossOriginHeaders) {
  ServerProcess server;
  ServerOptions options;
  options.server_toml = "clientMaxBodySize = 1024\n";
  server.Start(Env::Get().standin().base_url(), "", options);
  // 4096 bytes exceed the 1024 allowed. The refusal must still name the request's origin, or a
  // browser would hide the status from the page's script.
  const std::string big(4096, 'x');
  const std::string raw =
      "POST /vorsee/c/p/login HTTP/1.1\r\nHost: x\r\nOrigin: https://o.example\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(big.size()) + "\r\n\r\n" + big;
  const std::string out = RawExchange(server.port(), raw);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 413")) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Origin: https://o.example"), std::string::npos) << out;

  // This input carries no Origin header to echo, so the wildcard is expected.
  const std::string bad = RawExchange(server.port(), "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400")) << bad;
  EXPECT_NE(bad.find("Access-Control-Allow-Origin: *"), std::string::npos) << bad;
}

TEST(Resilience, MultipartLogin) {
  const std::string code = Env::UniqueCode("multi");
  std::string body;
  // Each part is the delimiter, one header, a blank line and the value; the last delimiter ends in
  // two more dashes. Boundaries are case-sensitive, so the mixed case fails a server that
  // lowercases the header.
  auto field = [&body](const std::string& name, const std::string& value) {
    body +=
        "--BoUnD\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  field("code", code);
  field("nickname", "多部分");
  field("avatar", "https://img.example/m.png");
  field("gender", "2");
  body += "--BoUnD--\r\n";
  auto r = Http(Env::Get().port(), "POST", "/vorsee/c/p/login", body,
                {{"Content-Type", "multipart/form-data; boundary=BoUnD"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["code"], 0) << r.body;
  const auto rows =
      Sql("SELECT talent_wx_nickname FROM vorsee_talent_info WHERE talent_wx_openid = ?",
          {db::V("standin-openid-" + code)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(db::AsString(rows[0].at(0)), "多部分");
}

}  // namespace
}  // namespace talent::testing
