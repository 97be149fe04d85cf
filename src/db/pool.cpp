#include "db/pool.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <unordered_map>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/metrics.h"
#include "common/retry.h"
#include "db/connection.h"
#include "db/nodes.h"

namespace talent::db {
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kStatements = static_cast<int>(metrics::Counter::kDbStatements);
constexpr int kWaits = static_cast<int>(metrics::Counter::kDbWaits);
constexpr int kTimeouts = static_cast<int>(metrics::Counter::kDbTimeouts);

// The driver would resolve a host name inside every connect, blocking the I/O
// thread that opens it: a name is resolved once, here, at start.
std::string NumericHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    freeaddrinfo(found);
    return host;
  }
  hints.ai_flags = 0;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return host;
  char text[NI_MAXHOST] = {};
  const bool ok = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                              NI_NUMERICHOST) == 0;
  freeaddrinfo(found);
  return ok ? std::string(text) : host;
}

// The configuration with every server's name resolved.
MysqlConfig Resolved(MysqlConfig config) {
  config.host = NumericHost(config.host);
  for (Endpoint& node : config.hosts) node.host = NumericHost(node.host);
  return config;
}

size_t Slots(const MysqlConfig& config) {
  return static_cast<size_t>(std::max(1, config.pool_size));
}

const void* ContextOf(const net::any_io_executor& ex) {
  return &net::query(ex, net::execution::context);
}

// A failure of a statement whose connection turned out broken: the driver's
// text (logged where the link broke) names the server, callers see a fixed one.
// Its number and kind stay.
Error LinkError(const Error& e) { return Error{kDbUnavailable, e.code, e.kind}; }

Error Unavailable(int code = 0) { return Error{kDbUnavailable, code, ErrorKind::kUnavailable}; }
// A held connection already broken: nothing was sent on it.
Error LinkDown() { return Error{.text = kDbUnavailable, .kind = ErrorKind::kLinkDown}; }
Error NestedAcquire() { return Error{.text = kDbNestedAcquire, .kind = ErrorKind::kNestedAcquire}; }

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

}  // namespace

// One connection slot. Its connection and queue are touched only by its
// current user's thread (the pool's mutex orders the hand-over between
// users); `open` is read from anywhere.
struct Pool::Worker {
  size_t node = 0;  // the server its connection is on (db/nodes.h)
  std::unique_ptr<Connection> conn;
  std::atomic<bool> open{false};
  // The io_context it served last, and the executor its jobs run on now.
  const void* home = nullptr;
  net::any_io_executor ex;
  // A job is running; the ones queued behind it start in order.
  bool busy = false;
  std::deque<std::function<void()>> queued;
  // Set when the caller of the running job gave up: past this the job's
  // waits end and the connection is dropped.
  std::optional<Clock::time_point> give_up_at;
  // Under the pool's mutex: the io_context of the caller it is lent to (none
  // while free), and whether it carries a write and whose (Pool::ExecFor).
  const void* owner = nullptr;
  bool write = false;
  std::string writer;
};

struct Pool::Core : std::enable_shared_from_this<Pool::Core> {
  struct Waiter {
    std::shared_ptr<std::atomic<bool>> done;
    std::function<void(Worker*)> give;  // resumes the waiter with a worker
    const void* ctx;                    // the io_context it waits on
    Clock::time_point since;
    bool write = false;  // and whose, as Worker::writer
    std::string writer;
  };

  // A released connection goes to a waiter on its own io_context before an
  // older one elsewhere (no move, no wake of another thread), unless the
  // oldest has waited this long: a thread left with few connections still
  // gets its turn.
  static constexpr auto kFairAfter = std::chrono::milliseconds(10);
  // How long the rollback of a transaction left open at release may take.
  // Closing the session ends the transaction on the server as surely, so a
  // rollback unanswered by then (a hung server) costs only a reconnect: the
  // same bound after which a cluster node counts as hung.
  static constexpr auto kSettleFor = std::chrono::milliseconds(Nodes::kSilentFor);

  explicit Core(MysqlConfig c) : config(Resolved(std::move(c))), nodes(config) {
    for (size_t i = 0; i < Slots(config); ++i) {
      workers.push_back(std::make_unique<Worker>());
      free.push_back(workers.back().get());
    }
  }

  ~Core() {
    for (auto& w : workers) Drop(*w);
    Drop(probe);
  }

  int WriteShare() const { return std::max(1, static_cast<int>(Slots(config)) / 4); }
  int ReadReserve() const { return static_cast<int>(Slots(config)) / 4; }

