/*
 * Checks UrlEncode over all 256 byte values and on short texts: letters, digits and -._~ stay, and
 * the rest become a percent sign and two upper-case hex digits, so a space is %20 and not +.
 */
#include <gtest/gtest.h>

#include <string>

#include "clients/http_client.h"

namespace talent::clients {
namespace {

TEST(UrlEncodeTest, EveryByteIsKeptOnlyWhenUnreserved) {
  const std::string unreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string out = UrlEncode(in);
    if (unreserved.find(static_cast<char>(b)) != std::string::npos) {
      EXPECT_EQ(out, in) << "byte " << b;
    } else {
      // Room for the percent sign, two hex digits and the closing NUL.
      char expected[4];
      std::snprintf(expected, sizeof expected, "%%%02X", b);
      EXPECT_EQ(out, expected) << "byte " << b;
    }
  }
}

TEST(UrlEncodeTest, Texts) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"a&b=c d", "a%26b%3Dc%20d"},
      {"x+y/z?#%", "x%2By%2Fz%3F%23%25"},
      {"中文", "%E4%B8%AD%E6%96%87"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UrlEncode(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace talent::clients
