#pragma once

#include <random>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "common/task.h"

// When failed work runs again. Every retry of the service goes through a
// Retry below; which failures let which work run again, how many runs it gets
// and the pause between them are in this file and retry.cpp, nowhere else.
namespace talent::retry {

enum class Work {
  // Once more at once, on a new link, when the link broke (the connection
  // slot is kept, and so is the caller's deadline):
  kRelinkRead,   // an autocommit read: after any broken link
  kRelinkWrite,  // an autocommit write: only when it was not sent
  kRelinkBegin,  // START TRANSACTION: after any broken link, as nothing ran yet
  // Once more with Sentinels, after asking them for the master again: Redis
  // commands a replica refused or no connection took.
  kRedisCommands,
  // Again from the start after a jittered pause, up to the configured runs:
  kClusterWrite,  // an autocommit write the cluster refused as a whole
  kTransaction,   // a transaction the cluster refused, or whose link broke before COMMIT
};

// True when `work` that failed with `e` may run again: nothing of it can
// apply twice, and another run can go through.
bool MayRunAgain(Work work, const Error& e);

template <class T>
bool MayRunAgain(Work work, const T& out) {
  return !out.ok() && MayRunAgain(work, out.error());
}

// Commands sent together: when one of them may, all run again.
template <class T>
bool MayRunAgain(Work work, const std::vector<T>& out) {
  for (const T& one : out) {
    if (MayRunAgain(work, one)) return true;
  }
  return false;
}

// How many runs work gets, the first included, and the base of the pause
// before each further one (0: at once).
struct Budget {
  int runs = 1;
  int pause_base_ms = 0;
};

// The budget of `work`: `configured` (the database's tx_attempts and
// tx_backoff_ms) for the cluster reruns, one more run at once for the others.
Budget BudgetOf(Work work, Budget configured);

// The pause before run `attempt` + 1 (attempt >= 1): base * 2^(attempt-1),
// doubling at most kPauseDoublings times, drawn between a half and one and a
// half of it, so that two losers of one conflict do not meet again at once.
// The bound keeps many runs affordable: a burst of sign-ups for one project
// raises one row from every node and may lose several runs in a row, and an
// unbounded doubling would make the last pauses seconds long.
inline constexpr int kPauseDoublings = 4;
int PauseMs(int base_ms, int attempt, std::minstd_rand& random);

// The retries of one piece of work, used as
//
//   for (Retry again(work);;) {
//     auto out = co_await run();
//     if (!again.Again(out)) co_return out;
//     co_await again.Pause();
//   }
//
// so that the steady path (a first run that succeeds) costs no coroutine.
class Retry {
 public:
  explicit Retry(Work work, Budget configured = {})
      : work_(work), budget_(BudgetOf(work, configured)) {}

  // Counts the run that gave `out`; true when it failed in a way that may
  // run again and the budget has a run left.
  template <class T>
  bool Again(const T& out) {
    ++runs_;
    return runs_ < budget_.runs && MayRunAgain(work_, out);
  }

  // Waits the pause before the next run on the caller's executor.
  Task<void> Pause() const;

  int runs() const { return runs_; }

 private:
  Work work_;
  Budget budget_;
  int runs_ = 0;
};

// The loop above as a coroutine, for work that is wrapped anyway: runs
// `attempt` (a callable returning Task<T>) until `again` refuses another run.
// `each(out, more)` sees every run's result and whether another follows.
template <class T, class Attempt, class Each>
Task<T> Run(Retry again, Attempt attempt, Each each) {
  for (;;) {
    T out = co_await attempt();
    const bool more = again.Again(out);
    each(std::as_const(out), more);
    if (!more) co_return out;
    co_await again.Pause();
  }
}

}  // namespace talent::retry
