#pragma once

#include <memory>

#include "common/result.h"
#include "frame/config.h"
#include "frame/context.h"
#include "frame/router.h"

namespace talent::frame {

// HTTP/1.1 server: a few I/O threads do all socket reads and writes with
// time-outs and size limits, and a separate pool of worker threads runs the
// handlers, which may block on MySQL and Redis. A slow or idle client costs no
// worker, and a blocked handler does not stop other connections from being read.
class HttpServer {
 public:
  HttpServer(const ServerConfig& cfg, const Router& router, App& app);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; returns the bound port (useful with port 0).
  Result<int> Listen();
  // Serves until Stop() or SIGINT/SIGTERM.
  void Run();
  void Stop();

  // Runs one request through the router, sessions included (no socket).
  Response Handle(Request& req);

  struct Impl;  // implementation detail, public only for the connection class

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talent::frame
