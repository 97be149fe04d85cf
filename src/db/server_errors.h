#pragma once

// The server's numbers come from MariaDB's own list (libmariadb's
// mysqld_error.h): this is the only header that names one a decision rests
// on. The connection turns them into an ErrorKind where it sees them; the
// code above decides on the kind.
#include <mysqld_error.h>

#include "common/result.h"

namespace talent::db {

// What a number the server answered means. A number that also ends the link
// is sorted by when the link broke (db/connection.cpp), except 1047: the node
// ran nothing of the work, whenever it refused it.
constexpr ErrorKind ServerErrorKind(unsigned number) {
  switch (number) {
    case ER_DUP_ENTRY:  // 1062
      return ErrorKind::kDuplicateKey;
    // 1213: InnoDB's deadlock loser, and Galera's certification failure (at
    // COMMIT, or in the middle for a transaction a replicated one aborted).
    case ER_LOCK_DEADLOCK:
      return ErrorKind::kConflict;
    // 1047 (08S01): a Galera node that is not synced (joining, outside the
    // primary component) refuses every statement.
    case ER_UNKNOWN_COM_ERROR:
      return ErrorKind::kNodeNotReady;
    case ER_STATEMENT_TIMEOUT:  // 1969: max_statement_time
      return ErrorKind::kServerTimeout;
    default:
      return ErrorKind::kNone;
  }
}

}  // namespace talent::db
