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

// Writes one object member by member into `out`; End() closes it. Values take
// the text form their C++ type has in a tree (integers, doubles, text).
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  JsonObjectWriter& Member(std::string_view key, std::string_view v) {
    Key(key);
    AppendJsonString(out_, v);
    return *this;
  }
  JsonObjectWriter& Member(std::string_view key, const std::string& v) {
    return Member(key, std::string_view(v));
  }
  JsonObjectWriter& Member(std::string_view key, const char* v) {
    return Member(key, std::string_view(v));
  }
  JsonObjectWriter& Member(std::string_view key, int64_t v) {
    Key(key);
    AppendJsonInt(out_, v);
    return *this;
  }
  JsonObjectWriter& Member(std::string_view key, uint64_t v) {
    Key(key);
    AppendJsonUint(out_, v);
    return *this;
  }
  JsonObjectWriter& Member(std::string_view key, double v) {
    Key(key);
    AppendJsonDouble(out_, v);
    return *this;
  }
  // A member whose value is already JSON text.
  JsonObjectWriter& Raw(std::string_view key, std::string_view json) {
    Key(key);
    out_.append(json);
    return *this;
  }
  // Members already written as `"key":value,...` text (not empty).
  JsonObjectWriter& RawMembers(std::string_view members) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.append(members);
    return *this;
  }
  void End() { out_.push_back('}'); }

 private:
  void Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    AppendJsonString(out_, key);
    out_.push_back(':');
  }

  std::string& out_;
  bool first_ = true;
};

// An array gathered from items already written as JSON; null when empty.
class JsonListText {
 public:
  void Add(std::string_view item) {
    text_.push_back(text_.empty() ? '[' : ',');
    text_.append(item);
  }
  std::string OrNull() const { return text_.empty() ? "null" : text_ + "]"; }

 private:
  std::string text_;
};

// Shortest text that reads back to `d`; fixed notation except below 1e-6 and
// from 1e21 on ("1e-7", "1e+21"). NaN and infinities have no JSON form: "null".
std::string FormatFloat(double d);

// Standard alphabet, with padding.
std::string Base64Encode(std::string_view bytes);

}  // namespace talent::frame
