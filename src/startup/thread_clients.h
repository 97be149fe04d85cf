#pragma once

#include <boost/asio/io_context.hpp>

#include "clients/http_client.h"
#include "db/pool.h"
#include "frame/components.h"
#include "frame/session.h"
#include "redis/redis.h"

namespace talent::startup {

// Sessions kept in Redis: the key is the bare session id, the value the text
// given, written with SETEX (acknowledged by the replicas the configuration
// asks for, so that a login answered as done survives a failover) and renewed
// with EXPIRE.
class RedisSessions final : public frame::SessionStorage {
 public:
  explicit RedisSessions(redis::Client& redis) : redis_(redis) {}
  Task<Result<std::optional<std::string>>> Get(std::string id) override {
    return redis_.Get(std::move(id));
  }
  Task<Status> Put(std::string id, int lifetime_s, std::string value) override {
    return redis_.SetExAcked(std::move(id), lifetime_s, std::move(value));
  }
  Task<Status> Renew(std::vector<std::pair<std::string, int>> lifetimes) override {
    return redis_.ExpireMany(std::move(lifetimes));
  }

 private:
  redis::Client& redis_;
};

// One I/O thread's clients, as the frame's HttpServer asks for them: its own
// Redis connection and HTTP client, and the process's database pool.
class ThreadClients final : public frame::ThreadComponents {
 public:
  ThreadClients(boost::asio::io_context& ioc, const redis::RedisConfig& redis, db::Pool& pool,
                metrics::Registry* metrics)
      : redis_(ioc, redis, metrics),
        http_(ioc),
        io_{redis_, http_},
        sessions_(redis_),
        pool_(pool) {}

  frame::IoComponents& io() override { return io_; }
  frame::SessionStorage& sessions() override { return sessions_; }
  frame::RequestDb OpenRequestDb(std::string caller) override {
    return frame::RequestDb(new db::Scope(pool_, std::move(caller)),
                            [](db::Scope* scope) { delete scope; });
  }
  Task<void> Interrupt() override { return pool_.Interrupt(); }
  void Close() override {
    http_.Close();
    redis_.Close();
  }

 private:
  redis::Client redis_;
  clients::HttpClient http_;
  frame::IoComponents io_;
  RedisSessions sessions_;
  db::Pool& pool_;
};

// The factory HttpServer calls for each of its I/O threads.
inline frame::ThreadComponentsFactory MakeThreadClients(const redis::RedisConfig& redis,
                                                        db::Pool& pool,
                                                        metrics::Registry* metrics) {
  return [&redis, &pool, metrics](boost::asio::io_context& ioc) {
    return std::unique_ptr<frame::ThreadComponents>(
        std::make_unique<ThreadClients>(ioc, redis, pool, metrics));
  };
}

}  // namespace talent::startup
