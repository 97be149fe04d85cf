#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/task.h"
#include "db/connection.h"

namespace talent::db {
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// One connection slot: its connection and the jobs queued on it, run one after
// the other on the thread of the caller it is lent to. Its connection and queue are touched only by
// its current user's thread (the pool's mutex orders the hand-over between users); `open` is read
// from anywhere.
struct Slot {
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
  // The io_context of the caller it is lent to (none while free), and, under
  // the pool's mutex, whether it carries a write and whose (Pool::ExecFor).
  std::atomic<const void*> owner{nullptr};
  bool write = false;
  std::string writer;
};

// Bounds what runs on `w` from now on to `at`.
inline void Bound(Slot& w, Clock::time_point at) {
  if (!w.give_up_at || at < *w.give_up_at) w.give_up_at = at;
  if (w.conn) w.conn->GiveUpAt(*w.give_up_at);
}

// Closes the connection: the slot opens a new one at its next use.
inline void Drop(Slot& w) {
  w.conn.reset();
  w.open = false;
}

template <class T>
Task<void> Step(std::shared_ptr<const void> self, Slot* w, std::function<Task<T>(Slot&)> job,
                std::function<void(T)> done);
inline void RunNext(Slot* w);

// Runs `job` on `w` once the jobs before it have finished; `done` gets its
// answer. `keep` keeps what `w` belongs to alive meanwhile; past `interrupted`
// (the stop's) nothing waits on the server any more.
// A job whose caller has `left` while it was queued is dropped: nobody
// would read its answer, and it would hold the connection meanwhile.
template <class T>
void Start(std::shared_ptr<const void> keep, const std::atomic<bool>* interrupted, Slot* w,
           std::function<Task<T>(Slot&)> job, std::function<void(T)> done,
           std::shared_ptr<std::atomic<bool>> left = nullptr) {
  auto run = [self = std::move(keep), interrupted, w, job = std::move(job), done = std::move(done),
              left = std::move(left)]() mutable {
    if (left && left->load()) {
      RunNext(w);
      return;
    }
    w->busy = true;
    // Past the stop's interrupt nothing waits on the server any more.
    if (interrupted->load()) Bound(*w, Clock::now());
    net::co_spawn(w->ex, Step<T>(std::move(self), w, std::move(job), std::move(done)),
                  net::detached);
  };
  if (w->busy) {
    w->queued.push_back(std::move(run));
  } else {
    run();
  }
}

// `self` keeps what `w` belongs to (and `w`) alive for a job its caller gave up on.
template <class T>
Task<void> Step([[maybe_unused]] std::shared_ptr<const void> self, Slot* w,
                std::function<Task<T>(Slot&)> job, std::function<void(T)> done) {
  T result = co_await job(*w);
  w->give_up_at.reset();
  if (w->conn) w->conn->ClearGiveUp();
  if (w->queued.empty()) {
    // Before the answer: the answer may give the slot to another thread.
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
inline void RunNext(Slot* w) {
  if (w->queued.empty()) {
    w->busy = false;
    return;
  }
  auto next = std::move(w->queued.front());
  w->queued.pop_front();
  next();
}

}  // namespace talent::db
