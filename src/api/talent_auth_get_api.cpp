#include "account/account_service.h"
#include "api/handler.h"

namespace talent::api {

// GET /vorsee/c/t/g/...: behind the duplicate and login guards. Submissions are
// GET operations here too.
const frame::HandlerObject& TalentAuthGetApi() {
  static const frame::HandlerObject object{
      "talentAuthGetApi",
      {
          {"GetTalentInfo", CallThenPrint(account::GetTalentInfo,
                                          "获取达人信息（申请带货若未绑定个人信息，则跳到这）")},
          {"GetTalentAddress", Call(account::GetTalentAddress)},
          {"GetTalentDefaultAddress", Call(account::GetTalentDefaultAddress)},
          {"GetSingleAddress", Call(account::GetSingleAddress)},
          {"GetTalentAccount", Call(account::GetTalentAccount)},
          {"IsLogin", IsLogin},
          {"GetTalentBankInfo", Call(account::GetTalentBankInfo)},
          {"GetTaskLog", Call(account::GetTaskLog)},
          {"GetMessage", Call(account::GetMessage)},
          {"HasUnReadMessage", Call(account::HasUnReadMessage)},
          {"GetMyInfoNum", Call(account::GetMyInfoNum)},
      },
  };
  return object;
}

}  // namespace talent::api
