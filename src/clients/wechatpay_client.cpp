/*
 * Signs requests to the WeChat Pay v3 API with the merchant's RSA key and returns a successful
 * answer to callers once its signature matches a platform certificate. Create checks the settings
 * and fills an empty certificate set; after that JsapiPrepay goes through Call, which uses Send
 * for signing and transport and Verify for the answer. DownloadCertificates uses Send directly,
 * because Call may itself start a download. Signing runs on the blocking pool, while verifying and
 * decrypting run inline in the coroutine. The certificate set may be shared between clients and is
 * replaced as a whole under its mutex.
 */
#include "clients/wechatpay_client.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/wechat_client.h"
#include "common/metrics.h"

namespace talent::clients {
namespace {

// Names the algorithm to the server, so it has to agree with what SignSha256WithRsa produces.
constexpr std::string_view kAuthScheme = "WECHATPAY2-SHA256-RSA2048";
constexpr std::string_view kCertificatesPath = "/v3/certificates";
constexpr std::string_view kJsapiPath = "/v3/pay/transactions/jsapi";
constexpr std::string_view kUserAgent = "talent-server/1.0 (wechatpay-apiv3)";
// The limit itself is already too far: a gap of 299 seconds passes, one of 300 is refused.
constexpr int64_t kMaxClockSkewS = 5 * 60;
constexpr size_t kMaxErrorBodyInText = 200;

// The most recent OpenSSL reason, or `fallback` when the queue is empty.
std::string OpensslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  // The queue belongs to the thread, so entries left behind would turn up in the message of a
  // later, unrelated failure.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string Base64Encode(std::string_view in) {
  // Four characters for each started group of three bytes: a 256-byte signature gives 4 * 86 =
  // 344. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  if (in.empty()) return std::string();
  if (in.size() % 4 != 0) return std::nullopt;
  // Sized for the unpadded case, then cut. "QUJDRA==" has 8 characters, so 6 bytes are decoded,
  // and the two padding signs bring that down to the 4 bytes of "ABCD". Without the cut, a
  // 256-byte signature would come out as 258 bytes and fail to verify.
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string RandomAlnum(size_t n) {
  static constexpr std::string_view kChars =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::vector<unsigned char> raw(n);
  // Failure is thrown, not returned as an Error, and Send does not catch it.
  if (RAND_bytes(raw.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random generator failed");
  }
  std::string out;
  out.reserve(n);
  // 62 does not divide 256; the slight bias is harmless for a nonce.
  for (const unsigned char b : raw) out += kChars[b % kChars.size()];
  return out;
}

// These stateless deleters let unique_ptr release OpenSSL objects on every return path.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::shared_ptr<X509> ParseCertificate(std::string_view pem) {
  // The BIO reads the caller's bytes in place, so pem must stay alive until parsing ends. Only the
  // first certificate in the text is read.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) return nullptr;
  return std::shared_ptr<X509>(cert, X509_free);
}

// BN_bn2hex writes upper-case digits in whole bytes, so serial 10 becomes "0A". The result is
// compared as text with the listed serial_no and looked up by the Wechatpay-Serial header, so case
// and leading zeros matter. A failed conversion gives an empty string.
std::string SerialHex(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  if (!bn) return {};
  char* hex = BN_bn2hex(bn);
  std::string out = hex ? hex : "";
  // OpenSSL allocated this buffer, so it must be released with OPENSSL_free once it has been
  // copied.
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// False covers a wrong signature and a failed setup alike; callers can't tell them apart.
bool VerifySha256WithRsa(EVP_PKEY* pub, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pub) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  // A mismatch can leave entries in the thread's error queue, which OpensslError would later
  // report for something else.
  ERR_clear_error();
  return ok;
}

// AEAD_AES_256_GCM of the certificate envelope: the last 16 bytes are the tag.
Result<std::string> DecryptAes256Gcm(std::string_view key, std::string_view nonce,
                                     std::string_view aad, std::string_view ciphertext_b64) {
  const auto sealed = Base64Decode(ciphertext_b64);
  if (!sealed || sealed->size() < 16) return Error{"ciphertext is not Base64 of sealed data"};
  // With 1516 decoded bytes, the first 1500 are text and the last 16 the tag; exactly 16 bytes
  // mean an empty text.
  const size_t text_len = sealed->size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string plain(text_len, '\0');
  int len = 0;
  int tail = 0;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // The order is fixed by the cipher API: choose the cipher, set the nonce length, then give key
  // and nonce, then the associated data (null output), then the ciphertext. The tag must be set
  // before the final step, which compares it, so plain counts for nothing until that step
  // succeeds. The key's length is not passed along: OpenSSL reads 32 bytes from it, which Create
  // has checked.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, u(*sealed),
                        static_cast<int>(text_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<char*>(sealed->data() + text_len)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) ==
          1;
  ERR_clear_error();
  if (!ok) return Error{"certificate does not decrypt under the APIv3 key"};
  return plain;
}

// Absolute URL minus scheme and host: what the signature covers.
std::string CanonicalUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return path == std::string_view::npos ? "/" : std::string(url.substr(path));
}

// Control characters and invalid bytes of a proxy's page must not reach the
// client's JSON or the log as raw bytes.
std::string Printable(std::string_view s) {
  std::string out;
  for (const char c : s.substr(0, kMaxErrorBodyInText)) {
    out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  return out;
}

Error AnswerError(const HttpResponse& r) {
  // Without exceptions, a body that is not JSON parses to a discarded value. is_object() is then
  // false, and the answer falls through to the plain-text forms below.
  const auto j = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  const std::string status = std::to_string(r.status);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    // A 400 with code "PARAM_ERROR" and message "bad" reads "wechat pay answered 400 PARAM_ERROR:
    // bad". The status is also stored as a number in the Error, so callers need not parse the
    // text.
    std::string text = "wechat pay answered " + status;
    if (j.contains("code") && j["code"].is_string()) text += " " + j["code"].get<std::string>();
    text += ": " + j["message"].get<std::string>();
    return Error{std::move(text), static_cast<int>(r.status)};
  }
  if (r.body.empty()) {
    return Error{"wechat pay answered " + status + " with no body", static_cast<int>(r.status)};
  }
  return Error{"wechat pay answered " + status + ": " + Printable(r.body),
               static_cast<int>(r.status)};
}

}  // namespace

