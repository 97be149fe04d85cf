#include "db/pool.h"

#include <chrono>
#include <optional>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/metrics.h"
#include "db/connection.h"
#include "db/nodes.h"
#include "db/retry.h"

namespace talent::db {
namespace net = boost::asio;

// One database thread and the connection it owns. Jobs run in the order they
// were posted; `conn` is touched only on this thread.
struct Pool::Worker {
  size_t index = 0;  // which database thread: picks its node (db/nodes.h)
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  std::unique_ptr<Connection> conn;
  std::atomic<int> pending{0};  // statements posted and not finished
  std::atomic<bool> open{false};
  std::atomic<uint64_t> posted{0};

  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    posted.fetch_add(1, std::memory_order_relaxed);
    cv.notify_one();
  }

  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || !jobs.empty(); });
        if (jobs.empty()) break;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
    conn.reset();
    open = false;
  }
};

Pool::Pool(MysqlConfig config) : config_(std::move(config)) {
  const int n = std::max(1, config_.pool_size);
  nodes_ = std::make_unique<Nodes>(config_, static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    w->index = static_cast<size_t>(i);
    w->thread = std::thread([raw = w.get()] { raw->Loop(); });
    free_.push_back(w.get());
    workers_.push_back(std::move(w));
  }
}

Pool::~Pool() { Stop(); }

void Pool::Count(int counter, uint64_t n) {
  if (metrics_) metrics_->Add(static_cast<metrics::Counter>(counter), n);
}

namespace {
constexpr int kStatements = static_cast<int>(metrics::Counter::kDbStatements);
constexpr int kWaits = static_cast<int>(metrics::Counter::kDbWaits);
constexpr int kTimeouts = static_cast<int>(metrics::Counter::kDbTimeouts);
}  // namespace

void Pool::Stop() {
  std::deque<Waiter> waiting;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    waiting.swap(waiters_);
  }
  for (auto& x : waiting) {
    if (!x.done->exchange(true)) x.give(nullptr);
  }
  for (auto& w : workers_) {
    {
      std::lock_guard lock(w->mu);
      w->stop = true;
    }
    w->cv.notify_one();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

int Pool::open_count() {
  int n = 0;
  for (const auto& w : workers_) n += w->open ? 1 : 0;
  return n;
}

uint64_t Pool::handovers() const {
  uint64_t n = 0;
  for (const auto& w : workers_) n += w->posted.load(std::memory_order_relaxed);
  return n;
}

int Pool::idle_count() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const Worker* w : free_) n += w->open ? 1 : 0;
  return n;
}

Result<Connection*> Pool::Ready(Worker& w) {
  using Clock = std::chrono::steady_clock;
  if (w.conn) {
    Connection& c = *w.conn;
    const bool stale = c.generation() < generation_;
    const bool dead =
        c.broken() ||
        (!stale && (c.PeerClosed() || (Clock::now() - c.last_used() >
                                           std::chrono::milliseconds(config_.idle_check_ms) &&
                                       !c.Ping())));
    if (dead) {
      ++generation_;
      nodes_->Lost(w.index);  // cluster: the next connection goes to another node
    }
    if (dead || stale) {
      w.conn.reset();
      w.open = false;
    }
  }
  if (!w.conn) {
    auto opened = nodes_->Open(config_, w.index, generation_);
    if (!opened.ok()) return Error{kDbUnavailable, opened.error().code};
    w.conn = std::move(opened.value());
    w.open = true;
  }
  return w.conn.get();
}

namespace {

// Begins a transaction on the connection `ready` gives. Nothing ran yet, so a
// stale connection is simply replaced once.
template <class ReadyFn>
Result<Connection*> BeginOn(ReadyFn ready) {
  for (int attempt = 0;; ++attempt) {
    auto c = ready();
    if (!c.ok()) return c.error();
    Status st = (*c)->Begin();
    if (st.ok()) return *c;
    if (!(*c)->broken()) return st.error();
    if (attempt > 0) return Error{kDbUnavailable, st.error().code};
  }
}

}  // namespace

