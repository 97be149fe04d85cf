/*
 * Turns a description and an amount into the signed parameters a mini-program needs to open WeChat
 * Pay. The openid comes from the caller's session, the key and platform certificates from a
 * process-wide cache, and the prepay id from an order placed with a client built for this one
 * payment. That id is then signed with the same key the client received. Each step needs the
 * result of the one before, so the first failure ends the payment with its error.
 */
#include "payment/wxpay_service.h"

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "clients/http_client.h"
#include "common/blocking_pool.h"
#include "frame/ids.h"
#include "frame/log.h"
#include "frame/session_info.h"
#include "payment/merchant_cache.h"

namespace talent::payment {
namespace {

// The merchant key and its platform certificates, kept between payments.
MerchantCache& Merchants() {
  // Built on the first payment and shared by every thread that serves one; the cache does its own
  // locking.
  static MerchantCache merchants;
  return merchants;
}

}  // namespace

frame::Json WxPayResponseData::ToJson() const {
  frame::Json j = frame::Json::object();
  j["pay_sign"] = pay_sign;
  j["package"] = package;
  j["time_stamp"] = time_stamp;
  j["nonce_str"] = nonce_str;
  return j;
}

Result<std::string> GetSign(const std::vector<std::string>& texts,
                            const clients::MerchantKey& key) {
  std::string message;
  // The last text gets its newline too: {"a", "b"} is signed as "a\nb\n".
  for (const auto& t : texts) message.append(t).append("\n");
  auto sign = clients::SignSha256WithRsa(message, key);
  if (!sign) {
    frame::log::Std().error("sign error:{}", sign.error().text);
    return sign.error();
  }
  // Never the signature itself: a short fingerprint identifies it in the log.
  frame::log::Std().info("sign: fingerprint {}", clients::Fingerprint(*sign));
  return sign;
}

Task<Result<WxPayResponseData>> WxPayRequest(frame::Context& ctx, std::string description,
                                             int64_t amount) {
  auto openid = co_await frame::SessionTalentInfo::GetOpenIdFromSession(ctx);
  if (!openid) {
    frame::log::Std().error("get WxOpenId error:{}", openid.error().text);
    co_return Error{"get WxOpenId error:" + openid.error().text};
  }

  const clients::WechatPaySettings& merchant_settings = *ctx.app.components.wechat_pay;
  const std::string& appid = merchant_settings.appid;
  // A copy, because Create takes its settings by move and the shared ones serve other requests.
  clients::WechatPaySettings settings = merchant_settings;
  // Key reading and RSA signing leave the I/O threads.
  BlockingPool& pool = *ctx.app.components.blocking;
  // Get and its pool job hold this path by reference, so it must live until the await ends.
  const std::string key_path = merchant_settings.merchant_key_path;
  auto merchant = co_await Merchants().Get(key_path, pool);
  if (!merchant) {
    frame::log::Std().error("load merchant private key error:{}", merchant.error().text);
    co_return Error{"load merchant private key error:" + merchant.error().text};
  }
  // Held by `merchant` until the payment ends, whatever key the cache moves on to.
  const Merchant& kept = **merchant;
  // The key is copied since it signs again below; the certificates are shared, so what this client
  // downloads serves later payments too.
  clients::MerchantKey client_key = kept.key;
  std::shared_ptr<clients::PlatformCertificates> certificates = kept.certificates;
  auto client = co_await clients::WechatPayClient::Create(
      std::move(settings), std::move(client_key), ctx.http(), pool, std::move(certificates));
  if (!client) {
    frame::log::Std().error("new wechat pay client err:{}", client.error().text);
    co_return Error{"new wechat pay client err:" + client.error().text};
  }

  // One random string is both the order number and the signed nonce; WeChat Pay takes at most 32
  // characters for either.
  const std::string nonce = frame::GetUuid::GetRandomString(32);
  // Only the fields the order needs: no currency, time limit, attach, goods
  // tag, detail, scene or settlement information.
  nlohmann::ordered_json order = nlohmann::ordered_json::object();
  order["appid"] = appid;
  order["mchid"] = merchant_settings.mchid;
  order["description"] = description;
  order["out_trade_no"] = nonce;
  order["notify_url"] = merchant_settings.notify_url;
  // WeChat Pay counts the total in fen: 100 is one yuan.
  order["amount"]["total"] = amount;
  order["payer"]["openid"] = *openid;
  // With `replace`, invalid UTF-8 in the description becomes U+FFFD; the default handler would
  // throw.
  auto prepay = co_await client->JsapiPrepay(
      order.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!prepay) {
    frame::log::Std().error("jsapi prepay error:{}", prepay.error().text);
    co_return prepay.error();
  }
  frame::log::Std().info("prepay answer: prepay_id={}", prepay->prepay_id);
  frame::log::Std().info("prepay result: status={} request_id={} body={}", prepay->status,
                         prepay->request_id, prepay->body);

  WxPayResponseData out;
  out.package = "prepay_id=" + prepay->prepay_id;
  out.time_stamp = prepay->time_stamp;
  out.nonce_str = nonce;
  // WeChat rebuilds this text in the same order, so neither the order nor a character may differ
  // from what is answered.
  const std::vector<std::string> texts{appid, out.time_stamp, out.nonce_str, out.package};
  const clients::MerchantKey& merchant_key = kept.key;
  // Captured by reference: `texts` and `merchant` stay in this coroutine's frame while the job is
  // awaited.
  std::function<Result<std::string>()> sign = [&] { return GetSign(texts, merchant_key); };
  auto signature = co_await pool.Run(std::move(sign));
  if (!signature) co_return signature.error();  // GetSign logged it
  out.pay_sign = std::move(signature).value();
  co_return out;
}

}  // namespace talent::payment
