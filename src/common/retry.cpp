#include "common/retry.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace talent::retry {

bool MayRunAgain(Work work, const Error& e) {
  const ErrorKind k = e.kind;
  switch (work) {
    case Work::kRelinkRead:
    case Work::kRelinkBegin:
      // A read, or a START TRANSACTION, cannot apply twice: whatever broke
      // the link (1047 too ends the connection), the new link may serve.
      return k == ErrorKind::kLinkDown || k == ErrorKind::kLinkLost ||
             k == ErrorKind::kNodeNotReady;
    case Work::kRelinkWrite:
      // A write that may have reached the server is never sent again.
      return k == ErrorKind::kLinkDown;
    case Work::kRedisCommands:
      // Neither ran on a master; a command lost on its way may have. A write
      // a master could not hand to its replicas may be on one Sentinel has
      // replaced: made again (the same value) on the master named now.
      return k == ErrorKind::kReadOnly || k == ErrorKind::kUnavailable ||
             k == ErrorKind::kUnreplicated;
    case Work::kClusterWrite:
      // The cluster undid or refused the statement: it did not apply.
      return k == ErrorKind::kConflict || k == ErrorKind::kNodeNotReady;
    case Work::kTransaction:
      // Besides the cluster's refusals, a transaction whose link broke before
      // its COMMIT was sent (or that found no connection): the server ends an
      // unfinished transaction with its session. Never one whose COMMIT was
      // sent and not answered (kCommitUnknown): it may have landed.
      return k == ErrorKind::kConflict || k == ErrorKind::kNodeNotReady ||
             k == ErrorKind::kUnavailable || k == ErrorKind::kLinkDown || k == ErrorKind::kLinkLost;
  }
  return false;
}

Budget BudgetOf(Work work, Budget configured) {
  switch (work) {
    case Work::kClusterWrite:
    case Work::kTransaction:
      return configured;
    case Work::kRelinkRead:
    case Work::kRelinkWrite:
    case Work::kRelinkBegin:
    case Work::kRedisCommands:
      break;
  }
  return Budget{.runs = 2, .pause_base_ms = 0};
}

int PauseMs(int base_ms, int attempt, std::minstd_rand& random) {
  const int shift = std::clamp(attempt - 1, 0, kPauseDoublings);
  const double mean = static_cast<double>(std::max(base_ms, 0)) * (1 << shift);
  std::uniform_real_distribution<double> spread(0.5, 1.5);
  return static_cast<int>(mean * spread(random));
}

Task<void> Retry::Pause() const {
  if (budget_.pause_base_ms <= 0) co_return;
  thread_local std::minstd_rand random(std::random_device{}());
  const int ms = PauseMs(budget_.pause_base_ms, runs_, random);
  if (ms <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace talent::retry
