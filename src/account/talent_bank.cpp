#include <string>

#include "account/account_service.h"
#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/session_info.h"
#include "model/tables.h"

namespace talent::account {
namespace {

constexpr const char* kGetTalentInfoFailed = "Get talent info failed";

// The payout details as the mini-program sends them. `talent_id` and
// `is_bind_bank` are read so that a wrongly typed value is refused; neither is
// stored.
struct TalentBankInfo {
  std::string name;
  std::string phone;
  std::string bank;
  std::string bank_card_number;
  int64_t bank_open_address = 0;
  std::string alipay_number;
  std::string alipay_real_name;
  std::string alipay_card_id;
  std::string bank_card_id;
};

Result<TalentBankInfo> ReadBank(const frame::Params& params) {
  frame::FieldReader r(params, frame::Source::kForm);
  TalentBankInfo in;
  r.Str("talent_id");
  in.name = r.Str("name");
  in.phone = r.Str("phone");
  in.bank = r.Str("bank");
  in.bank_card_number = r.Str("bank_card_number");
  in.bank_open_address = r.Int("bank_open_address");
  in.alipay_number = r.Str("alipay_number");
  in.alipay_real_name = r.Str("alipay_real_name");
  r.Int("is_bind_bank");
  in.alipay_card_id = r.Str("alipay_card_id");
  in.bank_card_id = r.Str("bank_card_id");
  if (r.error()) return *r.error();
  return in;
}

}  // namespace

TalentHttpResult GetTalentBankInfo(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  const auto& c = dao::VorsseeTalentBank.C;
  const auto row =
      dao::VorsseeTalentBank.Ctx(ctx.app.db).Where(c.TalentId, db::V(*talent_id)).One();
  if (!row) return TalentHttpResult::Fail(-2, row.error().text);
  if (!row->has_value()) return TalentHttpResult::Ok();
  // The payout row is a fixed record: keys in column order, as withdrawals copy it.
  return TalentHttpResult::Ok(model::VorsseeTalentBank::FromRow(**row).ToJson());
}

TalentHttpResult OnAddTalentBank(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  const auto in = ReadBank(ctx.req.params);
  if (!in) return TalentHttpResult::Fail(-2, in.error().text);

  // The talent's flag alone decides between insert and update; the payout row
  // itself is not looked up.
  const auto& t = dao::VorseeTalentInfo.C;
  const auto talent = dao::VorseeTalentInfo.Ctx(ctx.app.db)
                          .Fields({t.IsBindBank})
                          .Where(t.Id, db::V(*talent_id))
                          .One();
  if (!talent) return TalentHttpResult::Fail(-3, talent.error().text);
  if (!talent->has_value()) return TalentHttpResult::Fail(-3, "talent info not found");
  const bool bound = db::AsInt((*talent)->at(t.IsBindBank)) != 0;

  const auto& b = dao::VorsseeTalentBank.C;
  const db::Assignments values{
      {b.TalentId, db::V(*talent_id)},
      {b.Name, db::V(in->name)},
      {b.Phone, db::V(in->phone)},
      {b.Bank, db::V(in->bank)},
      {b.BankCardNumber, db::V(in->bank_card_number)},
      {b.BankOpenAddress, db::V(in->bank_open_address)},
      {b.AlipayNumber, db::V(in->alipay_number)},
      {b.AlipayRealName, db::V(in->alipay_real_name)},
      {b.AlipayCardId, db::V(in->alipay_card_id)},
      {b.BankCardId, db::V(in->bank_card_id)},
  };
  const Status saved = ctx.app.db.Transaction([&](db::Tx& tx) -> Status {
    if (bound) {
      const auto updated =
          dao::VorsseeTalentBank.Ctx(tx).Where(b.TalentId, db::V(*talent_id)).Update(values);
      if (!updated) return updated.error();
    } else {
      const auto inserted = dao::VorsseeTalentBank.Ctx(tx).Insert(values);
      if (!inserted) return inserted.error();
    }
    const auto flagged = dao::VorseeTalentInfo.Ctx(tx)
                             .Where(t.Id, db::V(*talent_id))
                             .Update({{t.IsBindBank, db::V(1)}});
    if (!flagged) return flagged.error();
    return Status::Ok();
  });
  if (!saved) return TalentHttpResult::Fail(-3, saved.error().text);
  return TalentHttpResult::Ok();
}

}  // namespace talent::account
