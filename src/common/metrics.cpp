/*
 * Counts events into per-thread shards and turns their sum into one text page of metrics. Add,
 * Request and Outgoing get the calling thread's shard from Mine and update it under that shard's
 * lock. Scrape holds the registry lock while it visits the shards one by one, merges them into
 * local totals, and formats those after the locks are released. Output goes through Family, which
 * writes its header when constructed and appends samples to the same string, so a family's samples
 * must be written before the next family is made.
 */
#include "common/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace talent::metrics {
namespace {

struct Hist {
  std::array<uint64_t, kBuckets.size()> counts{};  // not cumulative; summed when written
  uint64_t count = 0;
  double sum = 0;

  // Adds to the first bucket whose bound is not below the value: 0.03 s and exactly 0.05 s both
  // land in the 0.05 bucket. A value above 10 s lands in no bucket and shows only in count and
  // sum.
  void Observe(double seconds) {
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      if (seconds <= kBuckets[i]) {
        ++counts[i];
        break;
      }
    }
    ++count;
    sum += seconds;
  }
  void Merge(const Hist& o) {
    for (size_t i = 0; i < counts.size(); ++i) counts[i] += o.counts[i];
    count += o.count;
    sum += o.sum;
  }
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// route (16 bits) | status (16 bits) | code (32 bits)
uint64_t RequestKey(size_t route, int status, int code) {
  // Route 3, status 404 and code -1 give 0x00030194ffffffff. The code passes through uint32_t
  // because a negative int widened directly would set the upper bits and overwrite route and
  // status. Route numbers must fit 16 bits for keys to stay distinct.
  return (static_cast<uint64_t>(route & 0xffff) << 48) |
         (static_cast<uint64_t>(static_cast<uint16_t>(status)) << 32) | static_cast<uint32_t>(code);
}

// Ids are handed out once and not reused, which the lookup in Mine depends on. Atomic, so
// registries built on different threads still get different ids.
std::atomic<uint64_t> next_registry_id{1};

std::string_view PeerName(Peer p) { return p == Peer::kWechat ? "wechat" : "wechatpay"; }

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kError:
      return "error";
    // Stands for kTimeout; an outcome added to the enum would also be labelled timeout until it
    // has a case here.
    default:
      return "timeout";
  }
}

void AppendNumber(std::string& out, double v) {
  char buf[64];
  // Gives the shortest text that reads back as the same double, whatever the locale, so 3.0
  // becomes 3. That text is far shorter than the buffer, so the call cannot run out of room.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendHistogram(Family& family, const std::string& labels, const Hist& h) {
  const std::string sep = labels.empty() ? "" : ",";
  uint64_t cumulative = 0;
  char le[32];
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    // The format wants each bucket to include the smaller ones: stored counts 2, 1, 0 are written
    // as 2, 3, 3.
    cumulative += h.counts[i];
    auto r = std::to_chars(le, le + sizeof le, kBuckets[i]);
    family.Sample(labels + sep + "le=\"" + std::string(le, r.ptr) + "\"",
                  static_cast<double>(cumulative), "_bucket");
  }
  // Written from count, not from the running total, because values above the last bound are in no
  // bucket. This also keeps the +Inf bucket equal to _count.
  family.Sample(labels + sep + "le=\"+Inf\"", static_cast<double>(h.count), "_bucket")
      .Sample(labels, h.sum, "_sum")
      .Sample(labels, static_cast<double>(h.count), "_count");
}

