#pragma once

#include <string>
#include <string_view>

#include "clients/http_client.h"
#include "common/result.h"
#include "common/task.h"

namespace talent::metrics {
class Registry;
}

namespace talent::clients {

struct WechatConfig {
  std::string api_base_url = "https://api.weixin.qq.com";
  std::string appid;
  std::string appsecret;
  HttpClientConfig http;
};

// The mini-program server API calls the service makes. Each call answers the
// raw HTTP response: WeChat reports its own errors inside a 200 answer, and the
// callers decide how to read the body (JSON, image, or neither). Each call runs
// on the given client's I/O thread; the WechatClient must outlive the call.
class WechatClient {
 public:
  // Calls are counted in `metrics` (by endpoint and outcome) when given.
  explicit WechatClient(WechatConfig cfg, metrics::Registry* metrics = nullptr);

  // GET /sns/jscode2session?appid=..&secret=..&js_code=..&grant_type=authorization_code
  Task<Result<HttpResponse>> Code2Session(HttpClient& http, std::string js_code) const;
  // GET /cgi-bin/token?grant_type=client_credential&appid=..&secret=..
  Task<Result<HttpResponse>> GetAccessToken(HttpClient& http) const;
  // POST /wxa/getwxacodeunlimit?access_token=.. with the JSON body as given.
  Task<Result<HttpResponse>> GetWxaCodeUnlimit(HttpClient& http, std::string access_token,
                                               std::string json_body) const;

  const WechatConfig& config() const;

 private:
  std::string Url(std::string_view path, std::string_view query) const;

  WechatConfig cfg_;
  metrics::Registry* metrics_;
};

// How a finished outgoing call counts: ok (a 2xx answer), timeout, or error.
int OutcomeOf(const Result<HttpResponse>& r);

}  // namespace talent::clients
