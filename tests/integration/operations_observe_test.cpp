// Operations seen from outside: liveness and readiness, the metrics scrape,
// the access log and request ids, the admin listener.
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace talent::testing {
namespace {

int Port() { return Env::Get().port(); }
int AdminPort() { return Env::Get().server().admin_port(); }

void RunCommand(const char* env_name) {
  const char* cmd = std::getenv(env_name);
  ASSERT_TRUE(cmd && *cmd) << env_name << " is not set: run through scripts/test.sh";
  ASSERT_EQ(std::system(cmd), 0) << cmd;
}

// Repeats `probe` until it returns true or `bound` passes; true when it did.
template <class F>
bool WaitFor(F probe, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<std::string> Failing(const HttpReply& r) {
  return r.Json().at("failing").get<std::vector<std::string>>();
}

TEST(OpsHealth, LivenessAndReadinessAnswerWithoutGuards) {
  const auto live = Http(Port(), "GET", "/healthz");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.Json(), nlohmann::json::parse(R"({"status":"ok","failing":[]})"));
  const auto ready = Http(Port(), "GET", "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.Json(), nlohmann::json::parse(R"({"status":"ready","failing":[]})"));
  // Neither is served on the admin listener, nor the admin routes publicly.
  EXPECT_EQ(Http(AdminPort(), "GET", "/readyz").status, 404);
  EXPECT_EQ(Http(Port(), "GET", "/metrics").status, 404);
}

// Readiness names Redis while it is down and turns back when it returns; a
// standard-log line written for a request after it waited on Redis carries
// that request's id.
TEST(OpsRedisDown, ReadinessFollowsRedisAndLogLinesCarryTheRequestId) {
  auto caller = Env::Get().Login(Env::UniqueCode());
  RunCommand("TALENT_TEST_STOP_REDIS_CMD");
  HttpReply down;
  EXPECT_TRUE(WaitFor(
      [&] {
        down = Http(Port(), "GET", "/readyz");
        return down.status == 503;
      },
      std::chrono::seconds(10)))
      << down.body;
  EXPECT_EQ(Failing(down), std::vector<std::string>{"redis"}) << down.body;
  EXPECT_EQ(down.Json().at("status"), "unready");
  EXPECT_EQ(Http(Port(), "GET", "/healthz").status, 200);

  const std::string id = "redis-down." + Env::UniqueSuffix();
  HeaderList headers = caller.Auth();
  headers.emplace_back("X-Request-Id", id);
  const auto refused =
      Http(Port(), "GET", "/vorsee/c/t/g/is-login?r=" + Env::UniqueSuffix(), "", headers);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.Header("X-Request-Id"), id);

  RunCommand("TALENT_TEST_START_REDIS_CMD");
  HttpReply up;
  EXPECT_TRUE(WaitFor(
      [&] {
        up = Http(Port(), "GET", "/readyz");
        return up.status == 200;
      },
      std::chrono::seconds(10)))
      << up.body;
  const std::string log = Env::Get().server().StderrText();
  EXPECT_NE(log.find("[" + id + "] GET /vorsee/c/t/g/is-login: session read failed"),
            std::string::npos)
      << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

// SIGTERM turns readiness to 503 at once, while the listener still accepts and
// serves for server.stopDelayMs; then the server stops cleanly.
TEST(OpsHealth, ReadinessTurnsAtSigtermBeforeTheListenerCloses) {
  ServerProcess server;
  ServerOptions options;
  options.stop_delay_ms = 3000;
  server.Start(Env::Get().standin().base_url(), "", options);
  ASSERT_EQ(Http(server.port(), "GET", "/readyz").status, 200);
  const auto signalled = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  HttpReply stopping;
  EXPECT_TRUE(WaitFor(
      [&] {
        stopping = Http(server.port(), "GET", "/readyz");
        return stopping.status == 503;
      },
      std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(2500));
  EXPECT_EQ(stopping.Json(),
            nlohmann::json::parse(R"({"status":"stopping","failing":["shutdown"]})"));
  // Other requests are still served meanwhile.
  EXPECT_EQ(Http(server.port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(server.Terminate(15000), 0);
}

// The value of one series ("name{labels}") in a scrape; 0 when absent.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return 0;
}

std::string Scrape() {
  const auto r = Http(AdminPort(), "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  return r.body;
}

// A real scrape passes promtool, and the counters move by exactly the
// requests made between two scrapes (admin requests are not counted).
TEST(OpsMetrics, ScrapePassesPromtoolAndCountsExactlyTheRequestsMade) {
  const auto caller = Env::Get().Login(Env::UniqueCode());  // its session and its token
  const std::string before = Scrape();

  for (int i = 0; i < 3; ++i) ASSERT_EQ(Http(Port(), "GET", "/healthz").status, 200);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Http(Port(), "GET", "/no/such/route?x=1").status, 404);
  // Refused by the login guard: envelope code 403.
  ASSERT_EQ(Http(Port(), "GET", "/vorsee/c/t/g/is-login?m=" + Env::UniqueSuffix()).status, 200);
  // One call to the stand-in's jscode2session.
  (void)Env::Get().Login(Env::UniqueCode());
  ASSERT_EQ(caller.Get("/vorsee/c/t/g/is-login").status, 200);

  const std::string after = Scrape();
  struct Case {
    std::string series;
    double moved;
  };
  const std::vector<Case> cases = {
      {R"(talent_http_requests_total{method="GET",route="/healthz",status="200",code="none"})", 3},
      {R"(talent_http_request_duration_seconds_count{method="GET",route="/healthz"})", 3},
      {R"(talent_http_requests_total{method="any",route="unmatched",status="404",code="none"})", 2},
      {R"(talent_http_requests_total{method="GET",route="/vorsee/c/t/g/is-login",status="200",code="403"})",
       1},
      {R"(talent_http_requests_total{method="GET",route="/vorsee/c/t/g/is-login",status="200",code="0"})",
       1},
      {R"(talent_http_requests_total{method="POST",route="/vorsee/c/p/login",status="200",code="0"})",
       1},
      {R"(talent_guard_refusals_total{guard="login"})", 1},
      {R"(talent_guard_refusals_total{guard="duplicate"})", 0},
      {R"(talent_outgoing_requests_total{peer="wechat",endpoint="/sns/jscode2session",outcome="ok"})",
       1},
      {R"(talent_outgoing_request_duration_seconds_count{peer="wechat",endpoint="/sns/jscode2session"})",
       1},
      {"talent_http_requests_in_flight", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sample(after, c.series) - Sample(before, c.series), c.moved) << c.series;
  }
  EXPECT_EQ(Sample(after, "talent_http_requests_in_flight"), 0);
  EXPECT_GT(Sample(after, "talent_db_statements_total"),
            Sample(before, "talent_db_statements_total"));
  EXPECT_GT(Sample(after, "talent_redis_commands_total"),
            Sample(before, "talent_redis_commands_total"));
  EXPECT_GT(Sample(after, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Sample(after, "process_open_fds"), 0);
  // Labels come from the route table: never a raw path or a query.
  EXPECT_EQ(after.find("/no/such/route"), std::string::npos);
  EXPECT_EQ(after.find("route=\"/metrics\""), std::string::npos);

  const std::string path = Env::Get().server().dir() + "/scrape.txt";
  std::ofstream(path) << after;
  FILE* pipe = ::popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

// One JSON line per request with its id (the caller's when well formed, the
// server's otherwise, echoed in the answer); never the Token header, the
// session id or a query value.
TEST(OpsAccessLog, OneLinePerRequestWithItsIdAndNoSecrets) {
  const auto caller = Env::Get().Login(Env::UniqueCode());
  const std::string query_value = "q" + Env::UniqueSuffix();
  struct Case {
    std::string sent;  // X-Request-Id; empty: none
    bool kept;
  };
  const std::vector<Case> cases = {
      {"req-" + Env::UniqueSuffix() + "_A.b", true},
      {std::string(64, 'x'), true},
      {"", false},
      {"has space", false},
      {std::string(65, 'y'), false},
      {"semi;colon", false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    HeaderList headers = caller.Auth();
    if (!c.sent.empty()) headers.emplace_back("X-Request-Id", c.sent);
    const auto r =
        Http(Port(), "GET",
             "/vorsee/c/t/g/get-talent-info?secret=" + query_value + "&n=" + Env::UniqueSuffix(),
             "", headers);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto echoed = r.Header("X-Request-Id");
    ASSERT_TRUE(echoed.has_value());
    if (c.kept) {
      EXPECT_EQ(*echoed, c.sent);
    } else {
      EXPECT_NE(*echoed, c.sent);
      EXPECT_EQ(echoed->size(), 16u) << *echoed;
      EXPECT_EQ(echoed->find_first_not_of("0123456789abcdef"), std::string::npos) << *echoed;
    }
    ids.push_back(*echoed);
  }
  EXPECT_NE(ids[2], ids[3]);

  const std::string log = Env::Get().server().AccessLogText();
  for (const std::string& secret : {caller.token, caller.session_id, query_value}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the access log holds " << secret;
  }
  for (const auto& id : ids) {
    int lines = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      const auto j = nlohmann::json::parse(line);
      if (j.at("request_id") != id) continue;
      ++lines;
      EXPECT_EQ(j.at("method"), "GET");
      EXPECT_EQ(j.at("route"), "/vorsee/c/t/g/get-talent-info");
      EXPECT_EQ(j.at("status"), 200);
      EXPECT_EQ(j.at("code"), 0);
      EXPECT_EQ(j.at("client"), "127.0.0.1");
      EXPECT_EQ(j.at("bytes_in"), 0);
      EXPECT_GT(j.at("bytes_out").get<int>(), 0);
      EXPECT_GE(j.at("duration_ms").get<double>(), 0);
      EXPECT_EQ(j.at("time").get<std::string>().size(), 24u) << j.at("time");
    }
    EXPECT_EQ(lines, 1) << id;
  }
}

// The admin listener serves the API description from the repository and the
// try-it page (404 while its file is absent).
TEST(OpsAdmin, ServesTheDocumentAndThePage) {
  const auto doc = Http(AdminPort(), "GET", "/openapi.yaml");
  EXPECT_EQ(doc.status, 200);
  std::ifstream in(std::string(TALENT_SOURCE_DIR) + "/api/openapi.yaml");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(doc.body, file.str());
  const bool page_exists =
      std::ifstream(std::string(TALENT_SOURCE_DIR) + "/web/try-it.html").good();
  EXPECT_EQ(Http(AdminPort(), "GET", "/try-it").status, page_exists ? 200 : 404);
  EXPECT_EQ(Http(AdminPort(), "GET", "/vorsee/c/g/get-info-tables").status, 404);
}

}  // namespace
}  // namespace talent::testing
