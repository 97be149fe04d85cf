/*
 * Builds numeric identifiers from fixed-width pieces, and also makes random strings, request ids
 * and lenient integer lists. Each numeric id has a public method that draws a random number and a
 * partner that takes the draw as an argument, so the same inputs give the same id. Inputs that
 * would break the fixed width are rejected with exceptions. Draws come from a per-thread
 * generator, except in RandomHex, which uses OpenSSL's cryptographic one.
 */
#include "frame/ids.h"

#include <openssl/rand.h>

#include <charconv>
#include <climits>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string>

namespace talent::frame {

namespace {

// Each bound fixes the width of the padded draw: below 10,000 fits four digits, below 100,000 fits
// five. Change a bound and its AppendPadded width together.
constexpr uint32_t kTalentDrawBound = 10'000;
constexpr uint32_t kTaskDrawBound = 100'000;

// One generator per thread, seeded once from the OS entropy source, so that
// concurrent calls neither share state nor repeat each other's draws.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return gen;
}

// The distribution includes both ends, hence bound - 1. The bound must be at least 1, since 0
// would wrap to the largest uint32_t.
uint32_t Draw(uint32_t bound) {
  std::uniform_int_distribution<uint32_t> dist(0, bound - 1);
  return dist(Generator());
}

void CheckDraw(uint32_t draw, uint32_t bound) {
  if (draw >= bound) {
    throw std::invalid_argument("identifier draw " + std::to_string(draw) + " is not below " +
                                std::to_string(bound));
  }
}

// Pads but never cuts: 37 at width 4 gives "0037", while a longer number would lengthen the id.
// Callers check the range first.
void AppendPadded(std::string& out, uint32_t v, size_t width) {
  const std::string digits = std::to_string(v);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out.append(digits);
}

// Returns a view into s, so the caller must copy it while s is alive. Text shorter than n throws,
// because padding or a short piece would shift the later digits.
std::string_view Tail(std::string_view s, size_t n, const char* what) {
  if (s.size() < n) {
    throw std::invalid_argument(std::string(what) + " needs at least " + std::to_string(n) +
                                " characters, got \"" + std::string(s) + "\"");
  }
  return s.substr(s.size() - n);
}

}  // namespace

std::string GetUuid::GetTalentId() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, so concurrent calls do not share a buffer as they
  // would with localtime.
  if (localtime_r(&now, &local) == nullptr) {
    throw std::runtime_error("talent id: cannot read the local time");
  }
  return GetTalentIdAt(local.tm_hour, local.tm_min, Draw(kTalentDrawBound));
}

// The result has nine digits: "2", hour, minute and draw. At 14:05 with draw 37 it is "214050037";
// the same minute and draw give the same id.
std::string GetUuid::GetTalentIdAt(int hour, int minute, uint32_t draw) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
    throw std::invalid_argument("talent id: invalid time " + std::to_string(hour) + ":" +
                                std::to_string(minute));
  }
  CheckDraw(draw, kTalentDrawBound);
  std::string id = "2";
  AppendPadded(id, static_cast<uint32_t>(hour), 2);
  AppendPadded(id, static_cast<uint32_t>(minute), 2);
  AppendPadded(id, draw, 4);
  return id;
}

std::string GetUuid::GetTaskId(std::string_view campaign_id, std::string_view enterprise_id,
                               std::string_view talent_id) {
  return GetTaskIdWith(campaign_id, enterprise_id, talent_id, Draw(kTaskDrawBound));
}

// Gives ten characters when the tails are taken from "1234", "56" and "789" with draw 42: "34",
// "6", "89" and "00042" make "3468900042".
std::string GetUuid::GetTaskIdWith(std::string_view campaign_id, std::string_view enterprise_id,
                                   std::string_view talent_id, uint32_t draw) {
  std::string id;
  id.append(Tail(campaign_id, 2, "task id: campaign id"));
  id.append(Tail(enterprise_id, 1, "task id: enterprise id"));
  id.append(Tail(talent_id, 2, "task id: talent id"));
  CheckDraw(draw, kTaskDrawBound);
  AppendPadded(id, draw, 5);
  return id;
}

std::string GetUuid::GetTeamId(std::string_view project_id, std::string_view selection_id,
                               std::string_view talent_id) {
  return GetTeamIdWith(project_id, selection_id, talent_id, Draw(kTaskDrawBound));
}

std::string GetUuid::GetTeamIdWith(std::string_view project_id, std::string_view selection_id,
                                   std::string_view talent_id, uint32_t draw) {
  // The two ids are joined before the tail is taken, so a short selection id borrows from the
  // project id: "12" and "3" give "123". With talent "789" and draw 7 the team id is "1238900007".
  std::string joined(project_id);
  joined.append(selection_id);
  std::string id(Tail(joined, 3, "team id: project id and selection id together"));
  id.append(Tail(talent_id, 2, "team id: talent id"));
  CheckDraw(draw, kTaskDrawBound);
  AppendPadded(id, draw, 5);
  return id;
}

std::string GetUuid::GetRandomString(int n) {
  return GetRandomStringWith(n, [] { return Draw(10); });
}

// Calls digit_draw once per position, from left to right, and rejects a digit above 9. Leading
// zeros are kept, and a length of 0 gives an empty string.
std::string GetUuid::GetRandomStringWith(int n, const std::function<uint32_t()>& digit_draw) {
  if (n < 0) throw std::invalid_argument("random string: negative length " + std::to_string(n));
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const uint32_t d = digit_draw();
    CheckDraw(d, 10);
    out.push_back(static_cast<char>('0' + d));
  }
  return out;
}

// The result lines up index by index with the input: text that is not entirely an integer, or
// overflows int64_t, becomes 0 instead of being dropped. "+7" gives 7; " 7" and "7a" give 0.
std::vector<int64_t> TypeTran::String2Int(const std::vector<std::string>& texts) {
  std::vector<int64_t> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    std::string_view s = text;
    // from_chars takes '-' but not '+'; "+-5" must not slip through.
    if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
      if (!s.empty() && s.front() == '-') s = {};
    }
    int64_t v = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars accepts a numeric prefix, so "7a" sets v to 7 without an error; only the end
    // pointer shows the leftover.
    const bool whole = !s.empty() && res.ec == std::errc() && res.ptr == s.data() + s.size();
    out.push_back(whole ? v : 0);
  }
  return out;
}

// Returns two lowercase digits per byte, so 16 bytes give 32 characters.
std::string RandomHex(size_t bytes) {
  // RAND_bytes takes its length as an int, so a larger count would not survive the cast below.
  if (bytes > static_cast<size_t>(INT_MAX)) {
    throw std::invalid_argument("random hex: too many bytes requested");
  }
  std::string raw(bytes, '\0');
  if (bytes > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("random hex: the cryptographic generator failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (const char c : raw) {
    // char may be signed; without the cast a byte such as 0xAF would shift to a negative index.
    // Here it gives "af".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Accepts 1 to 64 ASCII letters, digits, '.', '_' or '-', which keeps spaces and line breaks out
// of an accepted id.
bool IsRequestId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string NewRequestId() {
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t v = Generator()();
  std::string out(16, '0');
  // Takes four bits per character, lowest first, so 16 characters use up all 64 bits; 0x1f would
  // begin "f1" followed by zeros. The result passes IsRequestId.
  for (size_t i = 0; i < out.size(); ++i, v >>= 4) out[i] = kHex[v & 0xf];
  return out;
}

}  // namespace talent::frame
