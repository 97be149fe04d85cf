#include "frame/config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace talent::frame {

unsigned DefaultIoThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

namespace {

constexpr std::string_view kPlaceholder = "CHANGE-ME";
constexpr int64_t kIntMax = std::numeric_limits<int>::max();

std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    default:
      return "a date or time";
  }
}

// What is wrong with a "host:port" text, or nullopt when it is one (host and
// port are then set). An empty host means every interface.
std::optional<std::string> ParseAddress(const std::string& text, std::string& host, int& port,
                                        bool empty_host_ok) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return "expected host:port";
  std::string h = text.substr(0, colon);
  const std::string p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int64_t number = -1;
  if (!p.empty() && p.size() <= 5 &&
      std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    number = std::stoll(p);
  if (number < 1 || number > 65535) return "port must be between 1 and 65535";
  if (h.empty() && !empty_host_ok) return "host is missing";
  if (!h.empty()) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(h, ec);
    if (ec) return "host is not an IP address";
  }
  host = h.empty() ? "0.0.0.0" : h;
  port = static_cast<int>(number);
  return std::nullopt;
}

// One table of the file. Every key read through it is marked known; the keys
// left unmarked at the end are reported as unknown, so a typo never passes as
// a silently ignored setting. Errors name the dotted key and never a value.
class Section {
 public:
  Section(const toml::table* table, std::string path, std::vector<std::string>& errors)
      : table_(table), path_(std::move(path)), errors_(errors) {}

