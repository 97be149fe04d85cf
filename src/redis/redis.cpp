#include "redis/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string_view>

namespace talent::redis {

namespace {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Arguments go to Redis length-prefixed, so keys and values may hold any bytes.
using Command = std::vector<std::string_view>;

timeval ToTimeval(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return tv;
}

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

Error ConnectionError(const redisContext* c, std::string_view during = {}) {
  std::string text = "redis: ";
  if (!during.empty()) text.append(during).append(": ");
  text.append(c->err != 0 ? c->errstr : "connection failed");
  return Error{std::move(text), c->err != 0 ? c->err : REDIS_ERR_OTHER};
}

Error ReplyError(const redisReply* r) {
  return Error{"redis: " + std::string(r->str != nullptr ? r->str : "", r->len)};
}

Error Unexpected(const redisReply* r, std::string_view command) {
  return Error{"redis: unexpected reply type " + std::to_string(r->type) + " to " +
               std::string(command)};
}

// A pooled connection whose server end went away (Redis restarted or closed
// it while the connection sat idle), as opposed to a server that is slow or
// down: only then is a second try on a fresh connection worth it.
bool PeerGone(const redisContext* c, int saved_errno) {
  return c->err == REDIS_ERR_EOF ||
         (c->err == REDIS_ERR_IO && (saved_errno == ECONNRESET || saved_errno == EPIPE));
}

// Sends all commands, then reads one reply per command. False when the
// connection failed; `c->err` then says why and the context is unusable.
bool RunOn(redisContext* c, const std::vector<Command>& commands, std::vector<ReplyPtr>& replies) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const Command& command : commands) {
    argv.clear();
    lengths.clear();
    for (const std::string_view arg : command) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
        REDIS_OK) {
      return false;
    }
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    void* reply = nullptr;
    if (redisGetReply(c, &reply) != REDIS_OK || reply == nullptr) return false;
    replies.emplace_back(static_cast<redisReply*>(reply));
  }
  return true;
}

}  // namespace

class Client::Impl {
 public:
  explicit Impl(RedisConfig cfg) : cfg_(std::move(cfg)) {
    cfg_.pool_size = std::max(cfg_.pool_size, 1);
    cfg_.timeout_ms = std::max(cfg_.timeout_ms, 1);
  }

  // Runs `commands` pipelined on one connection. Error replies are left in the
  // result for the caller; only connection failures become an Error.
  // `idempotent` allows one more try on a fresh connection when a pooled one
  // turns out to be dead.
  Result<std::vector<ReplyPtr>> Run(const std::vector<Command>& commands, bool idempotent) {
    for (int attempt = 0;; ++attempt) {
      Result<Lease> lease = Acquire();
      if (!lease.ok()) return lease.error();
      redisContext* c = lease->context();
      std::vector<ReplyPtr> replies;
      errno = 0;
      if (RunOn(c, commands, replies)) {
        lease->Release();
        return replies;
      }
      const int saved_errno = errno;
      const bool retry = idempotent && attempt == 0 && lease->reused() && PeerGone(c, saved_errno);
      Error error = ConnectionError(c);
      // Leaving scope drops the broken context.
      if (!retry) return error;
    }
  }

  // One command; an error reply becomes an Error with Redis' text.
  Result<ReplyPtr> RunOne(Command command, bool idempotent) {
    Result<std::vector<ReplyPtr>> replies = Run({std::move(command)}, idempotent);
    if (!replies.ok()) return replies.error();
    ReplyPtr reply = std::move(replies.value().front());
    if (reply->type == REDIS_REPLY_ERROR) return ReplyError(reply.get());
    return reply;
  }

 private:
  // One slot of the pool, with its context once connected. Gives the slot
  // back on destruction; the context goes back to the idle list only through
  // Release(), otherwise it is treated as broken and freed.
  class Lease {
   public:
    Lease(Impl* owner, ContextPtr context, bool reused)
        : owner_(owner), context_(std::move(context)), reused_(reused) {}
    Lease(Lease&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          context_(std::move(other.context_)),
          reused_(other.reused_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_ != nullptr) owner_->GiveBack(std::move(context_), false);
    }

    redisContext* context() const { return context_.get(); }
    bool reused() const { return reused_; }
    void Adopt(ContextPtr context) { context_ = std::move(context); }
    void Release() { std::exchange(owner_, nullptr)->GiveBack(std::move(context_), true); }

   private:
    Impl* owner_;
    ContextPtr context_;
    bool reused_;
  };

