/*
 * Records the same events from four threads into one metrics registry, then checks the text of a
 * single scrape line by line. Each expected value is the per-thread amount times four, so an event
 * lost between threads shows up as a wrong total. Label escaping is tested separately.
 */
#include "common/metrics.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talent::metrics {
namespace {

using std::chrono::milliseconds;

// Matches a whole line, so "talent_db_statements_total 20" is not found inside
// "talent_db_statements_total 200". The scrape's very first line would not match, as no newline
// precedes it.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// Counts recorded on several threads (each into its own shard) add up in one
// scrape, and a histogram's buckets are cumulative.
TEST(Metrics, ShardsOfSeveralThreadsAddUp) {
  // Requests name their route by its position in this list: 0 is GET /a and 1 is /b, whose "*" is
  // shown as method="any".
  Registry r({{"GET", "/a"}, {"*", "/b"}});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&r] {
      r.Add(Counter::kDbStatements, 5);
      r.Request(0, 200, 0, milliseconds(3));
      // 300 ms lies above the 0.25 bound and within 0.5, so the 0.25 bucket stays 0 while 0.5 and
      // +Inf both hold 4. kNoCode shows as code="none", distinct from code 0 on the first route.
      r.Request(1, 404, kNoCode, milliseconds(300));
      r.Request(Registry::kUnmatched, 404, kNoCode, milliseconds(1));
      r.Outgoing(Peer::kWechat, "/sns/jscode2session", Outcome::kTimeout, milliseconds(20));
    });
  }
  // The joins come before the scrape so that every thread's counts are in; the threads also hold r
  // by reference.
  for (auto& t : threads) t.join();
  // Twelve answered above; two more started and not answered yet.
  r.Add(Counter::kRequestsStarted, 14);
  const std::string text = r.Scrape();
  for (
      const std::string& line : {
          std::string("talent_db_statements_total 20"),
          std::string(
              R"(talent_http_requests_total{method="GET",route="/a",status="200",code="0"} 4)"),
          std::string(
              R"(talent_http_requests_total{method="any",route="/b",status="404",code="none"} 4)"),
          std::string(
              R"(talent_http_requests_total{method="any",route="unmatched",status="404",code="none"} 4)"),
          std::string(
              R"(talent_http_request_duration_seconds_bucket{method="GET",route="/a",le="10"} 4)"),
          std::string(
              R"(talent_http_request_duration_seconds_bucket{method="GET",route="/a",le="0.005"} 4)"),
          std::string(
              R"(talent_http_request_duration_seconds_bucket{method="any",route="/b",le="0.25"} 0)"),
          std::string(
              R"(talent_http_request_duration_seconds_bucket{method="any",route="/b",le="0.5"} 4)"),
          std::string(
              R"(talent_http_request_duration_seconds_bucket{method="any",route="/b",le="+Inf"} 4)"),
          std::string(R"(talent_http_request_duration_seconds_count{method="any",route="/b"} 4)"),
          std::string("talent_http_requests_in_flight 2"),
          std::string(
              R"(talent_outgoing_requests_total{peer="wechat",endpoint="/sns/jscode2session",outcome="timeout"} 4)"),
      }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
}

// A quote, a backslash or a raw newline would otherwise end or split the quoted label value.
TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(LabelValue(R"(a"b\c)"), R"(a\"b\\c)");
  EXPECT_EQ(LabelValue("x\ny"), "x\\ny");
}

}  // namespace
}  // namespace talent::metrics