namespace {

// A failure of a statement whose connection turned out broken: the driver's
// text (logged where the link broke) names the server, callers see a fixed one.
Error LinkError(const Error& e) { return Error{kDbUnavailable, e.code}; }

// Between one run of a transaction and its retry policy only: the COMMIT was
// sent and its link lost, so it may have landed and must not run again. The
// caller sees it as any lost link.
constexpr const char* kCommitLinkLost = "database link lost at COMMIT";

template <class H>
struct Pending {
  explicit Pending(const net::any_io_executor& ex) : timer(ex) {}
  std::optional<H> handler;
  net::steady_timer timer;

  template <class V>
  void Finish(V&& value) {
    if (!handler) return;
    auto h = std::move(*handler);
    handler.reset();
    h(std::forward<V>(value));
  }
};

}  // namespace

template <class T>
Task<T> Pool::RunOn(Worker* w, std::function<T(Worker&)> job, T timed_out, int deadline_ms) {
  auto ex = co_await net::this_coro::executor;
  const auto deadline =
      std::chrono::milliseconds(deadline_ms > 0 ? deadline_ms : config_.query_timeout_ms);
  auto initiation = [this, w, ex, deadline](auto handler, std::function<T(Worker&)> job,
                                            T timed_out) {
    using State = Pending<decltype(handler)>;
    auto st = std::make_shared<State>(ex);
    auto done = std::make_shared<std::atomic<bool>>(false);
    st->handler.emplace(std::move(handler));
    st->timer.expires_after(deadline);
    st->timer.async_wait(
        [this, st, done, timed_out = std::move(timed_out)](boost::system::error_code ec) mutable {
          if (ec || done->exchange(true)) return;
          Count(kTimeouts);
          st->Finish(std::move(timed_out));
        });
    ++w->pending;
    w->Post([w, st, done, ex, job = std::move(job)]() mutable {
      T result = job(*w);
      --w->pending;
      // The caller gave up at its deadline; its state is not ours to free.
      if (done->exchange(true)) {
        st.reset();
        return;
      }
      // The state moves with the answer: this thread keeps no reference to
      // the caller's timer once it has answered.
      net::post(ex, [st = std::move(st), result = std::move(result)]() mutable {
        st->timer.cancel();
        st->Finish(std::move(result));
      });
    });
  };
  co_return co_await net::async_initiate<decltype(kUseTask), void(T)>(
      std::move(initiation), kUseTask, std::move(job), std::move(timed_out));
}

Task<Result<Pool::Worker*>> Pool::TakeWorker(int deadline_ms) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) co_return Error{kDbUnavailable};
    if (!free_.empty()) {
      Worker* w = free_.back();
      free_.pop_back();
      co_return w;
    }
  }
  Count(kWaits);
  auto ex = co_await net::this_coro::executor;
  const auto deadline =
      std::chrono::milliseconds(deadline_ms > 0 ? deadline_ms : config_.acquire_timeout_ms);
  auto initiation = [this, ex, deadline](auto handler) {
    using State = Pending<decltype(handler)>;
    auto st = std::make_shared<State>(ex);
    auto done = std::make_shared<std::atomic<bool>>(false);
    st->handler.emplace(std::move(handler));
    auto resume = [st, ex](Worker* w) {
      net::post(ex, [st, w] {
        st->timer.cancel();
        if (w != nullptr) {
          st->Finish(Result<Worker*>(w));
        } else {
          st->Finish(Result<Worker*>(Error{kDbUnavailable}));
        }
      });
    };
    {
      std::unique_lock lock(mu_);
      if (stopped_ || !free_.empty()) {
        Worker* w = nullptr;
        if (!stopped_) {
          w = free_.back();
          free_.pop_back();
        }
        lock.unlock();
        resume(w);
        return;
      }
      waiters_.push_back(Waiter{done, resume});
    }
    // The resume above is posted to this same thread, so the timer is
    // armed before any release can cancel it.
    st->timer.expires_after(deadline);
    st->timer.async_wait([this, st, done](boost::system::error_code ec) {
      if (ec || done->exchange(true)) return;
      {
        std::lock_guard lock(mu_);
        std::erase_if(waiters_, [](const Waiter& x) { return x.done->load(); });
      }
      Count(kTimeouts);
      st->Finish(Result<Worker*>(Error{kDbPoolExhausted}));
    });
  };
  co_return co_await net::async_initiate<decltype(kUseTask), void(Result<Worker*>)>(
      std::move(initiation), kUseTask);
}

