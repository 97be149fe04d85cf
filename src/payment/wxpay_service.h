#pragma once

#include <string>
#include <vector>

#include "clients/wechatpay_client.h"
#include "common/result.h"
#include "common/task.h"
#include "frame/context.h"
#include "frame/envelope.h"

// Payment: the WeChat Pay JSAPI prepay of a logged-in talent.
namespace talent::payment {

struct WxPayRequestData {
  std::string description;
  int64_t amount = 0;
};

// The parameters the mini-program passes to its payment call.
struct WxPayResponseData {
  std::string pay_sign;
  std::string package;
  std::string time_stamp;
  std::string nonce_str;
  frame::Json ToJson() const;
};

// Places the order for the caller's openid and signs the answer.
Task<Result<WxPayResponseData>> WxPayRequest(frame::Context& ctx, std::string description,
                                             int64_t amount);

// Each text followed by "\n", signed RSA-SHA256 (PKCS #1 v1.5), Base64. Blocking:
// run it on a BlockingPool.
Result<std::string> GetSign(const std::vector<std::string>& texts, const clients::MerchantKey& key);

// POST /vorsee/c/api/t/wxpay/pay (`WxPay` of `wxPayApi`), system envelope.
Task<void> WxPay(frame::Context& ctx);

}  // namespace talent::payment
