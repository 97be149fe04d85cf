#include "db/lending.h"

#include "db/slots.h"

namespace talent::db {

Lender::Shelf& Lender::ShelfOf(const void* ctx) {
  if (ctx == nullptr) return shelves_[0];
  size_t n = claimed_.load(std::memory_order_acquire);
  for (size_t i = 1; i < n; ++i) {
    if (shelves_[i].ctx.load(std::memory_order_acquire) == ctx) return shelves_[i];
  }
  std::lock_guard lock(claim_mu_);
  n = claimed_.load(std::memory_order_relaxed);
  for (size_t i = 1; i < n; ++i) {
    if (shelves_[i].ctx.load(std::memory_order_relaxed) == ctx) return shelves_[i];
  }
  if (n == kShelves) return shelves_[0];
  shelves_[n].ctx.store(ctx, std::memory_order_release);
  claimed_.store(n + 1, std::memory_order_release);
  return shelves_[n];
}

Slot* Lender::PopFrom(Shelf& s) {
  if (s.free.empty()) return nullptr;
  Slot* w = s.free.back();
  s.free.pop_back();
  return w;
}

Slot* Lender::TakeFree(const void* ctx) {
  Shelf& own = ShelfOf(ctx);
  {
    std::lock_guard lock(own.mu);
    // On shelf 0 (an io_context past the last shelf) the one it used last
    // still comes first.
    for (size_t i = own.free.size(); i-- > 0;) {
      if (own.free[i]->home == ctx) {
        Slot* w = own.free[i];
        own.free[i] = own.free.back();
        own.free.pop_back();
        return w;
      }
    }
    if (&own != &shelves_[0]) {
      if (Slot* w = PopFrom(own)) return w;
    }
  }
  if (&own != &shelves_[0]) {
    std::lock_guard lock(shelves_[0].mu);
    if (Slot* w = PopFrom(shelves_[0])) return w;
  }
  // Another thread's: from the shelf that holds the most, so a thread left
  // with one keeps it (tried again if that one was taken meanwhile).
  const size_t n = claimed_.load(std::memory_order_acquire);
  for (int tries = 0; tries < 2; ++tries) {
    Shelf* most = nullptr;
    size_t most_free = 0;
    for (size_t i = 0; i < n; ++i) {
      std::lock_guard lock(shelves_[i].mu);
      if (shelves_[i].free.size() > most_free) {
        most = &shelves_[i];
        most_free = shelves_[i].free.size();
      }
    }
    if (most == nullptr) return nullptr;
    std::lock_guard lock(most->mu);
    if (Slot* w = PopFrom(*most)) return w;
  }
  return nullptr;
}

void Lender::PutFree(Slot* w) {
  Shelf& s = ShelfOf(w->home);
  std::lock_guard lock(s.mu);
  s.free.push_back(w);
}

void Lender::Enqueue(Waiter x) {
  waiters_.push_back(std::move(x));
  Counted();
}

std::deque<Lender::Waiter> Lender::TakeWaiters() {
  std::deque<Waiter> out;
  out.swap(waiters_);
  Counted();
  return out;
}

void Lender::DropAbandoned() {
  std::erase_if(waiters_, [](const Waiter& x) { return x.done->load(); });
  Counted();
}

std::deque<Lender::Waiter>::iterator Lender::NextWaiter(const void* home) {
  auto pick = waiters_.end();
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->done->load() || (it->write && !MayWrite(it->writer))) continue;
    if (pick == waiters_.end()) {
      pick = it;
      if (it->ctx == home || Clock::now() - it->since >= kFairAfter) break;
    } else if (it->ctx == home) {
      pick = it;
      break;
    }
  }
  return pick;
}

