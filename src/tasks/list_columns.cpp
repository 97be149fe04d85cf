#include "tasks/list_columns.h"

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
        w.Member(key, dt->ToString());
      } else {
        w.Raw(key, "null");
      }
      return;
  }
}

void AppendMembers(frame::JsonObjectWriter& w, const db::Row& row, size_t first,
                   std::span<const ListColumn> columns) {
  const auto& values = row.values();
  for (size_t i = 0; i < columns.size(); ++i) {
    AppendMember(w, columns[i].name, values.at(first + i), columns[i].as);
  }
}

void AddNames(std::vector<std::string_view>& fields, std::span<const ListColumn> columns) {
  for (const auto& c : columns) fields.push_back(c.name);
}

void ReserveLike(std::string& out, size_t begin, size_t count, size_t copies) {
  const size_t entry = out.size() - begin + 1;
  out.reserve(out.size() + entry * count * copies + 256);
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
