// Local stand-in for the WeChat mini-program API and the WeChat Pay API v3
// (JSAPI order, platform certificates), for tests and local runs. Plain HTTP on
// 127.0.0.1.
//
//   wechat_standin [--port N] [--verbose]
//
// The first stdout line is "listening on 127.0.0.1:N"; nothing else goes to
// stdout, so a parent may close its end of the pipe after reading it.
//
// Served by default:
//   GET  /sns/jscode2session       any non-empty js_code logs in:
//                                  {"session_key":..,"openid":"standin-openid-<js_code>"}
//   GET  /cgi-bin/token            {"access_token":"standin-access-token-<n>","expires_in":7200}
//   POST /wxa/getwxacodeunlimit    a 1x1 PNG (image/png), or errcode JSON
//   POST /v3/pay/transactions/jsapi {"prepay_id":"wx..."}, or a v3 error JSON
//   GET  /v3/certificates          (after /__control/pay) the platform certificates,
//                                  each AES-256-GCM encrypted under the APIv3 key
//
// Until /__control/pay is called the pay routes only require an Authorization
// header of the right scheme and sign nothing. After it, every /v3/ request must
// carry a valid merchant signature (401 SIGN_ERROR otherwise) and every /v3/
// answer is signed with a platform key (Wechatpay-* headers).
//
// Control API (JSON):
//   POST /__control/reset          forget overrides, recorded calls, counters and
//                                  the pay settings
//   POST /__control/pay            {"merchant_public_key":"<PEM public key>",
//                                   "mchid":"..","merchant_serial":"..",
//                                   "api_v3_key":"<32 bytes>",
//                                   "platform":[{"private_key":"<PEM>","certificate":"<PEM>"},..],
//                                   "mode":"normal|bad_signature|stale_timestamp|
//                                           unknown_serial|rotate"}
//       Checks requests with the merchant's key (mchid and serial too when
//       given) and signs answers with the first platform key, except:
//       bad_signature signs the order answer over other bytes; stale_timestamp
//       dates it 10 minutes back; unknown_serial signs it with the second key,
//       never listed; rotate signs it with the second key, which
//       /v3/certificates lists from its second download on.
//   POST /__control/pay-mode       {"mode":".."}: switches the mode of the settings
//                                  above, keeping their keys, download counter and
//                                  the recorded calls (a rotation mid-run)
//   POST /__control/override       {"path":"/x","status":200,"content_type":"..",
//                                   "headers":{"Name":"value"},"body":"..","body_base64":"..",
//                                   "delay_ms":0,"mode":"normal|no_answer|close|truncate"}
//       Replaces the answer for that path (any method) until reset. A missing
//       content_type means application/json; an empty one sends no Content-Type.
//       no_answer holds the connection until the client leaves; close drops it
//       without an answer; truncate sends the headers and half the body, then
//       closes.
//   GET  /__control/calls          {"<path>":{"count":n,"last_query":"<raw query>",
//                                   "last_body":"..","last_headers":{"<lower-case name>":".."},
//                                   "last_connection":n}}
//       last_connection numbers the connection the last call came on (1 for the
//       first connection accepted; never reused, not reset), so clients' reuse of
//       kept-alive connections shows.

#include <signal.h>

#include <utility>  // before Boost: asio's awaitable.hpp uses std::exchange without it

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

constexpr std::uint64_t kMaxRequestBody = 64 * 1024 * 1024;
constexpr std::uint32_t kMaxRequestHeader = 64 * 1024;
constexpr auto kIdleTimeout = std::chrono::minutes(5);

bool g_verbose = false;

// ---------------------------------------------------------------------------
// Encoding helpers

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    const std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const std::uint32_t v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (const char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    const size_t idx = kB64.find(c);
    if (idx == std::string_view::npos || pad > 0) {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(idx);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (pad > 2 || bits >= 6) {
    return std::nullopt;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-style decoding: '+' is a space, a malformed escape stays as written.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> params;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1));
    params.try_emplace(std::move(key), std::move(value));  // first occurrence wins
  }
  return params;
}