// CPU seconds, resident and virtual bytes, start time, from /proc (Linux).
void AppendProcess(std::string& out) {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start at ") ".
  const auto close = stat.rfind(") ");
  // The search runs from the end because the name may itself contain ") ". If nothing is found, as
  // when the file could not be read, the figures taken from it are left out and the descriptor
  // figures still follow.
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; in >> s;) f.push_back(s);
    // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
    if (f.size() > 21) {
      const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
      // An index is the field number less 3, so utime, field 14, is f[11]. Both times are in clock
      // ticks: at 100 ticks a second, 250 + 50 ticks make 3 s.
      const double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      Family(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent.")
          .Sample(cpu);
      Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size.")
          .Sample(std::stod(f[20]));
      // Unlike vsize, which is already in bytes, rss is counted in pages.
      Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size.")
          .Sample(std::stod(f[21]) * page);
      // The process start is given in ticks since boot, so the boot time in epoch seconds (btime)
      // is added to it. With btime 1000000 and 5000 ticks at 100 a second, the result is 1000050.
      std::ifstream sys("/proc/stat");
      for (std::string line; std::getline(sys, line);) {
        if (line.rfind("btime ", 0) == 0) {
          Family(out, "process_start_time_seconds", "gauge",
                 "Start time of the process since the Unix epoch.")
              .Sample(std::stod(line.substr(6)) + std::stod(f[19]) / ticks);
          break;
        }
      }
    }
  }
  int fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) {
      // Skips the "." and ".." entries; the others are named by descriptor number.
      if (e->d_name[0] != '.') ++fds;
    }
    closedir(d);
    --fds;  // the directory stream's own descriptor
  }
  Family(out, "process_open_fds", "gauge", "Open file descriptors.").Sample(fds);
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    Family(out, "process_max_fds", "gauge", "Limit of open file descriptors.")
        .Sample(static_cast<double>(lim.rlim_cur));
  }
}

}  // namespace

// mu guards all the other fields. The registry owns its shards and drops none before its own
// destruction, so what a finished thread counted stays in the totals and the counters do not fall
// back.
struct Registry::Shard {
  std::mutex mu;
  std::array<uint64_t, static_cast<size_t>(Counter::kCount)> counters{};
  std::unordered_map<uint64_t, uint64_t> requests;
  std::vector<Hist> latency;  // per route; the last one for unmatched requests
  // Endpoint names are string literals of the clients.
  std::map<std::tuple<Peer, std::string_view, Outcome>, uint64_t> outgoing;
  // Keyed without the outcome, so one histogram covers successes, errors and timeouts of an
  // endpoint.
  std::map<std::pair<Peer, std::string_view>, Hist> outgoing_latency;
};

Registry::Registry(std::vector<std::pair<std::string, std::string>> routes)
    : id_(next_registry_id++), routes_(std::move(routes)) {}

// Defined here because deleting the shards needs the complete Shard type, which the header only
// declares.
Registry::~Registry() = default;

Registry::Shard& Registry::Mine() {
  // Keyed by the registry's id rather than its address: a registry built
  // where a destroyed one lived must not find the old shard.
  thread_local std::vector<std::pair<uint64_t, Shard*>> mine;
  // A linear scan without the registry lock. Entries of destroyed registries stay in the list with
  // dangling pointers, but their ids match no living registry, so they are not followed.
  for (const auto& [id, shard] : mine) {
    if (id == id_) return *shard;
  }
  auto shard = std::make_unique<Shard>();
  // Sized before the shard is published: Request indexes this vector without growing it, and
  // Scrape expects the same length in every shard.
  shard->latency.resize(routes_.size() + 1);
  Shard* raw = shard.get();
  {
    std::lock_guard lock(mu_);
    // Growing the list moves only the owning pointers, so the raw pointer kept by the thread stays
    // valid.
    shards_.push_back(std::move(shard));
  }
  mine.emplace_back(id_, raw);
  return *raw;
}

void Registry::Add(Counter c, uint64_t n) {
  Shard& s = Mine();
  std::lock_guard lock(s.mu);
  s.counters[static_cast<size_t>(c)] += n;
}

void Registry::Request(size_t route, int status, int code,
                       std::chrono::steady_clock::duration took) {
  // kUnmatched is SIZE_MAX, so it becomes the extra last slot: with 3 routes, index 3. The same
  // number goes into the key, and route_labels turns it back into "unmatched".
  if (route >= routes_.size()) route = routes_.size();
  Shard& s = Mine();
  // One lock covers both updates, so a scrape cannot see a request counted without its latency.
  std::lock_guard lock(s.mu);
  ++s.requests[RequestKey(route, status, code)];
  s.latency[route].Observe(Seconds(took));
}

