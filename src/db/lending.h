#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "db/slot.h"

namespace talent::db {

inline const void* ContextOf(const net::any_io_executor& ex) {
  return &net::query(ex, net::execution::context);
}

// Lends the pool's slots to callers. Free slots wait on the shelf of the
// io_context they served last, so a read on its own thread takes one under
// that shelf's lock alone (no other thread contends for it, no wake); a
// thread with none takes one never used, then another thread's. Callers wait
// in line when none is free (each release wakes one, its own thread's
// first), and writes have limits: per caller a share of the slots, and a
// reserve that writes leave to reads. The line and the writes' counts are
// under `mu`; a shelf's slots under its own lock, taken after `mu` when both
// are held.
struct Lender {
  struct Waiter {
    std::shared_ptr<std::atomic<bool>> done;
    std::function<void(Slot*)> give;  // resumes the waiter with a slot
    const void* ctx;                  // the io_context it waits on
    Clock::time_point since;
    bool write = false;  // and whose, as Slot::writer
    std::string writer;
  };

  // A released connection goes to a waiter on its own io_context before an
  // older one elsewhere (no move, no wake of another thread), unless the
  // oldest has waited this long: a thread left with few connections still
  // gets its turn. Under load every thread has callers waiting, and this
  // bound is the tail of their wait: at 10 ms it was the p99 of every
  // multi-statement read; at 1 ms connections moved between threads several
  // times as often as at 2.
  static constexpr auto kFairAfter = std::chrono::milliseconds(2);

  explicit Lender(size_t count) : count_(count) {}

  int WriteShare() const { return std::max(1, static_cast<int>(count_) / 4); }
  int ReadReserve() const { return static_cast<int>(count_) / 4; }

  // Under `mu`: a write of `writer` may take a connection now.
  bool MayWrite(const std::string& writer) const {
    if (writes >= static_cast<int>(count_) - ReadReserve()) return false;
    if (writer.empty()) return true;
    const auto it = writes_of.find(writer);
    return it == writes_of.end() || it->second < WriteShare();
  }

  // `w` goes to a caller on `ctx`; under `mu` for a write of `*writer`.
  void Lend(Slot* w, const void* ctx, const std::string* writer) {
    w->owner.store(ctx, std::memory_order_relaxed);
    if (writer == nullptr) return;
    w->write = true;
    w->writer = *writer;
    ++writes;
    if (!writer->empty()) ++writes_of[*writer];
  }

  // `w` is back; under `mu` when it carried a write.
  void Unlend(Slot* w) {
    w->owner.store(nullptr, std::memory_order_relaxed);
    if (!w->write) return;
    w->write = false;
    --writes;
    if (const auto it = writes_of.find(w->writer); it != writes_of.end() && --it->second <= 0) {
      writes_of.erase(it);
    }
    w->writer.clear();
  }

  // A free slot for a caller on `ctx`, taken off its shelf: the one this
  // io_context used last, then one never used, then another thread's (its
  // socket then moves here), from the shelf that holds the most. None when
  // all are lent.
  Slot* TakeFree(const void* ctx);
  // `w` is free again, on the shelf of the io_context it served last.
  void PutFree(Slot* w);
  // Calls `f` with each free slot, under its shelf's lock.
  template <class F>
  void ForEachFree(F f) {
    for (Shelf& s : shelves_) {
      std::lock_guard lock(s.mu);
      for (Slot* w : s.free) f(w);
    }
  }

  // Under `mu`: a caller on `x.ctx` waits in line for a slot.
  void Enqueue(Waiter x);
  // Under `mu`: hands free slots to the waiters that may take one now, a
  // slot released by `home`'s io_context to a waiter there first.
  void ServeWaiters(const void* home);
  // Under `mu`: the waiters leave the line (the stop's).
  std::deque<Waiter> TakeWaiters();
  // Under `mu`: forgets the waiters that gave up.
  void DropAbandoned();
  // Callers wait in line (read without `mu`: a release that sees none after
  // putting its slot on a shelf leaves it there, and a caller that joins the
  // line looks at the shelves again once it is in it).
  bool AnyWaiting() const { return waiting_.load(std::memory_order_seq_cst) > 0; }

  // The slot's jobs run on the caller's executor from now on.
  void Bind(Slot* w, const net::any_io_executor& ex) {
    const void* ctx = ContextOf(ex);
    if (w->home != ctx) {
      if (w->home != nullptr) moves.fetch_add(1, std::memory_order_relaxed);
      w->home = ctx;
    }
    w->ex = ex;
  }

  std::mutex mu;
  std::atomic<bool> stopped{false};
  // Writes holding a connection, in all and per caller.
  int writes = 0;
  std::unordered_map<std::string, int> writes_of;
  std::atomic<bool> interrupted{false};
  std::atomic<uint64_t> moves{0};

 private:
  // A cache line each: two threads' shelves never share one.
  struct alignas(64) Shelf {
    std::atomic<const void*> ctx{nullptr};  // set once, when first used
    std::mutex mu;
    std::vector<Slot*> free;
  };
  // Shelf 0 holds the slots never used and those of io_contexts past the
  // last shelf; the others are claimed one per io_context.
  static constexpr size_t kShelves = 64;

  Shelf& ShelfOf(const void* ctx);
  // Under the shelf's lock.
  static Slot* PopFrom(Shelf& s);
  // Under `mu`: the waiter that may take a slot released by `home`'s
  // io_context, or end().
  std::deque<Waiter>::iterator NextWaiter(const void* home);
  void Counted() { waiting_.store(static_cast<int>(waiters_.size()), std::memory_order_seq_cst); }

  size_t count_;
  std::array<Shelf, kShelves> shelves_;
  std::atomic<size_t> claimed_{1};  // shelves handed to io_contexts, plus shelf 0
  std::mutex claim_mu_;
  std::deque<Waiter> waiters_;
  std::atomic<int> waiting_{0};
};

}  // namespace talent::db
