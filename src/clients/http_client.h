#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/result.h"
#include "common/task.h"

namespace talent::clients {

struct HttpClientConfig {
  long connect_timeout_ms = 3000;
  long total_timeout_ms = 10000;  // the deadline of one call, its wait for a slot included
  // Calls in flight to one peer (scheme, host and port) from one I/O thread;
  // further calls wait for a slot within their deadline, so a silent peer ties
  // up only the calls made to it.
  int max_per_peer = 16;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string content_type;  // empty when the answer has no Content-Type
  HttpHeaders headers;       // of the final answer, names as sent
  std::string body;
  // The status line and headers arrived but the body transfer broke off; `body`
  // then holds what arrived before the break.
  bool body_incomplete = false;

  // First header of that name (case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
};

// Percent-encodes a query value: RFC 3986 unreserved characters stay, every
// other byte becomes %XX (upper-case hex; a space is %20, never '+').
std::string UrlEncode(std::string_view s);

// Calls follow no redirects and cap the body at kMaxResponseBody bytes. A
// failed transfer comes back as an Error whose text names the failure only
// ("request failed: Timeout was reached"): never the URL or its query, which
// carry secrets. A non-2xx status is not an error.
inline constexpr size_t kMaxResponseBody = 16 * 1024 * 1024;

// Non-blocking HTTP client on libcurl's multi interface driven by one
// io_context: kept-alive connections are reused (and silently redialled when
// the peer dropped them). Must be used only from its io_context's thread.
class HttpClient {
 public:
  explicit HttpClient(boost::asio::io_context& ioc);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Task<Result<HttpResponse>> Get(std::string url, HttpClientConfig cfg, HttpHeaders headers = {});
  Task<Result<HttpResponse>> Post(std::string url, std::string content_type, std::string body,
                                  HttpClientConfig cfg, HttpHeaders headers = {});

  // Ends every transfer (their callers get an Error) and releases the sockets;
  // called on the client's thread at shutdown (the destructor does it too).
  void Close();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace talent::clients
