/*
 * Parses a TOML file and copies its settings into variables that already hold their defaults,
 * gathering the problems found instead of stopping at the first. ReadFile parses the text, hands a
 * top Section to the callback, then checks for unknown keys and joins the gathered errors into
 * one. Nested Sections append to the same error list but keep their own sets of known keys. A
 * reader leaves its output as it was when the value fails a check.
 */
#include "common/config_section.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace talent::config {

namespace {
constexpr std::string_view kPlaceholder = "CHANGE-ME";
}  // namespace

std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    default:
      return "a date or time";
  }
}

// Splits at the last colon, so "[::1]:8080" gives host ::1 and port 8080. Both outputs are written
// only after every check has passed.
std::optional<std::string> ParseAddress(const std::string& text, std::string& host, int& port,
                                        bool empty_host_ok) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return "expected host:port";
  std::string h = text.substr(0, colon);
  const std::string p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // The -1 stays for an empty, non-digit or overlong port and fails the range test below. Five
  // digits at most keep stoll from overflowing: "99999" converts, then is refused as out of range.
  int64_t number = -1;
  if (!p.empty() && p.size() <= 5 &&
      std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    number = std::stoll(p);
  if (number < 1 || number > 65535) return "port must be between 1 and 65535";
  if (h.empty() && !empty_host_ok) return "host is missing";
  if (!h.empty()) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(h, ec);
    if (ec) return "host is not an IP address";
  }
  host = h.empty() ? "0.0.0.0" : h;
  port = static_cast<int>(number);
  return std::nullopt;
}

// A value of the wrong type is reported once and then treated like an absent table: the Section
// returned has a null table, so lookups in it find nothing.
Section Section::Sub(std::string_view key) {
  const toml::node* n = Get(key);
  if (n && !n->is_table()) {
    Fail(key, "expected a table, found " + std::string(TypeName(*n)));
    n = nullptr;
  }
  return Section(n ? n->as_table() : nullptr, Key(key), errors_);
}

// With `non_empty`, an absent key is an error only if `out` has no default either, while an
// explicit "" is refused even when there is one.
void Section::Str(std::string_view key, std::string& out, bool non_empty) {
  const toml::node* n = Get(key);
  if (!n) {
    if (non_empty && out.empty()) Fail(key, "missing");
    return;
  }
  if (!n->is_string()) {
    Fail(key, "expected a string, found " + std::string(TypeName(*n)));
    return;
  }
  std::string v = **n->as_string();
  if (non_empty && v.empty()) {
    Fail(key, "must not be empty");
    return;
  }
  out = std::move(v);
}

void Section::Bool(std::string_view key, bool& out) {
  const toml::node* n = Get(key);
  if (!n) return;
  if (!n->is_boolean()) {
    Fail(key, "expected a boolean, found " + std::string(TypeName(*n)));
    return;
  }
  out = **n->as_boolean();
}

void Section::Address(std::string_view key, std::string& host, int& port, bool empty_host_ok) {
  std::string text;
  const toml::node* n = table_ ? table_->get(key) : nullptr;
  if (!n) {
    Get(key);
    return;
  }
  Str(key, text);
  // Str has already reported the wrong type; going on would add a second error for the empty text.
  if (!n->is_string()) return;
  if (const auto problem = ParseAddress(text, host, port, empty_host_ok)) Fail(key, *problem);
}

void Section::Url(std::string_view key, std::string& out) {
  // Starting from the current value means a default is checked for its scheme too when the key is
  // absent. An empty value passes.
  std::string v = out;
  Str(key, v);
  if (!v.empty() && v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) {
    Fail(key, "expected an http:// or https:// URL");
    return;
  }
  out = std::move(v);
}

void Section::Secret(std::string_view key, std::string& out, bool required) {
  const std::string file_key = std::string(key) + "File";
  const std::string env_key = std::string(key) + "Env";
  const bool has_value = table_ && table_->get(key);
  const bool has_file = table_ && table_->get(file_key);
  const bool has_env = table_ && table_->get(env_key);
  if (int(has_value) + int(has_file) + int(has_env) > 1) {
    // Marks all three names known, so the conflict is not reported again as unknown keys.
    Get(key);
    Get(file_key);
    Get(env_key);
    Fail(key, "give only one of " + std::string(key) + ", " + file_key + " and " + env_key);
    return;
  }
  std::string v;
  bool ok = true;
  if (has_file) {
    std::string path;
    // Str returns nothing, so a longer error list is the sign that it failed.
    const size_t before = errors_.size();
    Str(file_key, path, true);
    ok = errors_.size() == before;
    if (ok) {
      std::ifstream in(path, std::ios::binary);
      if (!in.is_open()) {
        Fail(file_key, "cannot read the file " + path);
        return;
      }
      v.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // "abc\r\n" becomes "abc", while "abc\n\n" keeps its first line break.
      if (!v.empty() && v.back() == '\n') v.pop_back();
      if (!v.empty() && v.back() == '\r') v.pop_back();
    }
  } else if (has_env) {
    std::string name;
    const size_t before = errors_.size();
    Str(env_key, name, true);
    ok = errors_.size() == before;
    if (ok) {
      const char* value = std::getenv(name.c_str());
      if (value == nullptr) {
        Fail(env_key, "the environment variable " + name + " is not set");
        return;
      }
      v = value;
    }
  } else {
    Get(file_key);
    Get(env_key);
    v = out;
    const size_t before = errors_.size();
    Str(key, v);
    ok = errors_.size() == before;
  }
  if (!ok) return;
  // Applies to all three sources, so a file holding just the placeholder is refused too; an
  // optional secret may be empty.
  if (required && (v.empty() || v == kPlaceholder)) {
    Fail(key, v.empty() ? "required secret is missing (set " + std::string(key) + ", " + file_key +
                              " or " + env_key + ")"
                        : "required secret is still the placeholder " + std::string(kPlaceholder));
    return;
  }
  out = std::move(v);
}

void Section::RejectUnknown() {
  if (!table_) return;
  // Looks at this table's own keys only; a nested Section needs its own call, made after its last
  // read.
  for (const auto& [k, v] : *table_) {
    if (!known_.contains(std::string(k.str()))) Fail(k.str(), "unknown key");
  }
}

Status ReadFile(const std::string& path, const std::function<void(Section& top)>& read) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read configuration " + path + ": cannot open the file"};
  std::ostringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  toml::table root;
  try {
    root = toml::parse(content, path);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Error{"cannot read configuration " + path + " (line " + std::to_string(where.line) +
                 "): " + std::string(e.description())};
  }
  std::vector<std::string> errors;
  // The Section points into `root` and `errors`, both local, so the callback must not keep it.
  Section top(&root, "", errors);
  read(top);
  top.RejectUnknown();
  if (errors.empty()) return Status{};
  std::string refusal = "invalid configuration " + path + ":";
  for (const auto& e : errors) refusal += "\n  " + e;
  return Error{refusal};
}

Error Invalid(const std::string& path, std::string_view problem) {
  return Error{"invalid configuration " + path + ":\n  " + std::string(problem)};
}

}  // namespace talent::config
