/*
 * Pins down the exact text of JSON output: numbers, strings, binary data, nested values and whole
 * records. Expected text is either spelled out by hand or taken from a second route to the same
 * value: strtod for numbers, OpenSSL for base64, and WriteJson over a tree for text written member
 * by member. FormatFloat is checked first and then serves as the reference for AppendJsonDouble,
 * just as WriteJson does for JsonObjectWriter and AppendJson on records. Random inputs come from
 * fixed seeds, so a failure repeats on the next run.
 */
#include "frame/json_writer.h"

#include "model/tables.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace talent::frame {
namespace {

using Json = nlohmann::ordered_json;

// Turns FormatFloat's text back into a double. Text that is no number, such as "null", would read
// as 0, so it is only given the text of finite values.
double ReadBack(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Compares bytes because == is too lenient here: 0.0 == -0.0 holds, yet the sign bit differs and
// "-0" must keep it.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(FormatFloat, Table) {
  struct Case {
    double in;
    const char* want;
  };
  // The rows sit on both sides of each switch of form: 0.000001 stays decimal while 1e-7 takes an
  // exponent, and 9.999999999999999e20 is written out in full while 1e21 is not. 5e-324 and
  // 1.7976931348623157e308 are the smallest and largest positive doubles.
  const Case cases[] = {
      {100, "100"},
      {0.5, "0.5"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1.25e21, "1.25e+21"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {0.000001, "0.000001"},
      {0.0001234, "0.0001234"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-100, "-100"},
  };
  for (const Case& c : cases) {
    const std::string got = FormatFloat(c.in);
    EXPECT_EQ(got, c.want) << "input " << c.in;
    EXPECT_TRUE(SameBits(ReadBack(got), c.in)) << got;
  }
}

TEST(FormatFloat, NonFiniteIsNull) {
  for (const double d :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // JSON has no spelling for NaN or infinity, so both the bare formatter and the full writer
    // must answer null, even inside an object.
    EXPECT_EQ(FormatFloat(d), "null");
    EXPECT_EQ(WriteJson(Json{{"v", d}}), "{\"v\":null}");
  }
}

// Random bit patterns: every finite double reads back exactly, uses exponent
// form exactly outside [1e-6, 1e21), and never ends in ".0".
TEST(FormatFloat, RandomDoublesRoundTrip) {
  std::mt19937_64 gen(20240501);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits = gen();
    double d;
    // Copies the raw bits, which reaches subnormals and extreme exponents that a uniform
    // distribution over values would hardly ever produce.
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinities are written as "null", which cannot be read back to the same bits.
    if (!std::isfinite(d)) continue;
    const std::string text = FormatFloat(d);
    ASSERT_TRUE(SameBits(ReadBack(text), d)) << text;
    const double m = std::fabs(d);
    // Zero is below 1e-6 but is written "0" without an exponent, hence the separate test for it.
    const bool exponent = m != 0 && (m < 1e-6 || m >= 1e21);
    ASSERT_EQ(text.find('e') != std::string::npos, exponent) << text;
    ASSERT_FALSE(text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) << text;
    if (exponent) {
      const std::string exp = text.substr(text.find('e') + 1);
      ASSERT_TRUE(exp[0] == '+' || exp[0] == '-') << text;
      // The exponent carries a sign and no zero padding: "1e-7", not "1e-07" as printf would give.
      ASSERT_NE(exp[1], '0') << text;
    }
  }
}

// Whole numbers take a shorter road into an answer; every double still reads
// as FormatFloat writes it.
TEST(AppendJsonDouble, SameAsFormatFloat) {
  // Zeros of both signs, fractions, non-finite values and whole numbers on either side of 1e15 and
  // 1e21. 9007199254740993.0 is 2^53 + 1, which no double can hold, so it is stored as
  // 9007199254740992.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                7.0,
                                -7.0,
                                0.5,
                                -2.25,
                                1e-7,
                                1e15 - 1,
                                -1e15 + 1,
                                1e15,
                                -1e15,
                                1e16,
                                9007199254740993.0,
                                1e20,
                                1e21,
                                -1e21,
                                123456789.0,
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity()};
  std::mt19937_64 gen(15);
  std::uniform_int_distribution<int64_t> whole(-2'000'000'000'000'000, 2'000'000'000'000'000);
  // Shifting by 0 to 49 bits spreads the sizes: unshifted values reach 2e15, while a shift of 49
  // leaves only -4 to 3. All of them are below 2^53, so the cast to double is exact.
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<double>(whole(gen) >> (i % 50)));
  for (const double d : values) {
    // The leading "x" shows that the call appends and leaves earlier text alone. Comparing text
    // rather than numbers also lets NaN be checked.
    std::string out = "x";
    AppendJsonDouble(out, d);
    ASSERT_EQ(out, "x" + FormatFloat(d)) << d;
  }
}

