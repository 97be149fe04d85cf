#pragma once

// The server's and the driver's numbers come from MariaDB's own lists
// (libmariadb's mysqld_error.h and errmsg.h): this is the only header that
// names one a decision rests on. The connection turns them into an ErrorKind where it sees them;
// the code above decides on the kind.
#include <errmsg.h>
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

// True when the error means the link is unusable (lost, closed, out of sync),
// false when only the statement failed and the connection can be reused.
constexpr bool IsLinkFailure(unsigned code) {
  switch (code) {
    case ER_SERVER_SHUTDOWN:
    case ER_ABORTING_CONNECTION:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_NET_PACKETS_OUT_OF_ORDER:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_CONNECTION_KILLED:
    // A Galera node that is not synced (joining, outside the primary
    // component) refuses every statement with 08S01: the connection must go to
    // another node (db/nodes.h).
    case ER_UNKNOWN_COM_ERROR:
      return true;
    default:
      break;
  }
  const bool client_error = (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
                            (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
  if (!client_error) return false;
  switch (code) {
    // Not misuse: a statement whose result gained or lost columns (the table
    // was altered) is refused by the driver after the server ran it, with its
    // rows still unread on the link, so every later call is out of sync.
    case CR_NEW_STMT_METADATA:
      return true;
    // Misuse of one statement handle; the link itself is intact.
    case CR_NO_PREPARE_STMT:
    case CR_PARAMS_NOT_BOUND:
    case CR_INVALID_PARAMETER_NO:
    case CR_INVALID_BUFFER_USE:
    case CR_UNSUPPORTED_PARAM_TYPE:
    case CR_NO_DATA:
    case CR_NO_STMT_METADATA:
    case CR_NOT_IMPLEMENTED:
    case CR_STMT_CLOSED:
    case CR_BULK_WITHOUT_PARAMETERS:
    case CR_INVALID_STMT:
    case CR_INVALID_PARAMETER:
    case CR_ERR_STMT_PARAM_CALLBACK:
      return false;
    default:
      return true;
  }
}

// The server forgot or could not re-prepare a statement (its handle is gone,
// or a table under it changed): prepare it anew next time.
constexpr bool IsForgottenStatement(unsigned number) {
  return number == ER_UNKNOWN_STMT_HANDLER || number == ER_NEED_REPREPARE;
}

}  // namespace talent::db
