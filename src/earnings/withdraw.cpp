#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "dao/tables.h"
#include "earnings/earnings_service.h"
#include "frame/http_types.h"
#include "frame/ids.h"
#include "frame/json_writer.h"
#include "frame/log.h"
#include "frame/session_info.h"
#include "model/tables.h"

namespace talent::earnings {
namespace {

constexpr const char* kIncomeIdListError = "Req IncomeIdList Error";
constexpr const char* kAmountError = "Req Amount Error";
constexpr const char* kPointError = "Req Point Error";
// What a talent without payout details is answered: the text of a read that
// found no row.
constexpr const char* kNoRows = "sql: no rows in result set";

constexpr int64_t kWithdrawable = 1;
constexpr int64_t kInWithdrawal = 2;
constexpr int64_t kRecordSubmitted = 1;
constexpr int64_t kBankPayout = 2;
constexpr int64_t kWithdrawMessageType = 2;

// A drawn withdrawal id that is taken is drawn again, this many times in all:
// there are only a hundred ids per talent and day.
constexpr int kWithdrawIdTries = 10;

struct WithdrawInfo {
  std::string income_id_list;
  int64_t point = 0;
  double total_amount = 0;
  double real_amount = 0;
};

int DayOfYearNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_yday + 1;
}

std::string NewWithdrawId(const std::string& talent_id) {
  const std::string draw = frame::GetUuid::GetRandomString(2);
  return WithdrawId(talent_id, DayOfYearNow(), std::stoi(draw));
}

std::vector<double> AmountsOf(const db::Rows& incomes) {
  std::vector<double> amounts;
  for (const auto& row : incomes) {
    amounts.push_back(db::AsDouble(row.at(dao::VorsseeTalentIncome.C.Income)));
  }
  return amounts;
}

// What one attempt at the transaction came to.
enum class Outcome { kDone, kIncomesTaken, kAmountRefused, kIdTaken, kFailed };

}  // namespace

