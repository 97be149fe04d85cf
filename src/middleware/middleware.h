#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frame/router.h"

namespace talent::middleware {

// Cross-origin headers on every answer; ends OPTIONS requests with 200.
Task<void> MiddlewareCORS(frame::Context& ctx, const frame::Next& next);
// Replaces the body of any answer with status 500 or more by one fixed line.
Task<void> ErrorHandler(frame::Context& ctx, const frame::Next& next);
// Refuses the same URI from the same address within one second.
Task<void> DuplicateVerify(frame::Context& ctx, const frame::Next& next);
// Refuses a request whose `Token` header names no login entry of its session.
Task<void> WxAuth(frame::Context& ctx, const frame::Next& next);

// The Access-Control-Allow-Origin value for a request (Origin, else the
// Referer cut before its last "/", else "*").
std::string AllowOrigin(const frame::Request& req);
// That value when `allowed` is empty or lists it; nothing otherwise (the
// answer then carries no cross-origin grant at all).
std::optional<std::string> CorsGrant(const frame::Request& req,
                                     const std::vector<std::string>& allowed);

inline constexpr std::string_view kErrorLine = "哎哟我去，服务器居然开小差了，请稍后再试吧！\n";

}  // namespace talent::middleware
