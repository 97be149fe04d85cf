#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "frame/context.h"
#include "frame/json_writer.h"

namespace talent::frame {

using Json = nlohmann::ordered_json;

// The answer of every talent-API operation: 0 success, negative failures.
struct TalentHttpResult {
  int code = 0;
  std::string msg;
  Json data;  // null when absent
  // The data already written as JSON; when not empty it is the data and
  // `data` is unused. Hot answers are written this way, with no tree built.
  std::string data_text;

  static TalentHttpResult Ok(Json data = nullptr) { return {0, "success", std::move(data), {}}; }
  static TalentHttpResult Ok(JsonText data) {
    return {0, "success", nullptr, std::move(data.text)};
  }
  static TalentHttpResult Fail(int code, std::string msg, Json data = nullptr) {
    return {code, std::move(msg), std::move(data), {}};
  }
  Json ToJson() const;
  // Appends the envelope as the answer's body text.
  void AppendTo(std::string& out) const;
  // The same into an empty body, taking the data's text rather than copying
  // it: a long list is not held twice.
  void MoveTo(std::string& out) &&;
};

// The answer of the system API. `data` and `redirect` are left out when empty.
struct JsonResponse {
  int code = 0;
  std::string message;
  Json data;
  std::string redirect;
  Json ToJson() const;
};

// An error for the system API's `Code` writer: a numeric code and an optional detail.
struct CodedError {
  int code = 0;
  std::string text;
  Json detail;
};

// Builds the system envelope; code 1 stays 1, any other code becomes 0 unless the
// request carries a true `api_code` value. Stores it under "apiReturnRes".
JsonResponse DataReturn(Context& ctx, int code, std::optional<std::string> message = std::nullopt,
                        Json data = nullptr);
// Each writes the envelope and then ends the handler (the "exit" stop).
[[noreturn]] void SuccessWithData(Context& ctx, Json data);
// The same for data already written as JSON text (the long lists); the
// envelope kept under "apiReturnRes" holds that text as its data, since a
// tree of it would cost more than the answer itself.
[[noreturn]] void SuccessWithData(Context& ctx, JsonText data);
[[noreturn]] void ParamErr(Context& ctx, const Error& error);
[[noreturn]] void Code(Context& ctx, const CodedError& error);
[[noreturn]] void Code(Context& ctx, const Error& error);

}  // namespace talent::frame