  // Under `mu`: a write of `writer` may take a connection now.
  bool MayWrite(const std::string& writer) const {
    if (writes >= static_cast<int>(Slots(config)) - ReadReserve()) return false;
    if (writer.empty()) return true;
    const auto it = writes_of.find(writer);
    return it == writes_of.end() || it->second < WriteShare();
  }

  // Under `mu`: `w` goes to a caller on `ctx`, for a write of `*writer` when
  // given.
  void Lend(Worker* w, const void* ctx, const std::string* writer) {
    w->owner = ctx;
    if (writer == nullptr) return;
    w->write = true;
    w->writer = *writer;
    ++writes;
    if (!writer->empty()) ++writes_of[*writer];
  }

  // Under `mu`: `w` is back.
  void Unlend(Worker* w) {
    w->owner = nullptr;
    if (!w->write) return;
    w->write = false;
    --writes;
    if (const auto it = writes_of.find(w->writer); it != writes_of.end() && --it->second <= 0) {
      writes_of.erase(it);
    }
    w->writer.clear();
  }

  // Under `mu`: the waiter that may take a worker released by `home`'s
  // io_context, or end().
  std::deque<Waiter>::iterator NextWaiter(const void* home) {
    auto pick = waiters.end();
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->done->load() || (it->write && !MayWrite(it->writer))) continue;
      if (pick == waiters.end()) {
        pick = it;
        if (it->ctx == home || Clock::now() - it->since >= kFairAfter) break;
      } else if (it->ctx == home) {
        pick = it;
        break;
      }
    }
    return pick;
  }

  // Bounds what runs on `w` from now on to `at`.
  static void Bound(Worker& w, Clock::time_point at) {
    if (!w.give_up_at || at < *w.give_up_at) w.give_up_at = at;
    if (w.conn) w.conn->GiveUpAt(*w.give_up_at);
  }

  void Count(int counter, uint64_t n = 1) {
    if (metrics) metrics->Add(static_cast<metrics::Counter>(counter), n);
  }

  // How long a caller waits for a COMMIT's own answer: the bound of a
  // statement nobody waits for any more (which ends the wait on a hung
  // server) and a margin.
  int CommitBoundMs() const {
    return std::max(config.query_timeout_ms,
                    std::max(config.read_timeout_s, 1) * 1000 + config.query_timeout_ms);
  }

  static void Drop(Worker& w) {
    w.conn.reset();
    w.open = false;
  }

  // Under `mu`: a free worker, preferably the one this io_context used last,
  // then one never opened, then any (its socket then moves here).
  Worker* PickFree(const void* ctx) {
    if (free.empty()) return nullptr;
    size_t pick = free.size();
    for (size_t i = free.size(); i-- > 0;) {
      if (free[i]->home == ctx) {
        pick = i;
        break;
      }
      if (pick == free.size() && free[i]->home == nullptr) pick = i;
    }
    if (pick == free.size()) pick = free.size() - 1;
    Worker* w = free[pick];
    free[pick] = free.back();
    free.pop_back();
    return w;
  }

  // The worker's jobs run on the caller's executor from now on.
  void Bind(Worker* w, const net::any_io_executor& ex) {
    const void* ctx = ContextOf(ex);
    if (w->home != ctx) {
      if (w->home != nullptr) moves.fetch_add(1, std::memory_order_relaxed);
      w->home = ctx;
    }
    w->ex = ex;
  }

  // Runs `job` on `w` once the jobs before it have finished; `done` gets its
  // answer.
  // A job whose caller has `left` while it was queued is dropped: nobody
  // would read its answer, and it would hold the connection meanwhile.
  template <class T>
  void Start(Worker* w, std::function<Task<T>(Worker&)> job, std::function<void(T)> done,
             std::shared_ptr<std::atomic<bool>> left = nullptr) {
    auto run = [self = shared_from_this(), w, job = std::move(job), done = std::move(done),
                left = std::move(left)]() mutable {
      if (left && left->load()) {
        RunNext(w);
        return;
      }
      w->busy = true;
      // Past the stop's interrupt nothing waits on the server any more.
      if (self->interrupted.load()) Bound(*w, Clock::now());
      net::co_spawn(w->ex, Step<T>(self, w, std::move(job), std::move(done)), net::detached);
    };
    if (w->busy) {
      w->queued.push_back(std::move(run));
    } else {
      run();
    }
  }

  // `self` keeps the core (and `w`) alive for a job its caller gave up on.
  template <class T>
  static Task<void> Step([[maybe_unused]] std::shared_ptr<Core> self, Worker* w,
                         std::function<Task<T>(Worker&)> job, std::function<void(T)> done) {
    T result = co_await job(*w);
    w->give_up_at.reset();
    if (w->conn) w->conn->ClearGiveUp();
    if (w->queued.empty()) {
      // Before the answer: the answer may give the worker to another thread.
      w->busy = false;
      done(std::move(result));
      co_return;
    }
    auto next = std::move(w->queued.front());
    w->queued.pop_front();
    done(std::move(result));
    next();
  }

  // Starts the next queued job of `w`, if any.
  static void RunNext(Worker* w) {
    if (w->queued.empty()) {
      w->busy = false;
      return;
    }
    auto next = std::move(w->queued.front());
    w->queued.pop_front();
    next();
  }

  // The caller of `w`'s running job gave up: from now on its waits are
  // bounded, so a hung server frees the connection.
  void GiveUp(Worker* w) {
    if (!w->busy) return;
    // On a cluster a node that leaves a statement unanswered that long is
    // hung: the connection is dropped and its node passed over (Ready). The
    // readiness probe only pings: one past its deadline ends at once.
    const auto at =
        w == &probe
            ? Clock::now()
            : Clock::now() + (nodes.size() > 1
                                  ? std::chrono::milliseconds(Nodes::kSilentFor)
                                  : std::chrono::seconds(std::max(config.read_timeout_s, 1)));
    w->give_up_at = at;
    if (w->conn) w->conn->GiveUpAt(at);
  }

  // A usable connection, opened or reopened when needed. Only this one is
  // replaced: the others are checked at their own next use, so one killed
  // session costs one new connection. On a cluster a connection left on a
  // node that is no longer the writer is replaced too.
  Task<Result<Connection*>> Ready(Worker& w) {
    if (interrupted.load()) co_return Unavailable();
    if (w.conn) {
      Connection& c = *w.conn;
      const bool stale = nodes.size() > 1 && w.node != nodes.Writer();
      bool dead = c.broken();
      if (!dead && !stale) {
        dead = c.PeerClosed();
        if (!dead &&
            Clock::now() - c.last_used() > std::chrono::milliseconds(config.idle_check_ms)) {
          dead = !(co_await c.AsyncPing());
        }
      }
      // Unanswered until its bound: the node hangs, and reconnecting to it
      // would wait for the connect time-out.
      if (dead && c.gave_up_waiting()) nodes.Passed(w.node);
      if (dead || stale) Drop(w);
    }
    if (!w.conn) co_return co_await Open(w);
    co_return w.conn.get();
  }

  // A new connection for `w`, on the first node of the order that accepts it
  // and is synced (checked only when there are several): the writer while it
  // serves, else the next one, which becomes the writer. The error is the last
  // node's.
  Task<Result<Connection*>> Open(Worker& w) {
    const bool several = nodes.size() > 1;
    Error last = Unavailable();
    std::vector<size_t> order = nodes.Order();
    // Another opener may move the writer meanwhile: the order is taken again
    // then, at most once per node.
    size_t reordered = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      const size_t node = order[k];
      MysqlConfig one = config;
      one.host = nodes.at(node).host;
      one.port = nodes.at(node).port;
      auto created = Connection::Create(one);
      if (!created.ok()) co_return Unavailable(created.error().code);
      w.conn = std::move(created.value());
      if (w.give_up_at) w.conn->GiveUpAt(*w.give_up_at);
      Result<bool> synced = true;
      if (const Status connected = co_await w.conn->AsyncConnect(); !connected.ok()) {
        synced = connected.error();
      } else {
        // The connect cleared the caller's bound; the check runs under it too.
        if (w.give_up_at) w.conn->GiveUpAt(*w.give_up_at);
        if (several) synced = co_await NodeSynced(*w.conn);
      }
      if (synced.ok() && *synced) {
        if (!several || nodes.Chose(node)) {
          if (several && nodes.moves() != announced.exchange(nodes.moves())) {
            spdlog::warn("mysql: writer is now {}:{}", one.host, one.port);
            DropIdleOff(node);
          }
          w.node = node;
          w.open = true;
          co_return w.conn.get();
        }
        Drop(w);
        if (reordered++ < nodes.size()) {
          order = nodes.Order();
          k = static_cast<size_t>(-1);
        }
        continue;
      }
      last = synced.ok()
                 ? Error{"node " + one.host + ":" + std::to_string(one.port) + " is not synced"}
                 : synced.error();
      Drop(w);
      // Past its caller's bound every wait ends at once: that says nothing
      // about the node, and the other nodes would fail the same way.
      if (w.give_up_at && Clock::now() >= *w.give_up_at) break;
      if (several) {
        spdlog::warn("mysql: passing over {}:{}: {}", one.host, one.port, last.text);
        nodes.Passed(node);
      }
    }
    // A node that refused as not ready says so: the cluster may soon serve.
    Error none = Unavailable(last.code);
    if (last.kind == ErrorKind::kNodeNotReady) none.kind = ErrorKind::kNodeNotReady;
    co_return none;
  }

  // Closes the idle connections on other nodes than `writer`: each would be
  // replaced at its next use anyway, and one never used again would keep a
  // session on the old node for ever. The busy ones are replaced at their
  // next use.
  void DropIdleOff(size_t writer) {
    std::lock_guard lock(mu);
    for (Worker* x : free) {
      if (x->conn && x->node != writer) Drop(*x);
    }
  }

  // One statement on a usable connection. One whose connection turned out
  // broken (typically: the server was restarted since the connection was last
  // used) runs once more on a fresh connection when that cannot apply it
  // twice: a read always, a write only when it failed before it could have
  // reached the server (common/retry.h).
  template <class R>
  Task<Result<R>> RunStatement(Worker& w, StatementCall<R> call, const std::string& sql,
                               const std::vector<Value>& params, bool read) {
    for (retry::Retry again(read ? retry::Work::kRelinkRead : retry::Work::kRelinkWrite);;) {
      auto c = co_await Ready(w);
      if (!c.ok()) co_return c.error();
      auto out = co_await ((*c)->*call)(sql, params);
      Count(kStatements);
      if (!out.ok() && (*c)->broken()) out = LinkError(out.error());
      if (!again.Again(out)) co_return out;
      co_await again.Pause();
    }
  }

  // Begins a transaction. Nothing ran yet, so a stale connection is simply
  // replaced once.
  Task<Result<Connection*>> Begin(Worker& w) {
    for (retry::Retry again(retry::Work::kRelinkBegin);;) {
      auto c = co_await Ready(w);
      if (!c.ok()) co_return c.error();
      Status st = co_await (*c)->AsyncBegin();
      if (st.ok()) co_return *c;
      if ((*c)->broken()) st = LinkError(st.error());
      if (!again.Again(st)) co_return st.error();
      co_await again.Pause();
    }
  }

  // Rolls back a transaction the worker's last user left open.
  Task<void> EndTransaction(Worker& w) {
    if (!w.conn || !w.conn->InTransaction()) co_return;
    // Closing the session ends its transaction on the server as surely as a
    // ROLLBACK does, so a connection that cannot roll back is dropped.
    bool rolled_back = false;
    if (!w.conn->broken()) {
      const Status st = co_await w.conn->AsyncRollback();
      rolled_back = st.ok();
    }
    if (!rolled_back) {
      // Unanswered within its bound (Release): on a cluster the node hangs.
      if (w.conn->gave_up_waiting() && nodes.size() > 1) nodes.Passed(w.node);
      Drop(w);
      co_return;
    }
    spdlog::warn("mysql: a transaction left open by its caller was rolled back");
  }

  void Release(Worker* w) {
    // A statement whose caller gave up at its deadline may still run, and a
    // lease may end inside a transaction (a START TRANSACTION or COMMIT past
    // its deadline, a body cut short): the connection goes back only after
    // both are settled, in order. Nothing runs while it is not busy, so the
    // connection can be read here.
    if (!w->busy && !(w->conn && w->conn->InTransaction())) {
      GiveBack(w);
      return;
    }
    // Nobody waits for this one: it is bounded here.
    std::function<Task<Status>(Worker&)> settle =
        [self = shared_from_this()](Worker& wk) -> Task<Status> {
      if (wk.conn && wk.conn->InTransaction()) Bound(wk, Clock::now() + kSettleFor);
      co_await self->EndTransaction(wk);
      co_return Status::Ok();
    };
    std::function<void(Status)> back = [self = shared_from_this(), w](Status) {
      self->GiveBack(w);
    };
    Start<Status>(w, std::move(settle), std::move(back));
  }

  void GiveBack(Worker* w) {
    std::unique_lock lock(mu);
    Unlend(w);
    if (w == &probe) {
      probe_busy = false;
      if (stopped || interrupted.load()) Drop(*w);
      return;
    }
    if (stopped || interrupted.load()) {
      lock.unlock();
      Drop(*w);
      lock.lock();
      free.push_back(w);
      return;
    }
    free.push_back(w);
    // A write given back may let a write wait no more than a free connection
    // does: each waiter that may take one now gets one.
    while (!free.empty()) {
      while (!waiters.empty() && waiters.front().done->load()) waiters.pop_front();
      auto pick = NextWaiter(w->home);
      if (pick == waiters.end()) return;
      Waiter x = std::move(*pick);
      waiters.erase(pick);
      // It timed out meanwhile: try the next.
      if (x.done->exchange(true)) continue;
      Worker* got = PickFree(x.ctx);
      Lend(got, x.ctx, x.write ? &x.writer : nullptr);
      x.give(got);  // posts the resume
    }
  }

  void Stop() {
    std::deque<Waiter> waiting;
    std::vector<Worker*> idle;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      waiting.swap(waiters);
      idle = free;
    }
    for (auto& x : waiting) {
      if (!x.done->exchange(true)) x.give(nullptr);
    }
    for (Worker* w : idle) Drop(*w);
    // A statement still running belongs to an io_context that may be gone
    // before the pool: its socket is forgotten there now, and the connection
    // is closed when the statement ends or with the pool.
    for (auto& w : workers) {
      if (w->conn) w->conn->Detach();
    }
    bool probing = false;
    {
      std::lock_guard lock(mu);
      probing = probe_busy;
    }
    if (!probing) Drop(probe);
    if (probe.conn) probe.conn->Detach();
  }

  // `writer`: see Worker::writer; none for a read.
  Task<Result<Worker*>> TakeWorker(int deadline_ms, const std::string* writer = nullptr);

  MysqlConfig config;
  Nodes nodes;  // which server the connections are on
  std::vector<std::unique_ptr<Worker>> workers;
  std::mutex mu;
  std::vector<Worker*> free;
  std::deque<Waiter> waiters;
  bool stopped = false;
  // Writes holding a connection, in all and per caller.
  int writes = 0;
  std::unordered_map<std::string, int> writes_of;
  // The readiness probe's own connection, outside the slots (Pool::Ping).
  Worker probe;
  bool probe_busy = false;
  std::atomic<bool> interrupted{false};
  std::atomic<uint64_t> moves{0};
  std::atomic<uint64_t> announced{0};  // writer moves logged so far
  metrics::Registry* metrics = nullptr;
};

