#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace talent::clients {

struct HttpClientConfig {
  long connect_timeout_ms = 3000;
  long total_timeout_ms = 10000;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;  // empty when the answer has no Content-Type
  std::string body;
  // The status line and headers arrived but the body transfer broke off; `body`
  // then holds what arrived before the break.
  bool body_incomplete = false;
};

// Percent-encodes a query value: RFC 3986 unreserved characters stay, every
// other byte becomes %XX (upper-case hex; a space is %20, never '+').
std::string UrlEncode(std::string_view s);

// Both calls use a fresh connection, follow no redirects and cap the body at
// kMaxResponseBody bytes. A failed transfer comes back as an Error whose text
// names the failure only ("request failed: Timeout was reached"): never the URL
// or its query, which carry secrets. A non-2xx status is not an error.
inline constexpr size_t kMaxResponseBody = 16 * 1024 * 1024;

Result<HttpResponse> HttpGet(const std::string& url, const HttpClientConfig& cfg);
Result<HttpResponse> HttpPost(
    const std::string& url, const std::string& content_type, const std::string& body,
    const HttpClientConfig& cfg,
    const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

}  // namespace talent::clients
