#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/task.h"
#include "frame/context.h"
#include "frame/envelope.h"

// Earnings: the talent's incomes and points as other systems credit them, the
// seeding tasks by withdrawal state, and withdrawal requests.
namespace talent::earnings {

using frame::Context;
using frame::TalentHttpResult;

// talent_income.cpp
// The caller's incomes in one withdrawal state, with their platform icons.
Task<TalentHttpResult> GetTalentIncomeInfo(Context& ctx);
// The caller's point balance and point movements.
Task<TalentHttpResult> GetTalentPointInfo(Context& ctx);

// withdraw.cpp
// Turns withdrawable incomes of the caller into one withdrawal request. The
// incomes leave state 1 exactly once, however many requests name them at once.
Task<TalentHttpResult> Withdraw(Context& ctx);

// task_income.cpp
// The caller's seeding tasks sorted by their withdrawal state.
Task<TalentHttpResult> GetWithdrawTaskInfo(Context& ctx);

// Rules without I/O, kept apart for unit tests (withdraw_rules.cpp).

// "6", the talent id without its first seven characters, the day of the year
// (1 to 366, no leading zeros), the draw (0 to 99) as two digits.
std::string WithdrawId(std::string_view talent_id, int day_of_year, int draw);

// The pieces of an id list split at every ","; a piece that is not a decimal
// integer (an empty one included) counts as 0, so "" is one id, 0.
std::vector<int64_t> IncomeIds(std::string_view income_id_list);

// The incomes' amounts as stored, added in the order given and rounded to
// whole cents: what a withdrawal of them records and moves. nullopt when the
// sum is beyond any real amount.
std::optional<int64_t> IncomeCents(const std::vector<double>& incomes);

// A number of cents as the amount written to the database.
double CentsAmount(int64_t cents);

// Both stated amounts must be whole cents, the total the incomes' sum to the
// cent, and the amount paid out between 0 and that total.
bool AmountsAddUp(double total_amount, double real_amount, const std::vector<double>& incomes);

// The message of a withdrawn income by its income_type (1 to 4 give 25 to 28);
// 0 for any other type, which has no message.
int64_t WithdrawMessageId(int64_t income_type);

}  // namespace talent::earnings