std::string Param(const std::map<std::string, std::string>& params, const std::string& key) {
  const auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

std::uint64_t Fnv1a(std::string_view s, std::uint64_t h) {
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---------------------------------------------------------------------------
// Answers and state

enum class Mode { kNormal, kNoAnswer, kClose, kTruncate };

struct Reply {
  unsigned status = 200;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delay_ms = 0;
  Mode mode = Mode::kNormal;
};

Reply JsonReply(unsigned status, const json& body, std::string content_type = "application/json") {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = Dump(body);
  return r;
}

// ---------------------------------------------------------------------------
// WeChat Pay API v3 crypto

enum class PayMode { kNormal, kBadSignature, kStaleTimestamp, kUnknownSerial, kRotate };

struct PlatformKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string certificate_pem;
  std::string serial;  // upper-case hex, as WeChat lists it
};

struct PaySetup {
  bool active = false;
  std::shared_ptr<EVP_PKEY> merchant_public;
  std::string mchid;
  std::string merchant_serial;
  std::string api_v3_key;
  std::vector<PlatformKey> platform;
  PayMode mode = PayMode::kNormal;
  int certificate_downloads = 0;
};

std::shared_ptr<EVP_PKEY> ReadPublicKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  return key ? std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free) : nullptr;
}

std::shared_ptr<EVP_PKEY> ReadPrivateKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  return key ? std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free) : nullptr;
}

std::optional<std::string> CertificateSerial(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!cert) return std::nullopt;
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  char* hex = bn ? BN_bn2hex(bn) : nullptr;
  std::string serial = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  X509_free(cert);
  return serial;
}

std::string SignSha256(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      sig.clear();
    }
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (sig.empty()) throw std::runtime_error("signing failed");
  return Base64Encode(sig);
}

bool VerifySha256(EVP_PKEY* key, std::string_view message, std::string_view raw_signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(raw_signature.data()),
                       raw_signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

std::string RandomAlnum(size_t n) {
  static constexpr std::string_view kChars =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string raw(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n));
  for (char& c : raw) c = kChars[static_cast<unsigned char>(c) % kChars.size()];
  return raw;
}

// AEAD_AES_256_GCM as WeChat seals certificates: Base64(ciphertext || 16-byte tag).
std::string SealAes256Gcm(std::string_view key, std::string_view nonce, std::string_view aad,
                          std::string_view plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int len = 0;
  int tail = 0;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  const bool ok =
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) ==
          1 &&
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, u(key), u(nonce)) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &len, u(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, u(plain),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) throw std::runtime_error("sealing failed");
  return Base64Encode(out);
}

struct CallRecord {
  std::int64_t count = 0;
  std::string last_query;
  std::string last_body;
  json last_headers = json::object();
  std::uint64_t last_connection = 0;
};

// Everything runs on one io_context thread, so the state needs no lock.
struct State {
  std::map<std::string, Reply> overrides;
  std::map<std::string, CallRecord> calls;
  std::uint64_t token_counter = 0;
  std::uint64_t pay_counter = 0;
  std::uint64_t rid_counter = 0;
  std::uint64_t connections = 0;  // accepted so far; survives Reset
  PaySetup pay;

  void Reset() {
    pay = PaySetup();
    overrides.clear();
    calls.clear();
    token_counter = 0;
    pay_counter = 0;
    rid_counter = 0;
  }
};

using Request = http::request<http::string_body>;

// WeChat appends a request id to errmsg; callers must match on errcode only.
Reply WxError(State& st, int errcode, std::string_view errmsg,
              std::string content_type = "application/json; encoding=utf-8") {
  char rid[32];
  std::snprintf(rid, sizeof rid, "%08llx-standin",
                static_cast<unsigned long long>(++st.rid_counter));
  return JsonReply(200, {{"errcode", errcode}, {"errmsg", std::string(errmsg) + ", rid: " + rid}},
                   std::move(content_type));
}