Pool::Pool(MysqlConfig config) : core_(std::make_shared<Core>(std::move(config))) {}

Pool::~Pool() { Stop(); }

void Pool::Stop() { core_->Stop(); }

Task<void> Pool::Interrupt() {
  const void* ctx = ContextOf(co_await net::this_coro::executor);
  std::deque<Core::Waiter> waiting;
  std::vector<Worker*> mine;
  {
    std::lock_guard lock(core_->mu);
    core_->interrupted = true;
    waiting.swap(core_->waiters);
    for (auto& w : core_->workers) {
      if (w->owner == ctx) mine.push_back(w.get());
    }
    if (core_->probe.owner == ctx) mine.push_back(&core_->probe);
  }
  for (auto& x : waiting) {
    if (!x.done->exchange(true)) x.give(nullptr);
  }
  // Lent to this thread: only this thread touches them, and it runs here.
  for (Worker* w : mine) Core::Bound(*w, Clock::now());
}

void Pool::SetMetrics(metrics::Registry* metrics) { core_->metrics = metrics; }

const MysqlConfig& Pool::config() const { return core_->config; }

int Pool::open_count() {
  int n = 0;
  for (const auto& w : core_->workers) n += w->open ? 1 : 0;
  return n;
}

uint64_t Pool::handovers() const { return core_->moves.load(std::memory_order_relaxed); }

