/*
 * Holds the pricing arithmetic: matching fee forms, picking a price entry for a fan tier and
 * computing the money of a task. The functions keep no state and work on their arguments alone.
 * MatchingPriceEntries narrows the entries to a tier and ChoosePriceEntry takes one of them, so an
 * empty match must be caught in between.
 */
#include "seeding/pricing.h"

#include <algorithm>
#include <cmath>

namespace talent::seeding {

bool OffersEveryFeeForm(std::string_view project_fee_forms,
                        const std::vector<std::string>& wanted) {
  // Without this, all_of would answer true for an empty list.
  if (wanted.empty()) return false;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t comma = project_fee_forms.find(',', start);
    // On the last piece comma is npos; the length is then still at least the rest of the text, and
    // substr cuts it to the end.
    pieces.push_back(project_fee_forms.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Pieces are compared as exact text without trimming: "1,3" offers "3", but "1, 3" does not.
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    return std::find(pieces.begin(), pieces.end(), w) != pieces.end();
  });
}

// True when the ranges overlap, not when they merely touch. For a tier of 1000 to 5000, an entry
// of 500 to 2000 matches by the lower end, while 0 to 1000 and 5000 to 9000 do not match.
bool PriceEntryMatchesTier(int64_t fans_low, int64_t fans_up, int64_t tier_low, int64_t tier_up) {
  const bool holds_lower_end = fans_low <= tier_low && fans_up > tier_low;
  const bool holds_upper_end = fans_low < tier_up && fans_up >= tier_up;
  const bool inside = fans_low >= tier_low && fans_up <= tier_up;
  const bool covers = fans_low <= tier_low && fans_up >= tier_up;
  return holds_lower_end || holds_upper_end || inside || covers;
}

std::vector<model::InfoPricingStrategy> MatchingPriceEntries(
    const std::vector<model::InfoPricingStrategy>& entries, int64_t tier_low, int64_t tier_up) {
  std::vector<model::InfoPricingStrategy> out;
  for (const auto& e : entries) {
    if (PriceEntryMatchesTier(e.fans_low, e.fans_up, tier_low, tier_up)) out.push_back(e);
  }
  return out;
}

// The list must not be empty, since front() is taken unconditionally. The result refers into the
// caller's vector and is valid only as long as that is.
const model::InfoPricingStrategy& ChoosePriceEntry(
    const std::vector<model::InfoPricingStrategy>& entries) {
  const model::InfoPricingStrategy* best = &entries.front();
  for (const auto& e : entries) {
    // With >= the later entry wins a tie: rates 50, 80, 80 give the third.
    if (e.service_rate >= best->service_rate) best = &e;
  }
  return *best;
}

// Cuts toward zero, so 12.9 gives 12 and -12.9 gives -12; infinities and NaN give 0.
int64_t WholeAmount(double amount) {
  if (!std::isfinite(amount)) return 0;
  return static_cast<int64_t>(std::trunc(amount));
}

TaskMoney ComputeTaskMoney(int64_t fee_form, int64_t tier_offer, int64_t tier_service_charge,
                           int64_t quoted_offer, int64_t rate) {
  TaskMoney m;
  switch (fee_form) {
    case kProductExchange:
      m.service_charge = static_cast<double>(tier_service_charge);
      m.all_payment = static_cast<double>(tier_service_charge);
      m.task_reward = 0;
      break;
    case kFixedFee:
      m.service_rate = rate;
      // The rate is in thousandths: an offer of 2000 at rate 100 gives a charge of 200 and a
      // reward of 1800.
      m.service_charge = static_cast<double>(rate) * static_cast<double>(tier_offer) / 1000.0;
      m.all_payment = static_cast<double>(tier_offer);
      m.task_reward = static_cast<double>(tier_offer) - m.service_charge;
      break;
    case kSelfQuoted: {
      m.service_rate = rate;
      // 1000 - r is whole before it is scaled.
      const int64_t kept = kRateScale - rate;
      // Works back from the reward to the full payment: a quote of 900 at rate 100 keeps 900 of
      // 1000, so the payment is 1000 and the charge 100. If nothing is kept, the result is not
      // finite.
      m.all_payment = static_cast<double>(quoted_offer) / (static_cast<double>(kept) / 1000.0);
      m.service_charge = m.all_payment - static_cast<double>(quoted_offer);
      m.task_reward = static_cast<double>(quoted_offer);
      break;
    }
    // An unknown fee form leaves the amounts as TaskMoney initialises them.
    default:
      break;
  }
  // Follows the switch because both start out as copies of amounts computed there.
  m.real_payment = m.all_payment;
  m.settle_amount = m.task_reward;
  return m;
}

}  // namespace talent::seeding
