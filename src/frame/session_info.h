#pragma once

#include <string>

#include "common/result.h"
#include "common/task.h"
#include "frame/context.h"

namespace talent::frame {

// The caller as recorded by login: the entry under the `Token` header's value in
// the request's session. A service learns who calls it only from here.
struct SessionTalentInfo {
  static Task<Result<std::string>> GetTalentIdFromSession(Context& ctx);
  static Task<Result<std::string>> GetOpenIdFromSession(Context& ctx);
};

}  // namespace talent::frame
