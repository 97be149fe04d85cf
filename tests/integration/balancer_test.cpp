// One server deployed behind a load balancer: the balancer's PROXY protocol
// header names each caller (the duplicate guard and the access log see the
// caller, not the balancer), nothing else is read as one, and only the
// configured origins get cross-origin grants.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace talent::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The balancer's address (listed) and another local client (not listed);
// the whole of 127.0.0.0/8 is this machine.
constexpr const char* kBalancer = "127.0.0.2";
constexpr const char* kOther = "127.0.0.3";
constexpr int kReadTimeoutS = 1;
constexpr const char* kGuarded = "/vorsee/c/t/g/is-login";
constexpr const char* kOrigin = "https://admin.example.com";

const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: command (0x20 LOCAL, 0x21 PROXY), family and
// transport, then `rest` (addresses and extensions).
std::string V2(uint8_t command, uint8_t family, const std::string& rest) {
  std::string h = kSignature;
  h.push_back(static_cast<char>(command));
  h.push_back(static_cast<char>(family));
  h.push_back(static_cast<char>(rest.size() >> 8));
  h.push_back(static_cast<char>(rest.size() & 0xFF));
  return h + rest;
}

// PROXY over TCP from `caller` (IPv4 or IPv6 text) to the server.
std::string ProxyFrom(const std::string& caller) {
  std::string rest;
  if (caller.find(':') == std::string::npos) {
    in_addr src{}, dst{};
    inet_pton(AF_INET, caller.c_str(), &src);
    inet_pton(AF_INET, "127.0.0.1", &dst);
    rest.append(reinterpret_cast<const char*>(&src), 4);
    rest.append(reinterpret_cast<const char*>(&dst), 4);
  } else {
    in6_addr src{}, dst{};
    inet_pton(AF_INET6, caller.c_str(), &src);
    inet_pton(AF_INET6, "::1", &dst);
    rest.append(reinterpret_cast<const char*>(&src), 16);
    rest.append(reinterpret_cast<const char*>(&dst), 16);
  }
  rest += std::string("\xC7\x38\x20\x07", 4);  // ports 51000 and 8199
  return V2(0x21, caller.find(':') == std::string::npos ? 0x11 : 0x21, rest);
}

std::string Get(const std::string& target, bool close = true) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

struct Exchange {
  std::string answer;
  bool closed = false;  // by the server, before the time-out
  double seconds = 0;
};

// Connects from `source` (a loopback address), sends `bytes` and reads until
// the server closes the connection or `timeout_ms` pass.
Exchange ExchangeFrom(const std::string& source, int port, const std::string& bytes,
                      int timeout_ms = 5000) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect from " + source);
  }
  const auto start = Clock::now();
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!bytes.empty()) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  Exchange out;
  char buf[8192];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    // 0: the server closed; a reset closes too. A time-out is neither.
    out.closed = n == 0 || errno == ECONNRESET;
    break;
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return out;
}

// The envelope of a one-request answer (is-login writes a line before it).
nlohmann::json Envelope(const std::string& answer) {
  const size_t body = answer.find("\r\n\r\n");
  const size_t brace = answer.find('{', body == std::string::npos ? 0 : body);
  if (body == std::string::npos || brace == std::string::npos) return nullptr;
  return nlohmann::json::parse(answer.substr(brace), nullptr, false);
}

// Access-log lines as (client, route, status).
std::vector<std::tuple<std::string, std::string, int>> Logged(const ServerProcess& server) {
  std::vector<std::tuple<std::string, std::string, int>> out;
  std::istringstream in(server.AccessLogText());
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) {
      out.emplace_back(j.value("client", std::string()), j.value("route", std::string()),
                       j.value("status", 0));
    }
  }
  return out;
}

class Balancer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess;
    ServerOptions options;
    options.server_toml = "proxyProtocolFrom = [\"" + std::string(kBalancer) +
                          "\"]\nreadTimeout = " + std::to_string(kReadTimeoutS) +
                          "\ncorsAllowedOrigins = [\"" + kOrigin + "\"]\n";
    server_->Start(Env::Get().standin().base_url(), "", options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port(); }
  static ServerProcess* server_;
};

ServerProcess* Balancer::server_ = nullptr;

TEST_F(Balancer, EachCallerThroughTheBalancerIsItsOwnForTheGuardAndTheLog) {
  // Two talents behind one balancer send the same guarded request: both pass
  // the guard (and meet the login check); the first one's repeat within the
  // second is the guard's to refuse.
  const std::string a = "192.0.2.10", b = "192.0.2.11", c = "2001:db8::7";
  const auto first = ExchangeFrom(kBalancer, port(), ProxyFrom(a) + Get(kGuarded));
  const auto other = ExchangeFrom(kBalancer, port(), ProxyFrom(b) + Get(kGuarded));
  const auto repeat = ExchangeFrom(kBalancer, port(), ProxyFrom(a) + Get(kGuarded));
  const auto v6 = ExchangeFrom(kBalancer, port(), ProxyFrom(c) + Get(kGuarded));
  const nlohmann::json login_check = {{"code", 403}, {"msg", "请重新登录"}};
  EXPECT_EQ(Envelope(first.answer), login_check) << first.answer;
  EXPECT_EQ(Envelope(other.answer), login_check) << other.answer;
  EXPECT_EQ(Envelope(repeat.answer), (nlohmann::json{{"code", 500}, {"msg", "操作过于频繁"}}))
      << repeat.answer;
  EXPECT_EQ(Envelope(v6.answer), login_check) << v6.answer;

  // The balancer's health check (LOCAL) is its own; and one header stands for
  // every request of its connection.
  const auto check = ExchangeFrom(kBalancer, port(), V2(0x20, 0x00, "") + Get("/readyz"));
  EXPECT_TRUE(check.answer.starts_with("HTTP/1.1 200")) << check.answer;
  const auto kept = ExchangeFrom(kBalancer, port(),
                                 ProxyFrom("192.0.2.12") + Get("/healthz", false) + Get("/ping"));
  EXPECT_EQ(kept.answer.find("HTTP/1.1 200"), 0u) << kept.answer;
  EXPECT_NE(kept.answer.find("HTTP/1.1 200", 1), std::string::npos) << kept.answer;

  using Line = std::tuple<std::string, std::string, int>;
  const auto lines = Logged(*server_);
  auto count = [&lines](const Line& want) { return std::count(lines.begin(), lines.end(), want); };
  EXPECT_EQ(count({a, kGuarded, 200}), 2);
  EXPECT_EQ(count({b, kGuarded, 200}), 1);
  EXPECT_EQ(count({c, kGuarded, 200}), 1);
  EXPECT_EQ(count({kBalancer, "/readyz", 200}), 1);
  EXPECT_EQ(count({"192.0.2.12", "/healthz", 200}), 1);
  EXPECT_EQ(count({"192.0.2.12", "/ping", 200}), 1);
  EXPECT_EQ(count({kBalancer, kGuarded, 200}), 0);
}