TEST(WriteJson, StringEscaping) {
  struct Case {
    // A std::string, not a C string, because one input holds a NUL byte and needs its length given
    // explicitly.
    std::string in;
    std::string want;  // the JSON text, quotes included
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"l1\nl2\r\tend", R"("l1\nl2\r\tend")"},
      {"\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours stay raw
      {"达人种草", "\"达人种草\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\"\xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},
      // Invalid UTF-8: one U+FFFD per offending byte, the rest kept.
      {"a\xFF"
       "b",
       "\"a" + fffd + "b\""},
      {"\x80", "\"" + fffd + "\""},
      {"\xE8\xBE", "\"" + fffd + fffd + "\""},
      {"\xE8\xBE"
       "A",
       "\"" + fffd + fffd + "A\""},
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},
      {"\xE0\x80\xAF", "\"" + fffd + fffd + fffd + "\""},
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"\xF5", "\"" + fffd + "\""},
      {"\xE4\xBA<", "\"" + fffd + fffd + "\\u003c\""},
  };
  for (const Case& c : cases) {
    const std::string got = WriteJson(Json(c.in));
    // The failure message dumps with the replace handler because the library's default handler
    // throws on invalid UTF-8, which some of these inputs contain.
    EXPECT_EQ(got, c.want) << "input bytes: "
                           << Json(c.in).dump(-1, ' ', true, Json::error_handler_t::replace);
    // Whatever went in, the output is valid JSON and valid UTF-8.
    EXPECT_TRUE(Json::accept(got)) << got;
  }
}

TEST(WriteJson, KeysAreEscapedLikeStrings) {
  Json v = Json::object();
  v["<k>"] = "&";
  v["a\"b"] = 1;
  // An invalid byte in a key becomes U+FFFD just as in a value. The members come out in insertion
  // order, which ordered_json keeps.
  v["\xFF"] = 2;
  EXPECT_EQ(WriteJson(v), "{\"\\u003ck\\u003e\":\"\\u0026\",\"a\\\"b\":1,\"\xEF\xBF\xBD\":2}");
}

TEST(WriteJson, NestedValuesKeepStoredOrderAndNoWhitespace) {
  Json inner = Json::object();
  // 100.0 is stored as a double yet must print as 100, while 2.5 keeps its fraction.
  inner["y"] = Json::array({1, 2.5, "x", nullptr, true, false, 100.0});
  inner["b"] = Json::object();
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = inner;
  v["m"] = Json::array();
  v["n"] = nullptr;
  v["list"] = Json::array({Json::object({{"k2", 2}, {"k1", 1}}), Json::array({Json::array()})});
  EXPECT_EQ(WriteJson(v),
            R"({"z":1,"a":{"y":[1,2.5,"x",null,true,false,100],"b":{}},"m":[],"n":null,)"
            R"("list":[{"k2":2,"k1":1},[[]]]})");
  EXPECT_EQ(WriteJson(Json()), "null");
  EXPECT_EQ(WriteJson(Json(true)), "true");
}

