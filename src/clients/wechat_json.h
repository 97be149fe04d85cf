#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Readers for members of WeChat's JSON answers: an absent or null member keeps
// the default, a member of another type fails the whole decode.
namespace talent::clients {

inline bool ReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

inline bool ReadInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  out = it->get<int64_t>();
  return true;
}

}  // namespace talent::clients
