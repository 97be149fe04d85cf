#pragma once

#include <string>
#include <vector>

#include "clients/wechat_client.h"
#include "common/result.h"
#include "db/pool.h"
#include "frame/proxy_protocol.h"
#include "redis/redis.h"

namespace talent::frame {

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 8199;
  std::string session_id_name = "session";
  int session_max_age_s = 24 * 3600;
  int session_cookie_max_age_s = 24 * 3600;
  size_t client_max_body_size = 8 * 1024 * 1024;
  size_t form_parsing_memory = 1024 * 1024;
  size_t max_header_bytes = 10240;
  int read_timeout_s = 60;
  int idle_timeout_s = 60;
  bool keep_alive = true;
  // Threads that read and write sockets and run the requests' coroutines; 0
  // (or less) means one per core.
  int io_threads = 0;
  // Open client connections at most; a connection over the cap is answered
  // 503 and closed.
  int max_connections = 10000;
  // On SIGTERM or SIGINT running requests get this long to finish and answer.
  int shutdown_timeout_ms = 10000;
  // Before that, readiness answers 503 for this long while requests are still
  // served and accepted, so a load balancer stops sending first.
  int stop_delay_ms = 2000;
  // One JSON line per request: a file (appended to), "-" for standard output,
  // or empty for none.
  std::string access_log;
  // Log lines are written in batches this often (errors at once); 0 flushes every line.
  int log_flush_ms = 1000;
  // Log lines waiting for the writer at most; past it the oldest are dropped
  // (and counted) rather than holding the request that logs.
  size_t log_queue_lines = 8192;
  // Connections from these addresses come from a load balancer that sends a
  // PROXY protocol (v2) header first, naming the caller; the caller's address
  // is then the request's. Empty: no connection is read that way.
  std::vector<AddressRange> proxy_protocol_from;
  // Origins granted cross-origin access (exactly as browsers send Origin,
  // e.g. "https://admin.example.com"). Empty: every origin is granted.
  std::vector<std::string> cors_allowed_origins;
};

unsigned DefaultIoThreads();

// The admin listener: metrics, the API description and the try-it page, on
// an address of its own (loopback by default, never the public port).
struct AdminConfig {
  bool enabled = true;  // admin.address = "" turns it off
  std::string host = "127.0.0.1";
  int port = 8299;
  // Empty: beside the installed binary, <bin>/../share/talent-server/...
  std::string openapi_path;
  std::string try_it_path;
};

struct MiniappConfig {
  std::string appid;
  std::string appsecret;
  std::string mchid;
  std::string mch_certificate_serial_number;
  std::string mch_api_v3_key;
};

struct Config {
  ServerConfig server;
  AdminConfig admin;
  db::MysqlConfig database;
  redis::RedisConfig redis;
  MiniappConfig miniapp;
  clients::WechatConfig wechat;  // base URLs and time-outs of the WeChat APIs
  std::string pay_base_url = "https://api.mch.weixin.qq.com";
  std::string merchant_key_path = "./apiclient_key.pem";
  // Sent as the orders' notify_url; the notifications are received elsewhere.
  std::string pay_notify_url;
};

// Reads and checks the TOML configuration file. Missing keys keep their
// defaults; unknown keys, wrong types, impossible values and missing required
// secrets are refused, one line per problem naming its dotted key (never a
// value). Secrets may come from files or environment variables named in the
// file (Section::Secret in config.cpp, and the head of config.example.toml).
Result<Config> LoadConfig(const std::string& path);

}  // namespace talent::frame