int Pool::idle_count() {
  std::lock_guard lock(core_->mu);
  int n = 0;
  for (const Worker* w : core_->free) n += w->open ? 1 : 0;
  return n;
}

namespace {

template <class H>
struct Pending {
  explicit Pending(const net::any_io_executor& ex) : timer(ex) {}
  std::optional<H> handler;
  net::steady_timer timer;
  bool done = false;

  template <class V>
  void Finish(V&& value) {
    if (!handler) return;
    auto h = std::move(*handler);
    handler.reset();
    h(std::forward<V>(value));
  }
};

// Each connection has the statement deadline as its max_statement_time, so
// the server may end a statement just before the caller's own timer fires:
// that is the same deadline passing and is answered the same way.
template <class T>
bool EndedAtServerDeadline(const T& result) {
  if constexpr (requires { result.error().kind; }) {
    return !result.ok() && result.error().kind == ErrorKind::kServerTimeout;
  } else {
    return false;
  }
}

}  // namespace

template <class T>
Task<T> Pool::RunOn(Worker* w, std::function<Task<T>(Worker&)> job, T timed_out, int deadline_ms) {
  auto ex = co_await net::this_coro::executor;
  core_->Bind(w, ex);
  const auto deadline =
      std::chrono::milliseconds(deadline_ms > 0 ? deadline_ms : core_->config.query_timeout_ms);
  // The job, the deadline and the answer all run on this thread.
  auto initiation = [core = core_, w, ex, deadline](
                        auto handler, std::function<Task<T>(Worker&)> job, T timed_out) {
    using State = Pending<decltype(handler)>;
    auto st = std::make_shared<State>(ex);
    st->handler.emplace(std::move(handler));
    T server_timed_out = timed_out;
    auto left = std::make_shared<std::atomic<bool>>(false);
    st->timer.expires_after(deadline);
    st->timer.async_wait([core, w, st, left,
                          timed_out = std::move(timed_out)](boost::system::error_code ec) mutable {
      if (ec || st->done) return;
      st->done = true;
      left->store(true);
      core->Count(kTimeouts);
      core->GiveUp(w);
      st->Finish(std::move(timed_out));
    });
    std::function<void(T)> done =
        [st, core, server_timed_out = std::move(server_timed_out)](T result) mutable {
          if (st->done) return;
          st->done = true;
          st->timer.cancel();
          if (EndedAtServerDeadline(result)) {
            core->Count(kTimeouts);
            result = server_timed_out;
          }
          // Resumed from the queue, not inside the job's own frame.
          net::post(st->timer.get_executor(),
                    [st, result = std::move(result)]() mutable { st->Finish(std::move(result)); });
        };
    core->Start<T>(w, std::move(job), std::move(done), std::move(left));
  };
  co_return co_await net::async_initiate<decltype(kUseTask), void(T)>(
      std::move(initiation), kUseTask, std::move(job), std::move(timed_out));
}