TEST_F(Balancer, AnUnlistedSourceIsItselfAndItsHeaderABadRequest) {
  const auto plain = ExchangeFrom(kOther, port(), Get("/healthz"));
  EXPECT_TRUE(plain.answer.starts_with("HTTP/1.1 200")) << plain.answer;
  const auto forged = ExchangeFrom(kOther, port(), ProxyFrom("192.0.2.66") + Get("/healthz"));
  EXPECT_TRUE(forged.answer.starts_with("HTTP/1.1 400")) << forged.answer;

  const auto lines = Logged(*server_);
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::make_tuple(kOther, "/healthz", 200)),
            lines.end());
  for (const auto& [client, route, status] : lines) EXPECT_NE(client, "192.0.2.66");
}

TEST_F(Balancer, WithoutAValidHeaderTheBalancersConnectionIsClosedUnanswered) {
  struct Case {
    std::string what, bytes;
  };
  std::string bad_version = ProxyFrom("192.0.2.20");
  bad_version[12] = 0x11;
  std::string bad_command = ProxyFrom("192.0.2.20");
  bad_command[12] = 0x2F;
  std::string bad_family = ProxyFrom("192.0.2.20");
  bad_family[13] = 0x51;
  std::string bad_signature = ProxyFrom("192.0.2.20");
  bad_signature[9] = 'X';
  const std::vector<Case> cases = {
      {"no header: a plain request", Get("/healthz")},
      {"the text form of the header",
       "PROXY TCP4 192.0.2.20 127.0.0.1 51000 8199\r\n" + Get("/healthz")},
      {"a wrong signature", bad_signature + Get("/healthz")},
      {"version 1 in the binary form", bad_version + Get("/healthz")},
      {"an unknown command", bad_command + Get("/healthz")},
      {"an unknown family", bad_family + Get("/healthz")},
      {"a length shorter than IPv4's addresses",
       V2(0x21, 0x11, std::string("\xC0\x00\x02\x14", 4)) + Get("/healthz")},
      // Truncated, then silent: closed at the read time-out, never held open.
      {"nothing at all", ""},
      {"half a signature", kSignature.substr(0, 6)},
      {"a preamble without its addresses", ProxyFrom("192.0.2.20").substr(0, 20)},
  };
  for (const auto& c : cases) {
    const auto got = ExchangeFrom(kBalancer, port(), c.bytes, 10000);
    EXPECT_TRUE(got.closed) << c.what;
    EXPECT_EQ(got.answer, "") << c.what;
    EXPECT_LT(got.seconds, kReadTimeoutS + 3.0) << c.what;
  }
  // The server goes on serving the balancer and everyone else.
  const auto after = ExchangeFrom(kBalancer, port(), ProxyFrom("192.0.2.21") + Get("/healthz"));
  EXPECT_TRUE(after.answer.starts_with("HTTP/1.1 200")) << after.answer;
  EXPECT_EQ(Http(port(), "GET", "/healthz").status, 200);
  const std::string log = server_->StderrText();
  EXPECT_NE(log.find("connection from 127.0.0.2: no valid PROXY protocol header; closed"),
            std::string::npos)
      << log;
}

TEST_F(Balancer, OnlyTheConfiguredOriginsGetCrossOriginGrants) {
  const auto listed = Http(port(), "GET", "/healthz", "", {{"Origin", kOrigin}});
  EXPECT_EQ(listed.Header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(listed.Header("Access-Control-Allow-Credentials"), "true");
  const auto preflight = Http(port(), "OPTIONS", kGuarded, "", {{"Origin", kOrigin}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), kOrigin);

  for (const std::string origin : {"https://evil.example", "https://admin.example.com.evil.example",
                                   "http://admin.example.com"}) {
    const auto get = Http(port(), "GET", "/healthz", "", {{"Origin", origin}});
    EXPECT_EQ(get.status, 200) << origin;
    EXPECT_FALSE(get.Header("Access-Control-Allow-Origin").has_value()) << origin;
    EXPECT_FALSE(get.Header("Access-Control-Allow-Credentials").has_value()) << origin;
    const auto pre = Http(port(), "OPTIONS", kGuarded, "", {{"Origin", origin}});
    EXPECT_EQ(pre.status, 200) << origin;
    EXPECT_FALSE(pre.Header("Access-Control-Allow-Origin").has_value()) << origin;
    EXPECT_FALSE(pre.Header("Access-Control-Allow-Methods").has_value()) << origin;
  }
}

}  // namespace
}  // namespace talent::testing
