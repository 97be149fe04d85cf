/*
 * Turns the raw query string, body and headers of an HTTP request into typed values, holding each
 * parameter as JSON until it is read. Params::Parse fills one object from the query and another
 * from the body, and stores a body failure instead of throwing. FieldReader looks keys up through
 * Params::Find, converts them with the ParamTo functions and keeps the first error it meets, so a
 * caller can read its fields in a row and then check error() once. Header and cookie lookup and
 * the JSON response writer share the same small text helpers.
 */
#include "frame/http_types.h"

#include <strings.h>
#include <charconv>
#include <cmath>

#include "frame/json_writer.h"

namespace talent::frame {
namespace {

// Sizes are compared first because a string_view has no terminator: strncasecmp may then read
// exactly a.size() bytes from both sides, and a mere prefix does not count as equal.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; PercentDecode relies on the
// negative value to spot a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Adds one decoded key/value pair to an object; `k[]` keys collect into arrays,
// a repeated plain key keeps its last value.
void AddPair(nlohmann::json& obj, std::string key, std::string value) {
  // The size test leaves a bare "[]" as a plain key, since stripping it would give an empty name.
  if (key.size() > 2 && key.ends_with("[]")) {
    key.resize(key.size() - 2);
    auto& slot = obj[key];
    // A plain value stored earlier under the same name is dropped here: "k=1&k[]=2" ends as ["2"],
    // while "k[]=1&k=2" ends as "2".
    if (!slot.is_array()) slot = nlohmann::json::array();
    slot.push_back(std::move(value));
    return;
  }
  obj[key] = std::move(value);
}

// Splits on '&' and decodes each side of the first '='. A key without '=' gets an empty value and
// a pair with an empty key is dropped: "a=1&b&=x" gives a="1" and b="". False means some escape
// was malformed, but that pair is still stored with the bad text left as it was.
bool ParseUrlEncoded(std::string_view text, nlohmann::json& out) {
  bool all_ok = true;
  size_t pos = 0;
  // With pos equal to the size, as after a trailing '&', substr is still valid and yields an empty
  // pair. The last pair sets pos to size + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      bool ok1 = true, ok2 = true;
      std::string key = PercentDecode(pair.substr(0, eq), true, &ok1);
      std::string value = eq == std::string_view::npos
                              ? std::string()
                              : PercentDecode(pair.substr(eq + 1), true, &ok2);
      if (!ok1 || !ok2) all_ok = false;
      if (!key.empty()) AddPair(out, std::move(key), std::move(value));
    }
    pos = amp + 1;
  }
  return all_ok;
}

// The result is a view into the argument's characters, so it must not outlive them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Names the key and the expected kind, but leaves the received value out of the message.
Error TypeError(std::string_view key, std::string_view want) {
  return Error{"invalid value for \"" + std::string(key) + "\": " + std::string(want) +
               " expected"};
}

}  // namespace

