#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "db/retry.h"

namespace talent::db {
namespace {

// The pause before each further run: jittered around a mean that doubles
// from the base and then stays, so a long run of losses never waits seconds.
TEST(DbRetry, PauseDoublesFromTheBaseThenStaysBounded) {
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
      const int ms = RetryPauseMs(c.base_ms, c.attempt, random);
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

}  // namespace
}  // namespace talent::db