// A release may let several waiters go (a write given back may let a write
// wait no more than a free connection does): each that may take a slot now
// gets one, while there are free ones.
void Lender::ServeWaiters(const void* home) {
  for (;;) {
    while (!waiters_.empty() && waiters_.front().done->load()) waiters_.pop_front();
    auto pick = NextWaiter(home);
    if (pick == waiters_.end()) break;
    Slot* got = TakeFree(pick->ctx);
    // Taken meanwhile by a read on its own thread.
    if (got == nullptr) break;
    Waiter x = std::move(*pick);
    waiters_.erase(pick);
    // It timed out meanwhile: the slot goes back, and the next one is tried.
    if (x.done->exchange(true)) {
      PutFree(got);
      continue;
    }
    Lend(got, x.ctx, x.write ? &x.writer : nullptr);
    x.give(got);  // posts the resume
  }
  Counted();
}

// A free slot lent to the caller at once when the Lender's rules allow it, else
// a wait in line until a release hands one over or the acquire deadline passes.
// A read on its own thread takes its slot under its shelf's lock alone.
Task<Result<Slot*>> Slots::TakeSlot(int deadline_ms, const std::string* writer) {
  auto ex = co_await net::this_coro::executor;
  const void* ctx = ContextOf(ex);
  if (stopped.load() || interrupted.load()) co_return Unavailable();
  if (writer == nullptr) {
    if (Slot* w = TakeFree(ctx)) {
      // Past a stop that did not see it on its shelf: it stays there.
      if (stopped.load()) {
        PutFree(w);
        co_return Unavailable();
      }
      Lend(w, ctx, nullptr);
      co_return w;
    }
  } else {
    std::lock_guard lock(mu);
    if (MayWrite(*writer)) {
      if (Slot* w = TakeFree(ctx)) {
        Lend(w, ctx, writer);
        co_return w;
      }
    }
  }
  Count(kWaits);
  const auto deadline =
      std::chrono::milliseconds(deadline_ms > 0 ? deadline_ms : config.acquire_timeout_ms);
  auto initiation = [self = shared_from_this(), ex, ctx, deadline, writer](auto handler) {
    using State = PendingAnswer<decltype(handler)>;
    auto st = std::make_shared<State>(ex);
    auto done = std::make_shared<std::atomic<bool>>(false);
    st->handler.emplace(std::move(handler));
    auto resume = [st, ex](Slot* w) {
      net::post(ex, [st, w] {
        st->timer.cancel();
        if (w != nullptr) {
          st->Finish(Result<Slot*>(w));
        } else {
          st->Finish(Result<Slot*>(Unavailable()));
        }
      });
    };
    {
      std::unique_lock lock(self->mu);
      const bool over = self->stopped.load() || self->interrupted.load();
      // In line first, then the shelves once more: a release that put its
      // slot back before this caller was in line did not see it waiting.
      Slot* w = nullptr;
      if (!over) {
        self->Enqueue(Waiter{done, resume, ctx, Clock::now(), writer != nullptr,
                             writer != nullptr ? *writer : std::string()});
        if (writer == nullptr || self->MayWrite(*writer)) w = self->TakeFree(ctx);
        if (w != nullptr) {
          done->store(true);
          self->DropAbandoned();
          self->Lend(w, ctx, writer);
        }
      }
      if (over || w != nullptr) {
        lock.unlock();
        resume(w);
        return;
      }
    }
    // The resume above is posted to this same thread, so the timer is
    // armed before any release can cancel it.
    st->timer.expires_after(deadline);
    st->timer.async_wait([self, st, done](boost::system::error_code ec) {
      if (ec || done->exchange(true)) return;
      {
        std::lock_guard lock(self->mu);
        self->DropAbandoned();
      }
      self->Count(kTimeouts);
      st->Finish(Result<Slot*>(Error{.text = kDbPoolExhausted, .kind = ErrorKind::kPoolExhausted}));
    });
  };
  co_return co_await net::async_initiate<decltype(kUseTask), void(Result<Slot*>)>(
      std::move(initiation), kUseTask);
}

}  // namespace talent::db