Reply PayError(unsigned status, std::string_view code, std::string_view message,
               const json& detail = nullptr) {
  json body = {{"code", code}, {"message", message}};
  if (!detail.is_null()) body["detail"] = detail;
  return JsonReply(status, body, "application/json; charset=utf-8");
}

Reply MethodNotAllowed() {
  Reply r;
  r.status = 405;
  r.content_type = "text/plain";
  r.body = "method not allowed";
  return r;
}

// ---------------------------------------------------------------------------
// WeChat endpoints

Reply Code2Session(State& st, const Request& req, const std::map<std::string, std::string>& q) {
  if (req.method() != http::verb::get) return MethodNotAllowed();
  // The real server labels this JSON answer text/plain.
  const std::string kType = "text/plain";
  if (Param(q, "appid").empty()) return WxError(st, 40013, "invalid appid", kType);
  if (Param(q, "secret").empty()) return WxError(st, 40125, "invalid appsecret", kType);
  if (Param(q, "grant_type") != "authorization_code") {
    return WxError(st, 40002, "invalid grant_type", kType);
  }
  const std::string code = Param(q, "js_code");
  if (code.empty()) return WxError(st, 40029, "invalid code", kType);

  // Same code, same key: a repeated login gives the same session.
  std::string raw(16, '\0');
  const std::uint64_t a = Fnv1a(code, 0xcbf29ce484222325ULL);
  const std::uint64_t b = Fnv1a(code, a ^ 0x9e3779b97f4a7c15ULL);
  for (int i = 0; i < 8; ++i) {
    raw[i] = static_cast<char>(a >> (8 * i));
    raw[8 + i] = static_cast<char>(b >> (8 * i));
  }
  return JsonReply(200, {{"session_key", Base64Encode(raw)}, {"openid", "standin-openid-" + code}},
                   kType);
}

Reply AccessToken(State& st, const Request& req, const std::map<std::string, std::string>& q) {
  if (req.method() != http::verb::get) return MethodNotAllowed();
  if (Param(q, "grant_type") != "client_credential") {
    return WxError(st, 40002, "invalid grant_type");
  }
  if (Param(q, "appid").empty()) return WxError(st, 40013, "invalid appid");
  if (Param(q, "secret").empty()) return WxError(st, 40125, "invalid appsecret");
  return JsonReply(200,
                   {{"access_token", "standin-access-token-" + std::to_string(++st.token_counter)},
                    {"expires_in", 7200}},
                   "application/json; encoding=utf-8");
}

constexpr unsigned char kPng1x1[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

Reply WxaCodeUnlimit(State& st, const Request& req, const std::map<std::string, std::string>& q) {
  if (req.method() != http::verb::post) return MethodNotAllowed();
  if (Param(q, "access_token").empty()) {
    return JsonReply(200, {{"errcode", 40001}, {"errmsg", "invalid credential"}},
                     "application/json; encoding=utf-8");
  }
  const json body = json::parse(req.body(), nullptr, false);
  if (!body.is_object()) return WxError(st, 47001, "data format error");
  const auto scene = body.find("scene");
  if (scene == body.end() || !scene->is_string() || scene->get<std::string>().empty() ||
      scene->get<std::string>().size() > 32) {
    return WxError(st, 40169, "invalid length for scene, or the data is not json string");
  }
  Reply r;
  r.content_type = "image/png";
  r.body.assign(reinterpret_cast<const char*>(kPng1x1), sizeof kPng1x1);
  return r;
}

bool ValidTradeNo(std::string_view s) {
  return s.size() >= 6 && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '_' || c == '-' || c == '|' || c == '*';
         });
}

