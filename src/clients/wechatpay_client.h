#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "clients/http_client.h"
#include "common/blocking_pool.h"
#include "common/result.h"
#include "common/task.h"

struct evp_pkey_st;
struct x509_st;

// A small WeChat Pay API v3 client: every request is signed with the merchant's
// key, every 2xx answer is verified with the platform certificate it names, and
// the platform certificates are downloaded (and refreshed on an unknown serial)
// by the client itself, into a set that clients may share.
namespace talent::metrics {
class Registry;
}

namespace talent::clients {

struct WechatPaySettings {
  std::string base_url = "https://api.mch.weixin.qq.com";
  std::string mchid;
  std::string serial_no;   // of the merchant's API certificate
  std::string api_v3_key;  // 32 bytes; decrypts the platform certificates
  // Where the merchant's private key (PEM) is read when a payment needs it.
  std::string merchant_key_path;
  // Fields of the orders, which the payment service writes: the mini-program
  // paid through, and where WeChat Pay sends its notifications.
  std::string appid;
  std::string notify_url;
  HttpClientConfig http;
  // Calls are counted here (by endpoint and outcome) when set.
  metrics::Registry* metrics = nullptr;
};

// The merchant's RSA private key; shared, read-only once loaded.
class MerchantKey {
 public:
  explicit MerchantKey(std::shared_ptr<evp_pkey_st> pkey) : pkey_(std::move(pkey)) {}
  evp_pkey_st* get() const { return pkey_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> pkey_;
};

// Blocking (file and CPU): run these on a BlockingPool, not on an I/O thread.
// Reads an RSA private key in PEM form (PKCS #8, or the older PKCS #1).
Result<MerchantKey> LoadMerchantPrivateKey(const std::string& path);
// RSASSA-PKCS1-v1_5 with SHA-256 over `message`, in standard Base64.
Result<std::string> SignSha256WithRsa(std::string_view message, const MerchantKey& key);

// A short, non-reversible tag of a signature or other secret-bearing text, for
// logs: the first 12 hex digits of its SHA-256.
std::string Fingerprint(std::string_view text);

// The platform certificates by serial (upper-case hex). Shared by the clients
// of every I/O thread, so that one download serves them all; readers take the
// current map and never see it change under them.
class PlatformCertificates {
 public:
  using Map = std::map<std::string, std::shared_ptr<x509_st>>;

  std::shared_ptr<const Map> Get() const;
  // Adds or replaces these serials; the others stay.
  void Merge(const Map& certs);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Map> certs_ = std::make_shared<const Map>();
};

struct PrepayAnswer {
  std::string prepay_id;
  std::string time_stamp;  // Unix seconds when the verified answer arrived
  long status = 0;
  std::string request_id;  // WeChat's Request-ID header
  std::string body;
};

class WechatPayClient {
 public:
  // Checks the settings and, when `certs` holds none yet (or is not given),
  // downloads the platform certificates into it. `http` and `pool` must
  // outlive the client; the client is used on `http`'s thread.
  static Task<Result<WechatPayClient>> Create(WechatPaySettings settings, MerchantKey key,
                                              HttpClient& http, BlockingPool& pool,
                                              std::shared_ptr<PlatformCertificates> certs = {});

  // POST /v3/pay/transactions/jsapi with the order as given (JSON text).
  Task<Result<PrepayAnswer>> JsapiPrepay(std::string order_json);

  size_t certificate_count() const { return certs_->Get()->size(); }

 private:
  WechatPayClient(WechatPaySettings settings, MerchantKey key, HttpClient& http, BlockingPool& pool,
                  std::shared_ptr<PlatformCertificates> certs);

  // Signs and sends one request; a non-2xx answer becomes an Error carrying
  // WeChat's error text. The 2xx answer is not verified yet.
  Task<Result<HttpResponse>> Send(std::string method, std::string path, std::string body);
  // Send, then verify the answer (refreshing the certificates once on an
  // unknown serial).
  Task<Result<HttpResponse>> Call(std::string method, std::string path, std::string body);
  Task<Status> DownloadCertificates();
  static Status Verify(const HttpResponse& r, const PlatformCertificates::Map& certs);

  WechatPaySettings settings_;
  MerchantKey key_;
  HttpClient* http_;
  BlockingPool* pool_;
  std::shared_ptr<PlatformCertificates> certs_;
};

}  // namespace talent::clients
