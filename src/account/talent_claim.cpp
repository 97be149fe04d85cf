/*
 * Claims a talent by raising a counter in its row and lowering it again through the caller's
 * statements, which leaves the value as it was.
 */
#include "account/talent_claim.h"

#include <vector>

#include "dao/tables.h"

namespace talent::account {

Task<Result<bool>> ClaimTalent(db::Statements& tx, const std::string& talent_id) {
  const auto& t = dao::VorseeTalentInfo.C;
  const std::vector<db::Query::SetExpr> raise{{t.ApplyNum, "`apply_num`+1", {}}};
  const auto raised =
      co_await dao::VorseeTalentInfo.Ctx(tx).Where(t.Id, db::V(talent_id)).UpdateExpr(raise);
  if (!raised) co_return raised.error();
  // No row was changed, so there is nothing to restore, and the caller gets false instead of an
  // error.
  if (raised->affected_rows == 0) co_return false;
  const std::vector<db::Query::SetExpr> restore{{t.ApplyNum, "`apply_num`-1", {}}};
  const auto restored =
      co_await dao::VorseeTalentInfo.Ctx(tx).Where(t.Id, db::V(talent_id)).UpdateExpr(restore);
  if (!restored) co_return restored.error();
  co_return true;
}

}  // namespace talent::account
