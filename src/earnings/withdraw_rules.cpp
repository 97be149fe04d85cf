#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "earnings/earnings_service.h"
#include "frame/ids.h"

namespace talent::earnings {

std::string WithdrawId(std::string_view talent_id, int day_of_year, int draw) {
  // Talent ids have nine characters; a shorter one contributes nothing rather
  // than failing the request.
  const std::string_view tail = talent_id.size() > 7 ? talent_id.substr(7) : std::string_view{};
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02d", ((draw % 100) + 100) % 100);
  std::string id = "6";
  id += tail;
  id += std::to_string(day_of_year);
  id += digits;
  return id;
}

std::vector<int64_t> IncomeIds(std::string_view income_id_list) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t comma = income_id_list.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.emplace_back(income_id_list.substr(start));
      break;
    }
    pieces.emplace_back(income_id_list.substr(start, comma - start));
    start = comma + 1;
  }
  return frame::TypeTran::String2Int(pieces);
}

namespace {

// Beyond this no amount is real, and whole cents would not fit an integer.
constexpr double kAmountLimit = 1e13;

// Whether an amount is written with at most two decimals: it is the double
// nearest to its own value rounded to whole cents.
bool WholeCents(double amount) {
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, amount, std::chars_format::fixed, 2);
  if (written.ec != std::errc()) return false;
  double back = 0;
  const auto read = std::from_chars(text, written.ptr, back);
  return read.ec == std::errc() && back == amount;
}

}  // namespace

std::optional<int64_t> IncomeCents(const std::vector<double>& incomes) {
  double sum = 0;
  for (const double income : incomes) sum += income;
  if (!(std::fabs(sum) < kAmountLimit)) return std::nullopt;
  return std::llround(sum * 100);
}

double CentsAmount(int64_t cents) { return static_cast<double>(cents) / 100; }

bool AmountsAddUp(double total_amount, double real_amount, const std::vector<double>& incomes) {
  if (!(std::fabs(total_amount) < kAmountLimit) || !(std::fabs(real_amount) < kAmountLimit)) {
    return false;
  }
  if (!WholeCents(total_amount) || !WholeCents(real_amount)) return false;
  const auto cents = IncomeCents(incomes);
  if (!cents) return false;
  // Compared in whole cents: the stored amounts are binary fractions.
  if (std::llround(total_amount * 100) != *cents) return false;
  return real_amount >= 0 && std::llround(real_amount * 100) <= *cents;
}

int64_t WithdrawMessageId(int64_t income_type) {
  if (income_type < 1 || income_type > 4) return 0;
  return 24 + income_type;
}

}  // namespace talent::earnings
