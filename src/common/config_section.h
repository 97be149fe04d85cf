#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// The checked reader of the TOML configuration file, knowing no section: the
// frame reads its own sections through it (frame/config.h), the start-up
// those of the clients it builds (startup/config.h).
namespace talent::config {

std::string_view TypeName(const toml::node& n);

// What is wrong with a "host:port" text, or nullopt when it is one (host and
// port are then set). An empty host means every interface.
std::optional<std::string> ParseAddress(const std::string& text, std::string& host, int& port,
                                        bool empty_host_ok);

// One table of the file. Every key read through it is marked known; the keys
// left unmarked at the end are reported as unknown, so a typo never passes as
// a silently ignored setting. Errors name the dotted key and never a value.
class Section {
 public:
  Section(const toml::table* table, std::string path, std::vector<std::string>& errors)
      : table_(table), path_(std::move(path)), errors_(errors) {}

  std::string Key(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  void Fail(std::string_view key, std::string_view problem) {
    errors_.push_back(Key(key) + ": " + std::string(problem));
  }

  // The node under `key`, or null when absent; marks the key known.
  const toml::node* Get(std::string_view key) {
    known_.insert(std::string(key));
    return table_ ? table_->get(key) : nullptr;
  }

  // A nested table; absent is allowed (all its keys keep their defaults).
  Section Sub(std::string_view key);

  void Str(std::string_view key, std::string& out, bool non_empty = false);

  template <class T>
  void Int(std::string_view key, T& out, int64_t min, int64_t max) {
    const toml::node* n = Get(key);
    if (!n) return;
    if (!n->is_integer()) {
      Fail(key, "expected an integer, found " + std::string(TypeName(*n)));
      return;
    }
    const int64_t v = **n->as_integer();
    if (v < min || v > max) {
      Fail(key, "must be between " + std::to_string(min) + " and " + std::to_string(max));
      return;
    }
    out = static_cast<T>(v);
  }

  void Bool(std::string_view key, bool& out);

  // "host:port"; an empty host means every interface. The host must be an IP
  // address literal (IPv6 in brackets): nothing resolves names at start.
  void Address(std::string_view key, std::string& host, int& port, bool empty_host_ok);

  // An array of "host:port" strings (IP literals), at least one. The return
  // says whether the key was given.
  template <class Endpoint>
  bool AddressList(std::string_view key, std::vector<Endpoint>& out) {
    std::vector<std::string> texts;
    const size_t errors = errors_.size();
    const bool given =
        Strings(key, "an array of host:port strings", texts, [](const std::string& v) {
          std::string host;
          int port = 0;
          return ParseAddress(v, host, port, false);
        });
    if (!given || errors_.size() != errors) return given;
    if (texts.empty()) {
      Fail(key, "must list at least one host:port");
      return true;
    }
    out.clear();
    for (const std::string& v : texts) {
      Endpoint e;
      (void)ParseAddress(v, e.host, e.port, false);
      out.push_back(std::move(e));
    }
    return true;
  }

  // An array of strings, possibly empty; `check` names what is wrong with
  // one item, or nothing. The return says whether the key was given.
  template <class Check>
  bool StrList(std::string_view key, std::vector<std::string>& out, Check check) {
    return Strings(key, "an array of strings", out, check);
  }

  void Url(std::string_view key, std::string& out);

  // A secret is given in one of three ways: `key` (the value itself),
  // `keyFile` (a file holding it; one trailing line break is dropped) or
  // `keyEnv` (the name of an environment variable holding it). Never on the
  // command line, where other users of the machine could read it.
  void Secret(std::string_view key, std::string& out, bool required);

  // True when `key` holds the empty string.
  bool IsEmptyString(std::string_view key) const {
    const toml::node* n = table_ ? table_->get(key) : nullptr;
    return n && n->is_string() && n->as_string()->get().empty();
  }

  // Reports every key of the table that nothing read.
  void RejectUnknown();

 private:
  // The strings of the array at `key` into `out`, each passing `check` (which
  // names what is wrong with one, or nothing); `what` names the array in the
  // refusal of another type. The return says whether the key was given.
  template <class Check>
  bool Strings(std::string_view key, std::string_view what, std::vector<std::string>& out,
               Check check) {
    const toml::node* n = Get(key);
    if (!n) return false;
    const toml::array* list = n->as_array();
    if (list == nullptr) {
      Fail(key, "expected " + std::string(what) + ", found " + std::string(TypeName(*n)));
      return true;
    }
    std::vector<std::string> parsed;
    for (size_t i = 0; i < list->size(); ++i) {
      const toml::node& item = *list->get(i);
      const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
      if (!item.is_string()) {
        Fail(where, "expected a string, found " + std::string(TypeName(item)));
        continue;
      }
      std::string v = **item.as_string();
      if (const std::optional<std::string> problem = check(v)) {
        Fail(where, *problem);
        continue;
      }
      parsed.push_back(std::move(v));
    }
    out = std::move(parsed);
    return true;
  }

  const toml::table* table_;
  std::string path_;
  std::vector<std::string>& errors_;
  std::set<std::string> known_;
};

// Reads the TOML file at `path` and hands its top table to `read`, which
// takes every section from it; a top-level key that nothing took is refused
// too. Missing keys keep their defaults. The refusal lists every problem, one
// line each, under the file's name.
Status ReadFile(const std::string& path, const std::function<void(Section& top)>& read);

// The refusal of the file at `path` for a problem found once its sections were
// read (one that involves several of them).
Error Invalid(const std::string& path, std::string_view problem);

}  // namespace talent::config
