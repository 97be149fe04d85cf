#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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

// Lends the pool's slots to callers: a free list preferring the slot each
// io_context used last, the callers waiting when none is free (each release
// wakes one, its own thread's first), and the writes' limits: per caller a
// share of the slots, and a reserve that writes leave to reads. Its fields are
// under `mu` (`interrupted` and `moves` are read from anywhere).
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
  // gets its turn.
  static constexpr auto kFairAfter = std::chrono::milliseconds(10);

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

  // Under `mu`: `w` goes to a caller on `ctx`, for a write of `*writer` when
  // given.
  void Lend(Slot* w, const void* ctx, const std::string* writer) {
    w->owner = ctx;
    if (writer == nullptr) return;
    w->write = true;
    w->writer = *writer;
    ++writes;
    if (!writer->empty()) ++writes_of[*writer];
  }

  // Under `mu`: `w` is back.
  void Unlend(Slot* w) {
    w->owner = nullptr;
    if (!w->write) return;
    w->write = false;
    --writes;
    if (const auto it = writes_of.find(w->writer); it != writes_of.end() && --it->second <= 0) {
      writes_of.erase(it);
    }
    w->writer.clear();
  }

  // Under `mu`: the waiter that may take a slot released by `home`'s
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

  // Under `mu`: a free slot, preferably the one this io_context used last,
  // then one never opened, then any (its socket then moves here).
  Slot* PickFree(const void* ctx) {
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
    Slot* w = free[pick];
    free[pick] = free.back();
    free.pop_back();
    return w;
  }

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
  std::vector<Slot*> free;
  std::deque<Waiter> waiters;
  bool stopped = false;
  // Writes holding a connection, in all and per caller.
  int writes = 0;
  std::unordered_map<std::string, int> writes_of;
  std::atomic<bool> interrupted{false};
  std::atomic<uint64_t> moves{0};

 private:
  size_t count_;
};

}  // namespace talent::db
