/*
 * Turns JSON trees and single values into compact text by appending to a string the caller owns,
 * so nested values land in one buffer. AppendJson walks a tree recursively and passes each leaf to
 * the text, integer, float or Base64 routine; WriteJson gives it an empty string to start from.
 * The single-value functions add no commas or brackets around what they write, so the separators
 * are up to the caller. The file's shared state is constant tables, so threads may write into
 * different strings at once.
 */
#include "frame/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace talent::frame {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// does not start one (overlong forms, surrogates, code points above U+10FFFF
// and truncated sequences are all ill-formed).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) -> unsigned {
    // Past the end this yields 0x100, which lies above every range tested below, so a truncated
    // sequence fails like any wrong byte and needs no length check of its own.
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u;
  };
  const auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    const unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  const unsigned b0 = byte(i);
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte leads start at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Some leads narrow the second byte: after 0xE0 anything below 0xA0 would be overlong, and
    // after 0xED anything above 0x9F would be a surrogate.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Likewise 0xF0 needs at least 0x90 to be no overlong form, and 0xF4 with 0x8F reaches the
    // last code point, U+10FFFF.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Bytes copied as they are: printable ASCII other than the escaped ones.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 on stay false, which is what sends them through the UTF-8 check; 0x7F counts
  // as plain.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

}  // namespace

// `s` must not view into `out`: growing `out` may move the bytes still being read.
void AppendJsonString(std::string& out, std::string_view s) {
  // Keys, ids and dates are plain: written with their quotes in one piece, as
  // a long list writes tens of thousands of them.
  const auto plain = std::find_if(s.begin(), s.end(),
                                  [](char c) { return !kPlain[static_cast<unsigned char>(c)]; });
  if (plain == s.end()) {
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    *p++ = '"';
    p = std::copy(s.begin(), s.end(), p);
    *p = '"';
    return;
  }
  out.push_back('"');
  size_t run = 0;  // start of the pending stretch that is copied unchanged
  const auto flush = [&](size_t end) { out.append(s.data() + run, end - run); };
  // The scan resumes at the first byte that is not plain, while `run` stays 0 so that the prefix
  // is still copied by the first flush.
  auto i = static_cast<size_t>(plain - s.begin());
  while (i < s.size()) {
    // Most text is plain: skip it by table and copy it in one piece later.
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    // Six characters plus the terminating zero that append() relies on. Declared outside the
    // switch because `escape` may point into it until the append below.
    char unicode[7] = {};
    size_t len = 1;
    if (c < 0x80) {
      switch (c) {
        case '"':
          escape = "\\\"";
          break;
        case '\\':
          escape = "\\\\";
          break;
        case '\n':
          escape = "\\n";
          break;
        case '\r':
          escape = "\\r";
          break;
        case '\t':
          escape = "\\t";
          break;
        // Keeps answers safe to embed in HTML.
        case '<':
          escape = "\\u003c";
          break;
        case '>':
          escape = "\\u003e";
          break;
        case '&':
          escape = "\\u0026";
          break;
        default:
          if (c < 0x20) {
            unicode[0] = '\\';
            unicode[1] = 'u';
            unicode[2] = '0';
            unicode[3] = '0';
            unicode[4] = kHex[c >> 4];
            unicode[5] = kHex[c & 0xF];
            escape = unicode;
          }
      }
    } else {
      len = Utf8SequenceLength(s, i);
      if (len == 0) {
        escape = "\xEF\xBF\xBD";  // U+FFFD for each byte that is not valid UTF-8
        // Only the offending byte is skipped and the next one is judged afresh: E2 82 41 gives two
        // U+FFFD and then "A".
        len = 1;
      } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        // Line and paragraph separators end JavaScript string literals.
        const auto c2 = static_cast<unsigned char>(s[i + 2]);
        if (c2 == 0xA8) escape = "\\u2028";
        if (c2 == 0xA9) escape = "\\u2029";
      }
    }
    // A valid multi-byte sequence without an escape just stays in the pending stretch.
    if (escape != nullptr) {
      flush(i);
      out.append(escape);
      run = i + len;
    }
    i += len;
  }
  flush(s.size());
  out.push_back('"');
}

namespace {

template <class Int>
void AppendInteger(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room. to_chars writes no terminator; the end comes from `res.ptr`.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void AppendJsonInt(std::string& out, int64_t v) { AppendInteger(out, v); }
void AppendJsonUint(std::string& out, uint64_t v) { AppendInteger(out, v); }
void AppendJsonDouble(std::string& out, double v) {
  // Whole amounts are most of them: the digits of the integer are the
  // shortest form, written without the general layout below. -0 keeps it.
  if (v != 0 && std::fabs(v) < 1e15 && v == std::trunc(v)) {
    // Below 1e15 the cast is exact and fits int64_t. NaN and the infinities fail the test above
    // and reach FormatFloat.
    AppendInteger(out, static_cast<int64_t>(v));
    return;
  }
  out.append(FormatFloat(v));
}

std::string FormatFloat(double d) {
  if (!std::isfinite(d)) return "null";
  // Zero has to leave here: the exponent branch below would write it as "0e+0".
  if (d == 0) return std::signbit(d) ? "-0" : "0";

  // The shortest round-trip digits and the decimal exponent, re-laid out below.
  char buf[64];
  // 1234.5 comes back as "1.2345e+03", which gives digits "12345" and exp 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const size_t e_pos = sci.find('e');
  std::string digits;
  bool negative = false;
  for (const char ch : sci.substr(0, e_pos)) {
    if (ch == '-') negative = true;
    if (ch >= '0' && ch <= '9') digits.push_back(ch);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus but no plus; left in place, the plus would make it fail and exp
  // stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  std::string out;
  if (negative) out.push_back('-');
  const double magnitude = std::fabs(d);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    // Written as a plain integer, the exponent loses its zero padding: "1e-07" becomes "1e-7".
    AppendInteger(out, std::abs(exp));
    return out;
  }
  const int n = static_cast<int>(digits.size());
  if (exp < 0) {
    out.append("0.");
    // 0.00123 has digits "123" and exp -3, so two zeros follow the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (exp + 1 >= n) {
    out.append(digits);
    // 1500 has digits "15" and exp 3, so two zeros are added.
    out.append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    // With "12345" and exp 3, four digits go before the point: "1234.5".
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 on from sign-extending over their neighbours
  // in `w`.
  const auto at = [&](size_t k) -> uint32_t { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t w = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kAlphabet[w >> 18 & 63]);
    out.push_back(kAlphabet[w >> 12 & 63]);
    out.push_back(kAlphabet[w >> 6 & 63]);
    out.push_back(kAlphabet[w & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, and missing ones count as zero bits: "A" encodes as "QQ==".
    const uint32_t w = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[w >> 18 & 63]);
    out.push_back(kAlphabet[w >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[w >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Recursion goes as deep as the value is nested, so stack use grows with depth.
void AppendJson(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, key);
        out.push_back(':');
        AppendJson(out, member);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      AppendJsonString(out, v.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      AppendInteger(out, v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case because values above the int64_t maximum would come out
      // negative there.
      AppendInteger(out, v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out.append(FormatFloat(v.get<double>()));
      return;
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      out.push_back('"');
      // The Base64 alphabet holds no character that needs escaping, so the text goes straight
      // between the quotes.
      out.append(
          Base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())));
      out.push_back('"');
      return;
    }
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("null");
      return;
  }
  out.append("null");
}

std::string WriteJson(const Json& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

}  // namespace talent::frame
