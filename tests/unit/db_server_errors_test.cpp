#include "db/server_errors.h"

#include <mysqld_error.h>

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
      {ER_DUP_ENTRY, ErrorKind::kDuplicateKey},
      {ER_LOCK_DEADLOCK, ErrorKind::kConflict},
      {ER_UNKNOWN_COM_ERROR, ErrorKind::kNodeNotReady},
      {ER_STATEMENT_TIMEOUT, ErrorKind::kServerTimeout},
      {ER_PARSE_ERROR, ErrorKind::kNone},
      {ER_LOCK_WAIT_TIMEOUT, ErrorKind::kNone},    // the statement alone is undone
      {ER_NO_REFERENCED_ROW_2, ErrorKind::kNone},  // foreign key
      {ER_ACCESS_DENIED_ERROR, ErrorKind::kNone},  // the pool makes it kUnavailable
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
