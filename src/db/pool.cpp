#include "db/pool.h"

#include <chrono>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "common/metrics.h"
#include "common/retry.h"
#include "db/connection.h"
#include "db/slots.h"

namespace talent::db {

namespace {
// How one run of a transaction (or of an autocommit write) ended, for the
// metrics: committed, rolled back (a failed autocommit statement counts
// here), or a COMMIT whose answer was lost.
metrics::Counter RunOutcome(const Error* failed) {
  if (!failed) return metrics::Counter::kDbCommits;
  if (failed->kind == ErrorKind::kCommitUnknown) return metrics::Counter::kDbCommitsUnknown;
  return metrics::Counter::kDbRollbacks;
}

// Counts every run's outcome and each run after the first a retry, so retries
// / outcomes is the exact share of runs that were retries, whichever form the
// work took.
struct CountRuns {
  metrics::Registry* metrics;
  template <class T>
  void operator()(const T& out, bool again) const {
    if (!metrics) return;
    metrics->Add(RunOutcome(out.ok() ? nullptr : &out.error()));
    if (again) metrics->Add(metrics::Counter::kDbRetries);
  }
};

// The cluster reruns (common/retry.h) with the configured runs and pause.
retry::Retry ClusterRetry(retry::Work work, const MysqlConfig& config) {
  return retry::Retry(work, {.runs = config.tx_attempts, .pause_base_ms = config.tx_backoff_ms});
}

// Frees the slot when the statement's coroutine ends, also by exception.
class ReleaseAtExit {
 public:
  explicit ReleaseAtExit(std::function<void()> release) : release_(std::move(release)) {}
  ~ReleaseAtExit() { release_(); }
  ReleaseAtExit(const ReleaseAtExit&) = delete;
  ReleaseAtExit& operator=(const ReleaseAtExit&) = delete;

 private:
  std::function<void()> release_;
};

}  // namespace

Pool::Pool(MysqlConfig config) : slots_(std::make_shared<Slots>(std::move(config))) {}

Pool::~Pool() { Stop(); }

void Pool::Stop() { slots_->Stop(); }

Task<void> Pool::Interrupt() {
  const void* ctx = ContextOf(co_await net::this_coro::executor);
  std::deque<Lender::Waiter> waiting;
  std::vector<Slot*> mine;
  {
    std::lock_guard lock(slots_->mu);
    slots_->interrupted = true;
    waiting = slots_->TakeWaiters();
    for (auto& w : slots_->slots) {
      if (w->owner.load() == ctx) mine.push_back(w.get());
    }
    if (slots_->probe.owner.load() == ctx) mine.push_back(&slots_->probe);
  }
  for (auto& x : waiting) {
    if (!x.done->exchange(true)) x.give(nullptr);
  }
  // Lent to this thread: only this thread touches them, and it runs here.
  for (Slot* w : mine) Bound(*w, Clock::now());
}

void Pool::SetMetrics(metrics::Registry* metrics) { slots_->metrics = metrics; }

const MysqlConfig& Pool::config() const { return slots_->config; }

int Pool::open_count() {
  int n = 0;
  for (const auto& w : slots_->slots) n += w->open ? 1 : 0;
  return n;
}

uint64_t Pool::handovers() const { return slots_->moves.load(std::memory_order_relaxed); }

int Pool::idle_count() {
  int n = 0;
  slots_->ForEachFree([&n](const Slot* w) { n += w->open ? 1 : 0; });
  return n;
}

template <class R>
Task<Result<R>> Pool::OnFreeConnection(StatementCall<R> call, std::string sql,
                                       std::vector<Value> params, bool read,
                                       const std::string* writer) {
  auto w = co_await slots_->TakeSlot(0, writer);
  if (!w.ok()) co_return w.error();
  Slot* slot = *w;
  ReleaseAtExit release([slots = slots_, slot] { slots->Release(slot); });
  std::function<Task<Result<R>>(Slot&)> job = [slots = slots_, call, read, sql = std::move(sql),
                                               params =
                                                   std::move(params)](Slot& wk) -> Task<Result<R>> {
    co_return co_await slots->RunStatement(wk, call, sql, params, read);
  };
  Result<R> timed_out = Result<R>(Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout});
  co_return co_await RunOn<Result<R>>(slot, std::move(job), std::move(timed_out));
}

