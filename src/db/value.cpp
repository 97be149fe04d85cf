/*
 * Turns column values into C++ numbers, text, date-times and JSON, and does the calendar
 * arithmetic behind date-times. A Value is a variant: each reader tests which alternative it holds
 * and converts leniently, falling back to zero, empty text or nullopt. Numeric text goes through
 * ParseWhole, and doubles become integers through DoubleToInt, so both integer readers clamp
 * alike. ToString and AppendDateTime share WriteDateTime, while AddHours goes through a day count
 * and back. A Row pairs values with column names by position; find gives null for a missing column
 * where the named at throws.
 */
#include "db/value.h"

#include "db/date_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace talent::db {
namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table unchecked; Parse tests the month before it calls
// this.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any year).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, 0 for 1 March. For 1970-01-01 the year is 1969, era 4, yoe 369,
  // doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, with the same March-based years and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The divisions take out the leap days passed so far, so that dividing by 365 gives the right
  // year even on the last day of a leap year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// Rounds towards minus infinity, where C++ division rounds towards zero: -1 second is day -1 with
// 86399 seconds left, not day 0 with -1. AddHours needs this for a remainder that is never
// negative.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Whole-text number parsing; a leading '+' is accepted like strtod does.
template <class T>
std::optional<T> ParseWhole(std::string_view s) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T out{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Trailing characters or a number out of T's range refuse the whole text: "12abc" is not 12, and
  // an integer too large for int64_t makes AsInt try it as a double.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// Clamps to the range of I, because casting a double outside it is undefined behaviour. NaN gives
// 0; for an unsigned I, negative values give 0 too.
template <class I>
I DoubleToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // 2^63 and 2^64 are exact doubles; anything at or above them is out of range.
  if (d >= std::ldexp(1.0, std::numeric_limits<I>::digits)) return std::numeric_limits<I>::max();
  return static_cast<I>(d);
}

}  // namespace

DateTime DateTime::Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Digits written by hand: answers with thousands of dates spent most of their
// time in snprintf. Fields out of the usual ranges (only from arithmetic on
// odd values) keep the printf form.
size_t WriteDateTime(const DateTime& dt, char* out) {
  if (dt.IsZero()) return 0;
  const auto two = [](int v) { return v >= 0 && v <= 99; };
  if (dt.year < 0 || dt.year > 9999 || !two(dt.month) || !two(dt.day) || !two(dt.hour) ||
      !two(dt.minute) || !two(dt.second)) {
    const int n = std::snprintf(out, kDateTimeTextMax, "%04d-%02d-%02d %02d:%02d:%02d", dt.year,
                                dt.month, dt.day, dt.hour, dt.minute, dt.second);
    // snprintf returns the length the full text would have had, so the clamp keeps it to what fits
    // in the buffer before the terminator.
    return static_cast<size_t>(std::clamp(n, 0, static_cast<int>(kDateTimeTextMax) - 1));
  }
  const auto put2 = [&](size_t at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  put2(0, dt.year / 100);
  put2(2, dt.year % 100);
  out[4] = '-';
  put2(5, dt.month);
  out[7] = '-';
  put2(8, dt.day);
  out[10] = ' ';
  put2(11, dt.hour);
  out[13] = ':';
  put2(14, dt.minute);
  out[16] = ':';
  put2(17, dt.second);
  return 19;
}

void AppendDateTime(std::string& out, const DateTime& dt) {
  char buf[kDateTimeTextMax];
  // The hand-written form adds no terminator, so the returned length decides how much of buf is
  // used; zero date-times append nothing.
  out.append(buf, WriteDateTime(dt, buf));
}

std::string DateTime::ToString() const {
  char buf[kDateTimeTextMax];
  return std::string(buf, WriteDateTime(*this, buf));
}

std::optional<DateTime> DateTime::Parse(std::string_view text) {
  // With only these two lengths let through, the fixed positions read below are all inside the
  // text.
  if (text.size() != 10 && text.size() != 19) return std::nullopt;
  auto digits = [&](size_t pos, size_t n, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  DateTime dt;
  if (!digits(0, 4, dt.year) || text[4] != '-' || !digits(5, 2, dt.month) || text[7] != '-' ||
      !digits(8, 2, dt.day)) {
    return std::nullopt;
  }
  if (text.size() == 19 &&
      (text[10] != ' ' || !digits(11, 2, dt.hour) || text[13] != ':' || !digits(14, 2, dt.minute) ||
       text[16] != ':' || !digits(17, 2, dt.second))) {
    return std::nullopt;
  }
  // Must come before the range checks, which would refuse month 0 and day 0.
  if (dt.IsZero()) return dt;  // the zero date-time the database stores for "unset"
  if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > DaysInMonth(dt.year, dt.month) ||
      dt.hour > 23 || dt.minute > 59 || dt.second > 59) {
    return std::nullopt;
  }
  return dt;
}

// Plain calendar arithmetic instead of mktime: the result does not depend on
// the process time zone or its daylight-saving rules, and the service's local
// zone has none, so both give the same answer there.
DateTime DateTime::AddHours(int64_t hours) const {
  if (IsZero()) return *this;  // an unset date-time stays unset
  // Normalise out-of-range months first so that any field values are accepted.
  const int64_t months = static_cast<int64_t>(year) * 12 + (month - 1);
  // Month 14 of 2023 gives months = 24289, so y = 2024 and m = 2.
  const int64_t y = FloorDiv(months, 12);
  const int64_t m = months - y * 12 + 1;
  // The day is added as an offset from the first of the month, so 32 January becomes 1 February.
  const int64_t days = DaysFromCivil(y, m, 1) + (day - 1);
  const int64_t secs =
      days * 86400 + static_cast<int64_t>(hour) * 3600 + minute * 60 + second + hours * 3600;
  // For 2023-12-31 23:00 plus 2 hours, the time of day is 90000 seconds: one day carried and 3600
  // left, giving 2024-01-01 01:00.
  const int64_t out_days = FloorDiv(secs, 86400);
  const int64_t rest = secs - out_days * 86400;
  DateTime out;
  CivilFromDays(out_days, out.year, out.month, out.day);
  out.hour = static_cast<int>(rest / 3600);
  out.minute = static_cast<int>(rest % 3600 / 60);
  out.second = static_cast<int>(rest % 60);
  return out;
}

bool IsNull(const Value& v) { return std::holds_alternative<Null>(v); }

// Unsigned values above the int64_t maximum are clamped to it. Text is tried as an integer first,
// since a double cannot hold every large integer exactly; "12.7" then goes through the double and
// is cut to 12. NULL, date-times and other text give 0.
int64_t AsInt(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v)) {
    return *u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(*u);
  }
  if (const auto* d = std::get_if<double>(&v)) return DoubleToInt<int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (const auto i = ParseWhole<int64_t>(*s)) return *i;
    if (const auto d = ParseWhole<double>(*s)) return DoubleToInt<int64_t>(*d);
  }
  return 0;
}