void Pool::Release(Worker* w) {
  // A statement whose caller gave up at its deadline may still run, and a
  // lease may end inside a transaction (a START TRANSACTION or COMMIT past its
  // deadline, a body cut short): the connection goes back only after both are
  // settled, in order on its own thread. No job runs while `pending` is 0, so
  // the connection can be read here.
  if (w->pending.load() == 0 && !(w->conn && w->conn->InTransaction())) {
    GiveBack(w);
  } else {
    w->Post([this, w] {
      EndTransaction(*w);
      GiveBack(w);
    });
  }
}

void Pool::EndTransaction(Worker& w) {
  if (!w.conn || !w.conn->InTransaction()) return;
  // Closing the session ends its transaction on the server as surely as a
  // ROLLBACK does, so a connection that cannot roll back is dropped.
  if (w.conn->broken() || !w.conn->Rollback().ok()) {
    w.conn.reset();
    w.open = false;
    return;
  }
  spdlog::warn("mysql: a transaction left open by its caller was rolled back");
}

void Pool::GiveBack(Worker* w) {
  std::unique_lock lock(mu_);
  while (!waiters_.empty()) {
    Waiter x = std::move(waiters_.front());
    waiters_.pop_front();
    if (!x.done->exchange(true)) {
      lock.unlock();
      x.give(w);
      return;
    }
  }
  free_.push_back(w);
}