// Replaces the first entry with this name in place, keeping its position and its original
// spelling. Get also stops at the first match, so it sees the new value; further entries put in by
// Add stay as they are.
void Headers::Set(std::string_view name, std::string value) {
  for (auto& [n, v] : items_) {
    if (IEquals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    if (IEquals(n, name)) return v;
  }
  return std::nullopt;
}

// The fallback serves only a missing header; one present with an empty value returns that empty
// value.
std::string Headers::GetOr(std::string_view name, std::string fallback) const {
  auto v = Get(name);
  return v ? *v : std::move(fallback);
}

// Makes one pass over the input and never rescans its output, so "%2B" gives '+' even when
// plus_as_space is set, and "%2541" gives "%41". A malformed escape is copied through as text and
// reported through ok, which may be null.
std::string PercentDecode(std::string_view s, bool plus_as_space, bool* ok) {
  std::string out;
  out.reserve(s.size());
  if (ok) *ok = true;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the view: in "%41" i + 2 is 2, below the size 3, and the result
    // is 4 * 16 + 1 = 65, 'A'. A '%' with fewer than two characters after it goes to the next
    // branch.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      if (ok) *ok = false;
      out.push_back(c);
    } else if (c == '%') {
      if (ok) *ok = false;
      out.push_back(c);
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// The value of `name=` in a header's parameters ("; name=value" or quoted).
std::string HeaderParam(std::string_view header, std::string_view name) {
  size_t pos = 0;
  // Each ';' is tried as the start of a parameter, so text before the first one, such as the media
  // type, is never matched. Advancing pos past the ';' before any continue keeps the loop moving.
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    std::string_view rest = Trim(header.substr(pos + 1));
    ++pos;
    // The length test comes first so that rest[name.size()] is in range, and the '=' test stops
    // "name" from matching "name2=x".
    if (rest.size() <= name.size() || !IEquals(rest.substr(0, name.size()), name) ||
        rest[name.size()] != '=') {
      continue;
    }
    rest.remove_prefix(name.size() + 1);
    if (!rest.empty() && rest.front() == '"') {
      const size_t end = rest.find('"', 1);
      if (end == std::string_view::npos) return {};
      return std::string(rest.substr(1, end - 1));
    }
    return std::string(rest.substr(0, rest.find(';')));
  }
  return {};
}

// Reads the text fields of a multipart/form-data body into `out`. Field data
// beyond `memory` bytes, a file part and a malformed body are errors.
std::optional<Error> ParseMultipart(std::string_view content_type, std::string_view body,
                                    size_t memory, nlohmann::json& out) {
  const std::string boundary = HeaderParam(content_type, "boundary");
  // An empty boundary would make the delimiter a bare "--", which can occur anywhere in the data.
  if (boundary.empty() || boundary.size() > 200) return Error{"malformed multipart body"};
  const std::string delimiter = "--" + boundary;
  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return Error{"malformed multipart body"};
  size_t used = 0;
  // At the top of each round pos stands on a delimiter. What follows it decides: "--" ends the
  // body with success, a line break opens another part, and anything else is malformed.
  for (;;) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return std::nullopt;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return Error{"malformed multipart body"};
    pos += 2;
    const size_t headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string_view::npos) return Error{"malformed multipart body"};
    std::string name;
    bool is_file = false;
    std::string_view headers = body.substr(pos, headers_end - pos);
    while (!headers.empty()) {
      const size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (IEquals(Trim(line.substr(0, colon)), "Content-Disposition")) {
        const std::string_view value = line.substr(colon + 1);
        name = HeaderParam(value, "name");
        is_file = value.find("filename") != std::string_view::npos;
      }
    }
    const size_t data_start = headers_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and stays out of the field's data. An empty field is found with next equal to
    // data_start.
    const size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos) return Error{"malformed multipart body"};
    if (is_file) return Error{"file uploads are not accepted here"};
    // Names count as well as data, so fields with empty values also use up the limit. The check
    // runs before the data is copied into out.
    used += name.size() + (next - data_start);
    if (used > memory) return Error{"multipart form fields exceed the form parsing memory"};
    if (!name.empty()) {
      AddPair(out, std::move(name), std::string(body.substr(data_start, next - data_start)));
    }
    // Skips only the line break, leaving pos on the delimiter as the loop top expects.
    pos = next + 2;
  }
}

}  // namespace

