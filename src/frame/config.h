#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frame/proxy_protocol.h"

namespace talent::config {
class Section;
}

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

// The frame's sections of the configuration file. The file's other sections
// belong to the clients that the start-up builds (startup/config.h).
struct Config {
  ServerConfig server;
  AdminConfig admin;
};

// Reads [server] and [admin] from the file's top table.
void ReadConfig(config::Section& top, Config& out);
// Once the file has been read without a problem: what the two sections refuse
// together (nullopt when nothing), and the defaults that depend on the machine.
std::optional<std::string> FinishConfig(Config& c);

}  // namespace talent::frame
