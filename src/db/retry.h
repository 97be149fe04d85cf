#pragma once

#include <random>

#include "common/metrics.h"
#include "common/result.h"
#include "common/task.h"
#include "db/pool.h"

namespace talent::db {

// Server answers after which a transaction has been undone as a whole and may
// simply run again: InnoDB or Galera chose it as the loser (1213, also a
// Galera certification failure at COMMIT), or the node refused it because it
// is not part of the synced cluster (1047).
inline constexpr int kDeadlock = 1213;
inline constexpr int kNodeNotReady = 1047;

// Between one run of a transaction and its retry policy only: the COMMIT was
// sent and its link lost, so it may have landed and must not run again. The
// caller sees it as any lost link.
inline constexpr const char* kCommitLinkLost = "database link lost at COMMIT";

// A transaction that failed this way did not commit anything: the cluster
// refused it, or the link was lost before its COMMIT was sent (the pool
// never runs again one whose COMMIT was sent and lost its link).
bool TransactionMayRunAgain(const Error& e);
// An autocommit statement that failed this way did not apply.
bool StatementMayRunAgain(const Error& e);

// The pause before run `attempt` + 1 (attempt >= 1): base * 2^(attempt-1),
// doubling at most kRetryPauseDoublings times, drawn between a half and one
// and a half of it, so that two losers of one conflict do not meet again at
// once. The bound keeps many runs affordable: a burst of sign-ups for one
// project raises one row from every node and may lose several runs in a
// row, and an unbounded doubling would make the last pauses seconds long.
inline constexpr int kRetryPauseDoublings = 4;
int RetryPauseMs(int base_ms, int attempt, std::minstd_rand& random);

// Waits `ms` on the caller's executor.
Task<void> Pause(int ms);

// How one run ended, for the metrics: committed, rolled back (a failed
// autocommit statement counts here), or a COMMIT whose answer was lost.
metrics::Counter RunOutcome(const Error* failed);

// Runs `attempt` (a callable returning Task<T>, T a Result or Status) until it
// succeeds, fails in a way `may_run_again` refuses, or has run
// config.tx_attempts times. Every run counts its outcome and each run after
// the first a retry, so retries / outcomes is the exact share of runs that
// were retries, whichever form the transaction took.
template <class T, class Attempt, class Pred>
Task<T> Retrying(const MysqlConfig& config, metrics::Registry* metrics, Pred may_run_again,
                 Attempt attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  for (int n = 1;; ++n) {
    T out = co_await attempt();
    if (metrics) metrics->Add(RunOutcome(out.ok() ? nullptr : &out.error()));
    if (out.ok() || n >= config.tx_attempts || !may_run_again(out.error())) co_return out;
    if (metrics) metrics->Add(metrics::Counter::kDbRetries);
    co_await Pause(RetryPauseMs(config.tx_backoff_ms, n, random));
  }
}

}  // namespace talent::db