Params Params::Parse(std::string_view raw_query, std::string_view content_type,
                     std::string_view body, size_t form_memory) {
  Params p;
  // The result is ignored on purpose of the contract: bad escapes in the query are kept as text
  // and only the body can set body_error_.
  ParseUrlEncoded(raw_query, p.query_);
  std::string_view trimmed = Trim(body);
  // A blank body is no error whatever its content type, so a JSON request without one reads as
  // having no body fields.
  if (trimmed.empty()) return p;

  std::string ct(content_type);
  // Only this copy is lowercased for matching. ParseMultipart gets the original header, because
  // the boundary has to match the body case for case.
  for (auto& ch : ct) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const bool looks_json = trimmed.front() == '{' || trimmed.front() == '[';
  // The content type decides first. A body that starts like JSON is also parsed as JSON unless the
  // type mentions "form", so '{"a":1}' sent as text/plain works, while the same text sent as a
  // URL-encoded form is read as form data.
  if (ct.find("application/json") != std::string::npos ||
      (ct.find("form") == std::string::npos && looks_json)) {
    auto parsed = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      p.body_error_ = Error{"invalid JSON body"};
    } else if (parsed.is_object()) {
      p.body_ = std::move(parsed);
    } else {
      p.body_error_ = Error{"JSON body must be an object"};
    }
    return p;
  }
  if (ct.find("multipart/form-data") != std::string::npos) {
    p.body_error_ = ParseMultipart(content_type, body, form_memory, p.body_);
    return p;
  }
  if (!ParseUrlEncoded(body, p.body_))
    p.body_error_ = Error{"invalid percent-encoding in form body"};
  return p;
}

// The pointer refers into this Params and is null for a missing key. A query value wins over a
// body value of the same name: with "id=1" and a body {"id":2}, kAny finds "1" and kForm finds 2.
const nlohmann::json* Params::Find(Source source, std::string_view key) const {
  const std::string k(key);
  auto in = [&](const nlohmann::json& obj) -> const nlohmann::json* {
    auto it = obj.find(k);
    return it == obj.end() ? nullptr : &*it;
  };
  switch (source) {
    case Source::kForm:
      return in(body_);
    case Source::kQuery:
    case Source::kAny:
      if (auto* v = in(query_)) return v;
      return in(body_);
  }
  return nullptr;
}

// Null and blank text read as 0, and fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
// Arrays and objects are errors.
Result<int64_t> ParamToInt(const nlohmann::json& v, std::string_view key) {
  if (v.is_null()) return int64_t{0};
  if (v.is_number_integer()) {
    // The JSON library keeps large positive integers unsigned; without this test a value above
    // INT64_MAX would turn negative in the conversion.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return TypeError(key, "integer");
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Casting a double outside the int64_t range is undefined, so the limit sits a little below
    // 2^63, about 9.22e18.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return TypeError(key, "integer");
    return static_cast<int64_t>(d);
  }
  if (v.is_boolean()) return int64_t{v.get<bool>() ? 1 : 0};
  if (v.is_string()) {
    std::string_view s = Trim(v.get_ref<const std::string&>());
    if (s.empty()) return int64_t{0};
    // from_chars does not accept a leading '+'.
    if (s.front() == '+') s.remove_prefix(1);
    int64_t out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text has to be consumed. "12.7" stops after 12 and falls through to the double
    // parse, which gives 12; "12abc" fails both.
    if (ec == std::errc() && ptr == s.data() + s.size()) return out;
    double d = 0;
    auto [p2, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec2 == std::errc() && p2 == s.data() + s.size() && std::isfinite(d) &&
        std::fabs(d) < 9.2e18)
      return static_cast<int64_t>(d);
    return TypeError(key, "integer");
  }
  return TypeError(key, "integer");
}

Result<double> ParamToDouble(const nlohmann::json& v, std::string_view key) {
  if (v.is_null()) return 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    std::string_view s = Trim(v.get_ref<const std::string&>());
    if (s.empty()) return 0.0;
    if (s.front() == '+') s.remove_prefix(1);
    double d = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(d)) return d;
  }
  return TypeError(key, "number");
}

Result<std::string> ParamToString(const nlohmann::json& v, std::string_view key) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  // dump writes 12 as "12" and true as "true". Strings are returned before this point because dump
  // would put them in quotes.
  if (v.is_number_integer() || v.is_boolean()) return v.dump();
  if (v.is_number_float()) return FormatFloat(v.get<double>());
  return TypeError(key, "text");
}