  Result<Lease> Acquire() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.timeout_ms);
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !idle_.empty() || open_ < cfg_.pool_size; })) {
      return Error{"redis: no free connection within " + std::to_string(cfg_.timeout_ms) + " ms"};
    }
    if (!idle_.empty()) {
      ContextPtr context = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(context), true);
    }
    ++open_;
    lock.unlock();
    Lease lease(this, nullptr, false);  // holds the slot even if connecting fails
    Result<ContextPtr> context = Connect();
    if (!context.ok()) return context.error();
    lease.Adopt(std::move(context).value());
    return lease;
  }

  void GiveBack(ContextPtr context, bool healthy) {
    std::vector<ContextPtr> stale;  // freed after the lock is released
    {
      std::lock_guard lock(mu_);
      if (healthy && context != nullptr) {
        idle_.push_back(std::move(context));
      } else {
        --open_;
        if (context != nullptr) {
          // The idle connections most likely lost the same server (restart):
          // reconnect them on demand rather than let each fail one request.
          open_ -= static_cast<int>(idle_.size());
          stale.swap(idle_);
        }
      }
    }
    cv_.notify_all();
  }

  Result<ContextPtr> Connect() const {
    const timeval tv = ToTimeval(cfg_.timeout_ms);
    const std::string where = "connect to " + cfg_.host + ":" + std::to_string(cfg_.port);
    ContextPtr c(redisConnectWithTimeout(cfg_.host.c_str(), cfg_.port, tv));
    if (c == nullptr) return Error{"redis: " + where + ": out of memory", REDIS_ERR_OOM};
    if (c->err != 0) return ConnectionError(c.get(), where);
    // The connect time-out does not cover commands, and hiredis does not carry
    // it over a reconnect; every new context gets it here.
    if (redisSetTimeout(c.get(), tv) != REDIS_OK) return ConnectionError(c.get(), where);

    const std::string db_text = std::to_string(cfg_.db);
    std::vector<Command> setup;
    if (!cfg_.password.empty()) setup.push_back({"AUTH", cfg_.password});
    if (cfg_.db != 0) setup.push_back({"SELECT", db_text});
    if (!setup.empty()) {
      std::vector<ReplyPtr> replies;
      if (!RunOn(c.get(), setup, replies)) return ConnectionError(c.get(), where);
      for (size_t i = 0; i < replies.size(); ++i) {
        const redisReply* r = replies[i].get();
        if (r->type == REDIS_REPLY_ERROR) {
          return Error{"redis: " + std::string(setup[i][0]) + ": " + std::string(r->str, r->len)};
        }
      }
    }
    return c;
  }

  RedisConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ContextPtr> idle_;
  int open_ = 0;  // slots in use: idle contexts, leased ones, connects in progress
};

Client::Client(RedisConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {
  IgnoreSigpipeOnce();
}

Client::~Client() = default;

Result<std::optional<std::string>> Client::Get(const std::string& key) {
  Result<ReplyPtr> reply = impl_->RunOne({"GET", key}, true);
  if (!reply.ok()) return reply.error();
  const redisReply* r = reply.value().get();
  if (r->type == REDIS_REPLY_NIL) return std::optional<std::string>();
  if (r->type != REDIS_REPLY_STRING) return Unexpected(r, "GET");
  return std::optional<std::string>(std::string(r->str, r->len));
}

Status Client::Set(const std::string& key, const std::string& value) {
  Result<ReplyPtr> reply = impl_->RunOne({"SET", key, value}, true);
  if (!reply.ok()) return reply.error();
  if (reply.value()->type != REDIS_REPLY_STATUS) return Unexpected(reply.value().get(), "SET");
  return Status::Ok();
}

Status Client::SetEx(const std::string& key, int seconds, const std::string& value) {
  if (seconds <= 0) {
    return Error{"redis: SETEX needs a lifetime of at least 1 second, got " +
                 std::to_string(seconds)};
  }
  const std::string secs = std::to_string(seconds);
  Result<ReplyPtr> reply = impl_->RunOne({"SETEX", key, secs, value}, true);
  if (!reply.ok()) return reply.error();
  if (reply.value()->type != REDIS_REPLY_STATUS) return Unexpected(reply.value().get(), "SETEX");
  return Status::Ok();
}

Result<bool> Client::SetNxEx(const std::string& key, const std::string& value, int seconds) {
  if (seconds <= 0) {
    return Error{"redis: SET NX EX needs a lifetime of at least 1 second, got " +
                 std::to_string(seconds)};
  }
  const std::string secs = std::to_string(seconds);
  // Not retried: a lost reply may hide that this very call set the key.
  Result<ReplyPtr> reply = impl_->RunOne({"SET", key, value, "NX", "EX", secs}, false);
  if (!reply.ok()) return reply.error();
  const redisReply* r = reply.value().get();
  if (r->type == REDIS_REPLY_NIL) return false;
  if (r->type != REDIS_REPLY_STATUS) return Unexpected(r, "SET NX EX");
  return true;
}

Status Client::Expire(const std::string& key, int seconds) {
  const std::string secs = std::to_string(seconds);
  Result<ReplyPtr> reply = impl_->RunOne({"EXPIRE", key, secs}, true);
  if (!reply.ok()) return reply.error();
  if (reply.value()->type != REDIS_REPLY_INTEGER) return Unexpected(reply.value().get(), "EXPIRE");
  return Status::Ok();
}

Status Client::ExpireMany(const std::vector<std::pair<std::string, int>>& items) {
  if (items.empty()) return Status::Ok();
  std::vector<std::string> secs;
  secs.reserve(items.size());
  std::vector<Command> commands;
  commands.reserve(items.size());
  for (const auto& [key, seconds] : items) {
    secs.push_back(std::to_string(seconds));
    commands.push_back({"EXPIRE", key, secs.back()});
  }
  Result<std::vector<ReplyPtr>> replies = impl_->Run(commands, true);
  if (!replies.ok()) return replies.error();
  for (const ReplyPtr& r : replies.value()) {
    if (r->type == REDIS_REPLY_ERROR) return ReplyError(r.get());
    if (r->type != REDIS_REPLY_INTEGER) return Unexpected(r.get(), "EXPIRE");
  }
  return Status::Ok();
}

Result<int64_t> Client::Ttl(const std::string& key) {
  Result<ReplyPtr> reply = impl_->RunOne({"TTL", key}, true);
  if (!reply.ok()) return reply.error();
  const redisReply* r = reply.value().get();
  if (r->type != REDIS_REPLY_INTEGER) return Unexpected(r, "TTL");
  return static_cast<int64_t>(r->integer);
}

Status Client::Del(const std::string& key) {
  Result<ReplyPtr> reply = impl_->RunOne({"DEL", key}, true);
  if (!reply.ok()) return reply.error();
  if (reply.value()->type != REDIS_REPLY_INTEGER) return Unexpected(reply.value().get(), "DEL");
  return Status::Ok();
}

}  // namespace talent::redis
