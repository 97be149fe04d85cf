/*
 * Looks up one member of the caller's login entry, which is found in the request's session under
 * the `Token` header's value. Both public methods only pick the member name; the shared coroutine
 * does the checks and answers each gap with its own error text.
 */
#include "frame/session_info.h"

#include <stdexcept>

#include "frame/session.h"

namespace talent::frame {
namespace {

Task<Result<std::string>> ReadMember(Context& ctx, std::string member) {
  const std::string token = ctx.req.headers.GetOr("Token");
  if (token.empty()) co_return Error{"not found info by token"};
  auto entry = co_await ctx.session.Get(token);
  // Redis being unreachable is an internal failure of the request, not an
  // answer of the operation.
  if (!entry) throw std::runtime_error("session read failed: " + entry.error().text);
  if (!*entry) co_return Error{"info in session not found"};
  const auto& map = **entry;
  if (!map.is_object()) co_return Error{"info in session is not a map"};
  auto it = map.find(member);
  if (it == map.end()) co_return Error{"session map not contains key " + member};
  if (it->is_string()) co_return it->get<std::string>();
  // A string comes back bare above, anything else as its JSON text: the number 42 gives "42", a
  // null member gives "null".
  co_return it->dump();
}

}  // namespace

Task<Result<std::string>> SessionTalentInfo::GetTalentIdFromSession(Context& ctx) {
  return ReadMember(ctx, "talentId");
}

Task<Result<std::string>> SessionTalentInfo::GetOpenIdFromSession(Context& ctx) {
  return ReadMember(ctx, "wxOpenId");
}

}  // namespace talent::frame