Task<Result<Pool::Worker*>> Pool::Core::TakeWorker(int deadline_ms, const std::string* writer) {
  auto ex = co_await net::this_coro::executor;
  const void* ctx = ContextOf(ex);
  {
    std::lock_guard lock(mu);
    if (stopped || interrupted.load()) co_return Unavailable();
    if (writer == nullptr || MayWrite(*writer)) {
      if (Worker* w = PickFree(ctx)) {
        Lend(w, ctx, writer);
        co_return w;
      }
    }
  }
  Count(kWaits);
  const auto deadline =
      std::chrono::milliseconds(deadline_ms > 0 ? deadline_ms : config.acquire_timeout_ms);
  auto initiation = [self = shared_from_this(), ex, ctx, deadline, writer](auto handler) {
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
          st->Finish(Result<Worker*>(Unavailable()));
        }
      });
    };
    {
      std::unique_lock lock(self->mu);
      const bool over = self->stopped || self->interrupted.load();
      if (over || (!self->free.empty() && (writer == nullptr || self->MayWrite(*writer)))) {
        Worker* w = over ? nullptr : self->PickFree(ctx);
        if (w != nullptr) self->Lend(w, ctx, writer);
        lock.unlock();
        resume(w);
        return;
      }
      self->waiters.push_back(Waiter{done, resume, ctx, Clock::now(), writer != nullptr,
                                     writer != nullptr ? *writer : std::string()});
    }
    // The resume above is posted to this same thread, so the timer is
    // armed before any release can cancel it.
    st->timer.expires_after(deadline);
    st->timer.async_wait([self, st, done](boost::system::error_code ec) {
      if (ec || done->exchange(true)) return;
      {
        std::lock_guard lock(self->mu);
        std::erase_if(self->waiters, [](const Waiter& x) { return x.done->load(); });
      }
      self->Count(kTimeouts);
      st->Finish(
          Result<Worker*>(Error{.text = kDbPoolExhausted, .kind = ErrorKind::kPoolExhausted}));
    });
  };
  co_return co_await net::async_initiate<decltype(kUseTask), void(Result<Worker*>)>(
      std::move(initiation), kUseTask);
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

