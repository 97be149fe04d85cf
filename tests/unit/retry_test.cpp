#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <errmsg.h>

#include <gtest/gtest.h>

#include "common/retry.h"

namespace talent::retry {
namespace {

// The pause before each further run: jittered around a mean that doubles
// from the base and then stays, so a long run of losses never waits seconds.
TEST(Retry, PauseDoublesFromTheBaseThenStaysBounded) {
  struct Case {
    int base_ms;
    int attempt;
    int mean_ms;
  };
  const Case cases[] = {
      {10, 1, 10}, {10, 2, 20}, {10, 5, 160}, {10, 6, 160}, {10, 11, 160}, {20, 30, 320}, {0, 3, 0},
  };
  std::minstd_rand random(7);
  for (const Case& c : cases) {
    int low = c.mean_ms;
    int high = 0;
    for (int draw = 0; draw < 200; ++draw) {
      const int ms = PauseMs(c.base_ms, c.attempt, random);
      low = std::min(low, ms);
      high = std::max(high, ms);
    }
    SCOPED_TRACE(testing::Message() << "base " << c.base_ms << " attempt " << c.attempt);
    EXPECT_GE(low, c.mean_ms / 2);
    EXPECT_LE(high, c.mean_ms * 3 / 2);
    // Jittered: the draws spread over most of the range.
    EXPECT_GE(high - low, c.mean_ms * 3 / 4);
  }
}

constexpr ErrorKind kAllKinds[] = {
    ErrorKind::kNone,         ErrorKind::kDuplicateKey,  ErrorKind::kConflict,
    ErrorKind::kNodeNotReady, ErrorKind::kServerTimeout, ErrorKind::kUnavailable,
    ErrorKind::kLinkDown,     ErrorKind::kLinkLost,      ErrorKind::kCommitUnknown,
    ErrorKind::kTimeout,      ErrorKind::kPoolExhausted, ErrorKind::kNestedAcquire,
    ErrorKind::kReadOnly,     ErrorKind::kUnreplicated,
};

// Every rule as a table: the kinds after which each work may run again, and
// no other. A kind a rule does not name (a duplicate key, a time-out, a COMMIT
// of unknown outcome) never runs anything twice.
TEST(Retry, EachWorkRunsAgainOnlyAfterTheKindsItsRuleNames) {
  struct Case {
    Work work;
    const char* name;
    std::set<ErrorKind> again;
  };
  const Case cases[] = {
      {Work::kRelinkRead,
       "read",
       {ErrorKind::kLinkDown, ErrorKind::kLinkLost, ErrorKind::kNodeNotReady}},
      {Work::kRelinkBegin,
       "begin",
       {ErrorKind::kLinkDown, ErrorKind::kLinkLost, ErrorKind::kNodeNotReady}},
      {Work::kRelinkWrite, "write", {ErrorKind::kLinkDown}},
      {Work::kRedisCommands,
       "redis",
       {ErrorKind::kReadOnly, ErrorKind::kUnavailable, ErrorKind::kUnreplicated}},
      {Work::kClusterWrite, "cluster write", {ErrorKind::kConflict, ErrorKind::kNodeNotReady}},
      {Work::kTransaction,
       "transaction",
       {ErrorKind::kConflict, ErrorKind::kNodeNotReady, ErrorKind::kUnavailable,
        ErrorKind::kLinkDown, ErrorKind::kLinkLost}},
  };
  for (const Case& c : cases) {
    for (const ErrorKind kind : kAllKinds) {
      // The text is what callers see; only the kind decides.
      const Error e{"database unavailable", CR_SERVER_LOST, kind};
      EXPECT_EQ(MayRunAgain(c.work, e), c.again.count(kind) == 1)
          << c.name << " after " << ErrorKindName(kind);
    }
  }
}

// The text that used to decide no longer does: a failure worded like a lost
// link but of no kind is final for every work.
TEST(Retry, TextAloneDecidesNothing) {
  for (const Work work : {Work::kRelinkRead, Work::kRelinkWrite, Work::kRelinkBegin,
                          Work::kRedisCommands, Work::kClusterWrite, Work::kTransaction}) {
    for (const char* text :
         {"database unavailable", "redis: READONLY You can't write against a read only replica.",
          "redis: connect to 127.0.0.1:1: Connection refused"}) {
      EXPECT_FALSE(MayRunAgain(work, Error{text})) << text;
    }
  }
}

// Budgets: the relinking reruns and the Redis commands get one more run, at
// once; the cluster reruns what is configured. Runs that succeed end it.
TEST(Retry, BudgetBoundsTheRuns) {
  struct Case {
    Work work;
    ErrorKind kind;
    Budget configured;
    int runs;
  };
  const Case cases[] = {
      {Work::kRelinkRead, ErrorKind::kLinkLost, {.runs = 12, .pause_base_ms = 10}, 2},
      {Work::kRelinkWrite, ErrorKind::kLinkDown, {}, 2},
      {Work::kRelinkBegin, ErrorKind::kNodeNotReady, {}, 2},
      {Work::kRedisCommands, ErrorKind::kReadOnly, {}, 2},
      {Work::kClusterWrite, ErrorKind::kConflict, {.runs = 5, .pause_base_ms = 1}, 5},
      {Work::kTransaction, ErrorKind::kLinkLost, {.runs = 3, .pause_base_ms = 1}, 3},
      {Work::kTransaction, ErrorKind::kConflict, {.runs = 1, .pause_base_ms = 1}, 1},
  };
  for (const Case& c : cases) {
    Retry again(c.work, c.configured);
    const Status failed = Error{"refused", 0, c.kind};
    int runs = 1;
    while (again.Again(failed)) ++runs;
    EXPECT_EQ(runs, c.runs) << ErrorKindName(c.kind);
    EXPECT_EQ(again.runs(), c.runs);
    Retry fresh(c.work, c.configured);
    EXPECT_FALSE(fresh.Again(Status::Ok()));
  }
}

// Commands sent together run again when any of them may.
TEST(Retry, ABatchRunsAgainWhenOneOfItMay) {
  using Results = std::vector<Result<int>>;
  const Results none{Result<int>(1), Result<int>(Error{"redis: WRONGTYPE"})};
  const Results one{Result<int>(1), Result<int>(Error{"redis: READONLY", 0, ErrorKind::kReadOnly})};
  EXPECT_FALSE(MayRunAgain(Work::kRedisCommands, none));
  EXPECT_TRUE(MayRunAgain(Work::kRedisCommands, one));
  EXPECT_FALSE(MayRunAgain(Work::kRedisCommands, Results{}));
}

}  // namespace
}  // namespace talent::retry