Reply JsapiPrepay(State& st, const Request& req) {
  if (req.method() != http::verb::post) return MethodNotAllowed();
  if (req[http::field::accept].empty() || req[http::field::user_agent].empty()) {
    return PayError(400, "INVALID_REQUEST", "Http头缺少Accept或User-Agent");
  }
  // Signatures are not checked here; the header is only required to be there.
  if (!req[http::field::authorization].starts_with("WECHATPAY2-SHA256-RSA2048 ")) {
    return PayError(401, "SIGN_ERROR", "错误的签名,验签失败",
                    {{"field", "signature"}, {"location", "authorization"}});
  }
  const json body = json::parse(req.body(), nullptr, false);
  if (!body.is_object()) return PayError(400, "PARAM_ERROR", "参数错误", {{"location", "body"}});

  auto missing = [](std::string_view field) {
    return PayError(400, "PARAM_ERROR", "参数错误",
                    {{"field", field}, {"location", "body"}, {"issue", "required field missing"}});
  };
  for (const char* key : {"appid", "mchid", "description", "out_trade_no", "notify_url"}) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
      return missing(std::string("/") + key);
    }
  }
  const auto amount = body.find("amount");
  if (amount == body.end() || !amount->is_object() || !amount->contains("total")) {
    return missing("/amount/total");
  }
  const json& total = (*amount)["total"];
  if (!total.is_number_integer()) {
    return PayError(400, "PARAM_ERROR", "参数错误",
                    {{"field", "/amount/total"}, {"location", "body"}, {"value", Dump(total)}});
  }
  if (total.get<std::int64_t>() < 1) {
    return PayError(400, "PARAM_ERROR", "总金额”规则校验失败,值低于最小值 1",
                    {{"field", "/amount/total"}, {"location", "body"}});
  }
  const auto payer = body.find("payer");
  if (payer == body.end() || !payer->is_object() || !payer->contains("openid") ||
      !(*payer)["openid"].is_string() || (*payer)["openid"].get<std::string>().empty()) {
    return missing("/payer/openid");
  }
  const std::string trade_no = body["out_trade_no"].get<std::string>();
  if (!ValidTradeNo(trade_no)) {
    return PayError(400, "PARAM_ERROR", "参数错误",
                    {{"field", "/out_trade_no"}, {"location", "body"}, {"value", trade_no}});
  }

  // "wx" + UTC time + 20 more characters, the length of the published example.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  char tail[24];
  std::snprintf(tail, sizeof tail, "%016llx%04llx",
                static_cast<unsigned long long>(Fnv1a(trade_no, 0xcbf29ce484222325ULL)),
                static_cast<unsigned long long>(++st.pay_counter & 0xFFFF));
  return JsonReply(200, {{"prepay_id", std::string("wx") + stamp + tail}},
                   "application/json; charset=utf-8");
}

// ---------------------------------------------------------------------------
// WeChat Pay with signatures (after /__control/pay)

// The five key="value" pairs after the scheme name, in any order.
std::map<std::string, std::string> AuthorizationPairs(std::string_view header) {
  std::map<std::string, std::string> pairs;
  constexpr std::string_view kScheme = "WECHATPAY2-SHA256-RSA2048 ";
  if (!header.starts_with(kScheme)) return pairs;
  std::string_view rest = header.substr(kScheme.size());
  while (!rest.empty()) {
    const size_t eq = rest.find("=\"");
    if (eq == std::string_view::npos) break;
    const size_t close = rest.find('"', eq + 2);
    if (close == std::string_view::npos) break;
    std::string key(rest.substr(0, eq));
    key.erase(0, key.find_first_not_of(" ,"));
    pairs[key] = std::string(rest.substr(eq + 2, close - eq - 2));
    rest = rest.substr(close + 1);
  }
  return pairs;
}

