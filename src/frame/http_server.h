#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "frame/config.h"
#include "frame/context.h"
#include "frame/router.h"

namespace talent::frame {

// HTTP/1.1 server on C++20 coroutines: a few I/O threads (one io_context
// each) read and write sockets and run the requests themselves, suspending at
// every database, Redis or outgoing HTTP call; nothing blocks an I/O thread.
// Each thread owns the clients its requests share (its Redis connection and
// HTTP client), made for it by the start-up's factory. Every read has a time-out and size limits,
// open connections are capped, and SIGTERM/SIGINT stop it gracefully: no new connections, idle ones
// closed, running requests finish and answer within the shutdown deadline.
// Past it their connections are closed and their clients fail what they wait
// on; Run returns once every request has unwound.
class HttpServer {
 public:
  HttpServer(const ServerConfig& cfg, ThreadComponentsFactory make_thread, const Router& router,
             App& app);
  // A second listener (the admin address) served by `router` alone: its
  // requests are neither counted in the metrics nor written to the access
  // log. Call before Listen.
  void AddAdmin(const std::string& host, int port, const Router& router);
  // The admin listener's bound port, once Listen succeeded (0 without one).
  int AdminPort() const;
  // Requests of the main listener answered so far (metrics on or off);
  // callable from any thread.
  uint64_t answered() const;
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; returns the bound port (useful with port 0).
  Result<int> Listen();
  // Serves until Stop() or SIGINT/SIGTERM, then returns after the graceful stop.
  void Run();
  // Starts the graceful stop; callable from any thread. Readiness answers 503
  // at once; the listener closes after server.stopDelayMs.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talent::frame
