#pragma once

// The pool's parts that its calls, leases and transactions share.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include "common/metrics.h"
#include "common/result.h"
#include "common/retry.h"
#include "common/task.h"
#include "db/connection.h"
#include "db/lending.h"
#include "db/nodes.h"
#include "db/pool.h"
#include "db/slot.h"
#include "db/statements.h"
#include "db/value.h"

namespace talent::db {

inline constexpr int kStatements = static_cast<int>(metrics::Counter::kDbStatements);
inline constexpr int kWaits = static_cast<int>(metrics::Counter::kDbWaits);
inline constexpr int kTimeouts = static_cast<int>(metrics::Counter::kDbTimeouts);

inline size_t SlotCount(const MysqlConfig& config) {
  return static_cast<size_t>(std::max(1, config.pool_size));
}

// The configuration with every server's name resolved.
MysqlConfig Resolved(MysqlConfig config);

// A failure of a statement whose connection turned out broken: the driver's
// text (logged where the link broke) names the server, callers see a fixed one.
// Its number and kind stay.
inline Error LinkError(const Error& e) { return Error{kDbUnavailable, e.code, e.kind}; }

inline Error Unavailable(int code = 0) {
  return Error{kDbUnavailable, code, ErrorKind::kUnavailable};
}
// A held connection already broken: nothing was sent on it.
inline Error LinkDown() { return Error{.text = kDbUnavailable, .kind = ErrorKind::kLinkDown}; }

// The pool's connection slots and what its calls and their still-running
// statements share (it lives as long as the pool or the last statement a
// caller gave up on): each slot's connection kept usable (opened, checked,
// reopened on the cluster's writer), statements run on it with one more run
// after a broken link, and a slot settled before it is lent again. Lending
// itself is the Lender's.
struct Slots : Lender, std::enable_shared_from_this<Slots> {
  // How long the rollback of a transaction left open at release may take.
  // Closing the session ends the transaction on the server as surely, so a
  // rollback unanswered by then (a hung server) costs only a reconnect: the
  // same bound after which a cluster node counts as hung.
  static constexpr auto kSettleFor = std::chrono::milliseconds(Nodes::kSilentFor);

  explicit Slots(MysqlConfig c);

  ~Slots() {
    for (auto& w : slots) Drop(*w);
    Drop(probe);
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

  // The caller of `w`'s running job gave up: from now on its waits are
  // bounded, so a hung server frees the connection.
  void GiveUp(Slot* w);

  // A usable connection, opened or reopened when needed. Only this one is
  // replaced: the others are checked at their own next use, so one killed
  // session costs one new connection. On a cluster a connection left on a
  // node that is no longer the writer is replaced too. An idle connection the
  // server closed is found by the statement sent on it, which then fails
  // before it could have run (ErrorKind::kLinkDown).
  Task<Result<Connection*>> Ready(Slot& w);

  // A new connection for `w`, on the first node of the order that accepts it
  // and is synced (checked only when there are several): the writer while it
  // serves, else the next one, which becomes the writer. The error is the last
  // node's.
  Task<Result<Connection*>> Open(Slot& w);

  // Closes the idle connections on other nodes than `writer`: each would be
  // replaced at its next use anyway, and one never used again would keep a
  // session on the old node for ever. The busy ones are replaced at their
  // next use.
  void DropIdleOff(size_t writer);

  // One statement on a usable connection. One whose connection turned out
  // broken (typically: the server was restarted since the connection was last
  // used) runs once more on a fresh connection when that cannot apply it
  // twice: a read always, a write only when it failed before it could have
  // reached the server (common/retry.h).
  template <class R>
  Task<Result<R>> RunStatement(Slot& w, StatementCall<R> call, const std::string& sql,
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
  Task<Result<Connection*>> Begin(Slot& w);

  // Rolls back a transaction the slot's last user left open.
  Task<void> EndTransaction(Slot& w);

  // A statement whose caller gave up at its deadline may still run, and a
  // lease may end inside a transaction (a START TRANSACTION or COMMIT past
  // its deadline, a body cut short): the connection goes back only after
  // both are settled, in order.
  void Release(Slot* w);

  void GiveBack(Slot* w);

  void Stop();

  // `writer`: see Slot::writer; none for a read.
  Task<Result<Slot*>> TakeSlot(int deadline_ms, const std::string* writer = nullptr);

  MysqlConfig config;
  Nodes nodes;  // which server the connections are on
  std::vector<std::unique_ptr<Slot>> slots;
  // The readiness probe's own connection, outside the slots (Pool::Ping).
  Slot probe;
  bool probe_busy = false;
  std::atomic<uint64_t> announced{0};  // writer moves logged so far
  metrics::Registry* metrics = nullptr;
};

// A caller's wait for a job's answer, on the caller's thread: the handler, and
// the timer of its deadline.
template <class H>
struct PendingAnswer {
  explicit PendingAnswer(const net::any_io_executor& ex) : timer(ex) {}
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

template <class T>
Task<T> Pool::RunOn(Slot* w, std::function<Task<T>(Slot&)> job, T timed_out, int deadline_ms) {
  auto ex = co_await net::this_coro::executor;
  slots_->Bind(w, ex);
  const auto deadline =
      std::chrono::milliseconds(deadline_ms > 0 ? deadline_ms : slots_->config.query_timeout_ms);
  // The job, the deadline and the answer all run on this thread.
  auto initiation = [slots = slots_, w, ex, deadline](
                        auto handler, std::function<Task<T>(Slot&)> job, T timed_out) {
    using State = PendingAnswer<decltype(handler)>;
    auto st = std::make_shared<State>(ex);
    st->handler.emplace(std::move(handler));
    T server_timed_out = timed_out;
    auto left = std::make_shared<std::atomic<bool>>(false);
    st->timer.expires_after(deadline);
    st->timer.async_wait([slots, w, st, left,
                          timed_out = std::move(timed_out)](boost::system::error_code ec) mutable {
      if (ec || st->done) return;
      st->done = true;
      left->store(true);
      slots->Count(kTimeouts);
      slots->GiveUp(w);
      st->Finish(std::move(timed_out));
    });
    std::function<void(T)> done =
        [st, slots, server_timed_out = std::move(server_timed_out)](T result) mutable {
          if (st->done) return;
          st->done = true;
          st->timer.cancel();
          if (EndedAtServerDeadline(result)) {
            slots->Count(kTimeouts);
            result = server_timed_out;
          }
          // Resumed from the queue, not inside the job's own frame.
          net::post(st->timer.get_executor(),
                    [st, result = std::move(result)]() mutable { st->Finish(std::move(result)); });
        };
    Start<T>(slots, &slots->interrupted, w, std::move(job), std::move(done), std::move(left));
  };
  co_return co_await net::async_initiate<decltype(kUseTask), void(T)>(
      std::move(initiation), kUseTask, std::move(job), std::move(timed_out));
}

}  // namespace talent::db
