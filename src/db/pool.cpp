#include "db/pool.h"

#include <algorithm>
#include <optional>

#include "db/connection.h"

namespace talent::db {

Pool::Pool(MysqlConfig config) : config_(std::move(config)) {}

// Leases must all have been returned; idle connections close here.
Pool::~Pool() = default;

int Pool::open_count() {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::idle_count() {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

Result<Pool::Lease> Pool::Acquire() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(config_.acquire_timeout_ms);
  const auto idle_check = std::chrono::milliseconds(config_.idle_check_ms);
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      // Most recently returned first: it is the one least likely to be stale.
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (conn->PeerClosed() || (Clock::now() - conn->last_used() > idle_check && !conn->Ping())) {
        Release(std::move(conn), true);
        lock.lock();
        continue;
      }
      return Lease(this, std::move(conn));
    }
    if (open_ < std::max(1, config_.pool_size)) {
      ++open_;
      const uint64_t generation = generation_;
      lock.unlock();
      auto opened = Connection::Open(config_, generation);
      if (!opened.ok()) {
        lock.lock();
        --open_;
        lock.unlock();
        cv_.notify_one();
        return opened.error();
      }
      return Lease(this, std::move(opened.value()));
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= std::max(1, config_.pool_size)) {
      return Error{"database pool exhausted"};
    }
  }
}

void Pool::Release(std::unique_ptr<Connection> conn, bool broken) {
  // Connections to close are collected and closed outside the lock:
  // mysql_close may wait on the network.
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu_);
    if (broken || conn->broken()) {
      ++generation_;
      std::erase_if(idle_, [&](std::unique_ptr<Connection>& idle) {
        if (idle->generation() >= generation_) return false;
        closing.push_back(std::move(idle));
        return true;
      });
      closing.push_back(std::move(conn));
    } else if (conn->generation() < generation_) {
      closing.push_back(std::move(conn));
    } else {
      idle_.push_back(std::move(conn));
    }
    open_ -= static_cast<int>(closing.size());
  }
  cv_.notify_all();
}

Pool::Lease::Lease(Pool* pool, std::unique_ptr<Connection> conn)
    : pool_(pool), conn_(std::move(conn)) {}

Pool::Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}

Pool::Lease::~Lease() {
  if (!conn_) return;
  const bool broken = conn_->broken();
  pool_->Release(std::move(conn_), broken);
}

Result<Rows> Pool::Query(const std::string& sql, const std::vector<Value>& params) {
  // A read whose connection turned out broken (typically: the server was
  // restarted since the connection was last used) runs once more on a fresh
  // connection; reads are safe to repeat.
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire();
    if (!lease.ok()) return lease.error();
    Connection* conn = lease.value().get();
    auto rows = conn->Query(sql, params);
    if (rows.ok() || !conn->broken() || attempt > 0) return rows;
  }
}

Result<ExecResult> Pool::Exec(const std::string& sql, const std::vector<Value>& params) {
  // A write is repeated only when it failed before it could have reached the
  // server (while being prepared); otherwise it might be applied twice.
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire();
    if (!lease.ok()) return lease.error();
    Connection* conn = lease.value().get();
    auto result = conn->Exec(sql, params);
    if (result.ok() || !conn->broken() || !conn->last_failure_before_execute() || attempt > 0) {
      return result;
    }
  }
}

Status Pool::Transaction(const std::function<Status(Tx&)>& fn) {
  std::optional<Lease> lease;
  for (int attempt = 0;; ++attempt) {
    auto acquired = Acquire();
    if (!acquired.ok()) return acquired.error();
    lease.emplace(std::move(acquired.value()));
    Status begun = (*lease)->Begin();
    if (begun.ok()) break;
    // Nothing ran yet, so a stale connection is simply replaced once.
    if (!(*lease)->broken() || attempt > 0) return begun;
    lease.reset();
  }
  Connection* conn = lease->get();
  Tx tx(conn);
  Status status;
  try {
    status = fn(tx);
  } catch (...) {
    conn->Rollback();
    throw;
  }
  if (!status.ok()) {
    conn->Rollback();
    return status;
  }
  Status committed = conn->Commit();
  if (!committed.ok() && !conn->broken()) conn->Rollback();
  return committed;
}

Result<Rows> Tx::Query(const std::string& sql, const std::vector<Value>& params) {
  return conn_->Query(sql, params);
}

Result<ExecResult> Tx::Exec(const std::string& sql, const std::vector<Value>& params) {
  return conn_->Exec(sql, params);
}

}  // namespace talent::db
