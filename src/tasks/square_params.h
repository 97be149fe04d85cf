#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.h"
#include "frame/http_types.h"

// Request parameters of the two squares (projects and selections).
namespace talent::tasks {

// A list filter as the squares read it: absent (or an empty list, which
// filters nothing) gives no values; a present value that is not a list of
// texts is refused.
struct ListParam {
  bool valid = true;
  std::vector<std::string> values;
};

ListParam ReadListParam(const frame::Params& params, std::string_view key);

// Each text as a bound value, for an IN list.
std::vector<db::Value> TextValues(const std::vector<std::string>& texts);

// A page query parameter; anything unreadable counts as absent (-1).
int64_t PageParam(const frame::Params& params, std::string_view key);

}  // namespace talent::tasks
