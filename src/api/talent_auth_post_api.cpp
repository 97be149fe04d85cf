/*
 * Builds the table of operations for POST requests that need a login, drawing on the account,
 * seeding, selection, earnings and teams services. Keys that start with Get occur here too, such
 * as GetAutoTime and GetTalentIncomeInfo, so a key alone does not tell which table holds it.
 */
#include "account/account_service.h"
#include "api/handler.h"
#include "earnings/earnings_service.h"
#include "seeding/signup_service.h"
#include "seeding/task_service.h"
#include "selection/selection_service.h"
#include "teams/team_service.h"

namespace talent::api {

// POST /vorsee/c/t/p/...: behind the duplicate and login guards.
const frame::HandlerObject& TalentAuthPostApi() {
  // Built once, on the first call. Key and function can differ: TalentInfo maps to
  // account::OnPostTalentInfo and ChangeDefaultDeliveryAddr to account::SetDefaultDeliveryAddr, so
  // trace a request by its key first.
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
          {"SignUpTask", Call(seeding::SignUpTask)},
          {"SignUpSecTask", Call(selection::SignUpSecTask)},
          {"AddTalentBank", Call(account::OnAddTalentBank)},
          {"AddTaskScript", Call(seeding::AddTaskScript)},
          {"AddTaskSketch", Call(seeding::AddTaskSketch)},
          {"AddTaskLink", Call(seeding::AddTaskLink)},
          {"AddTaskData", Call(seeding::AddTaskData)},
          {"UpdateLogisticsAddress", Call(seeding::OnUpdateLogisticsAddress)},
          {"SetMessageRead", Call(account::SetMessageRead)},
          {"DeleteMessage", Call(account::DeleteMessage)},
          {"GetAutoTime", Call(seeding::GetAutoTime)},
          {"GetTalentIncomeInfo", Call(earnings::GetTalentIncomeInfo)},
          {"Withdraw", Call(earnings::Withdraw)},
          {"AddVorsTeam", Call(teams::AddVorsTeam)},
      },
  };
  // Each call returns this same object.
  return object;
}

}  // namespace talent::api
