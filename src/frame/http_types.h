#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace talent::frame {

// Case-insensitive header list; keeps the order headers were added.
class Headers {
 public:
  void Add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  void Set(std::string_view name, std::string value);
  std::optional<std::string> Get(std::string_view name) const;
  std::string GetOr(std::string_view name, std::string fallback = {}) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Where an operation reads a parameter from.
enum class Source {
  kQuery,  // URL query string first, then the body
  kForm,   // body only: form fields or a JSON object
  kAny,    // query, form and body
};

// Request parameters, parsed once per request. Values are kept as JSON so that
// typed JSON bodies and text-only query/form fields share one reader. Repeated
// keys `k[]=1&k[]=2` become the array "k": ["1","2"].
class Params {
 public:
  Params() = default;
  // Parses the URL query and a body of the given content type. A malformed body
  // (bad JSON, bad percent-encoding) is remembered, not thrown: readers of body
  // records answer it as their parse error, readers of single query values see
  // an empty body.
  // multipart/form-data fields are read within `form_memory` bytes; a file
  // part is refused as a body error (no operation takes files).
  static Params Parse(std::string_view raw_query, std::string_view content_type,
                      std::string_view body, size_t form_memory = 1024 * 1024);

  const nlohmann::json* Find(Source source, std::string_view key) const;
  const std::optional<Error>& body_error() const { return body_error_; }
  const nlohmann::json& query() const { return query_; }
  const nlohmann::json& body() const { return body_; }

 private:
  nlohmann::json query_ = nlohmann::json::object();
  nlohmann::json body_ =
      nlohmann::json::object();  // object when form/JSON object, else empty object
  std::optional<Error> body_error_;
};

// Conversions of one parameter value, lenient where the mini-program sends
// numbers as text: "12" reads as 12, 12 reads as "12". Values of the wrong kind
// (an object where a number is expected, "abc" for a number) are errors.
Result<int64_t> ParamToInt(const nlohmann::json& v, std::string_view key);
Result<double> ParamToDouble(const nlohmann::json& v, std::string_view key);
Result<std::string> ParamToString(const nlohmann::json& v, std::string_view key);

// Reads the fields of one request record from one source, collecting the first
// conversion error. Missing keys read as the given default.
class FieldReader {
 public:
  FieldReader(const Params& params, Source source);
  int64_t Int(std::string_view key, int64_t fallback = 0);
  double Double(std::string_view key, double fallback = 0);
  std::string Str(std::string_view key);
  std::vector<std::string> StrList(std::string_view key);
  std::vector<int64_t> IntList(std::string_view key);
  bool Has(std::string_view key) const;
  // Non-empty text present (the "required" rule of request records).
  bool HasText(std::string_view key) const;
  const std::optional<Error>& error() const { return error_; }

 private:
  const nlohmann::json* Find(std::string_view key) const;
  const Params& params_;
  Source source_;
  std::optional<Error> error_;
};

struct Request {
  std::string method;     // upper case, as sent
  std::string target;     // URI exactly as sent: path and query
  std::string path;       // target's path, percent-decoded, trailing "/" removed
  std::string raw_query;  // after "?", undecoded
  Headers headers;
  std::string body;
  std::string remote_ip;
  size_t form_memory = 1024 * 1024;
  // X-Request-Id as sent when well formed, otherwise drawn by the server.
  std::string id;
  // The number of the route that matched (Router::RouteList order), if any.
  std::optional<size_t> route;

  // Parsed on first use: only a routed request that passed its guards pays
  // for reading its body.
  const Params& params() const {
    if (!params_) {
      params_.emplace(Params::Parse(raw_query, headers.GetOr("Content-Type"), body, form_memory));
    }
    return *params_;
  }
  std::optional<std::string> Cookie(std::string_view name) const;

 private:
  mutable std::optional<Params> params_;
};

struct Response {
  int status = 0;  // 0: not set yet
  Headers headers;
  std::string body;
  // The `code` of the envelope in the body, set by the envelope writers;
  // unset for an answer without one (metrics and the access log read it).
  std::optional<int> envelope_code;

  void Write(std::string_view text) { body.append(text); }
  // Writes a JSON document with the service's conventions and its content type.
  void WriteJson(const nlohmann::ordered_json& v);
  void Clear() { body.clear(); }
};

std::string PercentDecode(std::string_view s, bool plus_as_space, bool* ok = nullptr);

}  // namespace talent::frame
