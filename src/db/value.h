#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace talent::db {

// A local date and time as stored in DATETIME columns. All fields zero is the
// "zero date-time", written in JSON as "".
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  static DateTime Now();  // server local time
  bool IsZero() const {
    return year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0;
  }
  std::string ToString() const;  // "2023-05-01 09:30:00", "" for zero
  // Parses "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD"; nullopt on anything else.
  static std::optional<DateTime> Parse(std::string_view text);
  // Adds whole hours by plain calendar arithmetic (no time-zone or
  // daylight-saving adjustment); the zero date-time stays zero.
  DateTime AddHours(int64_t hours) const;
  auto operator<=>(const DateTime&) const = default;
};

struct Null {
  bool operator==(const Null&) const = default;
};

// A typed column value: NULL, signed or unsigned integer, double, text or date-time.
using Value = std::variant<Null, int64_t, uint64_t, double, std::string, DateTime>;

// Convenience constructors keep call sites free of casts.
inline Value V(int v) { return int64_t{v}; }
inline Value V(int64_t v) { return v; }
inline Value V(uint64_t v) { return v; }
inline Value V(double v) { return v; }
inline Value V(std::string v) { return v; }
inline Value V(std::string_view v) { return std::string(v); }
inline Value V(const char* v) { return std::string(v); }
inline Value V(const DateTime& v) { return v; }

bool IsNull(const Value& v);
// Lenient readers used when mapping rows onto records: numbers convert between
// each other, numeric text is parsed, NULL reads as zero/empty.
int64_t AsInt(const Value& v);
uint64_t AsUint(const Value& v);
double AsDouble(const Value& v);
std::string AsString(const Value& v);
std::optional<DateTime> AsDateTime(const Value& v);

// JSON form of a column value: numbers as numbers, text as string, date-time as
// its text ("" for zero), NULL as null.
nlohmann::ordered_json ToJson(const Value& v);

// One result row. Column names are shared by all rows of one result.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const Value& at(size_t i) const { return values_.at(i); }
  // Value of the named column; throws std::out_of_range if the result has no such column.
  const Value& at(std::string_view column) const;
  const Value* find(std::string_view column) const;
  const std::vector<std::string>& names() const { return *names_; }
  const std::vector<Value>& values() const { return values_; }

  // Fixed record form: members in column order.
  nlohmann::ordered_json ToJsonOrdered() const;
  // Generic record form: members in ascending key order.
  nlohmann::ordered_json ToJsonSorted() const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

}  // namespace talent::db