std::optional<Reply> CheckMerchantSignature(const PaySetup& pay, const Request& req) {
  const auto refuse = [](std::string_view issue) {
    return PayError(401, "SIGN_ERROR", "错误的签名,验签失败",
                    {{"field", "signature"}, {"location", "authorization"}, {"issue", issue}});
  };
  const auto header = req[http::field::authorization];
  auto pairs = AuthorizationPairs(std::string_view(header.data(), header.size()));
  for (const char* key : {"mchid", "nonce_str", "timestamp", "serial_no", "signature"}) {
    if (pairs[key].empty()) return refuse(std::string("missing ") + key);
  }
  if (!pay.mchid.empty() && pairs["mchid"] != pay.mchid) return refuse("mchid");
  if (!pay.merchant_serial.empty() && pairs["serial_no"] != pay.merchant_serial) {
    return refuse("serial_no");
  }
  const long long stamp = std::atoll(pairs["timestamp"].c_str());
  if (std::llabs(static_cast<long long>(std::time(nullptr)) - stamp) >= 300) {
    return PayError(401, "SIGN_ERROR",
                    "Http头Authorization中的timestamp与发起请求的时间不得超过5分钟");
  }
  const auto raw = Base64Decode(pairs["signature"]);
  const std::string message = std::string(req.method_string()) + "\n" + std::string(req.target()) +
                              "\n" + pairs["timestamp"] + "\n" + pairs["nonce_str"] + "\n" +
                              req.body() + "\n";
  if (!raw || !VerifySha256(pay.merchant_public.get(), message, *raw)) {
    return refuse("sign not match");
  }
  return std::nullopt;
}

void SignAnswer(State& st, Reply& r, const PlatformKey& signer, std::int64_t stamp,
                bool forge = false) {
  const std::string ts = std::to_string(stamp);
  const std::string nonce = RandomAlnum(32);
  const std::string body = forge ? r.body + " " : r.body;
  r.headers.emplace_back("Wechatpay-Timestamp", ts);
  r.headers.emplace_back("Wechatpay-Nonce", nonce);
  r.headers.emplace_back("Wechatpay-Serial", signer.serial);
  r.headers.emplace_back("Wechatpay-Signature",
                         SignSha256(signer.key.get(), ts + "\n" + nonce + "\n" + body + "\n"));
  r.headers.emplace_back("Request-ID", "standin-" + std::to_string(++st.rid_counter));
}

Reply Certificates(State& st) {
  PaySetup& pay = st.pay;
  ++pay.certificate_downloads;
  size_t listed = 1;
  if (pay.mode == PayMode::kRotate && pay.certificate_downloads >= 2) listed = 2;
  json data = json::array();
  for (size_t i = 0; i < listed && i < pay.platform.size(); ++i) {
    const std::string nonce = RandomAlnum(12);
    data.push_back({{"serial_no", pay.platform[i].serial},
                    {"effective_time", "2024-01-01T00:00:00+08:00"},
                    {"expire_time", "2029-01-01T00:00:00+08:00"},
                    {"encrypt_certificate",
                     {{"algorithm", "AEAD_AES_256_GCM"},
                      {"nonce", nonce},
                      {"associated_data", "certificate"},
                      {"ciphertext", SealAes256Gcm(pay.api_v3_key, nonce, "certificate",
                                                   pay.platform[i].certificate_pem)}}}});
  }
  return JsonReply(200, {{"data", data}}, "application/json; charset=utf-8");
}

Reply SignedPay(State& st, const Request& req, const std::string& path) {
  PaySetup& pay = st.pay;
  if (req[http::field::accept].empty() || req[http::field::user_agent].empty()) {
    return PayError(400, "INVALID_REQUEST", "Http头缺少Accept或User-Agent");
  }
  if (auto refused = CheckMerchantSignature(pay, req)) return *refused;
  const std::int64_t now = std::time(nullptr);
  if (path == "/v3/certificates") {
    if (req.method() != http::verb::get) return MethodNotAllowed();
    Reply r = Certificates(st);
    SignAnswer(st, r, pay.platform[0], now);
    return r;
  }
  if (path != "/v3/pay/transactions/jsapi") return PayError(404, "NOT_FOUND", "资源不存在");
  Reply r = JsapiPrepay(st, req);
  if (r.status != 200) {
    SignAnswer(st, r, pay.platform[0], now);
    return r;
  }
  const bool second = pay.mode == PayMode::kUnknownSerial || pay.mode == PayMode::kRotate;
  const PlatformKey& signer = pay.platform[second && pay.platform.size() > 1 ? 1 : 0];
  SignAnswer(st, r, signer, pay.mode == PayMode::kStaleTimestamp ? now - 600 : now,
             pay.mode == PayMode::kBadSignature);
  return r;
}

// ---------------------------------------------------------------------------
// Control API

