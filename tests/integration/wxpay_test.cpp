#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace talent::testing {
namespace {

using nlohmann::json;

constexpr const char* kPayPath = "/vorsee/c/api/t/wxpay/pay";
constexpr const char* kJsapi = "/v3/pay/transactions/jsapi";
constexpr const char* kCertificates = "/v3/certificates";
// The harness's configuration.
constexpr const char* kAppid = "wx-test-appid";
constexpr const char* kMchid = "1900000001";
constexpr const char* kMerchantSerial = "TESTSERIAL";
constexpr const char* kApiV3Key = "TESTAPIV3KEY0123456789abcdef0123";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

// Keys and certificates made for this run only, with the openssl tool.
struct TestKeys {
  std::string merchant_key;           // PKCS #8 PEM, what the server loads
  std::string merchant_public;        // PEM, what the stand-in verifies with
  std::string other_merchant_key;     // a key the stand-in does not know
  std::string other_merchant_public;  // ... until it is told this one
  std::vector<json> platform;         // {"private_key","certificate"}

  static const TestKeys& Get() {
    static const TestKeys keys = [] {
      const std::string dir =
          std::filesystem::temp_directory_path() / ("talent-pay-keys-" + Env::UniqueSuffix());
      std::filesystem::create_directories(dir);
      TestKeys k;
      for (const char* name : {"merchant", "other"}) {
        Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir + "/" +
            name + ".pem");
      }
      Run("openssl pkey -in " + dir + "/merchant.pem -pubout -out " + dir + "/merchant_pub.pem");
      Run("openssl pkey -in " + dir + "/other.pem -pubout -out " + dir + "/other_pub.pem");
      k.merchant_key = ReadText(dir + "/merchant.pem");
      k.merchant_public = ReadText(dir + "/merchant_pub.pem");
      k.other_merchant_key = ReadText(dir + "/other.pem");
      k.other_merchant_public = ReadText(dir + "/other_pub.pem");
      for (int i = 0; i < 2; ++i) {
        const std::string base = dir + "/platform" + std::to_string(i);
        Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=standin-platform-" +
            std::to_string(i) + " -keyout " + base + ".key -out " + base + ".crt");
        k.platform.push_back(
            {{"private_key", ReadText(base + ".key")}, {"certificate", ReadText(base + ".crt")}});
      }
      std::filesystem::remove_all(dir);
      return k;
    }();
    return keys;
  }
};

std::string KeyPath() { return Env::Get().server().dir() + "/apiclient_key.pem"; }

void WriteKey(const std::string& pem) {
  std::ofstream(KeyPath(), std::ios::binary | std::ios::trunc) << pem;
}

json Calls(const std::string& path) {
  const json calls = Env::Get().standin().Calls();
  return calls.contains(path) ? calls[path] : json{{"count", 0}};
}

HttpReply Pay(const Caller& c, const json& body) { return c.PostJson(kPayPath, body); }

bool VerifiesWithMerchantKey(const std::string& message, const std::string& signature_b64,
                             const std::string& pem = TestKeys::Get().merchant_public) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) throw std::runtime_error("merchant public key does not parse");
  std::string raw(signature_b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(signature_b64.data()),
                                static_cast<int>(signature_b64.size()));
  if (n < 0) return false;
  // 2048-bit RSA: 256 signature bytes; the decoder counts padding as zeros.
  raw.resize(256);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool ok =
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

