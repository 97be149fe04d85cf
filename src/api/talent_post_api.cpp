/*
 * Builds, on first use, the table of the two POST operations open without a login, both backed by
 * the account service.
 */
#include "account/account_service.h"
#include "api/handler.h"

namespace talent::api {

// POST /vorsee/c/p/...: no login needed.
const frame::HandlerObject& TalentPostApi() {
  static const frame::HandlerObject object{
      "talentPostApi",
      {
          {"Login", CallThenPrint(account::WxLogin, "here")},
          {"GetQrcode", Call(account::RequestShareInfo)},
      },
  };
  return object;
}

}  // namespace talent::api
