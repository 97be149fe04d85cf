/*
 * Reads the squares' request parameters into plain values and turns texts into bound ones. List
 * filters are looked up in any source, page numbers only in the query.
 */
#include "tasks/square_params.h"

namespace talent::tasks {

ListParam ReadListParam(const frame::Params& params, std::string_view key) {
  ListParam out;
  const nlohmann::json* v = params.Find(frame::Source::kAny, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) {
    out.valid = false;
    return out;
  }
  for (const auto& e : *v) {
    if (!e.is_string()) {
      out.valid = false;
      // Drops the texts gathered so far: ["a", 3] gives an invalid parameter with no values, not a
      // half-read filter.
      out.values.clear();
      return out;
    }
    out.values.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<db::Value> TextValues(const std::vector<std::string>& texts) {
  std::vector<db::Value> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(db::V(t));
  return out;
}

int64_t PageParam(const frame::Params& params, std::string_view key) {
  const nlohmann::json* v = params.Find(frame::Source::kQuery, key);
  if (v == nullptr) return -1;
  const auto n = frame::ParamToInt(*v, key);
  // A sent -1 cannot be told from an absent parameter.
  return n ? *n : -1;
}

}  // namespace talent::tasks