template <class R>
Task<Result<R>> Pool::OnFreeConnection(StatementCall<R> call, std::string sql,
                                       std::vector<Value> params, bool read,
                                       const std::string* writer) {
  auto w = co_await core_->TakeWorker(0, writer);
  if (!w.ok()) co_return w.error();
  Worker* worker = *w;
  Held held([core = core_, worker] { core->Release(worker); });
  std::function<Task<Result<R>>(Pool::Worker&)> job =
      [core = core_, call, read, sql = std::move(sql),
       params = std::move(params)](Worker& wk) -> Task<Result<R>> {
    co_return co_await core->RunStatement(wk, call, sql, params, read);
  };
  Result<R> timed_out = Result<R>(Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout});
  co_return co_await RunOn<Result<R>>(worker, std::move(job), std::move(timed_out));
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
      ClusterRetry(retry::Work::kClusterWrite, core_->config),
      [&] { return ExecOnce(caller, sql, params); }, CountRuns{core_->metrics});
}

Task<Result<ExecResult>> Pool::ExecOnce(const std::string& caller, std::string sql,
                                        std::vector<Value> params) {
  return OnFreeConnection(&Connection::AsyncExec, std::move(sql), std::move(params), false,
                          &caller);
}

int Pool::WriteShare() const { return core_->WriteShare(); }

int Pool::ReadReserve() const { return core_->ReadReserve(); }