// Sets the mode of `pay`, or answers why not.
std::optional<Reply> SetPayMode(PaySetup& pay, const std::string& mode) {
  auto bad = [](std::string_view why) { return JsonReply(400, {{"error", why}}); };
  PayMode next = PayMode::kNormal;
  if (mode == "normal") {
    next = PayMode::kNormal;
  } else if (mode == "bad_signature") {
    next = PayMode::kBadSignature;
  } else if (mode == "stale_timestamp") {
    next = PayMode::kStaleTimestamp;
  } else if (mode == "unknown_serial") {
    next = PayMode::kUnknownSerial;
  } else if (mode == "rotate") {
    next = PayMode::kRotate;
  } else {
    return bad("mode must be normal, bad_signature, stale_timestamp, unknown_serial or rotate");
  }
  if ((next == PayMode::kUnknownSerial || next == PayMode::kRotate) && pay.platform.size() < 2) {
    return bad("unknown_serial and rotate need two platform keys");
  }
  pay.mode = next;
  return std::nullopt;
}

Reply ControlPay(State& st, const Request& req) {
  const json in = json::parse(req.body(), nullptr, false);
  auto bad = [](std::string_view why) { return JsonReply(400, {{"error", why}}); };
  if (!in.is_object()) return bad("body must be a JSON object");
  PaySetup pay;
  try {
    pay.merchant_public = ReadPublicKey(in.value("merchant_public_key", std::string()));
    if (!pay.merchant_public) return bad("merchant_public_key must be a PEM public key");
    pay.mchid = in.value("mchid", std::string());
    pay.merchant_serial = in.value("merchant_serial", std::string());
    pay.api_v3_key = in.value("api_v3_key", std::string());
    if (pay.api_v3_key.size() != 32) return bad("api_v3_key must be 32 bytes");
    for (const auto& p : in.value("platform", json::array())) {
      PlatformKey k;
      k.key = ReadPrivateKey(p.value("private_key", std::string()));
      k.certificate_pem = p.value("certificate", std::string());
      const auto serial = CertificateSerial(k.certificate_pem);
      if (!k.key || !serial) return bad("platform entries need a PEM private_key and certificate");
      k.serial = *serial;
      pay.platform.push_back(std::move(k));
    }
    if (pay.platform.empty()) return bad("platform must list at least one key");
    if (auto refused = SetPayMode(pay, in.value("mode", std::string("normal")))) return *refused;
  } catch (const json::exception& e) {
    return bad(std::string("bad field type: ") + e.what());
  }
  pay.active = true;
  st.pay = std::move(pay);
  return JsonReply(200, {{"ok", true}});
}

// WeChat Pay changing its ways while the service runs (a platform certificate
// rotated mid-life): the keys, counters and recorded calls stay.
Reply ControlPayMode(State& st, const Request& req) {
  const json in = json::parse(req.body(), nullptr, false);
  if (!st.pay.active) return JsonReply(400, {{"error", "call /__control/pay first"}});
  if (!in.is_object() || !in.contains("mode") || !in["mode"].is_string()) {
    return JsonReply(400, {{"error", "body must be {\"mode\":\"..\"}"}});
  }
  if (auto refused = SetPayMode(st.pay, in["mode"].get<std::string>())) return *refused;
  return JsonReply(200, {{"ok", true}});
}

