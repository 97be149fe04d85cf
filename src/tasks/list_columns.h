#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.h"
#include "frame/json_writer.h"

// Task list entries written straight from result rows: a list reads only the
// columns its entries show, by position, and writes each value in the form its
// row record gives it, so long lists build no records and no JSON tree.
namespace talent::tasks {

enum class As {
  kText,
  kInt,
  kUint,
  kDouble,
  kIntAsDouble,  // an integer column shown as a number with fraction
  kDateTime,     // null when absent
};

struct ListColumn {
  std::string_view name;  // from an access object; also the entry's key
  As as;
};

// `value` under `key` as the record reads it: NULL gives 0, "" or null.
void AppendMember(frame::JsonObjectWriter& w, std::string_view key, const db::Value& value, As as);

// The last long text of each column of a list, as written: a talent's
// snapshots (JSON text shown as a JSON string, quotes escaped) mostly repeat
// from one task to the next, and escaping them anew is the dearest part of a
// long list.
class RepeatedTexts {
 public:
  // `value` under `key`, as AppendMember writes text; the escape of the
  // column's previous value is reused when `value` equals it.
  void Member(frame::JsonObjectWriter& w, size_t column, std::string_view key,
              std::string_view value);

 private:
  struct Last {
    std::string value;
    std::string written;
  };
  std::vector<Last> last_;
};

// columns[i] from row.values()[first + i], each under its column's name; text
// through `repeated` when given.
void AppendMembers(frame::JsonObjectWriter& w, const db::Row& row, size_t first,
                   std::span<const ListColumn> columns, RepeatedTexts* repeated = nullptr);

// A key column's text for a look-up: a view of the row's own text when it
// holds text (no copy per row), otherwise its text form kept in `scratch`.
std::string_view KeyText(const db::Value& value, std::string& scratch);

// The names of `columns`, appended to `fields` for Query::Fields.
void AddNames(std::vector<std::string_view>& fields, std::span<const ListColumn> columns);

// Called once the first of `count` entries was written, from `begin` on: room
// for the others at its size and a quarter more, `copies` times over, so a
// long list is not moved again and again as it grows.
void ReserveLike(std::string& out, size_t begin, size_t count, size_t copies = 1);

// The five members an entry takes from its campaign (project or selection),
// in this order: platform icon, platform name, the talent's nickname there,
// the campaign's name under `name_key` and its product photo snapshot.
std::string CampaignMembers(std::string_view name_key, std::string_view icon,
                            std::string_view platform_name, std::string_view nick_name,
                            std::string_view name, std::string_view photo_snap);

}  // namespace talent::tasks