Task<std::vector<Result<Rows>>> Pool::QueryEach(std::vector<Statement> statements) {
  auto w = co_await core_->TakeWorker(0);
  if (!w.ok()) co_return std::vector<Result<Rows>>(statements.size(), Result<Rows>(w.error()));
  Worker* worker = *w;
  Held held([core = core_, worker] { core->Release(worker); });
  const size_t n = statements.size();
  std::function<Task<std::vector<Result<Rows>>>(Pool::Worker&)> job =
      [core = core_,
       statements = std::move(statements)](Worker& wk) -> Task<std::vector<Result<Rows>>> {
    std::vector<Result<Rows>> out;
    out.reserve(statements.size());
    for (const Statement& st : statements) {
      out.push_back(
          co_await core->RunStatement(wk, &Connection::AsyncQuery, st.sql, st.params, true));
    }
    co_return out;
  };
  std::vector<Result<Rows>> timed_out(
      n, Result<Rows>(Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout}));
  co_return co_await RunOn<std::vector<Result<Rows>>>(worker, std::move(job), std::move(timed_out));
}

Task<Result<std::unique_ptr<Lease>>> Pool::Acquire() {
  auto w = co_await core_->TakeWorker(0);
  if (!w.ok()) co_return w.error();
  co_return std::make_unique<Lease>(this, *w);
}

Task<Result<std::unique_ptr<Lease>>> Pool::AcquireFor(std::string caller) {
  auto w = co_await core_->TakeWorker(0, &caller);
  if (!w.ok()) co_return w.error();
  co_return std::make_unique<Lease>(this, *w);
}

// Cluster retries (common/retry.h): a transaction the cluster refused, or that
// lost its link before COMMIT, runs again from the start of its body. One
// whose COMMIT was sent and lost its link may have landed: never again, and
// its caller sees it as any lost link.
Task<Status> Pool::Transaction(TxBody body, std::string caller) {
  co_return co_await retry::Run<Status>(
      ClusterRetry(retry::Work::kTransaction, core_->config),
      [&] { return TransactionOnce(caller, body); }, CountRuns{core_->metrics});
}

Task<Status> Pool::TransactionOnce(const std::string& caller, TxBody body) {
  auto acquired = co_await AcquireFor(caller);
  if (!acquired.ok()) co_return acquired.error();
  Lease& lease = **acquired;
  std::function<Task<Status>(Pool::Worker&)> job = [core = core_](Worker& wk) -> Task<Status> {
    auto c = co_await core->Begin(wk);
    co_return c.ok() ? Status::Ok() : Status(c.error());
  };
  Status timed_out = Status(Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout});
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
    // A run that returns is counted by its retry policy; one that throws is not.
    if (thrown) core_->Count(static_cast<int>(metrics::Counter::kDbRollbacks));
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
      ClusterRetry(retry::Work::kTransaction, core_->config),
      [&] { return TransactionOfOnce(caller, writes); }, CountRuns{core_->metrics});
}

Task<Result<std::vector<ExecResult>>> Pool::TransactionOfOnce(const std::string& caller,
                                                              std::vector<Statement> writes) {
  using Out = Result<std::vector<ExecResult>>;
  auto w = co_await core_->TakeWorker(0, &caller);
  if (!w.ok()) co_return w.error();
  Worker* worker = *w;
  Held held([core = core_, worker] { core->Release(worker); });
  std::function<Task<Out>(Pool::Worker&)> job =
      [core = core_, writes = std::move(writes)](Worker& wk) -> Task<Out> {
    auto begun = co_await core->Begin(wk);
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
      core->Count(kTimeouts);
      co_return Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout};
    }
    co_return *failed;
  };
  // Once the work is handed over its COMMIT may land at any moment, so the
  // caller waits as long as for a COMMIT of its own.
  Out unknown = Out(Error{.text = kDbCommitUnknown, .kind = ErrorKind::kCommitUnknown});
  co_return co_await RunOn<Out>(worker, std::move(job), std::move(unknown), core_->CommitBoundMs());
}

Lease::~Lease() { pool_->core_->Release(worker_); }

Task<Status> Pool::Ping(int deadline_ms) {
  const void* ctx = ContextOf(co_await net::this_coro::executor);
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopped || core_->interrupted.load()) co_return Unavailable();
    if (core_->probe_busy) co_return Error{"database: a readiness check is already running"};
    core_->probe_busy = true;
    core_->Lend(&core_->probe, ctx, nullptr);
  }
  Worker* worker = &core_->probe;
  Held held([core = core_, worker] { core->Release(worker); });
  std::function<Task<Status>(Pool::Worker&)> job = [core = core_](Worker& wk) -> Task<Status> {
    auto c = co_await core->Ready(wk);
    if (!c.ok()) co_return c.error();
    if (!(co_await (*c)->AsyncPing())) co_return Unavailable();
    co_return Status::Ok();
  };
  Status timed_out = Status(Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout});
  co_return co_await RunOn<Status>(worker, std::move(job), std::move(timed_out), deadline_ms);
}

