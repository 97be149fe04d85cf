// Process start: configuration, connections, route table, then serve.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "clients/wechat_client.h"
#include "clients/wechatpay_client.h"
#include "common/blocking_pool.h"
#include "common/metrics.h"
#include "common/task.h"
#include "dao/tables.h"
#include "db/pool.h"
#include "db/reference_cache.h"
#include "frame/context.h"
#include "frame/http_server.h"
#include "frame/log.h"
#include "frame/router.h"
#include "frame/session.h"
#include "router/routes.h"
#include "startup/config.h"
#include "startup/thread_clients.h"

using namespace talent;

#ifdef TALENT_JEMALLOC
// Read by jemalloc at its start. A long list answered to many callers at once
// leaves hundreds of megabytes of freed pages behind: a background thread
// hands dirty pages back to the system after a second instead of waiting for
// later allocations to trigger the purge (the default keeps them for 10 s and
// purges only when the process allocates again).
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

namespace {

// <directory of this binary>/../share/talent-server: where the install target
// puts the API description and the try-it page.
std::string ShareDir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "share/talent-server";
  return (exe.parent_path().parent_path() / "share" / "talent-server").string();
}

// A file read whole at start; nullopt (and a log line) when it cannot be read.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    frame::log::Std().warn("admin: {} cannot be read; its route answers 404", path);
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Usage() {
  std::fprintf(stderr,
               "usage: talent_server [--config config.toml]\n"
               "       talent_server --check-config config.toml   check the file and exit\n");
}

}  // namespace

int main(int argc, char** argv) {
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

  auto config = startup::LoadConfig(config_path);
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
  std::string access_error;
  if (!frame::log::InitAccess(config->server.access_log, config->server.log_queue_lines,
                              config->server.log_flush_ms, access_error)) {
    frame::log::Std().error("{}", access_error);
    return 1;
  }
  frame::log::Init(config->server.log_flush_ms, config->server.log_queue_lines);

  frame::Router router;
  router::DeclareRoutes(router);
  // Without the admin listener nobody can scrape: nothing is counted.
  metrics::Registry registry(router.RouteTemplates());
  metrics::Registry* const counted = config->admin.enabled ? &registry : nullptr;
  registry.AddSource([](std::string& out) {
    metrics::Family(out, "talent_log_dropped_lines_total", "counter",
                    "Standard-log and console lines dropped because the queue was full.")
        .Sample(static_cast<double>(frame::log::Dropped()));
    metrics::Family(out, "talent_access_log_dropped_lines_total", "counter",
                    "Access-log lines dropped because the queue was full.")
        .Sample(static_cast<double>(frame::log::AccessDropped()));
  });

  // The components every request may reach, built here and only here.
  // Runs the start-up read. Declared before the pool: a connection that served
  // it keeps its socket registered there, so it must outlive the pool.
  boost::asio::io_context start;
  db::Pool pool(config->database);
  pool.SetMetrics(counted);
  db::ReferenceCache reference(std::chrono::milliseconds(config->database.reference_cache_ms));
  clients::WechatClient wechat(config->wechat, counted);
  clients::WechatPaySettings pay;
  pay.base_url = config->pay_base_url;
  pay.mchid = config->miniapp.mchid;
  pay.serial_no = config->miniapp.mch_certificate_serial_number;
  pay.api_v3_key = config->miniapp.mch_api_v3_key;
  pay.merchant_key_path = config->merchant_key_path;
  pay.appid = config->miniapp.appid;
  pay.notify_url = config->pay_notify_url;
  pay.http = config->wechat.http;
  pay.metrics = counted;
  // Key reading and RSA signing: two threads suffice for a payment rate far
  // above this service's, and a full queue fails fast.
  BlockingPool blocking(2, 256);
  frame::SessionStore sessions(config->server.session_max_age_s);
  frame::App app(*config,
                 frame::Components{.pool = &pool,
                                   .reference = &reference,
                                   .wechat = &wechat,
                                   .wechat_pay = &pay,
                                   .blocking = &blocking,
                                   .metrics = counted},
                 sessions);

  // Read once for the liveness route; a failure does not stop the start.
  {
    auto first_user = RunSync(start, dao::VorsseeUser.Ctx(pool).One());
    if (!first_user) {
      app.ping_failed = true;
      frame::log::Std().error("reading the first back-office user failed: {}",
                              first_user.error().text);
    } else if (*first_user) {
      app.ping_row = (*first_user)->ToJsonSorted();
    }
  }

  // The admin address: metrics, the API description and the try-it page.
  const std::string share = ShareDir();
  api::AdminContent admin_content;
  admin_content.metrics = &registry;
  admin_content.openapi = ReadWhole(
      config->admin.openapi_path.empty() ? share + "/openapi.yaml" : config->admin.openapi_path);
  admin_content.try_it = ReadWhole(config->admin.try_it_path.empty() ? share + "/try-it.html"
                                                                     : config->admin.try_it_path);
  frame::Router admin;
  router::DeclareAdminRoutes(admin, admin_content);

  // SIGUSR1 logs how many requests were answered and how many times a
  // connection moved between threads: the benchmark reads them during a
  // route, so the request path only pays relaxed counters of its thread.
  boost::asio::io_context counters;
  boost::asio::signal_set usr1(counters, SIGUSR1);
  std::atomic<const frame::HttpServer*> serving{nullptr};
  std::function<void()> await_usr1 = [&] {
    usr1.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      const frame::HttpServer* s = serving.load();
      frame::log::Std().info("http: {} answered; database: {} hand-overs", s ? s->answered() : 0,
                             pool.handovers());
      frame::log::Std().flush();
      await_usr1();
    });
  };
  await_usr1();
  std::thread counters_thread([&counters] { counters.run(); });

  int exit_code = 0;
  {
    frame::HttpServer server(config->server,
                             startup::MakeThreadClients(config->redis, pool, counted), router, app);
    if (config->admin.enabled) server.AddAdmin(config->admin.host, config->admin.port, admin);
    serving = &server;
    auto port = server.Listen();
    if (!port) {
      frame::log::Std().error("{}", port.error().text);
      exit_code = 1;
    } else {
      frame::log::Std().info("listening on {}:{}", config->server.host, *port);
      if (config->admin.enabled) {
        frame::log::Std().info("admin (metrics, openapi.yaml, try-it) on {}:{}", config->admin.host,
                               server.AdminPort());
      }
      server.Run();
      frame::log::Std().info("stopped");
    }
    // Connections are registered with the I/O threads' io_contexts: let go of
    // them before those go away.
    pool.Stop();
    // A report running now on the signal's thread ends before the server goes.
    serving = nullptr;
    boost::asio::post(counters, boost::asio::use_future).get();
  }
  counters.stop();
  counters_thread.join();
  // A writer held by an unread output stream would hold the exit too (and
  // stdio's exit flush waits on the stream it is writing).
  if (!frame::log::Shutdown(std::chrono::seconds(2))) std::_Exit(exit_code);
  return exit_code;
}
