#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talent::frame {

// Short decimal identifiers built from the local time, the tails of related
// identifiers and random digits. Nothing here checks for collisions: the
// primary keys of the tables storing them do. Draws come from a per-thread
// generator seeded once from the operating system's entropy source.
//
// The *At / *With variants take the clock and the draws as arguments so the
// layouts can be checked exactly; they throw std::invalid_argument when a
// draw is outside its range.
class GetUuid {
 public:
  // 9 digits: "2", hour (2 digits), minute (2 digits), draw below 10,000 (4 digits).
  static std::string GetTalentId();
  static std::string GetTalentIdAt(int hour, int minute, uint32_t draw);

  // 10 characters: last 2 of the campaign (project or selection) id, last 1 of
  // the enterprise id, last 2 of the talent id, draw below 100,000 (5 digits).
  // Throws std::invalid_argument when an input is shorter than it needs.
  static std::string GetTaskId(std::string_view campaign_id, std::string_view enterprise_id,
                               std::string_view talent_id);
  static std::string GetTaskIdWith(std::string_view campaign_id, std::string_view enterprise_id,
                                   std::string_view talent_id, uint32_t draw);

  // 10 characters: last 3 of project id + selection id joined, last 2 of the
  // talent id, draw below 100,000 (5 digits). Throws std::invalid_argument
  // when the joined ids have fewer than 3 characters or the talent id fewer than 2.
  static std::string GetTeamId(std::string_view project_id, std::string_view selection_id,
                               std::string_view talent_id);
  static std::string GetTeamIdWith(std::string_view project_id, std::string_view selection_id,
                                   std::string_view talent_id, uint32_t draw);

  // n random decimal digits; n < 0 throws std::invalid_argument.
  static std::string GetRandomString(int n);
  // Same, with each digit taken from `digit_draw` (must return 0..9).
  static std::string GetRandomStringWith(int n, const std::function<uint32_t()>& digit_draw);
};

class TypeTran {
 public:
  // Each text read as a signed decimal integer (optional '+' or '-'); anything
  // else (empty, spaces, letters, out of int64 range) becomes 0.
  static std::vector<int64_t> String2Int(const std::vector<std::string>& texts);
};

// `bytes` bytes from the cryptographic generator, as lowercase hex (twice as
// many characters). For secrets such as session ids; throws std::runtime_error
// if the generator fails.
std::string RandomHex(size_t bytes);

// A request id as a caller may send it in X-Request-Id: 1 to 64 characters
// of [A-Za-z0-9._-] (safe in a log line and a header as they are).
bool IsRequestId(std::string_view id);
// A fresh request id: 16 lowercase hex characters from a per-thread generator
// seeded from the operating system. It tells requests apart; it is no secret.
std::string NewRequestId();

}  // namespace talent::frame
