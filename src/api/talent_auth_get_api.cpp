/*
 * Builds the table that maps operation names to functions of the account, seeding, selection,
 * earnings and teams services for GET requests that need a login. The one accessor hands out the
 * whole table by reference and does no lookup itself. Most entries pass a service function through
 * a wrapper from api/handler.h, some with a text as well, while IsLogin goes in as it is.
 */
#include "account/account_service.h"
#include "api/handler.h"
#include "earnings/earnings_service.h"
#include "seeding/signup_service.h"
#include "seeding/task_service.h"
#include "selection/selection_service.h"
#include "teams/team_service.h"

namespace talent::api {

// GET /vorsee/c/t/g/...: behind the duplicate and login guards. Submissions are
// GET operations here too.
const frame::HandlerObject& TalentAuthGetApi() {
  // A function-local static is built on the first call, once even when threads race for it, and is
  // constant afterwards. Keys need not match function names: GetTaskExeList maps to
  // seeding::GetExeTaskBriefList, and GetUnsubmitTaskScript to GetUnSubmitTaskScript with a
  // capital S. CallThenPrint takes the function first and the text second, PrintThenCall the other
  // way round.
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
          {"GetProjectDetail", CallThenPrint(seeding::GetProjectDetail, "展示单个种草商品")},
          {"IsSignUpTask", Call(seeding::IsSignUpTask)},
          {"GetSelectionDetail",
           PrintThenCall("单个带货商品展示咯", selection::GetSelectionDetail)},
          {"GetExeSecTaskList", Call(selection::GetExeSecTaskList)},
          {"IsSignUpSecTask", Call(selection::IsSignUpSecTask)},
          {"GetSecTaskDetail", PrintThenCall("获取带货任务详情", selection::GetSecTaskDetail)},
          {"GetTaskBriefList", Call(seeding::GetTaskBriefList)},
          {"GetTaskExeList", Call(seeding::GetExeTaskBriefList)},
          {"GetTaskExeNum", Call(seeding::GetExeTaskNum)},
          {"GetTaskNum", Call(seeding::GetTaskNum)},
          {"GetTaskDetail", PrintThenCall("获取种草任务详情", seeding::GetTaskDetail)},
          {"GetTaskLogisticsInfo", Call(seeding::GetTaskLogisticsInfo)},
          {"GetTaskScript", Call(seeding::GetTaskScript)},
          {"SubmitTaskScript", Call(seeding::SubmitTaskScript)},
          {"GetUnsubmitTaskScript", Call(seeding::GetUnSubmitTaskScript)},
          {"GetTaskSketch", Call(seeding::GetTaskSketch)},
          {"SubmitTaskSketch", Call(seeding::SubmitTaskSketch)},
          {"GetUnsubmitTaskSketch", Call(seeding::GetUnSubmitTaskSketch)},
          {"GetTaskData", Call(seeding::GetTaskData)},
          {"SubmitTaskData", Call(seeding::SubmitTaskData)},
          {"GetUnsubmitTaskData", Call(seeding::GetUnSubmitTaskData)},
          {"GetTaskLink", Call(seeding::GetTaskLink)},
          {"SubmitTaskLink", Call(seeding::SubmitTaskLink)},
          {"GetUnsubmitTaskLink", Call(seeding::GetUnSubmitTaskLink)},
          {"GetTalentBankInfo", Call(account::GetTalentBankInfo)},
          {"GetTaskLog", Call(account::GetTaskLog)},
          {"GetMessage", Call(account::GetMessage)},
          {"HasUnReadMessage", Call(account::HasUnReadMessage)},
          {"GetMyInfoNum", Call(account::GetMyInfoNum)},
          {"GetWithdrawTaskInfo", Call(earnings::GetWithdrawTaskInfo)},
          {"GetTalentPointInfo", Call(earnings::GetTalentPointInfo)},
          {"GetVorsseeTeamList", Call(teams::GetVorsseeTeamList)},
          {"GetVorsseeTeamDetail", Call(teams::GetVorsseeTeamDetail)},
          {"GetLeadVorsTeamId", Call(teams::GetLeadVorsTeamId)},
      },
  };
  // The reference stays valid until static destruction at program exit, so a caller can keep it
  // without copying the table.
  return object;
}

}  // namespace talent::api