namespace {

// Frees the worker when the statement's coroutine ends, also by exception.
class Held {
 public:
  explicit Held(std::function<void()> release) : release_(std::move(release)) {}
  ~Held() { release_(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::function<void()> release_;
};

}  // namespace

Task<Result<Rows>> Pool::Query(std::string sql, std::vector<Value> params) {
  auto w = co_await TakeWorker();
  if (!w.ok()) co_return w.error();
  Worker* worker = *w;
  Held held([this, worker] { Release(worker); });
  // A read whose connection turned out broken (typically: the server was
  // restarted since the connection was last used) runs once more on a fresh
  // connection; reads are safe to repeat.
  std::function<Result<Rows>(Pool::Worker&)> job =
      [this, sql = std::move(sql), params = std::move(params)](Worker& wk) -> Result<Rows> {
    for (int attempt = 0;; ++attempt) {
      auto c = Ready(wk);
      if (!c.ok()) return c.error();
      auto rows = (*c)->Query(sql, params);
      Count(kStatements);
      if (rows.ok() || !(*c)->broken()) return rows;
      if (attempt > 0) return LinkError(rows.error());
    }
  };
  Result<Rows> timed_out = Result<Rows>(Error{kDbTimeout});
  co_return co_await RunOn<Result<Rows>>(worker, std::move(job), std::move(timed_out));
}

// Cluster retries (db/retry.h): an autocommit write the cluster refused did not
// apply and runs again.
Task<Result<ExecResult>> Pool::Exec(std::string sql, std::vector<Value> params) {
  co_return co_await Retrying<Result<ExecResult>>(config_, metrics_, StatementMayRunAgain,
                                                  [&] { return ExecOnce(sql, params); });
}

Task<Result<ExecResult>> Pool::ExecOnce(std::string sql, std::vector<Value> params) {
  auto w = co_await TakeWorker();
  if (!w.ok()) co_return w.error();
  Worker* worker = *w;
  Held held([this, worker] { Release(worker); });
  // A write is repeated only when it failed before it could have reached the
  // server (while being prepared); otherwise it might be applied twice.
  std::function<Result<ExecResult>(Pool::Worker&)> job =
      [this, sql = std::move(sql), params = std::move(params)](Worker& wk) -> Result<ExecResult> {
    for (int attempt = 0;; ++attempt) {
      auto c = Ready(wk);
      if (!c.ok()) return c.error();
      auto done = (*c)->Exec(sql, params);
      Count(kStatements);
      if (done.ok() || !(*c)->broken()) return done;
      if (attempt > 0 || !(*c)->last_failure_before_execute()) return LinkError(done.error());
    }
  };
  Result<ExecResult> timed_out = Result<ExecResult>(Error{kDbTimeout});
  co_return co_await RunOn<Result<ExecResult>>(worker, std::move(job), std::move(timed_out));
}

Task<std::vector<Result<Rows>>> Pool::QueryEach(std::vector<Statement> statements) {
  auto w = co_await TakeWorker();
  if (!w.ok()) co_return std::vector<Result<Rows>>(statements.size(), Result<Rows>(w.error()));
  Worker* worker = *w;
  Held held([this, worker] { Release(worker); });
  const size_t n = statements.size();
  std::function<std::vector<Result<Rows>>(Pool::Worker&)> job =
      [this, statements = std::move(statements)](Worker& wk) {
        std::vector<Result<Rows>> out;
        out.reserve(statements.size());
        for (const Statement& st : statements) {
          Result<Rows> rows = Error{kDbUnavailable};
          for (int attempt = 0;; ++attempt) {
            auto c = Ready(wk);
            if (!c.ok()) {
              rows = c.error();
              break;
            }
            rows = (*c)->Query(st.sql, st.params);
            Count(kStatements);
            if (rows.ok() || !(*c)->broken()) break;
            if (attempt > 0) {
              rows = LinkError(rows.error());
              break;
            }
          }
          out.push_back(std::move(rows));
        }
        return out;
      };
  std::vector<Result<Rows>> timed_out(n, Result<Rows>(Error{kDbTimeout}));
  co_return co_await RunOn<std::vector<Result<Rows>>>(worker, std::move(job), std::move(timed_out));
}

Task<Result<std::unique_ptr<Lease>>> Pool::Acquire() {
  auto w = co_await TakeWorker();
  if (!w.ok()) co_return w.error();
  co_return std::make_unique<Lease>(this, *w);
}

// Cluster retries (db/retry.h): a transaction the cluster refused, or that
// lost its link before COMMIT, runs again from the start of its body. One
// whose COMMIT was sent and lost its link may have landed: never again.
Task<Status> Pool::Transaction(TxBody body) {
  Status done = co_await Retrying<Status>(config_, metrics_, TransactionMayRunAgain,
                                          [&] { return TransactionOnce(body); });
  if (!done.ok() && done.error().text == kCommitLinkLost) co_return LinkError(done.error());
  co_return done;
}

Task<Status> Pool::TransactionOnce(TxBody body) {
  auto acquired = co_await Acquire();
  if (!acquired.ok()) co_return acquired.error();
  Lease& lease = **acquired;
  std::function<Status(Pool::Worker&)> job = [this](Worker& wk) -> Status {
    auto c = BeginOn([&] { return Ready(wk); });
    return c.ok() ? Status::Ok() : Status(c.error());
  };
  Status timed_out = Status(Error{kDbTimeout});
  const Status begun = co_await RunOn<Status>(lease.worker_, std::move(job), std::move(timed_out));
  if (!begun.ok()) co_return begun;
  lease.fresh_ = false;

  Tx tx(lease);
  Status status;
  std::exception_ptr thrown;
  try {
    status = co_await body(tx);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown || !status.ok()) {
    Count(static_cast<int>(metrics::Counter::kDbRollbacks));
    (void)co_await lease.Finish(false);
    if (thrown) std::rethrow_exception(thrown);
    co_return status;
  }
  Status committed = co_await lease.Finish(true);
  // With the driver's code the COMMIT was sent and its link lost: it may have
  // landed (without one the link was gone before it was sent).
  if (!committed.ok() && committed.error().text == kDbUnavailable && committed.error().code != 0) {
    co_return Error{kCommitLinkLost, committed.error().code};
  }
  // A COMMIT that failed on the server ended nothing: roll back. One that lost
  // its link or never answered is not rolled back here; the connection is
  // settled before it is lent again.
  if (committed.ok()) {
    Count(static_cast<int>(metrics::Counter::kDbCommits));
  } else if (committed.error().text != kDbUnavailable &&
             committed.error().text != kDbCommitUnknown) {
    Count(static_cast<int>(metrics::Counter::kDbRollbacks));
    (void)co_await lease.Finish(false);
  }
  co_return committed;
}

Task<Result<std::vector<ExecResult>>> Pool::TransactionOf(std::vector<Statement> writes) {
  Result<std::vector<ExecResult>> done = co_await Retrying<Result<std::vector<ExecResult>>>(
      config_, metrics_, TransactionMayRunAgain, [&] { return TransactionOfOnce(writes); });
  if (!done.ok() && done.error().text == kCommitLinkLost) co_return LinkError(done.error());
  co_return done;
}

Task<Result<std::vector<ExecResult>>> Pool::TransactionOfOnce(std::vector<Statement> writes) {
  using Out = Result<std::vector<ExecResult>>;
  auto w = co_await TakeWorker();
  if (!w.ok()) co_return w.error();
  Worker* worker = *w;
  Held held([this, worker] { Release(worker); });
  std::function<Out(Pool::Worker&)> job = [this, writes = std::move(writes)](Worker& wk) -> Out {
    auto begun = BeginOn([&] { return Ready(wk); });
    if (!begun.ok()) return begun.error();
    Connection* c = *begun;
    auto failed = [c](const Error& e) -> Error {
      if (c->broken()) return LinkError(e);
      (void)c->Rollback();
      return e;
    };
    std::vector<ExecResult> out;
    out.reserve(writes.size());
    for (const Statement& st : writes) {
      auto done = c->Exec(st.sql, st.params);
      if (!done.ok()) return failed(done.error());
      out.push_back(*done);
    }
    if (Status committed = c->Commit(); !committed.ok()) {
      if (c->broken()) return Error{kCommitLinkLost, committed.error().code};
      return failed(committed.error());
    }
    return out;
  };
  // Once the work is handed over its COMMIT may land at any moment, so the
  // caller waits as long as for a COMMIT of its own.
  Out unknown = Out(Error{kDbCommitUnknown});
  co_return co_await RunOn<Out>(worker, std::move(job), std::move(unknown), CommitBoundMs());
}

int Pool::CommitBoundMs() const {
  // Bounded by the driver's read time-out (which ends the wait on a hung
  // server) and a margin.
  return std::max(config_.query_timeout_ms,
                  std::max(config_.read_timeout_s, 1) * 1000 + config_.query_timeout_ms);
}

Lease::~Lease() { pool_->Release(worker_); }

Task<Status> Pool::Ping(int deadline_ms) {
  auto w = co_await TakeWorker(deadline_ms);
  if (!w.ok()) co_return w.error();
  Worker* worker = *w;
  Held held([this, worker] { Release(worker); });
  std::function<Status(Pool::Worker&)> job = [this](Worker& wk) -> Status {
    auto c = Ready(wk);
    if (!c.ok()) return c.error();
    if (!(*c)->Ping()) return Error{kDbUnavailable};
    return {};
  };
  Status timed_out = Status(Error{kDbTimeout});
  co_return co_await RunOn<Status>(worker, std::move(job), std::move(timed_out), deadline_ms);
}

namespace {

// Statements of a lease stay on its connection: a broken one is reported, never
// silently replaced (that would split a transaction across two sessions).
template <class T, class F>
T OnHeld(Pool::Worker& w, F&& run) {
  if (!w.conn || w.conn->broken()) return Error{kDbUnavailable};
  T out = run(*w.conn);
  if (!out.ok() && w.conn->broken()) return LinkError(out.error());
  return out;
}

}  // namespace

Task<Result<Rows>> Lease::Query(std::string sql, std::vector<Value> params) {
  std::function<Result<Rows>(Pool::Worker&)> job =
      [pool = pool_, first = std::exchange(fresh_, false), sql = std::move(sql),
       params = std::move(params)](Pool::Worker& wk) -> Result<Rows> {
    if (first) {
      if (auto c = pool->Ready(wk); !c.ok()) return c.error();
    }
    pool->Count(kStatements);
    return OnHeld<Result<Rows>>(wk, [&](Connection& c) { return c.Query(sql, params); });
  };
  Result<Rows> timed_out = Result<Rows>(Error{kDbTimeout});
  co_return co_await pool_->RunOn<Result<Rows>>(worker_, std::move(job), std::move(timed_out));
}

Task<Result<ExecResult>> Lease::Exec(std::string sql, std::vector<Value> params) {
  std::function<Result<ExecResult>(Pool::Worker&)> job =
      [pool = pool_, first = std::exchange(fresh_, false), sql = std::move(sql),
       params = std::move(params)](Pool::Worker& wk) -> Result<ExecResult> {
    if (first) {
      if (auto c = pool->Ready(wk); !c.ok()) return c.error();
    }
    pool->Count(kStatements);
    return OnHeld<Result<ExecResult>>(wk, [&](Connection& c) { return c.Exec(sql, params); });
  };
  Result<ExecResult> timed_out = Result<ExecResult>(Error{kDbTimeout});
  co_return co_await pool_->RunOn<Result<ExecResult>>(worker_, std::move(job),
                                                      std::move(timed_out));
}

Task<Status> Lease::Finish(bool commit) {
  std::function<Status(Pool::Worker&)> job = [commit](Pool::Worker& wk) -> Status {
    return OnHeld<Status>(
        wk, [&](Connection& c) -> Status { return commit ? c.Commit() : c.Rollback(); });
  };
  if (!commit) {
    Status timed_out = Status(Error{kDbTimeout});
    co_return co_await pool_->RunOn<Status>(worker_, std::move(job), std::move(timed_out));
  }
  // A COMMIT past the statement deadline may still land, so its caller waits
  // for its own answer. Past that bound the outcome is unknown.
  Status unknown = Status(Error{kDbCommitUnknown});
  co_return co_await pool_->RunOn<Status>(worker_, std::move(job), std::move(unknown),
                                          pool_->CommitBoundMs());
}

Task<Result<Rows>> Tx::Query(std::string sql, std::vector<Value> params) {
  return lease_.Query(std::move(sql), std::move(params));
}

Task<Result<ExecResult>> Tx::Exec(std::string sql, std::vector<Value> params) {
  return lease_.Exec(std::move(sql), std::move(params));
}

Task<Result<Rows>> Scope::Query(std::string sql, std::vector<Value> params) {
  if (in_tx_) co_return Error{kDbNestedAcquire};
  co_return co_await pool_.Query(std::move(sql), std::move(params));
}

Task<std::vector<Result<Rows>>> Executor::QueryEach(std::vector<Statement> statements) {
  std::vector<Result<Rows>> out;
  out.reserve(statements.size());
  for (Statement& st : statements) {
    out.push_back(co_await Query(std::move(st.sql), std::move(st.params)));
  }
  co_return out;
}

Task<std::vector<Result<Rows>>> Scope::QueryEach(std::vector<Statement> statements) {
  if (in_tx_) {
    co_return std::vector<Result<Rows>>(statements.size(), Result<Rows>(Error{kDbNestedAcquire}));
  }
  co_return co_await pool_.QueryEach(std::move(statements));
}

Task<Result<ExecResult>> Scope::Exec(std::string sql, std::vector<Value> params) {
  if (in_tx_) co_return Error{kDbNestedAcquire};
  co_return co_await pool_.Exec(std::move(sql), std::move(params));
}

Task<Result<std::vector<ExecResult>>> Scope::TransactionOf(std::vector<Statement> writes) {
  if (in_tx_) co_return Error{kDbNestedAcquire};
  co_return co_await pool_.TransactionOf(std::move(writes));
}

Task<Status> Scope::Transaction(Pool::TxBody body) {
  if (in_tx_) co_return Error{kDbNestedAcquire};
  in_tx_ = true;
  Status status;
  std::exception_ptr thrown;
  try {
    status = co_await pool_.Transaction(std::move(body));
  } catch (...) {
    thrown = std::current_exception();
  }
  in_tx_ = false;
  if (thrown) std::rethrow_exception(thrown);
  co_return status;
}

}  // namespace talent::db