// Statements of a lease stay on its connection: a broken one is reported, never
// silently replaced (that would split a transaction across two sessions).
template <class R>
Task<Result<R>> Lease::Run(StatementCall<R> call, std::string sql, std::vector<Value> params) {
  std::function<Task<Result<R>>(Pool::Worker&)> job =
      [core = pool_->core_, first = std::exchange(fresh_, false), call, sql = std::move(sql),
       params = std::move(params)](Pool::Worker& wk) -> Task<Result<R>> {
    if (first) {
      if (auto c = co_await core->Ready(wk); !c.ok()) co_return c.error();
    }
    core->Count(kStatements);
    if (!wk.conn || wk.conn->broken()) co_return LinkDown();
    auto out = co_await ((*wk.conn).*call)(sql, params);
    if (!out.ok() && wk.conn->broken()) co_return LinkError(out.error());
    co_return out;
  };
  Result<R> timed_out = Result<R>(Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout});
  co_return co_await pool_->RunOn<Result<R>>(worker_, std::move(job), std::move(timed_out));
}

Task<Result<Rows>> Lease::Query(std::string sql, std::vector<Value> params) {
  return Run(&Connection::AsyncQuery, std::move(sql), std::move(params));
}

Task<Result<ExecResult>> Lease::Exec(std::string sql, std::vector<Value> params) {
  return Run(&Connection::AsyncExec, std::move(sql), std::move(params));
}

Task<Status> Lease::Finish(bool commit) {
  std::function<Task<Status>(Pool::Worker&)> job = [commit](Pool::Worker& wk) -> Task<Status> {
    if (!wk.conn || wk.conn->broken()) co_return LinkDown();
    Status out;
    if (commit) {
      out = co_await wk.conn->AsyncCommit();
    } else {
      out = co_await wk.conn->AsyncRollback();
    }
    if (!out.ok() && wk.conn->broken()) co_return LinkError(out.error());
    co_return out;
  };
  if (!commit) {
    Status timed_out = Status(Error{.text = kDbTimeout, .kind = ErrorKind::kTimeout});
    co_return co_await pool_->RunOn<Status>(worker_, std::move(job), std::move(timed_out));
  }
  // A COMMIT past the statement deadline may still land, so its caller waits
  // for its own answer. Past that bound the outcome is unknown.
  Status unknown = Status(Error{.text = kDbCommitUnknown, .kind = ErrorKind::kCommitUnknown});
  co_return co_await pool_->RunOn<Status>(worker_, std::move(job), std::move(unknown),
                                          pool_->core_->CommitBoundMs());
}

Task<Result<Rows>> Tx::Query(std::string sql, std::vector<Value> params) {
  return lease_.Query(std::move(sql), std::move(params));
}

Task<Result<ExecResult>> Tx::Exec(std::string sql, std::vector<Value> params) {
  return lease_.Exec(std::move(sql), std::move(params));
}

Task<Result<Rows>> Scope::Query(std::string sql, std::vector<Value> params) {
  if (in_tx_) co_return NestedAcquire();
  co_return co_await pool_.Query(std::move(sql), std::move(params));
}

Task<std::vector<Result<Rows>>> Scope::QueryEach(std::vector<Statement> statements) {
  if (in_tx_) {
    co_return std::vector<Result<Rows>>(statements.size(), Result<Rows>(NestedAcquire()));
  }
  co_return co_await pool_.QueryEach(std::move(statements));
}

Task<Result<ExecResult>> Scope::Exec(std::string sql, std::vector<Value> params) {
  if (in_tx_) co_return NestedAcquire();
  co_return co_await pool_.ExecFor(caller_, std::move(sql), std::move(params));
}

Task<Result<std::vector<ExecResult>>> Scope::TransactionOf(std::vector<Statement> writes) {
  if (in_tx_) co_return NestedAcquire();
  co_return co_await pool_.TransactionOf(std::move(writes), caller_);
}

Task<Status> Scope::Transaction(Pool::TxBody body) {
  if (in_tx_) co_return NestedAcquire();
  in_tx_ = true;
  Status status;
  std::exception_ptr thrown;
  try {
    status = co_await pool_.Transaction(std::move(body), caller_);
  } catch (...) {
    thrown = std::current_exception();
  }
  in_tx_ = false;
  if (thrown) std::rethrow_exception(thrown);
  co_return status;
}

}  // namespace talent::db
