#pragma once

#include <string>

#include "common/result.h"
#include "common/task.h"
#include "db/pool.h"

namespace talent::account {

// Makes the caller's talent row part of what the transaction writes, so that
// two transactions claiming one talent cannot both commit without one seeing
// the other: on one server the later claim waits for the earlier commit; on a
// Galera cluster, which replicates no row lock and certifies only rows a
// transaction changed, the claim that is certified later is refused (1213)
// and its transaction runs again. A rule of "at most one" per talent then
// holds when every writer it concerns claims first and reads after the claim.
// The row is changed and changed back (`apply_num`, which this service never
// reads): a write that changes nothing is not certified. False when the
// talent has no row.
Task<Result<bool>> ClaimTalent(db::Statements& tx, const std::string& talent_id);

}  // namespace talent::account