// Reads are safe to repeat on a fresh connection.
Task<Result<Rows>> Pool::Query(std::string sql, std::vector<Value> params) {
  return OnFreeConnection(&Connection::AsyncQuery, std::move(sql), std::move(params), true);
}

// Cluster retries (common/retry.h): an autocommit write the cluster refused
// did not apply and runs again.
Task<Result<ExecResult>> Pool::Exec(std::string sql, std::vector<Value> params) {
  return ExecFor({}, std::move(sql), std::move(params));
}

Task<Result<ExecResult>> Pool::ExecFor(std::string caller, std::string sql,
                                       std::vector<Value> params) {
  co_return co_await retry::Run<Result<ExecResult>>(
      ClusterRetry(retry::Work::kClusterWrite, slots_->config),
      [&] { return ExecOnce(caller, sql, params); }, CountRuns{slots_->metrics});
}

Task<Result<ExecResult>> Pool::ExecOnce(const std::string& caller, std::string sql,
                                        std::vector<Value> params) {
  return OnFreeConnection(&Connection::AsyncExec, std::move(sql), std::move(params), false,
                          &caller);
}

int Pool::WriteShare() const { return slots_->WriteShare(); }

int Pool::ReadReserve() const { return slots_->ReadReserve(); }

Task<std::vector<Result<Rows>>> Pool::QueryEach(std::vector<Statement> statements) {
  auto w = co_await slots_->TakeSlot(0);
  if (!w.ok()) co_return std::vector<Result<Rows>>(statements.size(), Result<Rows>(w.error()));
  Slot* slot = *w;
  ReleaseAtExit release([slots = slots_, slot] { slots->Release(slot); });
  const size_t n = statements.size();
  std::function<Task<std::vector<Result<Rows>>>(Slot&)> job =
      [slots = slots_,
       statements = std::move(statements)](Slot& wk) -> Task<std::vector<Result<Rows>>> {
    std::vector<Result<Rows>> out;
    out.reserve(statements.size());
    for (const Statement& st : statements) {
      out.push_back(
          co_await slots->RunStatement(wk, &Connection::AsyncQuery, st.sql, st.params, true));
    }
    co_return out;
  };
  std::vector<Result<Rows>> timed_out(
      n, Result<Rows>(Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout}));
  co_return co_await RunOn<std::vector<Result<Rows>>>(slot, std::move(job), std::move(timed_out));
}

Task<Result<std::unique_ptr<Lease>>> Pool::Acquire() {
  auto w = co_await slots_->TakeSlot(0);
  if (!w.ok()) co_return w.error();
  co_return std::make_unique<Lease>(this, *w);
}

Task<Result<std::unique_ptr<Lease>>> Pool::AcquireFor(std::string caller) {
  auto w = co_await slots_->TakeSlot(0, &caller);
  if (!w.ok()) co_return w.error();
  co_return std::make_unique<Lease>(this, *w);
}

// Cluster retries (common/retry.h): a transaction the cluster refused, or that
// lost its link before COMMIT, runs again from the start of its body. One
// whose COMMIT was sent and lost its link may have landed: never again, and
// its caller sees it as any lost link.
Task<Status> Pool::Transaction(TxBody body, std::string caller) {
  co_return co_await retry::Run<Status>(
      ClusterRetry(retry::Work::kTransaction, slots_->config),
      [&] { return TransactionOnce(caller, body); }, CountRuns{slots_->metrics});
}

Task<Status> Pool::TransactionOnce(const std::string& caller, TxBody body) {
  auto acquired = co_await AcquireFor(caller);
  if (!acquired.ok()) co_return acquired.error();
  Lease& lease = **acquired;
  std::function<Task<Status>(Slot&)> job = [slots = slots_](Slot& wk) -> Task<Status> {
    auto c = co_await slots->Begin(wk);
    co_return c.ok() ? Status::Ok() : Status(c.error());
  };
  Status timed_out = Status(Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout});
  const Status begun = co_await RunOn<Status>(lease.slot_, std::move(job), std::move(timed_out));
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
    // A run that returns is counted by its retry policy; one that throws is not.
    if (thrown) slots_->Count(static_cast<int>(metrics::Counter::kDbRollbacks));
    (void)co_await lease.Finish(false);
    if (thrown) std::rethrow_exception(thrown);
    co_return status;
  }
  Status committed = co_await lease.Finish(true);
  // A COMMIT that failed on the server ended nothing: roll back. One whose
  // link was broken (kLinkDown) or broke with it (kNodeNotReady, or
  // kCommitUnknown: it may have landed), or that never answered
  // (kCommitUnknown), is not rolled back here; the connection is settled
  // before it is lent again.
  if (!committed.ok()) {
    const ErrorKind kind = committed.error().kind;
    if (kind != ErrorKind::kLinkDown && kind != ErrorKind::kNodeNotReady &&
        kind != ErrorKind::kCommitUnknown) {
      (void)co_await lease.Finish(false);
    }
  }
  co_return committed;
}