uint64_t AsUint(const Value& v) {
  if (const auto* u = std::get_if<uint64_t>(&v)) return *u;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i < 0 ? 0 : static_cast<uint64_t>(*i);
  if (const auto* d = std::get_if<double>(&v)) return DoubleToInt<uint64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    // An unsigned parse refuses a minus sign, so "-5" falls to the double below and is clamped to
    // 0.
    if (const auto u = ParseWhole<uint64_t>(*s)) return *u;
    if (const auto d = ParseWhole<double>(*s)) return DoubleToInt<uint64_t>(*d);
  }
  return 0;
}

double AsDouble(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<double>(*u);
  if (const auto* s = std::get_if<std::string>(&v)) return ParseWhole<double>(*s).value_or(0.0);
  return 0.0;
}

std::string AsString(const Value& v) {
  struct Visitor {
    std::string operator()(const Null&) const { return ""; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const {
      char buf[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // so 0.1 stays "0.1", and it ignores the locale.
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      return ec == std::errc() ? std::string(buf, end) : std::string();
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const DateTime& dt) const { return dt.ToString(); }
  };
  return std::visit(Visitor{}, v);
}

// Numbers and NULL give nullopt, as does text that Parse refuses. A stored zero date-time is still
// a value, so callers test IsZero for "unset".
std::optional<DateTime> AsDateTime(const Value& v) {
  if (const auto* dt = std::get_if<DateTime>(&v)) return *dt;
  if (const auto* s = std::get_if<std::string>(&v)) return DateTime::Parse(Trim(*s));
  return std::nullopt;
}

nlohmann::ordered_json ToJson(const Value& v) {
  struct Visitor {
    nlohmann::ordered_json operator()(const Null&) const { return nullptr; }
    nlohmann::ordered_json operator()(int64_t i) const { return i; }
    nlohmann::ordered_json operator()(uint64_t u) const { return u; }
    nlohmann::ordered_json operator()(double d) const { return d; }
    nlohmann::ordered_json operator()(const std::string& s) const { return s; }
    nlohmann::ordered_json operator()(const DateTime& dt) const { return dt.ToString(); }
  };
  return std::visit(Visitor{}, v);
}

// A linear search where the first of several equal names wins. The pointer refers into this row
// and lasts no longer than its values. A default-built row has no names and finds nothing.
const Value* Row::find(std::string_view column) const {
  if (!names_) return nullptr;
  const auto& names = *names_;
  for (size_t i = 0; i < names.size() && i < values_.size(); ++i) {
    if (names[i] == column) return &values_[i];
  }
  return nullptr;
}

const Value& Row::at(std::string_view column) const {
  if (const Value* v = find(column)) return *v;
  throw std::out_of_range("no column " + std::string(column) + " in row");
}

nlohmann::ordered_json Row::ToJsonOrdered() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!names_) return out;
  for (size_t i = 0; i < names_->size() && i < values_.size(); ++i) {
    // When two columns share a name, the later value replaces the earlier one at the first one's
    // place.
    out[(*names_)[i]] = ToJson(values_[i]);
  }
  return out;
}

nlohmann::ordered_json Row::ToJsonSorted() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!names_) return out;
  const size_t n = std::min(names_->size(), values_.size());
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // ordered_json keeps insertion order, so the indexes are sorted before inserting. The stable
  // sort leaves equal names in column order, so the last one wins here as in ToJsonOrdered.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return (*names_)[a] < (*names_)[b]; });
  for (const size_t i : order) out[(*names_)[i]] = ToJson(values_[i]);
  return out;
}

}  // namespace talent::db
