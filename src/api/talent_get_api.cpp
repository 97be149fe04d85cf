#include "account/account_service.h"
#include "api/handler.h"

namespace talent::api {

// GET /vorsee/c/g/...: no login needed.
const frame::HandlerObject& TalentGetApi() {
  static const frame::HandlerObject object{
      "talentGetApi",
      {
          {"GetInfoTables", Call(account::GetInfoTables)},
      },
  };
  return object;
}

}  // namespace talent::api