Task<Result<std::vector<ExecResult>>> Pool::TransactionOf(std::vector<Statement> writes,
                                                          std::string caller) {
  co_return co_await retry::Run<Result<std::vector<ExecResult>>>(
      ClusterRetry(retry::Work::kTransaction, slots_->config),
      [&] { return TransactionOfOnce(caller, writes); }, CountRuns{slots_->metrics});
}

Task<Result<std::vector<ExecResult>>> Pool::TransactionOfOnce(const std::string& caller,
                                                              std::vector<Statement> writes) {
  using Out = Result<std::vector<ExecResult>>;
  auto w = co_await slots_->TakeSlot(0, &caller);
  if (!w.ok()) co_return w.error();
  Slot* slot = *w;
  ReleaseAtExit release([slots = slots_, slot] { slots->Release(slot); });
  std::function<Task<Out>(Slot&)> job = [slots = slots_,
                                         writes = std::move(writes)](Slot& wk) -> Task<Out> {
    auto begun = co_await slots->Begin(wk);
    if (!begun.ok()) co_return begun.error();
    Connection* c = *begun;
    std::optional<Error> failed;
    std::vector<ExecResult> out;
    out.reserve(writes.size());
    for (const Statement& st : writes) {
      auto done = co_await c->AsyncExec(st.sql, st.params);
      if (!done.ok()) {
        failed = done.error();
        break;
      }
      out.push_back(*done);
    }
    if (!failed) {
      const Status committed = co_await c->AsyncCommit();
      if (committed.ok()) co_return out;
      // Sent and its link lost: it may have landed (kCommitUnknown).
      failed = committed.error();
    }
    if (c->broken()) co_return LinkError(*failed);
    (void)co_await c->AsyncRollback();
    // A statement the server ended at its deadline: undone, so a time-out,
    // not the unknown outcome RunOn would make of it here.
    if (failed->kind == ErrorKind::kServerTimeout) {
      slots->Count(kTimeouts);
      co_return Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout};
    }
    co_return *failed;
  };
  // Once the work is handed over its COMMIT may land at any moment, so the
  // caller waits as long as for a COMMIT of its own.
  Out unknown = Out(Error{.text = kDbCommitUnknown, .kind = ErrorKind::kCommitUnknown});
  co_return co_await RunOn<Out>(slot, std::move(job), std::move(unknown), slots_->CommitBoundMs());
}

Task<Status> Pool::Ping(int deadline_ms) {
  const void* ctx = ContextOf(co_await net::this_coro::executor);
  {
    std::lock_guard lock(slots_->mu);
    if (slots_->stopped || slots_->interrupted.load()) co_return Unavailable();
    if (slots_->probe_busy) co_return Error{"database: a readiness check is already running"};
    slots_->probe_busy = true;
    slots_->Lend(&slots_->probe, ctx, nullptr);
  }
  Slot* slot = &slots_->probe;
  ReleaseAtExit release([slots = slots_, slot] { slots->Release(slot); });
  std::function<Task<Status>(Slot&)> job = [slots = slots_](Slot& wk) -> Task<Status> {
    // A ping on a link the server closed meanwhile fails at once: the fresh
    // connection that replaces it answers. One the server left unanswered is
    // not tried again.
    for (retry::Retry again(retry::Work::kRelinkRead);;) {
      auto c = co_await slots->Ready(wk);
      if (!c.ok()) co_return c.error();
      if (co_await (*c)->AsyncPing()) co_return Status::Ok();
      const Status failed = Error{
          kDbUnavailable, 0, (*c)->gave_up_waiting() ? ErrorKind::kTimeout : ErrorKind::kLinkDown};
      if (!again.Again(failed)) co_return Unavailable();
    }
  };
  Status timed_out = Status(Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout});
  co_return co_await RunOn<Status>(slot, std::move(job), std::move(timed_out), deadline_ms);
}

}  // namespace talent::db
