/*
 * Builds, on first use, the small table of GET operations open to callers without a login, backed
 * by the account, seeding and selection services.
 */
#include "account/account_service.h"
#include "api/handler.h"
#include "seeding/signup_service.h"
#include "selection/selection_service.h"

namespace talent::api {

// GET /vorsee/c/g/...: no login needed.
const frame::HandlerObject& TalentGetApi() {
  static const frame::HandlerObject object{
      "talentGetApi",
      {
          {"GetInfoTables", Call(account::GetInfoTables)},
          {"GetProjectList",
           CallThenPrint(seeding::GetProjectInfoList,
                         "我进入了talent_get_api中的GetProjectList（展示所有种草）")},
          {"GetSelectionList",
           CallThenPrint(selection::GetSelectionList,
                         "我进入了talent_get_api中的GetSelectionList（展示所有带货）")},
      },
  };
  // A reference to a static: it outlives the call and needs no copy.
  return object;
}

}  // namespace talent::api
