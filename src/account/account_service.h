#pragma once

#include <string>

#include "common/result.h"
#include "common/task.h"
#include "frame/context.h"
#include "frame/envelope.h"

// Talent account: login, profile, addresses, platform accounts, payout details,
// messages and task log, reference tables and the share QR code.
namespace talent::account {

using frame::Context;
using frame::TalentHttpResult;

// wxlogin.cpp
Task<TalentHttpResult> WxLogin(Context& ctx);

// wxshare.cpp
Task<TalentHttpResult> RequestShareInfo(Context& ctx);
// Fetches an access token from WeChat and caches it in Redis.
Task<Result<std::string>> GetAndCacheWxAccessToken(Context& ctx);

// talent_info.cpp
Task<TalentHttpResult> GetTalentInfo(Context& ctx);
Task<TalentHttpResult> OnPostTalentInfo(Context& ctx);
Task<TalentHttpResult> OnUpdateTalentInfo(Context& ctx);
Task<TalentHttpResult> GetMyInfoNum(Context& ctx);

// talent_address.cpp
Task<TalentHttpResult> GetTalentDefaultAddress(Context& ctx);
Task<TalentHttpResult> GetTalentAddress(Context& ctx);
Task<TalentHttpResult> GetSingleAddress(Context& ctx);
Task<TalentHttpResult> OnAddTalentAddress(Context& ctx);
Task<TalentHttpResult> OnUpdateTalentAddress(Context& ctx);
Task<TalentHttpResult> OnDeleteTalentAddress(Context& ctx);
Task<TalentHttpResult> SetDefaultDeliveryAddr(Context& ctx);

// talent_account.cpp
Task<TalentHttpResult> GetTalentAccount(Context& ctx);
Task<TalentHttpResult> OnAddTalentAccount(Context& ctx);
Task<TalentHttpResult> OnUpdateTalentAccount(Context& ctx);

// talent_bank.cpp
Task<TalentHttpResult> GetTalentBankInfo(Context& ctx);
Task<TalentHttpResult> OnAddTalentBank(Context& ctx);

// log_message.cpp
Task<TalentHttpResult> GetTaskLog(Context& ctx);
Task<TalentHttpResult> GetMessage(Context& ctx);
Task<TalentHttpResult> HasUnReadMessage(Context& ctx);
Task<TalentHttpResult> SetMessageRead(Context& ctx);
Task<TalentHttpResult> DeleteMessage(Context& ctx);

// info_tables.cpp
Task<TalentHttpResult> GetInfoTables(Context& ctx);

}  // namespace talent::account