// A body error is loaded first and so outranks any later conversion error. For kQuery it is left
// out, and body fields then simply appear missing. Params is held by reference and must outlive
// the reader.
FieldReader::FieldReader(const Params& params, Source source) : params_(params), source_(source) {
  if (source != Source::kQuery && params.body_error()) error_ = params.body_error();
}

const nlohmann::json* FieldReader::Find(std::string_view key) const {
  const auto* v = params_.Find(source_, key);
  // A single-valued field sent as `k[]` or as a list reads its first element.
  return v;
}

// A key sent with JSON null counts as present here, unlike in HasText.
bool FieldReader::Has(std::string_view key) const { return Find(key) != nullptr; }

// Any number or boolean counts as text, including 0 and false; null, arrays and objects do not.
// Text of blanks alone passes, as it is not trimmed.
bool FieldReader::HasText(std::string_view key) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return v->is_number() || v->is_boolean();
}

// The fallback covers a missing key and a failed conversion, not null: Int("page", 1) on
// {"page":null} gives 0. Only the first error is kept, so later failures do not hide it.
int64_t FieldReader::Int(std::string_view key, int64_t fallback) {
  const auto* v = Find(key);
  if (!v) return fallback;
  auto r = ParamToInt(*v, key);
  if (!r) {
    if (!error_) error_ = r.error();
    return fallback;
  }
  return *r;
}

double FieldReader::Double(std::string_view key, double fallback) {
  const auto* v = Find(key);
  if (!v) return fallback;
  auto r = ParamToDouble(*v, key);
  if (!r) {
    if (!error_) error_ = r.error();
    return fallback;
  }
  return *r;
}

std::string FieldReader::Str(std::string_view key) {
  const auto* v = Find(key);
  if (!v) return {};
  auto r = ParamToString(*v, key);
  if (!r) {
    if (!error_) error_ = r.error();
    return {};
  }
  return std::move(r).value();
}

// A single value becomes a list of one, so "k=a" and "k[]=a" read alike. One bad element empties
// the whole result, so no partial list is returned with the error.
std::vector<std::string> FieldReader::StrList(std::string_view key) {
  std::vector<std::string> out;
  const auto* v = Find(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) {
    auto r = ParamToString(*v, key);
    if (r) {
      out.push_back(std::move(r).value());
    } else if (!error_) {
      error_ = r.error();
    }
    return out;
  }
  for (const auto& e : *v) {
    auto r = ParamToString(e, key);
    if (!r) {
      if (!error_) error_ = r.error();
      return {};
    }
    out.push_back(std::move(r).value());
  }
  return out;
}

// Follows the same rules as StrList, with ParamToInt's leniency: ["1","", 2.9] reads as 1, 0, 2.
std::vector<int64_t> FieldReader::IntList(std::string_view key) {
  std::vector<int64_t> out;
  const auto* v = Find(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) {
    auto r = ParamToInt(*v, key);
    if (r) {
      out.push_back(*r);
    } else if (!error_) {
      error_ = r.error();
    }
    return out;
  }
  for (const auto& e : *v) {
    auto r = ParamToInt(e, key);
    if (!r) {
      if (!error_) error_ = r.error();
      return {};
    }
    out.push_back(*r);
  }
  return out;
}

// Searches every Cookie header in order and returns the first match. The header name ignores case,
// but the cookie name must match exactly.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [n, v] : headers.items()) {
    if (!IEquals(n, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        std::string_view value = part.substr(eq + 1);
        // The size test keeps a value that is one lone quote from being treated as a quoted pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

// Set replaces an earlier Content-Type instead of adding a second one.
void Response::WriteJson(const nlohmann::ordered_json& v) {
  headers.Set("Content-Type", "application/json");
  AppendJson(body, v);
}

}  // namespace talent::frame