Task<TalentHttpResult> Withdraw(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, talent_id.error().text);

  frame::FieldReader r(ctx.req.params(), frame::Source::kForm);
  WithdrawInfo in;
  in.income_id_list = r.Str("income_id_list");
  in.point = r.Int("point");
  in.total_amount = r.Double("total_amount");
  in.real_amount = r.Double("real_amount");
  r.Int("bank_type");  // accepted; every withdrawal is recorded as a bank payout
  if (r.error()) co_return TalentHttpResult::Fail(-2, r.error()->text);

  const std::vector<int64_t> ids = IncomeIds(in.income_id_list);
  std::vector<db::Value> id_values;
  for (const int64_t id : ids) id_values.push_back(db::V(id));

  // The incomes, the points and the payout details need only the caller and
  // the request: one hand-over, judged in the order they were once read.
  const auto& ic = dao::VorsseeTalentIncome.C;
  const auto& t = dao::VorseeTalentInfo.C;
  const auto& b = dao::VorsseeTalentBank.C;
  const std::vector<std::string_view> point_field{t.Point};
  std::vector<db::Statement> reads;
  reads.push_back(dao::VorsseeTalentIncome.Ctx(ctx.db)
                      .Where(ic.TalentId, db::V(*talent_id))
                      .Where(ic.WithdrawStatus, db::V(kWithdrawable))
                      .Where(db::Cond::In(ic.Id, id_values))
                      .OrderAsc(ic.Id)
                      .SelectStatement());
  reads.push_back(dao::VorseeTalentInfo.Ctx(ctx.db)
                      .Fields(point_field)
                      .Where(t.Id, db::V(*talent_id))
                      .OneStatement());
  reads.push_back(
      dao::VorsseeTalentBank.Ctx(ctx.db).Where(b.TalentId, db::V(*talent_id)).OneStatement());
  const auto read = co_await ctx.db.QueryEach(std::move(reads));
  const auto& income_rows = read[0];
  const auto& talent_rows = read[1];
  const auto& bank_rows = read[2];

  if (!income_rows) co_return TalentHttpResult::Fail(-4, income_rows.error().text);
  // Fewer incomes than pieces: another talent's, not withdrawable, unknown,
  // malformed or repeated ids.
  if (income_rows->size() != ids.size()) co_return TalentHttpResult::Fail(-3, kIncomeIdListError);
  // A first look, to refuse early: the transaction measures again what it
  // moves.
  if (!AmountsAddUp(in.total_amount, in.real_amount, AmountsOf(*income_rows))) {
    co_return TalentHttpResult::Fail(-3, kAmountError);
  }

  if (!talent_rows) co_return TalentHttpResult::Fail(-5, talent_rows.error().text);
  const int64_t balance = talent_rows->empty() ? 0 : db::AsInt(talent_rows->front().at(t.Point));
  if (in.point < 0 || balance < in.point) co_return TalentHttpResult::Fail(-3, kPointError);

  if (!bank_rows) co_return TalentHttpResult::Fail(-6, bank_rows.error().text);
  if (bank_rows->empty()) co_return TalentHttpResult::Fail(-6, kNoRows);
  const std::string receive_info =
      frame::WriteJson(model::VorsseeTalentBank::FromRow(bank_rows->front()).ToJson());

  const auto& m = dao::VorsseeMessageInfo.C;
  const auto& w = dao::VorsseeWithdrawRecord.C;

  Outcome outcome = Outcome::kFailed;
  Error failure;
  for (int attempt = 0; attempt < kWithdrawIdTries; ++attempt) {
    const std::string withdraw_id = NewWithdrawId(*talent_id);
    const db::DateTime now = db::DateTime::Now();
    outcome = Outcome::kFailed;
    const Status done = co_await ctx.db.Transaction([&](db::Tx& tx) -> Task<Status> {
      outcome = Outcome::kFailed;  // each run decides anew (the pool may run it again)
      // The move of the incomes is also their check: only incomes still
      // withdrawable and the caller's are matched, and a concurrent
      // withdrawal holding any of them makes this one wait and then match
      // fewer. Anything but all of them undoes the attempt.
      const db::Assignments move_incomes{
          {ic.WithdrawStatus, db::V(kInWithdrawal)},
          {ic.WithdrawAt, db::V(now)},
      };
      const auto moved = co_await dao::VorsseeTalentIncome.Ctx(tx)
                             .Where(ic.TalentId, db::V(*talent_id))
                             .Where(ic.WithdrawStatus, db::V(kWithdrawable))
                             .Where(db::Cond::In(ic.Id, id_values))
                             .Update(move_incomes);
      if (!moved) co_return moved.error();
      if (moved->affected_rows != ids.size()) {
        outcome = Outcome::kIncomesTaken;
        co_return Error{kIncomeIdListError};
      }

      // The amount is what the moved rows hold now, read after the move that
      // holds them to the end: another system may have changed an income
      // since the first look. Recorded and moved in whole cents.
      const auto moved_rows = co_await dao::VorsseeTalentIncome.Ctx(tx)
                                  .Where(ic.TalentId, db::V(*talent_id))
                                  .Where(db::Cond::In(ic.Id, id_values))
                                  .OrderAsc(ic.Id)
                                  .All();
      if (!moved_rows) co_return moved_rows.error();
      if (moved_rows->size() != ids.size()) co_return Error{kIncomeIdListError};
      const std::vector<double> amounts = AmountsOf(*moved_rows);
      if (!AmountsAddUp(in.total_amount, in.real_amount, amounts)) {
        outcome = Outcome::kAmountRefused;
        co_return Error{kAmountError};
      }
      const int64_t cents = *IncomeCents(amounts);
      const double amount = CentsAmount(cents);

      const db::Assignments record{
          {w.WithdrawId, db::V(withdraw_id)},   {w.TalentId, db::V(*talent_id)},
          {w.WithdrawAmount, db::V(amount)},    {w.AmountPayable, db::V(in.real_amount)},
          {w.PayPoint, db::V(in.point)},        {w.IncomeIdList, db::V(in.income_id_list)},
          {w.ReceiveInfo, db::V(receive_info)}, {w.Status, db::V(kRecordSubmitted)},
          {w.BankType, db::V(kBankPayout)},     {w.SubmitAt, db::V(now)},
      };
      const auto inserted = co_await dao::VorsseeWithdrawRecord.Ctx(tx).Insert(record);
      if (!inserted) {
        if (inserted.error().kind == ErrorKind::kDuplicateKey) outcome = Outcome::kIdTaken;
        co_return inserted.error();
      }

      // Both balances move on their stored values, in one statement, and only
      // when the available one covers the amount to the cent (at least the
      // amount less half a cent: a balance that other systems added up to a
      // hair under whole cents still holds them).
      const std::vector<db::Query::SetExpr> balances{
          {t.Withdrawing, "`withdrawing`+?", {db::V(amount)}},
          {t.Canwithdraw, "`canwithdraw`-?", {db::V(amount)}},
      };
      const double covering = (static_cast<double>(cents) - 0.5) / 100;
      const auto moved_balances = co_await dao::VorseeTalentInfo.Ctx(tx)
                                      .Where(t.Id, db::V(*talent_id))
                                      .Where(db::Cond::Ge(t.Canwithdraw, db::V(covering)))
                                      .UpdateExpr(balances);
      if (!moved_balances) co_return moved_balances.error();
      if (moved_balances->affected_rows != 1) {
        outcome = Outcome::kAmountRefused;
        co_return Error{kAmountError};
      }

      std::vector<db::Assignments> messages;
      for (const auto& row : *moved_rows) {
        const auto income = model::VorsseeTalentIncome::FromRow(row);
        // An income of an unknown kind has no message: the whole withdrawal
        // is undone rather than recorded without it.
        const int64_t message_id = WithdrawMessageId(income.income_type);
        if (message_id == 0) {
          co_return Error{"income " + std::to_string(income.id) + " has income_type " +
                          std::to_string(income.income_type) + ", which has no message"};
        }
        db::Assignments message{
            {m.MessageId, db::V(message_id)}, {m.MessageType, db::V(kWithdrawMessageType)},
            {m.TalentId, db::V(*talent_id)},  {m.ProjectName, db::V(income.task_name)},
            {m.CreatedAt, db::V(now)},        {m.IsReaded, db::V(0)},
            {m.IsDeleted, db::V(0)},
        };
        messages.push_back(std::move(message));
      }
      const auto sent = co_await dao::VorsseeMessageInfo.Ctx(tx).InsertMany(messages);
      if (!sent) co_return sent.error();
      outcome = Outcome::kDone;
      co_return Status::Ok();
    });
    if (done) co_return TalentHttpResult::Ok();
    if (outcome == Outcome::kIncomesTaken) co_return TalentHttpResult::Fail(-3, kIncomeIdListError);
    if (outcome == Outcome::kAmountRefused) co_return TalentHttpResult::Fail(-3, kAmountError);
    failure = done.error();
    frame::log::Console("[Withdraw Transaction] Error:" + failure.text);
    if (outcome != Outcome::kIdTaken) break;
  }
  co_return TalentHttpResult::Fail(-8, "Add Withdraw Record failed: " + failure.text);
}

}  // namespace talent::earnings