Reply ControlOverride(State& st, const Request& req) {
  const json in = json::parse(req.body(), nullptr, false);
  auto bad = [](std::string_view why) { return JsonReply(400, {{"error", why}}); };
  if (!in.is_object()) return bad("body must be a JSON object");
  const auto path = in.find("path");
  if (path == in.end() || !path->is_string() || !path->get<std::string>().starts_with("/") ||
      path->get<std::string>().starts_with("/__control/")) {
    return bad("path must be a string starting with / outside /__control/");
  }
  Reply r;
  try {
    r.status = in.value("status", 200u);
    if (r.status < 100 || r.status > 999) return bad("status must be 100..999");
    if (in.contains("content_type")) {
      const std::string ct = in["content_type"].get<std::string>();
      if (!ct.empty()) r.content_type = ct;
    } else {
      r.content_type = "application/json";
    }
    if (in.contains("body_base64")) {
      const auto decoded = Base64Decode(in["body_base64"].get<std::string>());
      if (!decoded) return bad("body_base64 is not Base64");
      r.body = *decoded;
    } else {
      r.body = in.value("body", std::string());
    }
    const json headers = in.value("headers", json::object());
    if (!headers.is_object()) return bad("headers must be an object");
    for (const auto& [name, value] : headers.items()) {
      r.headers.emplace_back(name, value.get<std::string>());
    }
    r.delay_ms = in.value("delay_ms", 0);
    if (r.delay_ms < 0 || r.delay_ms > 600000) return bad("delay_ms must be 0..600000");
    const std::string mode = in.value("mode", std::string("normal"));
    if (mode == "normal") {
      r.mode = Mode::kNormal;
    } else if (mode == "no_answer") {
      r.mode = Mode::kNoAnswer;
    } else if (mode == "close") {
      r.mode = Mode::kClose;
    } else if (mode == "truncate") {
      r.mode = Mode::kTruncate;
    } else {
      return bad("mode must be normal, no_answer, close or truncate");
    }
  } catch (const json::exception& e) {
    return bad(std::string("bad field type: ") + e.what());
  }
  st.overrides[path->get<std::string>()] = std::move(r);
  return JsonReply(200, {{"ok", true}});
}

Reply ControlCalls(const State& st) {
  json out = json::object();
  for (const auto& [path, rec] : st.calls) {
    out[path] = {{"count", rec.count},
                 {"last_query", rec.last_query},
                 {"last_body", rec.last_body},
                 {"last_headers", rec.last_headers},
                 {"last_connection", rec.last_connection}};
  }
  return JsonReply(200, out);
}

void Record(State& st, const std::string& path, std::string_view query, const Request& req,
            std::uint64_t connection) {
  CallRecord& rec = st.calls[path];
  ++rec.count;
  rec.last_connection = connection;
  rec.last_query = std::string(query);
  rec.last_body = req.body();
  rec.last_headers = json::object();
  for (const auto& field : req) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value(field.value());
    if (rec.last_headers.contains(name)) {
      value = rec.last_headers[name].get<std::string>() + ", " + value;
    }
    rec.last_headers[name] = value;
  }
}

Reply Handle(State& st, const Request& req, std::uint64_t connection) {
  const std::string_view target(req.target().data(), req.target().size());
  const size_t qmark = target.find('?');
  const std::string path(target.substr(0, qmark));
  const std::string_view query =
      qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);

  if (path == "/__control/reset") {
    if (req.method() != http::verb::post) return MethodNotAllowed();
    st.Reset();
    return JsonReply(200, {{"ok", true}});
  }
  if (path == "/__control/override") {
    if (req.method() != http::verb::post) return MethodNotAllowed();
    return ControlOverride(st, req);
  }
  if (path == "/__control/pay") {
    if (req.method() != http::verb::post) return MethodNotAllowed();
    return ControlPay(st, req);
  }
  if (path == "/__control/pay-mode") {
    if (req.method() != http::verb::post) return MethodNotAllowed();
    return ControlPayMode(st, req);
  }
  if (path == "/__control/calls") {
    if (req.method() != http::verb::get) return MethodNotAllowed();
    return ControlCalls(st);
  }

  Record(st, path, query, req, connection);
  if (const auto it = st.overrides.find(path); it != st.overrides.end()) {
    return it->second;
  }
  if (st.pay.active && path.starts_with("/v3/")) return SignedPay(st, req, path);
  const auto params = ParseQuery(query);
  if (path == "/sns/jscode2session") return Code2Session(st, req, params);
  if (path == "/cgi-bin/token") return AccessToken(st, req, params);
  if (path == "/wxa/getwxacodeunlimit") return WxaCodeUnlimit(st, req, params);
  if (path == "/v3/pay/transactions/jsapi") return JsapiPrepay(st, req);
  if (path.starts_with("/v3/")) return PayError(404, "NOT_FOUND", "资源不存在");
  return WxError(st, 40066, "invalid url");
}

