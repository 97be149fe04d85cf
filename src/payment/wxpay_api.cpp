/*
 * Handles one payment request: reads the description and amount from the parameters, has the
 * service place and sign the order, and answers with the result as JSON.
 */
#include <utility>

#include "frame/http_types.h"
#include "payment/wxpay_service.h"

namespace talent::payment {

Task<void> WxPay(frame::Context& ctx) {
  frame::FieldReader in(ctx.req.params(), frame::Source::kAny);
  WxPayRequestData req;
  req.description = in.Str("description");
  req.amount = in.Int("amount");
  if (in.error()) frame::ParamErr(ctx, *in.error());

  auto paid = co_await WxPayRequest(ctx, std::move(req.description), req.amount);
  if (!paid) frame::Code(ctx, paid.error());
  frame::SuccessWithData(ctx, paid->ToJson());
}

}  // namespace talent::payment