Result<MerchantKey> LoadMerchantPrivateKey(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f)
    return Error{"open key file: " + std::error_code(errno, std::generic_category()).message()};
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!pkey) return Error{"read key file: " + OpensslError("not a PEM private key")};
  // Ownership is taken before the type check so that a refused key is freed as well.
  std::shared_ptr<EVP_PKEY> owned(pkey, EVP_PKEY_free);
  // An EC key would sign without complaint, but not with the algorithm that kAuthScheme announces.
  if (!EVP_PKEY_is_a(pkey, "RSA")) return Error{"read key file: not an RSA key"};
  return MerchantKey(std::move(owned));
}

Result<std::string> SignSha256WithRsa(std::string_view message, const MerchantKey& key) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The call with a null buffer only asks for the largest signature size and does not consume the
  // message. The second call signs and sets len to the size really written, 256 bytes for a
  // 2048-bit key.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return Error{"sign: " + OpensslError("cannot start")};
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return Error{"sign: " + OpensslError("failed")};
  }
  sig.resize(len);
  return Base64Encode(sig);
}

std::string Fingerprint(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Six bytes give twelve digits, high half first: 0x3f becomes "3f". If the digest fails before
  // len is set, the loop does not run and the result is empty.
  for (unsigned int i = 0; i < 6 && i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::shared_ptr<const PlatformCertificates::Map> PlatformCertificates::Get() const {
  // The lock covers just the copy of the pointer. A published map is not modified again, so the
  // caller can read it without the lock for as long as it holds the pointer.
  const std::lock_guard lock(mu_);
  return certs_;
}

void PlatformCertificates::Merge(const Map& certs) {
  // Copying, changing and publishing happen under one lock; otherwise two merges at the same time
  // could each start from the old map, and the later one would drop the other's certificates.
  const std::lock_guard lock(mu_);
  auto merged = std::make_shared<Map>(*certs_);
  for (const auto& [serial, cert] : certs) (*merged)[serial] = cert;
  // Readers that still hold the previous map keep it alive until they let go of it.
  certs_ = std::move(merged);
}

WechatPayClient::WechatPayClient(WechatPaySettings settings, MerchantKey key, HttpClient& http,
                                 BlockingPool& pool, std::shared_ptr<PlatformCertificates> certs)
    : settings_(std::move(settings)),
      key_(std::move(key)),
      http_(&http),
      pool_(&pool),
      certs_(std::move(certs)) {
  // The base URL's path also enters the signature, so a doubled slash would be signed as well as
  // sent.
  while (!settings_.base_url.empty() && settings_.base_url.back() == '/') {
    settings_.base_url.pop_back();
  }
}

Task<Result<WechatPayClient>> WechatPayClient::Create(WechatPaySettings settings, MerchantKey key,
                                                      HttpClient& http, BlockingPool& pool,
                                                      std::shared_ptr<PlatformCertificates> certs) {
  if (settings.mchid.empty()) co_return Error{"merchant id is not set"};
  if (settings.serial_no.empty()) co_return Error{"merchant certificate serial is not set"};
  // DecryptAes256Gcm relies on this length, as it hands over only a pointer to the key.
  if (settings.api_v3_key.size() != 32) co_return Error{"APIv3 key must be 32 bytes"};
  if (!key.get()) co_return Error{"merchant private key is not loaded"};
  if (!certs) certs = std::make_shared<PlatformCertificates>();
  WechatPayClient client(std::move(settings), std::move(key), http, pool, std::move(certs));
  // A set that another client has filled makes the download unnecessary. Two clients created at
  // once may both find it empty and both download; Merge then just writes the same serials twice.
  if (client.certs_->Get()->empty()) {
    const Status downloaded = co_await client.DownloadCertificates();
    if (!downloaded) co_return Error{"download platform certificates: " + downloaded.error().text};
  }
  co_return std::move(client);
}

Task<Result<HttpResponse>> WechatPayClient::Send(std::string method, std::string path,
                                                 std::string body) {
  const std::string url = settings_.base_url + path;
  const std::string timestamp = std::to_string(std::time(nullptr));
  const std::string nonce = RandomAlnum(32);
  // Five parts, each closed by a newline, even an empty body: the certificate request ends in
  // nonce, newline, newline. The body must be posted byte for byte as signed here.
  const std::string message =
      method + "\n" + CanonicalUrl(url) + "\n" + timestamp + "\n" + nonce + "\n" + body + "\n";
  // The lambda borrows message and key_. That works because the coroutine stays suspended, with
  // its frame alive, until the pool has run the job.
  std::function<Result<std::string>()> sign = [&] { return SignSha256WithRsa(message, key_); };
  auto signature = co_await pool_->Run(std::move(sign));
  if (!signature) co_return signature.error();

  HttpHeaders headers;
  // Nonce and timestamp must be the very strings that went into the message, since the server
  // rebuilds it from this header. serial_no tells it which merchant certificate to check with.
  headers.emplace_back("Authorization", std::string(kAuthScheme) + " mchid=\"" + settings_.mchid +
                                            "\",nonce_str=\"" + nonce + "\",timestamp=\"" +
                                            timestamp + "\",serial_no=\"" + settings_.serial_no +
                                            "\",signature=\"" + *signature + "\"");
  headers.emplace_back("Accept", "application/json");
  headers.emplace_back("User-Agent", std::string(kUserAgent));
  // Taken after signing, so time spent waiting for the pool does not count as WeChat's.
  const auto start = std::chrono::steady_clock::now();
  std::optional<Result<HttpResponse>> answer;
  // method must be "GET" or "POST": it is signed as given, but whatever is not GET goes out as a
  // POST.
  if (method == "GET") {
    answer.emplace(co_await http_->Get(url, settings_.http, std::move(headers)));
  } else {
    answer.emplace(co_await http_->Post(url, "application/json", std::move(body), settings_.http,
                                        std::move(headers)));
  }
  Result<HttpResponse>& r = *answer;
  const auto took = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  if (settings_.metrics) {
    // A label names one of the fixed endpoints, never a path as sent.
    const std::string_view endpoint = path == kCertificatesPath ? kCertificatesPath
                                      : path == kJsapiPath      ? kJsapiPath
                                                                : "other";
    settings_.metrics->Outgoing(metrics::Peer::kWechatPay, endpoint,
                                static_cast<metrics::Outcome>(OutcomeOf(r)), took);
  }
  if (!r) {
    spdlog::warn("wechat pay {} {}: {} after {} ms", method, path, r.error().text, ms);
    co_return r.error();
  }
  spdlog::debug("wechat pay {} {}: status {}, {} bytes, {} ms", method, path, r->status,
                r->body.size(), ms);
  // Tested before the status, because a cut-off error body can't be relied on to parse. Past the
  // next check the answer is a complete 2xx, which callers rely on.
  if (r->body_incomplete) co_return Error{"wechat pay answer broke off"};
  if (r->status < 200 || r->status >= 300) co_return AnswerError(*r);
  co_return std::move(r);
}

// The certificates are a parameter, not read from certs_, so that DownloadCertificates can check a
// list against certificates it has not published yet.
Status WechatPayClient::Verify(const HttpResponse& r, const PlatformCertificates::Map& certs) {
  const std::string timestamp = r.Header("Wechatpay-Timestamp");
  const std::string nonce = r.Header("Wechatpay-Nonce");
  const std::string signature = r.Header("Wechatpay-Signature");
  const std::string serial = r.Header("Wechatpay-Serial");
  for (const auto& [name, value] :
       {std::pair{"Wechatpay-Timestamp", &timestamp}, std::pair{"Wechatpay-Nonce", &nonce},
        std::pair{"Wechatpay-Signature", &signature}, std::pair{"Wechatpay-Serial", &serial}}) {
    if (value->empty()) return Error{std::string("answer has no ") + name + " header"};
  }
  int64_t stamp = 0;
  const char* end = timestamp.data() + timestamp.size();
  const auto parsed = std::from_chars(timestamp.data(), end, stamp);
  // from_chars stops at the first character that doesn't fit, so "123abc" parses as 123 with ptr
  // short of the end. Both tests are needed to refuse it; a number too large for int64_t shows in
  // ec.
  if (parsed.ec != std::errc() || parsed.ptr != end) {
    return Error{"answer time stamp is not a number"};
  }
  if (std::llabs(static_cast<long long>(std::time(nullptr)) - stamp) >= kMaxClockSkewS) {
    return Error{"answer time stamp " + timestamp + " is 5 minutes or more from now"};
  }
  const auto cert = certs.find(serial);
  if (cert == certs.end()) return Error{"no platform certificate with serial " + serial};
  const auto raw = Base64Decode(signature);
  if (!raw) return Error{"answer signature is not Base64"};
  // The key is borrowed from the certificate and must not be freed here.
  EVP_PKEY* pub = X509_get0_pubkey(cert->second.get());
  // Signed are the header texts as received and the raw body, each followed by a newline.
  // Formatting the parsed number again could change the bytes.
  if (!pub || !VerifySha256WithRsa(pub, timestamp + "\n" + nonce + "\n" + r.body + "\n", *raw)) {
    return Error{"answer signature does not verify (signature " + Fingerprint(signature) + ")"};
  }
  return Status::Ok();
}

Task<Result<HttpResponse>> WechatPayClient::Call(std::string method, std::string path,
                                                 std::string body) {
  auto r = co_await Send(method, path, std::move(body));
  if (!r) co_return r.error();
  // A serial not seen yet is a rotated platform certificate: fetch the list
  // once more before calling the answer forged.
  if (const std::string serial = r->Header("Wechatpay-Serial");
      !serial.empty() && !certs_->Get()->contains(serial)) {
    spdlog::info("wechat pay: unknown platform serial {}, refreshing certificates", serial);
    // The request is not sent again: r is kept during the download and then checked against the
    // new set, so an order is posted once.
    const Status refreshed = co_await DownloadCertificates();
    if (!refreshed) co_return Error{"refresh platform certificates: " + refreshed.error().text};
  }
  // The set is fetched anew because a refresh publishes another map. The temporary pointer keeps
  // that map alive until Verify returns. A serial that is still unknown is refused there, with no
  // second refresh.
  const Status verified = Verify(*r, *certs_->Get());
  if (!verified) co_return Error{"wechat pay answer not verified: " + verified.error().text};
  co_return r;
}

Task<Status> WechatPayClient::DownloadCertificates() {
  auto r = co_await Send("GET", std::string(kCertificatesPath), "");
  if (!r) co_return r.error();
  const auto j = nlohmann::json::parse(r->body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_array()) {
    co_return Error{"certificate list is not {\"data\":[...]}"};
  }
  // A private copy, so a bad entry or a failed check further down leaves the shared set as it was.
  // Starting from the known certificates also lets a list verify when its signer is already known
  // but not listed.
  PlatformCertificates::Map merged = *certs_->Get();
  for (const auto& item : j["data"]) {
    if (!item.is_object() || !item.contains("encrypt_certificate")) {
      co_return Error{"certificate entry has no encrypt_certificate"};
    }
    const auto& enc = item["encrypt_certificate"];
    const std::string nonce = enc.value("nonce", std::string());
    const std::string aad = enc.value("associated_data", std::string());
    const std::string ciphertext = enc.value("ciphertext", std::string());
    auto pem = DecryptAes256Gcm(settings_.api_v3_key, nonce, aad, ciphertext);
    if (!pem) co_return pem.error();
    auto cert = ParseCertificate(*pem);
    if (!cert) co_return Error{"decrypted certificate is not PEM X.509"};
    std::string serial = SerialHex(cert.get());
    // The map key comes from the certificate itself; the listed serial_no merely has to match it,
    // in upper-case hex.
    if (item.value("serial_no", std::string()) != serial) {
      co_return Error{"certificate serial " + serial + " differs from its listed serial_no"};
    }
    merged[std::move(serial)] = std::move(cert);
  }
  // The list's own signature can only be checked with the certificates it
  // brings; the AES-GCM tag under the APIv3 key is what makes them trusted.
  // Only a verified list is kept.
  const Status verified = Verify(*r, merged);
  if (!verified) co_return Error{"certificate list not verified: " + verified.error().text};
  // Merged and not assigned, so certificates that another client added in the meantime stay.
  certs_->Merge(merged);
  co_return Status::Ok();
}

Task<Result<PrepayAnswer>> WechatPayClient::JsapiPrepay(std::string order_json) {
  auto r = co_await Call("POST", std::string(kJsapiPath), std::move(order_json));
  if (!r) co_return r.error();
  const auto j = nlohmann::json::parse(r->body, nullptr, /*allow_exceptions=*/false);
  // The order of the tests matters: get<std::string>() throws on a member that is not a string.
  if (!j.is_object() || !j.contains("prepay_id") || !j["prepay_id"].is_string() ||
      j["prepay_id"].get<std::string>().empty()) {
    co_return Error{"wechat pay answer has no prepay_id"};
  }
  PrepayAnswer out;
  out.prepay_id = j["prepay_id"].get<std::string>();
  out.time_stamp = std::to_string(std::time(nullptr));
  out.status = r->status;
  out.request_id = r->Header("Request-ID");
  out.body = r->body;
  co_return out;
}

}  // namespace talent::clients
