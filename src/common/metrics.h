#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The service's counters, written out in the Prometheus text exposition
// format (Debian has no C++ client). Every thread that records gets a shard of
// its own: an I/O thread adds to its shard only, and a scrape sums the shards.
// A shard's lock is taken by its own thread and by a scrape, so the request
// path never waits on another request thread or bounces a shared cache line.
namespace talent::metrics {

enum class Counter : uint8_t {
  kConnectionsOpened,
  kConnectionsClosed,
  kRequestsStarted,  // in flight: started less those answered (Request)
  kGuardDuplicate,
  kGuardLogin,
  kDbStatements,
  kDbWaits,
  kDbTimeouts,
  kDbCommits,
  kDbRollbacks,
  kDbCommitsUnknown,
  kDbRetries,
  kRedisCommands,
  kRedisTimeouts,
  kRedisReconnects,
  kReadinessChecks,
  kCount,
};

// Outgoing calls to the WeChat APIs and WeChat Pay.
enum class Peer : uint8_t { kWechat, kWechatPay };
enum class Outcome : uint8_t { kOk, kError, kTimeout };

// An envelope code label of an answer without an envelope.
inline constexpr int kNoCode = INT32_MIN;

// Upper bounds of the latency histograms, in seconds.
inline constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                    0.5,   1,    2.5,   5,    10};

class Registry {
 public:
  // `routes`: the route table as (method, path template), in the order the
  // router numbers them; requests that matched no route use kUnmatched.
  explicit Registry(std::vector<std::pair<std::string, std::string>> routes = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  static constexpr size_t kUnmatched = SIZE_MAX;

  void Add(Counter c, uint64_t n = 1);
  // One answered request of route number `route` (or kUnmatched).
  void Request(size_t route, int status, int code, std::chrono::steady_clock::duration took);
  // `endpoint` must be a fixed name (it becomes a label value), never a URL.
  void Outgoing(Peer peer, std::string_view endpoint, Outcome outcome,
                std::chrono::steady_clock::duration took);
  // Appended to every scrape (values read elsewhere, such as dropped log lines).
  void AddSource(std::function<void(std::string&)> source);

  // The whole exposition, process figures included.
  std::string Scrape() const;

  struct Shard;

 private:
  Shard& Mine();

  const uint64_t id_;
  std::vector<std::pair<std::string, std::string>> routes_;
  mutable std::mutex mu_;  // the shard list and the sources
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::function<void(std::string&)>> sources_;
};

// Writes the HELP and TYPE lines of one metric.
void AppendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help);
// Writes one sample line: name{labels} value.
void AppendSample(std::string& out, std::string_view name, std::string_view labels, double value);

// One metric family written to `out`: its HELP and TYPE lines when made, then
// each sample as it is given.
class Family {
 public:
  Family(std::string& out, std::string_view name, std::string_view type, std::string_view help);
  // name{labels} value; `suffix` extends the name (a histogram's _bucket,
  // _sum and _count).
  Family& Sample(std::string_view labels, double value, std::string_view suffix = {});
  Family& Sample(double value) { return Sample({}, value); }

 private:
  std::string& out_;
  std::string name_;
};
// Escapes a label value (backslash, quote, line break).
std::string LabelValue(std::string_view v);

}  // namespace talent::metrics
