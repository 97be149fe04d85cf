#pragma once

#include <string>

#include "common/result.h"
#include "frame/context.h"
#include "frame/envelope.h"

// Talent account: login, profile, addresses, platform accounts, payout details,
// messages and task log, reference tables and the share QR code.
namespace talent::account {

using frame::Context;
using frame::TalentHttpResult;

// wxlogin.cpp
TalentHttpResult WxLogin(Context& ctx);

// wxshare.cpp
TalentHttpResult RequestShareInfo(Context& ctx);
// Fetches an access token from WeChat and caches it in Redis.
Result<std::string> GetAndCacheWxAccessToken(Context& ctx);

// talent_info.cpp
TalentHttpResult GetTalentInfo(Context& ctx);
TalentHttpResult OnPostTalentInfo(Context& ctx);
TalentHttpResult OnUpdateTalentInfo(Context& ctx);
TalentHttpResult GetMyInfoNum(Context& ctx);

// talent_address.cpp
TalentHttpResult GetTalentDefaultAddress(Context& ctx);
TalentHttpResult GetTalentAddress(Context& ctx);
TalentHttpResult GetSingleAddress(Context& ctx);
TalentHttpResult OnAddTalentAddress(Context& ctx);
TalentHttpResult OnUpdateTalentAddress(Context& ctx);
TalentHttpResult OnDeleteTalentAddress(Context& ctx);
TalentHttpResult SetDefaultDeliveryAddr(Context& ctx);

// talent_account.cpp
TalentHttpResult GetTalentAccount(Context& ctx);
TalentHttpResult OnAddTalentAccount(Context& ctx);
TalentHttpResult OnUpdateTalentAccount(Context& ctx);

// talent_bank.cpp
TalentHttpResult GetTalentBankInfo(Context& ctx);
TalentHttpResult OnAddTalentBank(Context& ctx);

// log_message.cpp
TalentHttpResult GetTaskLog(Context& ctx);
TalentHttpResult GetMessage(Context& ctx);
TalentHttpResult HasUnReadMessage(Context& ctx);
TalentHttpResult SetMessageRead(Context& ctx);
TalentHttpResult DeleteMessage(Context& ctx);

// info_tables.cpp
TalentHttpResult GetInfoTables(Context& ctx);

}  // namespace talent::account