class WxPay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestKeys::Get(); }
  void SetUp() override {
    caller_ = Env::Get().Login(code_);
    WriteKey(TestKeys::Get().merchant_key);
    Configure("normal", TestKeys::Get().merchant_public);
  }
  void TearDown() override {
    Env::Get().standin().Reset();
    std::filesystem::remove(KeyPath());
  }
  // Resets the stand-in and has it check and sign the pay calls.
  static void Configure(const std::string& mode, const std::string& merchant_public) {
    const TestKeys& k = TestKeys::Get();
    Env::Get().standin().Reset();
    const json settings = {{"merchant_public_key", merchant_public},
                           {"mchid", kMchid},
                           {"merchant_serial", kMerchantSerial},
                           {"api_v3_key", kApiV3Key},
                           {"platform", k.platform},
                           {"mode", mode}};
    const auto r = Http(Env::Get().standin().port(), "POST", "/__control/pay", settings.dump(),
                        {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // WeChat Pay changes its ways while the service runs; keys and counts stay.
  static void SwitchMode(const std::string& mode) {
    const auto r = Http(Env::Get().standin().port(), "POST", "/__control/pay-mode",
                        json{{"mode", mode}}.dump(), {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::string code_ = Env::UniqueCode("pay");
  Caller caller_;
};

TEST_F(WxPay, PrepayIsSignedAndAnswersTheRequestPaymentParameters) {
  const auto r = Pay(caller_, {{"description", "样品押金"}, {"amount", 1990}});
  ASSERT_EQ(r.status, 200);
  const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(r.body);
  ASSERT_EQ(answer["code"], 1) << r.body;
  EXPECT_EQ(answer["message"], "ok");
  const auto& data = answer["data"];
  EXPECT_EQ(Keys(data),
            (std::vector<std::string>{"pay_sign", "package", "time_stamp", "nonce_str"}));

  // The order exactly as placed: these fields and no others.
  const json jsapi = Calls(kJsapi);
  ASSERT_EQ(jsapi["count"], 1);
  const json order = json::parse(jsapi["last_body"].get<std::string>());
  const json expected = {{"appid", kAppid},
                         {"mchid", kMchid},
                         {"description", "样品押金"},
                         {"out_trade_no", data["nonce_str"].get<std::string>()},
                         {"notify_url", "https://notify.example.com/wxpay"},
                         {"amount", {{"total", 1990}}},
                         {"payer", {{"openid", "standin-openid-" + code_}}}};
  EXPECT_EQ(order, expected);
  // The stand-in accepted the merchant signature of both calls.
  EXPECT_EQ(Calls(kCertificates)["count"], 1);

  const std::string nonce = data["nonce_str"];
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
  const std::string package = data["package"];
  EXPECT_TRUE(package.starts_with("prepay_id=wx")) << package;
  const std::string stamp = data["time_stamp"];
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  // Seconds, not milliseconds: within a day of this clock.
  EXPECT_LT(std::llabs(std::atoll(stamp.c_str()) - static_cast<long long>(std::time(nullptr))),
            86400);

  const std::string pay_sign = data["pay_sign"];
  EXPECT_TRUE(VerifiesWithMerchantKey(
      std::string(kAppid) + "\n" + stamp + "\n" + nonce + "\n" + package + "\n", pay_sign));
  // Another order of the four values does not verify: the order is part of it.
  EXPECT_FALSE(VerifiesWithMerchantKey(
      stamp + "\n" + std::string(kAppid) + "\n" + nonce + "\n" + package + "\n", pay_sign));

  // The standard log names the call but carries no key and no whole signature.
  const std::string log = Env::Get().server().StderrText();
  EXPECT_NE(log.find("prepay_id=" + package.substr(10)), std::string::npos);
  EXPECT_EQ(log.find(pay_sign), std::string::npos);
  EXPECT_EQ(log.find(kApiV3Key), std::string::npos);
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(WxPay, RotatedPlatformCertificateIsFetchedAgain) {
  Configure("rotate", TestKeys::Get().merchant_public);
  const auto r = Pay(caller_, {{"description", "d"}, {"amount", 1}});
  const json answer = r.Json();
  EXPECT_EQ(answer["code"], 1) << r.body;
  EXPECT_EQ(Calls(kCertificates)["count"], 2);
}

// The certificates are downloaded once for all payments, and once more when
// WeChat Pay answers with a certificate that was rotated in since.
TEST_F(WxPay, CertificatesAreDownloadedOnceAndAgainOnlyOnRotation) {
  for (int i = 0; i < 2; ++i) {
    const auto r = Pay(caller_, {{"description", "d"}, {"amount", 5}});
    EXPECT_EQ(r.Json()["code"], 1) << r.body;
  }
  EXPECT_EQ(Calls(kCertificates)["count"], 1);
  EXPECT_EQ(Calls(kJsapi)["count"], 2);

  SwitchMode("rotate");
  for (int i = 0; i < 2; ++i) {
    const auto r = Pay(caller_, {{"description", "d"}, {"amount", 5}});
    EXPECT_EQ(r.Json()["code"], 1) << r.body;
  }
  EXPECT_EQ(Calls(kCertificates)["count"], 2);
  EXPECT_EQ(Calls(kJsapi)["count"], 4);
}

// A new key file is read by the next payment: WeChat Pay, which now knows only
// the new key, accepts its calls, and the answer is signed with it.
TEST_F(WxPay, ReplacedKeyFileIsUsedByTheNextPayment) {
  ASSERT_EQ(Pay(caller_, {{"description", "d"}, {"amount", 5}}).Json()["code"], 1);
  Configure("normal", TestKeys::Get().other_merchant_public);
  WriteKey(TestKeys::Get().other_merchant_key);

  const auto r = Pay(caller_, {{"description", "d"}, {"amount", 5}});
  const json answer = r.Json();
  ASSERT_EQ(answer["code"], 1) << r.body;
  const auto& data = answer["data"];
  const std::string message = std::string(kAppid) + "\n" + data["time_stamp"].get<std::string>() +
                              "\n" + data["nonce_str"].get<std::string>() + "\n" +
                              data["package"].get<std::string>() + "\n";
  EXPECT_TRUE(
      VerifiesWithMerchantKey(message, data["pay_sign"], TestKeys::Get().other_merchant_public));
}

// Every refusal answers code 0 with a text and no data; the order, when placed,
// reached the stand-in as sent.
TEST_F(WxPay, RefusalsAnswerCodeZeroWithTheirText) {
  struct Case {
    std::string name;
    std::string mode;
    json body;
    std::string message_part;
    int certificate_downloads;
    int orders;
    bool other_merchant_key = false;
  };
  const std::vector<Case> cases = {
      {"amount 0 is passed on and refused by WeChat Pay",
       "normal",
       {{"description", "d"}, {"amount", 0}},
       "wechat pay answered 400 PARAM_ERROR: 总金额”规则校验失败,值低于最小值 1",
       1,
       1},
      {"forged answer signature",
       "bad_signature",
       {{"description", "d"}, {"amount", 5}},
       "wechat pay answer not verified: answer signature does not verify",
       1,
       1},
      {"stale answer time stamp",
       "stale_timestamp",
       {{"description", "d"}, {"amount", 5}},
       "wechat pay answer not verified: answer time stamp",
       1,
       1},
      {"serial never listed, even after a refresh",
       "unknown_serial",
       {{"description", "d"}, {"amount", 5}},
       "wechat pay answer not verified: no platform certificate with serial",
       2,
       1},
      {"merchant key unknown to WeChat Pay",
       "normal",
       {{"description", "d"}, {"amount", 5}},
       "new wechat pay client err:download platform certificates: wechat pay answered 401 "
       "SIGN_ERROR: 错误的签名,验签失败",
       1,
       0,
       true},
      {"amount that is not a number",
       "normal",
       {{"description", "d"}, {"amount", "abc"}},
       "amount",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.mode, TestKeys::Get().merchant_public);
    WriteKey(c.other_merchant_key ? TestKeys::Get().other_merchant_key
                                  : TestKeys::Get().merchant_key);
    const auto r = Pay(caller_, c.body);
    ASSERT_EQ(r.status, 200);
    const json answer = r.Json();
    EXPECT_EQ(answer["code"], 0) << r.body;
    EXPECT_NE(answer.value("message", std::string()).find(c.message_part), std::string::npos)
        << r.body;
    EXPECT_FALSE(answer.contains("data")) << r.body;
    EXPECT_EQ(Calls(kCertificates)["count"], c.certificate_downloads);
    EXPECT_EQ(Calls(kJsapi)["count"], c.orders);
  }
  // The amount went to WeChat Pay unchanged.
  Configure("normal", TestKeys::Get().merchant_public);
  WriteKey(TestKeys::Get().merchant_key);
  Pay(caller_, {{"description", "d"}, {"amount", 0}});
  EXPECT_EQ(json::parse(Calls(kJsapi)["last_body"].get<std::string>())["amount"]["total"], 0);
}

TEST_F(WxPay, ProxyPageIsAnsweredAsText) {
  Env::Get().standin().Override({{"path", kJsapi},
                                 {"status", 502},
                                 {"content_type", "text/html"},
                                 {"body", "<html><body>502 Bad Gateway</body></html>"}});
  const json answer = Pay(caller_, {{"description", "d"}, {"amount", 5}}).Json();
  EXPECT_EQ(answer["code"], 0);
  EXPECT_EQ(answer["message"],
            "wechat pay answered 502: <html><body>502 Bad Gateway</body></html>");
}

// A key that cannot be loaded ends only that request: nothing reaches WeChat
// Pay, and the next payment with a good key succeeds.
TEST_F(WxPay, UnloadableKeyFileEndsOnlyTheRequest) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, "No such file or directory"},
      {"not a key", "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(KeyPath());
    if (c.file) WriteKey(*c.file);
    const json answer = Pay(caller_, {{"description", "d"}, {"amount", 5}}).Json();
    EXPECT_EQ(answer["code"], 0);
    const std::string message = answer.value("message", std::string());
    EXPECT_TRUE(message.starts_with("load merchant private key error:")) << message;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    EXPECT_EQ(Calls(kCertificates)["count"], 0);
    EXPECT_EQ(Calls(kJsapi)["count"], 0);
  }
  WriteKey(TestKeys::Get().merchant_key);
  EXPECT_EQ(Pay(caller_, {{"description", "d"}, {"amount", 5}}).Json()["code"], 1);
}

TEST_F(WxPay, WithoutLoginTheGuardRefuses) {
  const auto r = Http(
      Env::Get().port(), "POST", kPayPath + std::string("?_r=") + Env::UniqueSuffix(),
      json{{"description", "d"}, {"amount", 5}}.dump(), {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), (json{{"code", 403}, {"msg", "请重新登录"}}));
  EXPECT_EQ(Calls(kJsapi)["count"], 0);
}

}  // namespace
}  // namespace talent::testing
