#include "frame/session_info.h"

#include <stdexcept>

namespace talent::frame {
namespace {

Result<std::string> ReadMember(Context& ctx, const std::string& member) {
  const std::string token = ctx.req.headers.GetOr("Token");
  if (token.empty()) return Error{"not found info by token"};
  auto entry = ctx.session.Get(token);
  // Redis being unreachable is an internal failure of the request, not an
  // answer of the operation.
  if (!entry) throw std::runtime_error("session read failed: " + entry.error().text);
  if (!*entry) return Error{"info in session not found"};
  const auto& map = **entry;
  if (!map.is_object()) return Error{"info in session is not a map"};
  auto it = map.find(member);
  if (it == map.end()) return Error{"session map not contains key " + member};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

Result<std::string> SessionTalentInfo::GetTalentIdFromSession(Context& ctx) {
  return ReadMember(ctx, "talentId");
}

Result<std::string> SessionTalentInfo::GetOpenIdFromSession(Context& ctx) {
  return ReadMember(ctx, "wxOpenId");
}

}  // namespace talent::frame
