#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/handler.h"
#include "common/metrics.h"
#include "dao/tables.h"
#include "db/pool.h"
#include "frame/json_writer.h"
#include "frame/log.h"
#include "redis/redis.h"

namespace talent::api {
namespace net = boost::asio;

Task<void> Ping(frame::Context& ctx) {
  if (ctx.app.ping_failed) co_return;  // the start-up read failed: empty body
  // Kept distinct from a failed read: the body here is JSON null, not empty.
  if (!ctx.app.ping_row) {
    ctx.resp.WriteJson(nullptr);
    co_return;
  }
  // Unauthenticated liveness route: no password and no personal columns.
  frame::Json row = *ctx.app.ping_row;
  // Erased from a copy, so the row held by the application stays whole.
  for (const char* hidden : {"password", "real_name", "phone", "email"}) row.erase(hidden);
  ctx.resp.WriteJson(row);
}

Task<void> DouyinAuth(frame::Context& ctx) {
  ctx.resp.Write("here to auth");
  frame::log::Console("begin to auth");
  frame::FieldReader in(ctx.req.params(), frame::Source::kAny);
  const std::string code = in.Str("code");
  const std::string state = in.Str("state");

  const auto& c = dao::InfoAuth.C;
  const db::Assignments row{{c.Id, db::V(0)}, {c.Code, db::V(code)}, {c.State, db::V(state)}};
  auto saved = co_await dao::InfoAuth.Ctx(ctx.db).Save(row);
  ctx.resp.headers.Set("Content-Type", "application/json");
  if (!saved) {
    frame::Json err = frame::Json::object();
    err["error"] = saved.error().text;
    frame::AppendJson(ctx.resp.body, err);
    co_return;
  }
  // The message and the record are two separate objects, appended in this order behind the text
  // written at the start.
  frame::Json msg = frame::Json::object();
  msg["message"] = "Auth info saved successfully";
  frame::AppendJson(ctx.resp.body, msg);
  frame::Json rec = frame::Json::object();
  rec["id"] = 0;
  rec["code"] = code;
  rec["state"] = state;
  frame::AppendJson(ctx.resp.body, rec);
  frame::log::Console("over");
}

namespace {
using Clock = std::chrono::steady_clock;

// A check's verdict is shared by the callers of this long after it began,
// and the database part has this deadline: together under a second, so a
// frozen MariaDB is seen within one, while a flood of /readyz costs at most
// four checks a second.
constexpr auto kReadyFor = std::chrono::milliseconds(250);
constexpr int kReadyDeadlineMs = 700;

// The instance's readiness, one check at a time for all its callers: a caller
// reuses a recent verdict, waits for the check that is running, or runs one.
// The database part pings on the pool's probe connection (Pool::Ping), never
// on a pooled one, so callers holding the pool (row-lock waits) do not make
// the instance look down; Redis is pinged on the checking thread's client,
// under its command deadline.
class SharedReadiness {
 public:
  Task<std::vector<std::string>> Failing(frame::Context& ctx) {
    {
      std::unique_lock lock(mu_);
      if (checked_at_ && Clock::now() - *checked_at_ < kReadyFor) co_return failing_;
      if (running_) {
        lock.unlock();
        co_return co_await WaitForCheck();
      }
      running_ = true;
    }
    const auto started = Clock::now();
    std::vector<std::string> failing;
    try {
      failing = co_await Check(ctx);
    } catch (...) {
      failing = {"database", "redis"};
    }
    std::vector<std::function<void(const std::vector<std::string>&)>> waiting;
    {
      std::lock_guard lock(mu_);
      checked_at_ = started;
      failing_ = failing;
      running_ = false;
      waiting.swap(waiting_);
    }
    for (auto& wake : waiting) wake(failing);
    co_return failing;
  }

 private:
  static Task<std::vector<std::string>> Check(frame::Context& ctx) {
    if (ctx.app.components.metrics)
      ctx.app.components.metrics->Add(metrics::Counter::kReadinessChecks);
    std::vector<std::string> failing;
    if (const Status db = co_await ctx.app.components.pool->Ping(kReadyDeadlineMs); !db) {
      failing.push_back("database");
    }
    std::vector<redis::Command> ping{{"PING"}};
    const auto replies = co_await ctx.redis().Pipeline(std::move(ping));
    if (replies.empty() || !replies[0].ok()) failing.push_back("redis");
    co_return failing;
  }

  // The verdict of the running check, resumed on this caller's thread.
  Task<std::vector<std::string>> WaitForCheck() {
    auto ex = co_await net::this_coro::executor;
    auto initiation = [this, ex](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      auto wake = [h, ex](const std::vector<std::string>& failing) {
        net::post(ex, [h, failing] { (*h)(failing); });
      };
      std::unique_lock lock(mu_);
      if (!running_) {
        // Ended meanwhile.
        const auto failing = failing_;
        lock.unlock();
        wake(failing);
        return;
      }
      waiting_.push_back(std::move(wake));
    };
    co_return co_await net::async_initiate<decltype(kUseTask), void(std::vector<std::string>)>(
        std::move(initiation), kUseTask);
  }

  std::mutex mu_;
  std::optional<Clock::time_point> checked_at_;
  std::vector<std::string> failing_;
  bool running_ = false;
  std::vector<std::function<void(const std::vector<std::string>&)>> waiting_;
};

SharedReadiness& Readiness() {
  static SharedReadiness shared;
  return shared;
}

// The no-store header keeps caches from answering a later probe with an old state.
void WriteStatus(frame::Context& ctx, int status, std::string_view word,
                 const std::vector<std::string>& failing) {
  frame::Json j = frame::Json::object();
  j["status"] = word;
  j["failing"] = failing;
  ctx.resp.status = status;
  ctx.resp.headers.Set("Cache-Control", "no-store");
  ctx.resp.WriteJson(j);
}
}  // namespace

Task<void> Healthz(frame::Context& ctx) {
  WriteStatus(ctx, 200, "ok", {});
  co_return;
}

Task<void> Readyz(frame::Context& ctx) {
  if (ctx.app.stopping) {
    WriteStatus(ctx, 503, "stopping", {"shutdown"});
    co_return;
  }
  const std::vector<std::string> failing = co_await Readiness().Failing(ctx);
  // A stop that began while the checks ran wins.
  if (ctx.app.stopping) {
    WriteStatus(ctx, 503, "stopping", {"shutdown"});
    co_return;
  }
  if (failing.empty()) {
    WriteStatus(ctx, 200, "ready", {});
  } else {
    WriteStatus(ctx, 503, "unready", failing);
  }
}

}  // namespace talent::api
