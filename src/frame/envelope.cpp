/*
 * Turns results into JSON envelopes for two answer shapes: one keyed by msg, whose data may be a
 * tree or ready-made text, and one keyed by message. The system writers fill the response and
 * record the envelope in the request's values, then throw ExitStop through Exit, so nothing after
 * such a call runs in the handler.
 */
#include "frame/envelope.h"

namespace talent::frame {

Json TalentHttpResult::ToJson() const {
  Json j = Json::object();
  j["code"] = code;
  j["msg"] = msg;
  j["data"] = data_text.empty() ? data : Json::parse(data_text);
  return j;
}

void TalentHttpResult::AppendTo(std::string& out) const {
  out.append("{\"code\":");
  AppendJsonInt(out, code);
  out.append(",\"msg\":");
  AppendJsonString(out, msg);
  out.append(",\"data\":");
  if (data_text.empty()) {
    AppendJson(out, data);
  } else {
    // Copied in unchecked, so data_text must already be one complete JSON value.
    out.append(data_text);
  }
  out.push_back('}');
}

void TalentHttpResult::MoveTo(std::string& out) && {
  // The final assignment replaces out, so text already there forces the appending path.
  if (data_text.empty() || !out.empty()) {
    AppendTo(out);
    return;
  }
  std::string head = "{\"code\":";
  AppendJsonInt(head, code);
  head.append(",\"msg\":");
  AppendJsonString(head, msg);
  head.append(",\"data\":");
  data_text.insert(0, head);
  data_text.push_back('}');
  out = std::move(data_text);
}

Json JsonResponse::ToJson() const {
  Json j = Json::object();
  j["code"] = code;
  j["message"] = message;
  // Only null is dropped; an empty array or object is still sent.
  if (!data.is_null()) j["data"] = data;
  if (!redirect.empty()) j["redirect"] = redirect;
  return j;
}

JsonResponse DataReturn(Context& ctx, int code, std::optional<std::string> message, Json data) {
  JsonResponse r;
  r.message = message.value_or("");
  r.data = std::move(data);
  bool keep_code = false;
  if (auto it = ctx.values.find("api_code"); it != ctx.values.end()) {
    keep_code = (it->is_boolean() && it->get<bool>()) ||
                (it->is_number() && it->get<double>() != 0) ||
                (it->is_string() && !it->get<std::string>().empty() &&
                 it->get<std::string>() != "0" && it->get<std::string>() != "false");
  }
  // ParamErr's 3000 goes out as 0, but stays 3000 when api_code is true, 5 or "1"; the strings "0"
  // and "false" count as unset.
  r.code = (code == 1 || keep_code) ? code : 0;
  // Going through text turns the ordered tree into the plain json type of values; replace
  // substitutes invalid UTF-8, where the default handler would throw.
  ctx.values["apiReturnRes"] = nlohmann::json::parse(
      r.ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return r;
}

namespace {
[[noreturn]] void WriteAndExit(Context& ctx, const JsonResponse& r) {
  ctx.resp.WriteJson(r.ToJson());
  // Must precede Exit, which throws; the server's metrics and access log read this code.
  ctx.resp.envelope_code = r.code;
  ctx.Exit();
}
}  // namespace

void SuccessWithData(Context& ctx, Json data) {
  WriteAndExit(ctx, DataReturn(ctx, 1, "ok", std::move(data)));
}

void SuccessWithData(Context& ctx, JsonText data) {
  ctx.resp.headers.Set("Content-Type", "application/json");
  constexpr std::string_view kHead = "{\"code\":1,\"message\":\"ok\",\"data\":";
  std::string& out = ctx.resp.body;
  // Sized at once: a long list is copied once, not again for its closing brace.
  out.reserve(out.size() + kHead.size() + data.text.size() + 1);
  out.append(kHead);
  out.append(data.text);
  out.push_back('}');
  // Moves the text, so it has to follow the append to the body.
  ctx.values["apiReturnRes"] = {{"code", 1}, {"message", "ok"}, {"data", std::move(data.text)}};
  ctx.resp.envelope_code = 1;
  ctx.Exit();
}

void ParamErr(Context& ctx, const Error& error) {
  WriteAndExit(ctx, DataReturn(ctx, 3000, error.text));
}

void Code(Context& ctx, const CodedError& error) {
  WriteAndExit(ctx, DataReturn(ctx, error.code, error.text, error.detail));
}

void Code(Context& ctx, const Error& error) {
  WriteAndExit(ctx, DataReturn(ctx, error.code, error.text));
}

}  // namespace talent::frame
