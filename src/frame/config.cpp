/*
 * Turns the server and admin tables of the configuration file into the typed Config that the frame
 * runs on. ReadConfig goes first, fetching each key with its permitted range or a check of its
 * text, and refuses unknown keys at the end of each table. FinishConfig then works on the filled
 * result, because the port clash needs both sections and the thread count depends on the machine.
 */
#include "frame/config.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>

#include "common/config_section.h"

namespace talent::frame {

// hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
unsigned DefaultIoThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

void ReadConfig(config::Section& top, Config& c) {
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  {
    config::Section s = top.Sub("server");
    s.Address("address", c.server.host, c.server.port, true);
    s.Str("sessionIdName", c.server.session_id_name, true);
    s.Int("sessionMaxAge", c.server.session_max_age_s, 1, kIntMax);
    s.Int("sessionCookieMaxAge", c.server.session_cookie_max_age_s, 1, kIntMax);
    // The 64-bit literal matters: shifting a 32-bit int by 34 would be undefined.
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
    // The dereference relies on the list holding only entries that passed the check above, which
    // discards its parsed range.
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
    config::Section a = top.Sub("admin");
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
}

std::optional<std::string> FinishConfig(Config& c) {
  if (c.admin.enabled && c.admin.port == c.server.port &&
      (c.admin.host == c.server.host || c.admin.host == "0.0.0.0" || c.server.host == "0.0.0.0")) {
    return "admin.address: must not be the public port";
  }
  if (c.server.io_threads < 1) c.server.io_threads = static_cast<int>(DefaultIoThreads());
  return std::nullopt;
}

}  // namespace talent::frame
