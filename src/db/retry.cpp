/*
 * Sorts failed database runs by error code or text into those that may run again and those that
 * may not, turns a run's end into one metric, and computes and waits the pause before the next
 * run.
 */
#include "db/retry.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace talent::db {

bool StatementMayRunAgain(const Error& e) { return e.code == kDeadlock || e.code == kNodeNotReady; }

bool TransactionMayRunAgain(const Error& e) {
  // kDbUnavailable covers a BEGIN that found no node and a link lost in the
  // middle: the server ends an unfinished transaction with its session.
  return StatementMayRunAgain(e) || e.text == kDbUnavailable;
}

metrics::Counter RunOutcome(const Error* failed) {
  if (!failed) return metrics::Counter::kDbCommits;
  if (failed->text == kCommitLinkLost || failed->text == kDbCommitUnknown) {
    return metrics::Counter::kDbCommitsUnknown;
  }
  return metrics::Counter::kDbRollbacks;
}

int RetryPauseMs(int base_ms, int attempt, std::minstd_rand& random) {
  // Attempts 1 to 5 give shifts 0 to 4 and later ones stay at 4, so a base of 20 ms has means of
  // 20, 40, 80, 160, 320, 320 ms.
  const int shift = std::clamp(attempt - 1, 0, kRetryPauseDoublings);
  const double mean = static_cast<double>(std::max(base_ms, 0)) * (1 << shift);
  std::uniform_real_distribution<double> spread(0.5, 1.5);
  return static_cast<int>(mean * spread(random));
}

Task<void> Pause(int ms) {
  if (ms <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  // A cancelled wait lands in ec instead of throwing out of the coroutine.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace talent::db