void Registry::Outgoing(Peer peer, std::string_view endpoint, Outcome outcome,
                        std::chrono::steady_clock::duration took) {
  Shard& s = Mine();
  std::lock_guard lock(s.mu);
  ++s.outgoing[{peer, endpoint, outcome}];
  s.outgoing_latency[{peer, endpoint}].Observe(Seconds(took));
}

void Registry::AddSource(std::function<void(std::string&)> source) {
  std::lock_guard lock(mu_);
  sources_.push_back(std::move(source));
}

std::string LabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // A single pass over the input, so the backslashes it adds are not escaped again.
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  // The help text is written as given and must not contain a line break, which would end the
  // comment line early.
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void AppendSample(std::string& out, std::string_view name, std::string_view labels, double value) {
  out.append(name);
  // Labels must arrive already joined and escaped; nothing is escaped here.
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.push_back(' ');
  AppendNumber(out, value);
  out.push_back('\n');
}

Family::Family(std::string& out, std::string_view name, std::string_view type,
               std::string_view help)
    : out_(out), name_(name) {
  // The header goes out at once, even if no sample follows. Only a reference to the output is
  // kept, so the string must outlive the family.
  AppendHeader(out_, name_, type, help);
}

Family& Family::Sample(std::string_view labels, double value, std::string_view suffix) {
  AppendSample(out_, suffix.empty() ? name_ : name_ + std::string(suffix), labels, value);
  return *this;
}

