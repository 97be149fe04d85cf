#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "clients/http_client.h"
#include "clients/wechat_client.h"
#include "common/result.h"
#include "db/pool.h"
#include "db/value.h"
#include "frame/config.h"
#include "frame/http_types.h"
#include "frame/session.h"
#include "redis/redis.h"

namespace talent::frame {

// Long-lived dependencies shared by all requests; built before serving and only
// read afterwards.
struct App {
  const Config& config;
  db::Pool& db;
  const clients::WechatClient& wechat;
  SessionStore& sessions;
  // The first back-office user row read at start, for the liveness route.
  std::optional<db::Row> ping_row;
  std::optional<Error> ping_error;
};

// The clients of one I/O thread: every coroutine of that thread shares them.
struct IoClients {
  redis::Client& redis;
  clients::HttpClient& http;
};

// Thrown by Context::Exit to end the running handler without an error.
struct ExitStop {};

// Everything one request owns.
class Context {
 public:
  Context(App& app, IoClients& io, Request& req, Response& resp, Session& session)
      : app(app), io(io), req(req), resp(resp), session(session), db(app.db) {}

  App& app;
  IoClients& io;
  Request& req;
  Response& resp;
  Session& session;
  // The database as this request sees it (refuses a nested acquire).
  db::Scope db;
  // Request-scoped values set by middleware and handlers (for example the
  // system envelope under "apiReturnRes").
  nlohmann::json values = nlohmann::json::object();

  redis::Client& redis() { return io.redis; }
  clients::HttpClient& http() { return io.http; }

  [[noreturn]] void Exit() { throw ExitStop{}; }
};

}  // namespace talent::frame