  std::string Key(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  void Fail(std::string_view key, std::string_view problem) {
    errors_.push_back(Key(key) + ": " + std::string(problem));
  }

  // The node under `key`, or null when absent; marks the key known.
  const toml::node* Get(std::string_view key) {
    known_.insert(std::string(key));
    return table_ ? table_->get(key) : nullptr;
  }

  // A nested table; absent is allowed (all its keys keep their defaults).
  Section Sub(std::string_view key) {
    const toml::node* n = Get(key);
    if (n && !n->is_table()) {
      Fail(key, "expected a table, found " + std::string(TypeName(*n)));
      n = nullptr;
    }
    return Section(n ? n->as_table() : nullptr, Key(key), errors_);
  }

  void Str(std::string_view key, std::string& out, bool non_empty = false) {
    const toml::node* n = Get(key);
    if (!n) {
      if (non_empty && out.empty()) Fail(key, "missing");
      return;
    }
    if (!n->is_string()) {
      Fail(key, "expected a string, found " + std::string(TypeName(*n)));
      return;
    }
    std::string v = **n->as_string();
    if (non_empty && v.empty()) {
      Fail(key, "must not be empty");
      return;
    }
    out = std::move(v);
  }

  template <class T>
  void Int(std::string_view key, T& out, int64_t min, int64_t max) {
    const toml::node* n = Get(key);
    if (!n) return;
    if (!n->is_integer()) {
      Fail(key, "expected an integer, found " + std::string(TypeName(*n)));
      return;
    }
    const int64_t v = **n->as_integer();
    if (v < min || v > max) {
      Fail(key, "must be between " + std::to_string(min) + " and " + std::to_string(max));
      return;
    }
    out = static_cast<T>(v);
  }

  void Bool(std::string_view key, bool& out) {
    const toml::node* n = Get(key);
    if (!n) return;
    if (!n->is_boolean()) {
      Fail(key, "expected a boolean, found " + std::string(TypeName(*n)));
      return;
    }
    out = **n->as_boolean();
  }

  // "host:port"; an empty host means every interface. The host must be an IP
  // address literal (IPv6 in brackets): nothing resolves names at start.
  void Address(std::string_view key, std::string& host, int& port, bool empty_host_ok) {
    std::string text;
    const toml::node* n = table_ ? table_->get(key) : nullptr;
    if (!n) {
      Get(key);
      return;
    }
    Str(key, text);
    if (!n->is_string()) return;
    if (const auto problem = ParseAddress(text, host, port, empty_host_ok)) Fail(key, *problem);
  }

  // An array of "host:port" strings (IP literals), at least one. The return
  // says whether the key was given.
  template <class Endpoint>
  bool AddressList(std::string_view key, std::vector<Endpoint>& out) {
    const toml::node* n = Get(key);
    if (!n) return false;
    const toml::array* list = n->as_array();
    if (list == nullptr) {
      Fail(key, "expected an array of host:port strings, found " + std::string(TypeName(*n)));
      return true;
    }
    if (list->empty()) {
      Fail(key, "must list at least one host:port");
      return true;
    }
    std::vector<Endpoint> parsed;
    for (size_t i = 0; i < list->size(); ++i) {
      const toml::node& item = *list->get(i);
      const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
      if (!item.is_string()) {
        Fail(where, "expected a string, found " + std::string(TypeName(item)));
        continue;
      }
      Endpoint e;
      if (const auto problem = ParseAddress(**item.as_string(), e.host, e.port, false)) {
        Fail(where, *problem);
        continue;
      }
      parsed.push_back(std::move(e));
    }
    out = std::move(parsed);
    return true;
  }

  // An array of strings, possibly empty; `check` names what is wrong with
  // one item, or nothing. The return says whether the key was given.
  template <class Check>
  bool StrList(std::string_view key, std::vector<std::string>& out, Check check) {
    const toml::node* n = Get(key);
    if (!n) return false;
    const toml::array* list = n->as_array();
    if (list == nullptr) {
      Fail(key, "expected an array of strings, found " + std::string(TypeName(*n)));
      return true;
    }
    std::vector<std::string> parsed;
    for (size_t i = 0; i < list->size(); ++i) {
      const toml::node& item = *list->get(i);
      const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
      if (!item.is_string()) {
        Fail(where, "expected a string, found " + std::string(TypeName(item)));
        continue;
      }
      std::string v = **item.as_string();
      if (const std::optional<std::string> problem = check(v)) {
        Fail(where, *problem);
        continue;
      }
      parsed.push_back(std::move(v));
    }
    out = std::move(parsed);
    return true;
  }

  void Url(std::string_view key, std::string& out) {
    std::string v = out;
    Str(key, v);
    if (!v.empty() && v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) {
      Fail(key, "expected an http:// or https:// URL");
      return;
    }
    out = std::move(v);
  }

  // A secret is given in one of three ways: `key` (the value itself),
  // `keyFile` (a file holding it; one trailing line break is dropped) or
  // `keyEnv` (the name of an environment variable holding it). Never on the
  // command line, where other users of the machine could read it.
  void Secret(std::string_view key, std::string& out, bool required) {
    const std::string file_key = std::string(key) + "File";
    const std::string env_key = std::string(key) + "Env";
    const bool has_value = table_ && table_->get(key);
    const bool has_file = table_ && table_->get(file_key);
    const bool has_env = table_ && table_->get(env_key);
    if (int(has_value) + int(has_file) + int(has_env) > 1) {
      Get(key);
      Get(file_key);
      Get(env_key);
      Fail(key, "give only one of " + std::string(key) + ", " + file_key + " and " + env_key);
      return;
    }
    std::string v;
    bool ok = true;
    if (has_file) {
      std::string path;
      const size_t before = errors_.size();
      Str(file_key, path, true);
      ok = errors_.size() == before;
      if (ok) {
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open()) {
          Fail(file_key, "cannot read the file " + path);
          return;
        }
        v.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!v.empty() && v.back() == '\n') v.pop_back();
        if (!v.empty() && v.back() == '\r') v.pop_back();
      }
    } else if (has_env) {
      std::string name;
      const size_t before = errors_.size();
      Str(env_key, name, true);
      ok = errors_.size() == before;
      if (ok) {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) {
          Fail(env_key, "the environment variable " + name + " is not set");
          return;
        }
        v = value;
      }
    } else {
      Get(file_key);
      Get(env_key);
      v = out;
      const size_t before = errors_.size();
      Str(key, v);
      ok = errors_.size() == before;
    }
    if (!ok) return;
    if (required && (v.empty() || v == kPlaceholder)) {
      Fail(key, v.empty()
                    ? "required secret is missing (set " + std::string(key) + ", " + file_key +
                          " or " + env_key + ")"
                    : "required secret is still the placeholder " + std::string(kPlaceholder));
      return;
    }
    out = std::move(v);
  }

  // True when `key` holds the empty string.
  bool IsEmptyString(std::string_view key) const {
    const toml::node* n = table_ ? table_->get(key) : nullptr;
    return n && n->is_string() && n->as_string()->get().empty();
  }

  // Reports every key of the table that nothing read.
  void RejectUnknown() {
    if (!table_) return;
    for (const auto& [k, v] : *table_) {
      if (!known_.contains(std::string(k.str()))) Fail(k.str(), "unknown key");
    }
  }

 private:
  const toml::table* table_;
  std::string path_;
  std::vector<std::string>& errors_;
  std::set<std::string> known_;
};

