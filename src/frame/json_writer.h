#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talent::frame {

// Compact JSON as every answer of the service writes it: no whitespace,
// object members in stored order, "<", ">", "&", U+2028 and U+2029 escaped,
// other text raw UTF-8 (invalid bytes become U+FFFD), floats in their
// shortest round-trip form, binary values as Base64 text. Never throws on
// content.
std::string WriteJson(const nlohmann::ordered_json& v);
void AppendJson(std::string& out, const nlohmann::ordered_json& v);

// The same conventions for single values, for answers written straight from
// records without building a tree first.
void AppendJsonString(std::string& out, std::string_view s);
void AppendJsonInt(std::string& out, int64_t v);
void AppendJsonUint(std::string& out, uint64_t v);
void AppendJsonDouble(std::string& out, double v);

// An answer's data already written as JSON text by the functions above.
struct JsonText {
  std::string text;
};

// Shortest text that reads back to `d`; fixed notation except below 1e-6 and
// from 1e21 on ("1e-7", "1e+21"). NaN and infinities have no JSON form: "null".
std::string FormatFloat(double d);

// Standard alphabet, with padding.
std::string Base64Encode(std::string_view bytes);

}  // namespace talent::frame
