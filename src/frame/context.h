#pragma once

#include <atomic>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "frame/components.h"
#include "frame/http_types.h"

namespace talent::frame {

struct Config;
class Session;
class SessionStore;

// Long-lived dependencies shared by all requests; built before serving and only
// read afterwards (but for the stop flag).
struct App {
  App(const Config& config, Components components, SessionStore& sessions)
      : config(config), components(components), sessions(sessions) {}

  const Config& config;
  Components components;
  SessionStore& sessions;
  // The first back-office user row read at start, for the liveness route
  // (columns by name); unset when that read failed.
  std::optional<nlohmann::ordered_json> ping_row;
  bool ping_failed = false;
  // Set as soon as a graceful stop begins: readiness answers 503 from then on.
  std::atomic<bool> stopping{false};
};

// Thrown by Context::Exit to end the running handler without an error.
struct ExitStop {};

// Everything one request owns.
class Context {
 public:
  Context(App& app, IoComponents& io, Request& req, Response& resp, Session& session, db::Scope& db)
      : app(app), io(io), req(req), resp(resp), session(session), db(db) {}

  App& app;
  IoComponents& io;
  Request& req;
  Response& resp;
  Session& session;
  // The database as this request sees it (refuses a nested acquire).
  db::Scope& db;
  // Request-scoped values set by middleware and handlers (for example the
  // system envelope under "apiReturnRes").
  nlohmann::json values = nlohmann::json::object();

  redis::Client& redis() { return io.redis; }
  clients::HttpClient& http() { return io.http; }
  const clients::WechatClient& wechat() const { return *app.components.wechat; }

  [[noreturn]] void Exit() { throw ExitStop{}; }
};

}  // namespace talent::frame
