#include "frame/config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <thread>

namespace talent::frame {

unsigned DefaultIoThreads() { return std::max(1u, std::thread::hardware_concurrency()); }
namespace {

template <class T>
void Read(const toml::node_view<const toml::node>& node, T& out) {
  if (auto v = node.value<T>()) out = *v;
}

void ReadInt(const toml::node_view<const toml::node>& node, int& out) {
  if (auto v = node.value<int64_t>()) out = static_cast<int>(*v);
}

void ReadSize(const toml::node_view<const toml::node>& node, size_t& out) {
  if (auto v = node.value<int64_t>(); v && *v > 0) out = static_cast<size_t>(*v);
}

// "host:port" as in the redis section's address.
void SplitAddress(const std::string& address, std::string& host, int& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    host = address;
    return;
  }
  host = address.substr(0, colon);
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (...) {
    // keep the default port; the connection error will say what is wrong
  }
}

}  // namespace

Result<Config> LoadConfig(const std::string& path) {
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    return Error{"cannot read configuration " + path + ": " + std::string(e.description())};
  }
  const toml::node_view<const toml::node> r{root};
  Config c;

  auto s = r["server"];
  if (auto addr = s["address"].value<std::string>()) {
    std::string host = c.server.host;
    // ":8199" listens on all interfaces; "127.0.0.1:8199" on loopback only.
    SplitAddress(*addr, host, c.server.port);
    c.server.host = host.empty() ? "0.0.0.0" : host;
  }
  Read(s["sessionIdName"], c.server.session_id_name);
  ReadInt(s["sessionMaxAge"], c.server.session_max_age_s);
  ReadInt(s["sessionCookieMaxAge"], c.server.session_cookie_max_age_s);
  ReadSize(s["clientMaxBodySize"], c.server.client_max_body_size);
  ReadSize(s["formParsingMemory"], c.server.form_parsing_memory);
  ReadSize(s["maxHeaderBytes"], c.server.max_header_bytes);
  ReadInt(s["readTimeout"], c.server.read_timeout_s);
  ReadInt(s["idleTimeout"], c.server.idle_timeout_s);
  Read(s["keepAlive"], c.server.keep_alive);
  ReadInt(s["ioThreads"], c.server.io_threads);
  ReadInt(s["maxConnections"], c.server.max_connections);
  ReadInt(s["shutdownTimeoutMs"], c.server.shutdown_timeout_ms);
  ReadInt(s["logFlushMs"], c.server.log_flush_ms);
  ReadSize(s["logQueueLines"], c.server.log_queue_lines);

  auto d = r["database"]["default"];
  Read(d["host"], c.database.host);
  ReadInt(d["port"], c.database.port);
  Read(d["user"], c.database.user);
  Read(d["pass"], c.database.password);
  Read(d["name"], c.database.database);
  ReadInt(d["poolSize"], c.database.pool_size);
  ReadInt(d["connectTimeout"], c.database.connect_timeout_s);
  ReadInt(d["readTimeout"], c.database.read_timeout_s);
  ReadInt(d["writeTimeout"], c.database.write_timeout_s);
  ReadInt(d["queryTimeoutMs"], c.database.query_timeout_ms);
  ReadInt(d["acquireTimeoutMs"], c.database.acquire_timeout_ms);

  auto rd = r["redis"]["default"];
  if (auto addr = rd["address"].value<std::string>())
    SplitAddress(*addr, c.redis.host, c.redis.port);
  ReadInt(rd["db"], c.redis.db);
  Read(rd["pass"], c.redis.password);
  ReadInt(rd["timeoutMs"], c.redis.timeout_ms);

  auto m = r["miniapp"];
  Read(m["appid"], c.miniapp.appid);
  Read(m["appsecret"], c.miniapp.appsecret);
  Read(m["mchid"], c.miniapp.mchid);
  Read(m["mchCertificateSerialNumber"], c.miniapp.mch_certificate_serial_number);
  Read(m["mchAPIv3Key"], c.miniapp.mch_api_v3_key);

  auto w = r["wechat"];
  Read(w["apiBaseUrl"], c.wechat.api_base_url);
  Read(w["payBaseUrl"], c.pay_base_url);
  Read(w["merchantKeyPath"], c.merchant_key_path);
  Read(w["payNotifyUrl"], c.pay_notify_url);
  if (auto v = w["connectTimeoutMs"].value<int64_t>()) c.wechat.http.connect_timeout_ms = *v;
  if (auto v = w["timeoutMs"].value<int64_t>()) c.wechat.http.total_timeout_ms = *v;
  ReadInt(w["maxPerPeer"], c.wechat.http.max_per_peer);
  c.wechat.appid = c.miniapp.appid;
  c.wechat.appsecret = c.miniapp.appsecret;

  if (c.server.io_threads < 1) c.server.io_threads = static_cast<int>(DefaultIoThreads());
  if (c.server.max_connections < 1) c.server.max_connections = 1;
  return c;
}

}  // namespace talent::frame