Result<Config> Check(const toml::table& root, const std::string& name) {
  std::vector<std::string> errors;
  Config c;
  Section top(&root, "", errors);

  {
    Section s = top.Sub("server");
    s.Address("address", c.server.host, c.server.port, true);
    s.Str("sessionIdName", c.server.session_id_name, true);
    s.Int("sessionMaxAge", c.server.session_max_age_s, 1, kIntMax);
    s.Int("sessionCookieMaxAge", c.server.session_cookie_max_age_s, 1, kIntMax);
    s.Int("clientMaxBodySize", c.server.client_max_body_size, 1, int64_t{1} << 34);
    s.Int("formParsingMemory", c.server.form_parsing_memory, 1, int64_t{1} << 34);
    s.Int("maxHeaderBytes", c.server.max_header_bytes, 256, int64_t{1} << 24);
    s.Int("readTimeout", c.server.read_timeout_s, 1, 86400);
    s.Int("idleTimeout", c.server.idle_timeout_s, 1, 86400);
    s.Bool("keepAlive", c.server.keep_alive);
    s.Int("ioThreads", c.server.io_threads, 0, 1024);
    s.Int("maxConnections", c.server.max_connections, 1, 10'000'000);
    s.Int("shutdownTimeoutMs", c.server.shutdown_timeout_ms, 0, 3'600'000);
    s.Int("logFlushMs", c.server.log_flush_ms, 0, 60'000);
    s.Int("logQueueLines", c.server.log_queue_lines, 1, 10'000'000);
    s.Int("stopDelayMs", c.server.stop_delay_ms, 0, 600'000);
    s.Str("accessLog", c.server.access_log);
    std::vector<std::string> proxies;
    s.StrList("proxyProtocolFrom", proxies, [](const std::string& v) -> std::optional<std::string> {
      if (AddressRange::Parse(v)) return std::nullopt;
      return "expected an IP address or address/prefix";
    });
    for (const auto& p : proxies) c.server.proxy_protocol_from.push_back(*AddressRange::Parse(p));
    // Browsers send an origin as scheme://host[:port], nothing after it.
    s.StrList("corsAllowedOrigins", c.server.cors_allowed_origins,
              [](const std::string& v) -> std::optional<std::string> {
                const size_t scheme = v.find("://");
                if (scheme == std::string::npos || scheme == 0 || scheme + 3 == v.size() ||
                    v.find('/', scheme + 3) != std::string::npos) {
                  return "expected an origin, scheme://host[:port]";
                }
                return std::nullopt;
              });
    s.RejectUnknown();
  }
  {
    Section a = top.Sub("admin");
    if (a.IsEmptyString("address")) {
      a.Get("address");
      c.admin.enabled = false;
    } else {
      a.Address("address", c.admin.host, c.admin.port, false);
    }
    a.Str("openapi", c.admin.openapi_path);
    a.Str("tryIt", c.admin.try_it_path);
    a.RejectUnknown();
  }
  {
    Section group = top.Sub("database");
    Section d = group.Sub("default");
    // One server (host, port) or the nodes of a cluster (hosts), not both.
    if (d.AddressList("hosts", c.database.hosts)) {
      if (d.Get("host") || d.Get("port")) d.Fail("hosts", "give either host and port, or hosts");
    } else {
      d.Str("host", c.database.host, true);
      d.Int("port", c.database.port, 1, 65535);
    }
    d.Str("user", c.database.user, true);
    d.Secret("pass", c.database.password, true);
    d.Str("name", c.database.database, true);
    // For the whole process: the I/O threads share them, each keeping the ones it used last.
    d.Int("poolSize", c.database.pool_size, 1, 1024);
    d.Int("connectTimeout", c.database.connect_timeout_s, 1, 3600);
    d.Int("readTimeout", c.database.read_timeout_s, 1, 3600);
    d.Int("writeTimeout", c.database.write_timeout_s, 1, 3600);
    d.Int("queryTimeoutMs", c.database.query_timeout_ms, 1, 3'600'000);
    d.Int("acquireTimeoutMs", c.database.acquire_timeout_ms, 1, 3'600'000);
    d.Int("txAttempts", c.database.tx_attempts, 1, 100);
    d.Int("txRetryBackoffMs", c.database.tx_backoff_ms, 0, 60'000);
    d.Int("referenceCacheMs", c.database.reference_cache_ms, 0, 3'600'000);
    d.RejectUnknown();
    group.RejectUnknown();
  }
  {
    Section group = top.Sub("redis");
    Section rd = group.Sub("default");
    // One server (address) or the Sentinels that name the master, not both.
    if (rd.AddressList("sentinels", c.redis.sentinels)) {
      if (rd.Get("address")) {
        rd.Fail("sentinels", "give either address, or sentinels and masterName");
      }
      rd.Str("masterName", c.redis.master_name, true);
    } else {
      rd.Address("address", c.redis.host, c.redis.port, false);
      if (rd.Get("masterName")) rd.Fail("masterName", "only with sentinels");
    }
    rd.Int("db", c.redis.db, 0, 1'000'000);
    rd.Secret("pass", c.redis.password, false);
    rd.Int("timeoutMs", c.redis.timeout_ms, 1, 3'600'000);
    rd.Int("ackReplicas", c.redis.ack_replicas, 0, 64);
    // The WAIT runs inside one command's deadline.
    rd.Int("ackTimeoutMs", c.redis.ack_timeout_ms, 1, std::max(1, c.redis.timeout_ms - 1));
    rd.RejectUnknown();
    group.RejectUnknown();
  }
  {
    Section m = top.Sub("miniapp");
    m.Str("appid", c.miniapp.appid, true);
    m.Secret("appsecret", c.miniapp.appsecret, true);
    m.Str("mchid", c.miniapp.mchid);
    m.Str("mchCertificateSerialNumber", c.miniapp.mch_certificate_serial_number);
    m.Secret("mchAPIv3Key", c.miniapp.mch_api_v3_key, false);
    m.RejectUnknown();
  }
  {
    Section w = top.Sub("wechat");
    w.Url("apiBaseUrl", c.wechat.api_base_url);
    w.Url("payBaseUrl", c.pay_base_url);
    w.Str("merchantKeyPath", c.merchant_key_path);
    w.Url("payNotifyUrl", c.pay_notify_url);
    w.Int("connectTimeoutMs", c.wechat.http.connect_timeout_ms, 1, 3'600'000);
    w.Int("timeoutMs", c.wechat.http.total_timeout_ms, 1, 3'600'000);
    w.Int("maxPerPeer", c.wechat.http.max_per_peer, 1, 100'000);
    w.RejectUnknown();
  }
  top.RejectUnknown();

  if (!errors.empty()) {
    std::string text = "invalid configuration " + name + ":";
    for (const auto& e : errors) text += "\n  " + e;
    return Error{text};
  }
  if (c.admin.enabled && c.admin.port == c.server.port &&
      (c.admin.host == c.server.host || c.admin.host == "0.0.0.0" || c.server.host == "0.0.0.0")) {
    return Error{"invalid configuration " + name +
                 ":\n  admin.address: must not be the public port"};
  }
  c.wechat.appid = c.miniapp.appid;
  c.wechat.appsecret = c.miniapp.appsecret;
  if (c.server.io_threads < 1) c.server.io_threads = static_cast<int>(DefaultIoThreads());
  return c;
}

Result<Config> ParseConfig(std::string_view text, const std::string& name) {
  toml::table root;
  try {
    root = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Error{"cannot read configuration " + name + " (line " + std::to_string(where.line) +
                 "): " + std::string(e.description())};
  }
  return Check(root, name);
}

}  // namespace

Result<Config> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read configuration " + path + ": cannot open the file"};
  std::ostringstream text;
  text << in.rdbuf();
  return ParseConfig(text.str(), path);
}

}  // namespace talent::frame
