#include "db/server_errors.h"

#include <gtest/gtest.h>

namespace talent::db {
namespace {

// The server's numbers that a decision rests on, and some that none does.
TEST(DbServerErrors, NumbersMapToTheirKinds) {
  struct Case {
    unsigned number;
    ErrorKind kind;
  };
  const Case cases[] = {
      {1062, ErrorKind::kDuplicateKey},
      {1213, ErrorKind::kConflict},
      {1047, ErrorKind::kNodeNotReady},
      {1969, ErrorKind::kServerTimeout},
      {1064, ErrorKind::kNone},  // syntax
      {1205, ErrorKind::kNone},  // lock wait time-out: the statement alone is undone
      {1452, ErrorKind::kNone},  // foreign key
      {1045, ErrorKind::kNone},  // access denied (the pool makes it kUnavailable)
      {0, ErrorKind::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerErrorKind(c.number), c.kind)
        << c.number << ": " << ErrorKindName(ServerErrorKind(c.number)) << ", want "
        << ErrorKindName(c.kind);
  }
}

}  // namespace
}  // namespace talent::db
