#include "clients/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace talent::clients {
namespace {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct Transfer {
  std::string body;
  bool too_large = false;
  // True once the blank line ending a final (non-1xx) header block was seen.
  bool headers_done = false;
  bool in_informational = false;
};

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  if (t->body.size() + n > kMaxResponseBody) {
    t->too_large = true;
    return 0;  // makes curl abort with CURLE_WRITE_ERROR
  }
  t->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * nmemb);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 100 Continue" starts an interim block that another block follows.
    const size_t sp = line.find(' ');
    t->in_informational =
        sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] == '1';
    t->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = !t->in_informational;
  }
  return size * nmemb;
}

bool IsHeaderSafe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Error TransferError(CURLcode code) {
  return Error{std::string("request failed: ") + curl_easy_strerror(code), static_cast<int>(code)};
}

Result<HttpResponse> Perform(
    const std::string& url, const std::string* post_content_type, const std::string* post_body,
    const HttpClientConfig& cfg,
    const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  EnsureCurlGlobalInit();
  const EasyHandle easy(curl_easy_init());
  if (!easy) {
    return Error{"request failed: cannot create a transfer handle"};
  }
  CURL* h = easy.get();

  curl_slist* raw_headers = nullptr;
  auto add_header = [&raw_headers](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(raw_headers, line.c_str());
    if (next == nullptr) {
      return false;
    }
    raw_headers = next;
    return true;
  };
  bool headers_ok = true;
  if (post_body != nullptr) {
    headers_ok = headers_ok && IsHeaderSafe(*post_content_type) &&
                 add_header("Content-Type: " + *post_content_type);
    // Without this curl waits for a "100 Continue" before sending larger bodies.
    headers_ok = headers_ok && add_header("Expect:");
  }
  for (const auto& [name, value] : extra_headers) {
    headers_ok = headers_ok && !name.empty() && name.find(':') == std::string::npos &&
                 IsHeaderSafe(name) && IsHeaderSafe(value) && add_header(name + ": " + value);
  }
  const HeaderList headers(raw_headers);
  if (!headers_ok) {
    return Error{"request failed: invalid request header"};
  }

  Transfer transfer;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, cfg.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, cfg.total_timeout_ms);
  // Refuses a declared oversize body before it is transferred.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBody));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "talent-server/1");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (headers) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }
  if (post_body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(h);
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error{"request failed: response body too large"};
  }
  if (rc != CURLE_OK && !transfer.headers_done) {
    return TransferError(rc);
  }

  HttpResponse resp;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  const char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
      content_type != nullptr) {
    resp.content_type = content_type;
  }
  resp.body = std::move(transfer.body);
  resp.body_incomplete = rc != CURLE_OK;
  return resp;
}

}  // namespace

std::string UrlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

Result<HttpResponse> HttpGet(const std::string& url, const HttpClientConfig& cfg) {
  return Perform(url, nullptr, nullptr, cfg, {});
}

Result<HttpResponse> HttpPost(
    const std::string& url, const std::string& content_type, const std::string& body,
    const HttpClientConfig& cfg,
    const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  return Perform(url, &content_type, &body, cfg, extra_headers);
}

}  // namespace talent::clients
