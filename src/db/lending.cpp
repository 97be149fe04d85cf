#include "db/lending.h"

#include "db/slots.h"

namespace talent::db {

// A free slot lent to the caller at once when the Lender's rules allow it, else
// a wait in line until a release hands one over or the acquire deadline passes.
Task<Result<Slot*>> Slots::TakeSlot(int deadline_ms, const std::string* writer) {
  auto ex = co_await net::this_coro::executor;
  const void* ctx = ContextOf(ex);
  {
    std::lock_guard lock(mu);
    if (stopped || interrupted.load()) co_return Unavailable();
    if (writer == nullptr || MayWrite(*writer)) {
      if (Slot* w = PickFree(ctx)) {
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
      const bool over = self->stopped || self->interrupted.load();
      if (over || (!self->free.empty() && (writer == nullptr || self->MayWrite(*writer)))) {
        Slot* w = over ? nullptr : self->PickFree(ctx);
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
      st->Finish(Result<Slot*>(Error{.text = kDbPoolExhausted, .kind = ErrorKind::kPoolExhausted}));
    });
  };
  co_return co_await net::async_initiate<decltype(kUseTask), void(Result<Slot*>)>(
      std::move(initiation), kUseTask);
}

}  // namespace talent::db
