#include "tasks/list_columns.h"

#include <variant>

#include "db/date_text.h"

namespace talent::tasks {

void AppendMember(frame::JsonObjectWriter& w, std::string_view key, const db::Value& value, As as) {
  switch (as) {
    case As::kText:
      if (const auto* s = std::get_if<std::string>(&value)) {
        w.Member(key, std::string_view(*s));
      } else {
        w.Member(key, db::AsString(value));
      }
      return;
    case As::kInt:
      w.Member(key, db::AsInt(value));
      return;
    case As::kUint:
      w.Member(key, db::AsUint(value));
      return;
    case As::kDouble:
      w.Member(key, db::AsDouble(value));
      return;
    case As::kIntAsDouble:
      w.Member(key, static_cast<double>(db::AsInt(value)));
      return;
    case As::kDateTime:
      if (const auto dt = db::AsDateTime(value)) {
        // A date's text needs no escaping: written with its quotes at once.
        char quoted[db::kDateTimeTextMax + 2];
        const size_t n = db::WriteDateTime(*dt, quoted + 1);
        quoted[0] = '"';
        quoted[n + 1] = '"';
        w.Raw(key, std::string_view(quoted, n + 2));
      } else {
        w.Raw(key, "null");
      }
      return;
  }
}

void RepeatedTexts::Member(frame::JsonObjectWriter& w, size_t column, std::string_view key,
                           std::string_view value) {
  // Short texts cost less to escape than to compare and keep.
  constexpr size_t kWorthKeeping = 64;
  if (value.size() < kWorthKeeping) {
    w.Member(key, value);
    return;
  }
  if (last_.size() <= column) last_.resize(column + 1);
  Last& last = last_[column];
  if (value != last.value) {
    last.value.assign(value);
    last.written.clear();
    frame::AppendJsonString(last.written, value);
  }
  w.Raw(key, last.written);
}

void AppendMembers(frame::JsonObjectWriter& w, const db::Row& row, size_t first,
                   std::span<const ListColumn> columns, RepeatedTexts* repeated) {
  const auto& values = row.values();
  for (size_t i = 0; i < columns.size(); ++i) {
    const db::Value& value = values.at(first + i);
    const auto* text = std::get_if<std::string>(&value);
    if (repeated != nullptr && columns[i].as == As::kText && text != nullptr) {
      repeated->Member(w, i, columns[i].name, *text);
    } else {
      AppendMember(w, columns[i].name, value, columns[i].as);
    }
  }
}

std::string_view KeyText(const db::Value& value, std::string& scratch) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  scratch = db::AsString(value);
  return scratch;
}

void AddNames(std::vector<std::string_view>& fields, std::span<const ListColumn> columns) {
  for (const auto& c : columns) fields.push_back(c.name);
}

void ReserveLike(std::string& out, size_t begin, size_t count, size_t copies) {
  // A quarter more than the first entry's size: later entries run longer (a
  // longer name, more digits), and running out near the end would copy the
  // whole list into storage twice its size.
  const size_t entry = out.size() - begin + 1;
  out.reserve(out.size() + (entry + entry / 4) * count * copies + 256);
}

std::string CampaignMembers(std::string_view name_key, std::string_view icon,
                            std::string_view platform_name, std::string_view nick_name,
                            std::string_view name, std::string_view photo_snap) {
  std::string out;
  frame::JsonObjectWriter w(out);
  w.Member("platform_icon_url", icon)
      .Member("platform_name", platform_name)
      .Member("platform_nick_name", nick_name)
      .Member(name_key, name)
      .Member("product_photo_snap", photo_snap);
  // Members only: the entry writing them opens and closes the object.
  return out.substr(1);
}

}  // namespace talent::tasks