// ---------------------------------------------------------------------------
// Connections

void CloseQuietly(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

// Reads and discards until the peer leaves (or the idle limit passes).
asio::awaitable<void> HoldUntilPeerLeaves(beast::tcp_stream& stream) {
  std::array<char, 4096> sink{};
  for (;;) {
    beast::error_code ec;
    stream.expires_after(kIdleTimeout);
    co_await stream.async_read_some(asio::buffer(sink),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> SendTruncated(beast::tcp_stream& stream, const Reply& r) {
  const size_t declared = r.body.empty() ? 1024 : r.body.size();
  std::string raw = "HTTP/1.1 " + std::to_string(r.status) + " " +
                    std::string(http::obsolete_reason(http::int_to_status(r.status))) + "\r\n";
  if (r.content_type) raw += "Content-Type: " + *r.content_type + "\r\n";
  for (const auto& [name, value] : r.headers) raw += name + ": " + value + "\r\n";
  raw += "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
  raw.append(r.body, 0, r.body.size() / 2);
  beast::error_code ec;
  stream.expires_after(kIdleTimeout);
  co_await asio::async_write(stream, asio::buffer(raw),
                             asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> Serve(tcp::socket socket, State& st) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const std::uint64_t connection = ++st.connections;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    parser.header_limit(kMaxRequestHeader);
    beast::error_code ec;
    stream.expires_after(kIdleTimeout);
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == beast::error::timeout) {
      break;
    }
    if (ec) {
      // Unparseable request: say so once, then drop the connection.
      http::response<http::string_body> bad{http::status::bad_request, 11};
      bad.set(http::field::content_type, "text/plain");
      bad.set(http::field::connection, "close");
      bad.body() = "bad request: " + ec.message();
      bad.prepare_payload();
      stream.expires_after(std::chrono::seconds(5));
      co_await http::async_write(stream, bad, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    const Request req = parser.release();
    Reply reply;
    try {
      reply = Handle(st, req, connection);
    } catch (const std::exception& e) {
      std::cerr << "handler failed: " << e.what() << std::endl;
      reply.status = 500;
      reply.content_type = "text/plain";
      reply.body = std::string("stand-in error: ") + e.what();
    }
    if (g_verbose) {
      const std::string_view target(req.target().data(), req.target().size());
      std::cerr << req.method_string() << ' ' << target.substr(0, target.find('?')) << " -> "
                << reply.status << std::endl;
    }

    if (reply.delay_ms > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(reply.delay_ms));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (reply.mode == Mode::kNoAnswer) {
      co_await HoldUntilPeerLeaves(stream);
      break;
    }
    if (reply.mode == Mode::kClose) break;
    if (reply.mode == Mode::kTruncate) {
      co_await SendTruncated(stream, reply);
      break;
    }

    http::response<http::string_body> res{http::status::ok, req.version()};
    res.result(reply.status);
    if (reply.content_type) res.set(http::field::content_type, *reply.content_type);
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.body() = reply.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    stream.expires_after(kIdleTimeout);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  CloseQuietly(stream);
}

asio::awaitable<void> Listen(tcp::acceptor& acceptor, State& st) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Typically out of descriptors: back off instead of spinning.
      std::cerr << "accept failed: " << ec.message() << std::endl;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket), st), asio::detached);
  }
}

int Usage() {
  std::cerr << "usage: wechat_standin [--port N] [--verbose]" << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port > 65535) return Usage();
    } else if (arg == "--verbose") {
      g_verbose = true;
    } else {
      return Usage();
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  try {
    asio::io_context ioc(1);
    tcp::acceptor acceptor(ioc);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                 static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);

    State state;
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const beast::error_code&, int) { ioc.stop(); });
    asio::co_spawn(ioc, Listen(acceptor, state), asio::detached);

    std::cout << "listening on 127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
    ioc.run();
  } catch (const std::exception& e) {
    std::cerr << "wechat_standin: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