std::string Registry::Scrape() const {
  std::array<uint64_t, static_cast<size_t>(Counter::kCount)> counters{};
  // Ordered, unlike the shard's map, so samples come out sorted by route and then status on each
  // scrape.
  std::map<uint64_t, uint64_t> requests;
  std::vector<Hist> latency(routes_.size() + 1);
  std::map<std::tuple<Peer, std::string_view, Outcome>, uint64_t> outgoing;
  std::map<std::pair<Peer, std::string_view>, Hist> outgoing_latency;
  std::vector<std::function<void(std::string&)>> sources;
  {
    std::lock_guard lock(mu_);
    // Copied so that the sources run after mu_ is released. A source may then use this registry
    // itself, where Mine or AddSource would otherwise wait for the lock held here.
    sources = sources_;
    for (const auto& shard : shards_) {
      // Taken while mu_ is held. Recording threads must keep to this order: Mine has released mu_
      // before they lock their shard, so the two locks cannot deadlock.
      std::lock_guard shard_lock(shard->mu);
      for (size_t i = 0; i < counters.size(); ++i) counters[i] += shard->counters[i];
      for (const auto& [k, v] : shard->requests) requests[k] += v;
      for (size_t i = 0; i < latency.size(); ++i) latency[i].Merge(shard->latency[i]);
      for (const auto& [k, v] : shard->outgoing) outgoing[k] += v;
      for (const auto& [k, h] : shard->outgoing_latency) outgoing_latency[k].Merge(h);
    }
  }
  auto n = [&](Counter c) { return static_cast<double>(counters[static_cast<size_t>(c)]); };
  auto route_labels = [&](size_t route) {
    if (route >= routes_.size()) return std::string("method=\"any\",route=\"unmatched\"");
    const auto& [method, path] = routes_[route];
    return "method=\"" + LabelValue(method == "*" ? "any" : method) + "\",route=\"" +
           LabelValue(path) + "\"";
  };

  std::string out;
  out.reserve(16384);
  // A counter family of one sample without labels.
  auto plain = [&](std::string_view name, std::string_view help, Counter c) {
    Family(out, name, "counter", help).Sample(n(c));
  };
  Family requests_total(out, "talent_http_requests_total", "counter",
                        "Answered requests by route template, HTTP status and envelope code.");
  for (const auto& [key, count] : requests) {
    // Undoes RequestKey. The code goes back through uint32_t to int32_t so that a negative one,
    // kNoCode included, regains its sign.
    const size_t route = static_cast<size_t>(key >> 48);
    const int status = static_cast<uint16_t>(key >> 32);
    const int code = static_cast<int32_t>(static_cast<uint32_t>(key));
    requests_total.Sample(route_labels(route) + ",status=\"" + std::to_string(status) +
                              "\",code=\"" +
                              (code == kNoCode ? std::string("none") : std::to_string(code)) + "\"",
                          static_cast<double>(count));
  }
  Family request_duration(
      out, "talent_http_request_duration_seconds", "histogram",
      "Time from a request's header being read to its answer being ready to write, by "
      "route template.");
  for (size_t i = 0; i < latency.size(); ++i) {
    // Leaves out routes without requests, which would each add 14 lines of zeros.
    if (latency[i].count == 0) continue;
    AppendHistogram(request_duration, route_labels(i), latency[i]);
  }
  // Each Request call adds one to these counts, so their sum is the number answered: 10 started
  // and 7 answered leave 3 in flight. This holds only if kRequestsStarted is added once for each
  // request later passed to Request.
  uint64_t answered = 0;
  for (const auto& [key, count] : requests) answered += count;
  Family(out, "talent_http_requests_in_flight", "gauge", "Requests being served.")
      .Sample(n(Counter::kRequestsStarted) - static_cast<double>(answered));
  Family(out, "talent_http_connections_open", "gauge", "Open client connections.")
      .Sample(n(Counter::kConnectionsOpened) - n(Counter::kConnectionsClosed));
  Family(out, "talent_guard_refusals_total", "counter",
         "Requests refused by a guard: a repeated request, or no valid login.")
      .Sample("guard=\"duplicate\"", n(Counter::kGuardDuplicate))
      .Sample("guard=\"login\"", n(Counter::kGuardLogin));

  plain("talent_db_statements_total", "Statements run on MariaDB.", Counter::kDbStatements);
  plain("talent_db_connection_waits_total",
        "Times a caller waited because every database connection was in use.", Counter::kDbWaits);
  plain("talent_db_timeouts_total", "Statements or connection waits that missed their deadline.",
        Counter::kDbTimeouts);
  Family(out, "talent_db_transactions_total", "counter",
         "Runs of transactions and autocommit writes: committed, rolled back, COMMIT "
         "answer lost (unknown), and runs again after the cluster refused one (retry).")
      .Sample("outcome=\"commit\"", n(Counter::kDbCommits))
      .Sample("outcome=\"rollback\"", n(Counter::kDbRollbacks))
      .Sample("outcome=\"unknown\"", n(Counter::kDbCommitsUnknown))
      .Sample("outcome=\"retry\"", n(Counter::kDbRetries));

  plain("talent_redis_commands_total", "Commands sent to Redis.", Counter::kRedisCommands);
  plain("talent_redis_timeouts_total", "Redis commands that missed their deadline.",
        Counter::kRedisTimeouts);
  plain("talent_redis_reconnects_total",
        "Attempts to connect to Redis again after a lost, hung or refused connection.",
        Counter::kRedisReconnects);
  plain("talent_readiness_checks_total",
        "Checks of MariaDB and Redis run for /readyz (its callers share each one).",
        Counter::kReadinessChecks);

  Family outgoing_total(out, "talent_outgoing_requests_total", "counter",
                        "Calls to the WeChat APIs and WeChat Pay by endpoint and outcome.");
  for (const auto& [key, count] : outgoing) {
    const auto& [peer, endpoint, outcome] = key;
    outgoing_total.Sample("peer=\"" + std::string(PeerName(peer)) + "\",endpoint=\"" +
                              LabelValue(endpoint) + "\",outcome=\"" +
                              std::string(OutcomeName(outcome)) + "\"",
                          static_cast<double>(count));
  }
  Family outgoing_duration(out, "talent_outgoing_request_duration_seconds", "histogram",
                           "Duration of calls to the WeChat APIs and WeChat Pay by endpoint.");
  for (const auto& [key, h] : outgoing_latency) {
    AppendHistogram(outgoing_duration,
                    "peer=\"" + std::string(PeerName(key.first)) + "\",endpoint=\"" +
                        LabelValue(key.second) + "\"",
                    h);
  }
  // Each source appends straight to the page, so it must write whole families ending in a line
  // break.
  for (const auto& source : sources) source(out);
  AppendProcess(out);
  return out;
}

}  // namespace talent::metrics
