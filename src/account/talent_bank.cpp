/*
 * Reads and saves a talent's payout details, bank card and Alipay fields together in one record.
 * Saving parses the form, then reads a flag on the talent's own row to choose between inserting a
 * payout row and updating the existing one. The write and the setting of that flag share a
 * transaction, because the next save relies on the flag to make the same choice.
 */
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
  // The one number among the stored details, so text sent for it is refused by ReadBank.
  int64_t bank_open_address = 0;
  std::string alipay_number;
  std::string alipay_real_name;
  std::string alipay_card_id;
  std::string bank_card_id;
};

Result<TalentBankInfo> ReadBank(const frame::Params& params) {
  frame::FieldReader r(params, frame::Source::kForm);
  TalentBankInfo in;
  // The result is dropped on purpose: the call matters only for the error it may leave in the
  // reader.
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
  // One check after the last read covers the whole form, so further fields must be read above it.
  if (r.error()) return *r.error();
  return in;
}

}  // namespace

Task<TalentHttpResult> GetTalentBankInfo(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  const auto& c = dao::VorsseeTalentBank.C;
  const auto row =
      co_await dao::VorsseeTalentBank.Ctx(ctx.db).Where(c.TalentId, db::V(*talent_id)).One();
  if (!row) co_return TalentHttpResult::Fail(-2, row.error().text);
  // A talent who has saved nothing yet gets a successful answer without data, which is distinct
  // from the -2 of a failed query.
  if (!row->has_value()) co_return TalentHttpResult::Ok();
  // The payout row is a fixed record: keys in column order, as withdrawals copy it.
  co_return TalentHttpResult::Ok(model::VorsseeTalentBank::FromRow(**row).ToJson());
}

// Serves both the first save and later changes, so the client needs no separate update call.
Task<TalentHttpResult> OnAddTalentBank(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  const auto in = ReadBank(ctx.req.params());
  if (!in) co_return TalentHttpResult::Fail(-2, in.error().text);

  // The talent's flag alone decides between insert and update; the payout row
  // itself is not looked up.
  const auto& t = dao::VorseeTalentInfo.C;
  // Only this column is fetched, so nothing else of the talent can be taken from the row below.
  const std::vector<std::string_view> flag_column{t.IsBindBank};
  const auto talent = co_await dao::VorseeTalentInfo.Ctx(ctx.db)
                          .Fields(flag_column)
                          .Where(t.Id, db::V(*talent_id))
                          .One();
  if (!talent) co_return TalentHttpResult::Fail(-3, talent.error().text);
  // Without a talent row there is no flag to decide by, so nothing is written; the code is the
  // same as for a failed read and only the text differs.
  if (!talent->has_value()) co_return TalentHttpResult::Fail(-3, "talent info not found");
  // 0 leads to an insert, any other value to an update.
  const bool bound = db::AsInt((*talent)->at(t.IsBindBank)) != 0;

  const auto& b = dao::VorsseeTalentBank.C;
  // One list serves both branches. The insert needs the talent id to own the row; the update
  // writes back the same id it filters on.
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
  // Were the payout row inserted without the flag, the next save would read 0 and insert a second
  // time instead of updating.
  const Status saved = co_await ctx.db.Transaction([&](db::Tx& tx) -> Task<Status> {
    if (bound) {
      const auto updated = co_await dao::VorsseeTalentBank.Ctx(tx)
                               .Where(b.TalentId, db::V(*talent_id))
                               .Update(values);
      if (!updated) co_return updated.error();
    } else {
      const auto inserted = co_await dao::VorsseeTalentBank.Ctx(tx).Insert(values);
      if (!inserted) co_return inserted.error();
    }
    // Set after either branch; following an insert, this is what turns the next save into an
    // update.
    const db::Assignments bind_flag{{t.IsBindBank, db::V(1)}};
    const auto flagged =
        co_await dao::VorseeTalentInfo.Ctx(tx).Where(t.Id, db::V(*talent_id)).Update(bind_flag);
    if (!flagged) co_return flagged.error();
    co_return Status::Ok();
  });
  if (!saved) co_return TalentHttpResult::Fail(-3, saved.error().text);
  co_return TalentHttpResult::Ok();
}

}  // namespace talent::account
