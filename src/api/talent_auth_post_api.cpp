#include "account/account_service.h"
#include "api/handler.h"

namespace talent::api {

// POST /vorsee/c/t/p/...: behind the duplicate and login guards.
const frame::HandlerObject& TalentAuthPostApi() {
  static const frame::HandlerObject object{
      "talentAuthPostApi",
      {
          {"TalentInfo", Call(account::OnPostTalentInfo)},
          {"UpdateTalentInfo", CallThenPrint(account::OnUpdateTalentInfo, "插入成功")},
          {"AddTalentAddress", Call(account::OnAddTalentAddress)},
          {"UpdateTalentAddress", Call(account::OnUpdateTalentAddress)},
          {"ChangeDefaultDeliveryAddr", Call(account::SetDefaultDeliveryAddr)},
          {"DeleteTalentAddress", Call(account::OnDeleteTalentAddress)},
          {"AddTalentAccount", Call(account::OnAddTalentAccount)},
          {"UpdateTalentAccount", Call(account::OnUpdateTalentAccount)},
          {"AddTalentBank", Call(account::OnAddTalentBank)},
          {"SetMessageRead", Call(account::SetMessageRead)},
          {"DeleteMessage", Call(account::DeleteMessage)},
      },
  };
  return object;
}

}  // namespace talent::api
