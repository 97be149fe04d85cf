/*
 * Turns each WeChat call into one request on the caller's HttpClient: the values are
 * percent-encoded into a query, joined to the configured base address and sent, and the result
 * passes through one logging and counting step before it goes back unchanged. The clock starts
 * before the request, so the logged time includes any wait for a connection slot.
 */
#include "clients/wechat_client.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <utility>

#include "common/metrics.h"

namespace talent::clients {
namespace {

// Logs the path only: the query carries the app secret, a login code or an
// access token.
// `path` is one of the calls' constant paths: it names the endpoint in the metrics.
Result<HttpResponse> Logged(metrics::Registry* m, std::string_view path,
                            std::chrono::steady_clock::time_point start, Result<HttpResponse> r) {
  const auto took = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  if (m) {
    // The header only forward-declares Registry, so the outcome crosses it as an int and is cast
    // back to the enum here.
    m->Outgoing(metrics::Peer::kWechat, path, static_cast<metrics::Outcome>(OutcomeOf(r)), took);
  }
  if (!r.ok()) {
    spdlog::warn("wechat {}: {} after {} ms", path, r.error().text, ms);
  } else {
    spdlog::debug("wechat {}: status {}, {} bytes{}, {} ms", path, r->status, r->body.size(),
                  r->body_incomplete ? " (incomplete)" : "", ms);
  }
  return r;
}

}  // namespace

// A 204 counts as ok, a 302 or 500 as error, and so does a 200 whose body broke off. The body is
// not read, so a 200 carrying a WeChat error still counts as ok.
int OutcomeOf(const Result<HttpResponse>& r) {
  if (r.ok()) {
    const bool ok = r->status >= 200 && r->status < 300 && !r->body_incomplete;
    return static_cast<int>(ok ? metrics::Outcome::kOk : metrics::Outcome::kError);
  }
  return static_cast<int>(r.error().kind == ErrorKind::kTimeout ? metrics::Outcome::kTimeout
                                                                : metrics::Outcome::kError);
}

WechatClient::WechatClient(WechatConfig cfg, metrics::Registry* metrics)
    : cfg_(std::move(cfg)), metrics_(metrics) {
  // Url adds no separator and the paths begin with a slash, so a base ending in "//" loses both.
  // The empty check comes first because back() on an empty string is undefined.
  while (!cfg_.api_base_url.empty() && cfg_.api_base_url.back() == '/') {
    cfg_.api_base_url.pop_back();
  }
}

const WechatConfig& WechatClient::config() const { return cfg_; }

std::string WechatClient::Url(std::string_view path, std::string_view query) const {
  std::string url;
  url.reserve(cfg_.api_base_url.size() + path.size() + 1 + query.size());
  url.append(cfg_.api_base_url).append(path).append("?").append(query);
  return url;
}

Task<Result<HttpResponse>> WechatClient::Code2Session(HttpClient& http, std::string js_code) const {
  static constexpr std::string_view kPath = "/sns/jscode2session";
  // Encoding each value on its own keeps an '&' inside it (sent as %26) from starting another
  // parameter.
  const std::string query = "appid=" + UrlEncode(cfg_.appid) +
                            "&secret=" + UrlEncode(cfg_.appsecret) +
                            "&js_code=" + UrlEncode(js_code) + "&grant_type=authorization_code";
  const auto start = std::chrono::steady_clock::now();
  auto r = co_await http.Get(Url(kPath, query), cfg_.http);
  // `metrics_` is read after the coroutine resumes, one reason this object has to outlive the
  // call.
  co_return Logged(metrics_, kPath, start, std::move(r));
}

Task<Result<HttpResponse>> WechatClient::GetAccessToken(HttpClient& http) const {
  static constexpr std::string_view kPath = "/cgi-bin/token";
  const std::string query = "grant_type=client_credential&appid=" + UrlEncode(cfg_.appid) +
                            "&secret=" + UrlEncode(cfg_.appsecret);
  const auto start = std::chrono::steady_clock::now();
  auto r = co_await http.Get(Url(kPath, query), cfg_.http);
  co_return Logged(metrics_, kPath, start, std::move(r));
}

Task<Result<HttpResponse>> WechatClient::GetWxaCodeUnlimit(HttpClient& http,
                                                           std::string access_token,
                                                           std::string json_body) const {
  static constexpr std::string_view kPath = "/wxa/getwxacodeunlimit";
  const std::string query = "access_token=" + UrlEncode(access_token);
  const auto start = std::chrono::steady_clock::now();
  auto r = co_await http.Post(Url(kPath, query), "application/json; charset=utf8",
                              std::move(json_body), cfg_.http);
  co_return Logged(metrics_, kPath, start, std::move(r));
}

}  // namespace talent::clients