TEST(WriteJson, IntegerExtremes) {
  EXPECT_EQ(WriteJson(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(WriteJson(Json(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  // This value does not fit int64_t; written through a signed type it would come out as -1.
  EXPECT_EQ(WriteJson(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(WriteJson(Json(0)), "0");
  EXPECT_EQ(WriteJson(Json(-7)), "-7");
}

TEST(WriteJson, AppendKeepsExistingText) {
  std::string out = "prefix:";
  AppendJson(out, Json::array({1, "a"}));
  // Nothing is put between two appended values, so a caller building a larger text supplies its
  // own separators.
  AppendJson(out, Json(0.5));
  EXPECT_EQ(out, "prefix:[1,\"a\"]0.5");
}

TEST(WriteJson, BinaryAsBase64) {
  struct Case {
    std::vector<uint8_t> in;
    const char* want;
  };
  // Lengths of one, two and three bytes cover both paddings and none. The last two rows produce /
  // and +, the characters where the standard alphabet differs from the URL-safe one, and show that
  // neither is escaped in the JSON string.
  const Case cases[] = {
      {{}, R"("")"},
      {{'f'}, R"("Zg==")"},
      {{'f', 'o'}, R"("Zm8=")"},
      {{'f', 'o', 'o'}, R"("Zm9v")"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, R"("Zm9vYmFy")"},
      {{0xFF, 0xFE, 0x00}, R"("//4A")"},
      {{0xFB, 0xEF}, R"("++8=")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteJson(Json::binary(c.in)), c.want);
  }
  Json doc = Json::object();
  doc["img"] = Json::binary({0x89, 'P', 'N', 'G'});
  EXPECT_EQ(WriteJson(doc), R"({"img":"iVBORw=="})");
}

// Cross-check against OpenSSL's encoder on random bytes of every small length.
// Objects and lists written member by member match the tree form.
TEST(JsonObjectWriter, MatchesTreeForm) {
  Json tree = Json::object();
  tree["s"] = "a<b\"";
  tree["i"] = int64_t{-3};
  tree["u"] = uint64_t{18446744073709551615ULL};
  tree["d"] = 0.1;
  tree["whole"] = 2.0;
  tree["raw"] = Json::array({1, nullptr});
  tree["k\u2028"] = "";
  std::string out;
  // Raw takes text that is already JSON and must add no quotes or escapes, whereas Member escapes
  // keys and string values. End closes the object, so out is complete only after it.
  JsonObjectWriter(out)
      .Member("s", "a<b\"")
      .Member("i", int64_t{-3})
      .Member("u", uint64_t{18446744073709551615ULL})
      .Member("d", 0.1)
      .Member("whole", 2.0)
      .Raw("raw", "[1,null]")
      .Member("k\u2028", std::string())
      .End();
  EXPECT_EQ(out, WriteJson(tree));

  JsonListText list;
  // A list that received nothing reads as null, not as [].
  EXPECT_EQ(list.OrNull(), "null");
  list.Add(out);
  list.Add("2");
  EXPECT_EQ(list.OrNull(), "[" + out + ",2]");
}

TEST(Base64Encode, MatchesOpenSsl) {
  std::mt19937 gen(7);
  for (size_t len = 0; len <= 100; ++len) {
    std::string bytes(len, '\0');
    for (char& ch : bytes) ch = static_cast<char>(gen() & 0xFF);
    // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock also writes a
    // terminating NUL. For 100 bytes that is 4 * 34 + 1 = 137.
    std::string want(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(len));
    // The returned count leaves out the NUL, so this trims it before the comparison.
    want.resize(static_cast<size_t>(n));
    EXPECT_EQ(Base64Encode(bytes), want) << "length " << len;
  }
}

}  // namespace
}  // namespace talent::frame

namespace talent {
namespace {

// Records written straight into text must match their tree form byte for byte.
TEST(RecordAppendJson, MatchesTreeForm) {
  model::InfoPricingStrategy pricing;
  // The lowest int64_t, written as a subtraction because 9223372036854775808 alone does not fit a
  // signed literal.
  pricing.id = -9223372036854775807LL - 1;
  // One string mixes HTML characters, quotes, a newline, U+2028 and an invalid byte, so both
  // routes must agree on every kind of escape.
  pricing.strategyId = "a<b>&\"c\"\n\xe2\x80\xa8 \xff";
  pricing.service_charge = 300 / 0.9;
  pricing.base_offer = 1e-7;
  pricing.update_at = db::DateTime::Parse("2023-05-01 09:30:00");
  model::VorsseeTaskLog log;  // every field at its default, date-time absent
  model::VorsseeTaskLog named;
  named.content = "上传作业";
  // Present but zero, unlike the absent date-time in log; the two states are checked separately.
  named.log_at = db::DateTime{};  // the zero date-time

  // Generic so that it accepts both record types; each needs only AppendJson and ToJson.
  const auto check = [](const auto& record) {
    std::string direct = "x";
    record.AppendJson(direct);
    EXPECT_EQ(direct, "x" + frame::WriteJson(record.ToJson()));
  };
  check(pricing);
  check(log);
  check(named);
}

}  // namespace
}  // namespace talent
