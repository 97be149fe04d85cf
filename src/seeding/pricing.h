#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/tables.h"

// The pricing rules of sign-up and the fee-form rule of the project square,
// free of I/O so that they can be checked case by case.
namespace talent::seeding {

// Fee forms of recruit_strategy.fee_form and info_pricing_strategy.fee_form.
inline constexpr int64_t kProductExchange = 1;
inline constexpr int64_t kFixedFee = 2;
inline constexpr int64_t kSelfQuoted = 3;

// Rates are parts per thousand; at 1000 or above a self-quoted fee has no
// defined price, so such an entry is treated as no entry.
inline constexpr int64_t kRateScale = 1000;

// project_info.fee_form is a comma-separated list, split without trimming. A
// project qualifies when `wanted` is not empty and each wanted value equals
// one of the pieces exactly.
bool OffersEveryFeeForm(std::string_view project_fee_forms, const std::vector<std::string>& wanted);

// Whether a price-list entry's fan range [fans_low, fans_up] applies to a
// recruiting tier's range [tier_low, tier_up]: it contains the tier's lower
// end (its own upper end excluded), contains the tier's upper end (its own
// lower end excluded), lies inside the tier, or covers it.
bool PriceEntryMatchesTier(int64_t fans_low, int64_t fans_up, int64_t tier_low, int64_t tier_up);

// The entries (in the order read) whose fan range applies to the tier.
std::vector<model::InfoPricingStrategy> MatchingPriceEntries(
    const std::vector<model::InfoPricingStrategy>& entries, int64_t tier_low, int64_t tier_up);

// The entry with the highest service rate; among equal highest rates the one
// read last. `entries` must not be empty.
const model::InfoPricingStrategy& ChoosePriceEntry(
    const std::vector<model::InfoPricingStrategy>& entries);

// Amounts of a tier are read as whole numbers, the fraction dropped.
int64_t WholeAmount(double amount);

// The money of a new task, in double precision, stored exactly as computed.
struct TaskMoney {
  int64_t service_rate = 0;
  double service_charge = 0;
  double all_payment = 0;
  double real_payment = 0;
  double task_reward = 0;
  double settle_amount = 0;
};

// `tier_offer` and `tier_service_charge` are the tier's whole amounts,
// `quoted_offer` the talent's own price (fee form 3), `rate` the chosen
// entry's service rate (fee forms 2 and 3; below kRateScale).
TaskMoney ComputeTaskMoney(int64_t fee_form, int64_t tier_offer, int64_t tier_service_charge,
                           int64_t quoted_offer, int64_t rate);

}  // namespace talent::seeding
