// Process start: configuration, connections, route table, then serve.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clients/wechat_client.h"
#include "common/task.h"
#include "dao/tables.h"
#include "db/pool.h"
#include "frame/config.h"
#include "frame/context.h"
#include "frame/http_server.h"
#include "frame/log.h"
#include "frame/router.h"
#include "frame/session.h"
#include "redis/redis.h"
#include "router/routes.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: talent_server [--config config.toml]\n"
               "       talent_server --check-config config.toml   check the file and exit\n");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talent;
  std::string config_path = "config.toml";
  bool check_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check-config") == 0 && i + 1 < argc) {
      check_only = true;
      config_path = argv[++i];
    } else if ((std::strcmp(argv[i], "--config") == 0 || std::strcmp(argv[i], "-c") == 0) &&
               i + 1 < argc) {
      config_path = argv[++i];
    } else if (std::strncmp(argv[i], "--config=", 9) == 0) {
      config_path = argv[i] + 9;
    } else {
      Usage();
      return 2;
    }
  }

  auto config = frame::LoadConfig(config_path);
  if (check_only) {
    if (!config) {
      std::fprintf(stderr, "%s\n", config.error().text.c_str());
      return 1;
    }
    std::printf("configuration %s is valid\n", config_path.c_str());
    return 0;
  }
  if (!config) {
    frame::log::Std().error("{}", config.error().text);
    return 1;
  }
  frame::log::Init(config->server.log_flush_ms, config->server.log_queue_lines);

  // Runs the start-up read. Declared before the pool: a statement that missed
  // its deadline still answers to it, so it must outlive the pool's threads.
  boost::asio::io_context start;
  db::Pool pool(config->database);
  clients::WechatClient wechat(config->wechat);
  frame::SessionStore sessions(config->server.session_max_age_s);
  frame::App app{*config, pool, wechat, sessions, std::nullopt, std::nullopt};

  // Read once for the liveness route; a failure does not stop the start.
  {
    auto first_user = RunSync(start, dao::VorsseeUser.Ctx(pool).One());
    if (first_user) {
      app.ping_row = *first_user;
    } else {
      app.ping_error = first_user.error();
      frame::log::Std().error("reading the first back-office user failed: {}",
                              first_user.error().text);
    }
  }

  frame::Router router;
  router::DeclareRoutes(router);

  int exit_code = 0;
  {
    frame::HttpServer server(config->server, config->redis, router, app);
    auto port = server.Listen();
    if (!port) {
      frame::log::Std().error("{}", port.error().text);
      exit_code = 1;
    } else {
      frame::log::Std().info("listening on {}:{}", config->server.host, *port);
      server.Run();
      frame::log::Std().info("stopped");
    }
    // Database threads answer to the I/O threads' io_contexts: stop them first.
    pool.Stop();
  }
  // A writer held by an unread output stream would hold the exit too (and
  // stdio's exit flush waits on the stream it is writing).
  if (!frame::log::Shutdown(std::chrono::seconds(2))) std::_Exit(exit_code);
  return exit_code;
}
