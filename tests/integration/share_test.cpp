#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace talent::testing {
namespace {

using nlohmann::json;

constexpr const char* kQrPath = "/vorsee/c/p/get-qrcode";
constexpr const char* kImage = "/wxa/getwxacodeunlimit";
constexpr const char* kToken = "/cgi-bin/token";
constexpr const char* kCacheKey = "wx_access_token";

HttpReply PostShare(const std::string& body, const std::string& content_type = "application/json") {
  return Http(Env::Get().port(), "POST", kQrPath, body, {{"Content-Type", content_type}});
}

HttpReply Share(const std::string& scene = "s1", const std::string& page = "pages/index/index") {
  return PostShare(json{{"scene", scene}, {"page", page}}.dump());
}

// A path that was not called is absent from the record and gets a count of 0 here. That
// replacement holds nothing but the count, so read last_query or last_body only after a call has
// been made.
json Call(const std::string& path) {
  const json calls = Env::Get().standin().Calls();
  return calls.contains(path) ? calls[path] : json{{"count", 0}};
}

// The 600 seconds only have to outlast a test. A failed ASSERT leaves this helper but not the test
// that called it.
void CacheToken(const std::string& token) {
  ASSERT_TRUE(Env::Get().redis().SetEx(kCacheKey, 600, token));
}

// Keeps two outcomes apart: an absent key gives nullopt, while a Redis error throws and fails the
// test, so it can't pass for "not cached".
std::optional<std::string> CachedToken() {
  auto got = Env::Get().redis().Get(kCacheKey);
  if (!got) throw std::runtime_error(got.error().text);
  return *got;
}

// The access-token key is global to the service: every case starts without it
// and leaves none behind.
class WxShare : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  // Returns void because ASSERT_TRUE needs a plain return on failure.
  static void Clean() {
    Env::Get().standin().Reset();
    ASSERT_TRUE(Env::Get().redis().Del(kCacheKey));
  }
};

TEST_F(WxShare, CachedTokenIsUsedAndRequestBodyIsExact) {
  const std::string token = "cached-" + Env::UniqueSuffix();
  CacheToken(token);
  const auto r = Share("a=1&b=2", "pages/task/detail");
  ASSERT_EQ(r.status, 200);
  // The stand-in's default image is a 1x1 PNG.
  EXPECT_EQ(
      r.body,
      R"({"code":0,"msg":"success","data":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAACklEQVR4nGMAAQAABQABDQottAAAAABJRU5ErkJggg=="})");
  EXPECT_EQ(Call(kToken)["count"], 0);
  // The test sent only scene and page; width and env_version are added by the service. Comparing
  // the body as text also fixes the order of the members.
  const json image = Call(kImage);
  EXPECT_EQ(image["count"], 1);
  EXPECT_EQ(image["last_query"], "access_token=" + token);
  // The service's JSON writer escapes "&", "<" and ">"; WeChat reads the same text.
  EXPECT_EQ(
      image["last_body"],
      R"({"scene":"a=1\u0026b=2","page":"pages/task/detail","width":430,"env_version":"release"})");
  EXPECT_EQ(image["last_headers"]["content-type"], "application/json; charset=utf8");
}

TEST_F(WxShare, AnswerIsReadByItsContentType) {
  struct Case {
    std::string name;
    json standin_answer;  // for the image endpoint
    std::string want;     // the whole answer
  };
  auto answer = [](const std::string& content_type, const std::string& body) {
    return json{{"path", kImage}, {"content_type", content_type}, {"body", body}};
  };
  // Bytes 00 ff 10 80 d8 ff 0a: binary, with a NUL and a line break.
  const std::string jpeg_b64 = "AP8QgNj/Cg==";
  // The content type picks the path. An image becomes Base64 text, and an empty one an empty
  // string. JSON, with or without parameters after the type, is read as an error: its members are
  // put in a fixed order, unknown ones such as x are dropped, and missing ones become 0, "" or
  // null. JSON that can't be read, or has a member of the wrong type, gives -5. Other types give
  // success with null data, and so does "Application/JSON", because the comparison is
  // case-sensitive.
  const std::vector<Case> cases = {
      {"jpeg",
       {{"path", kImage}, {"content_type", "image/jpeg"}, {"body_base64", jpeg_b64}},
       R"({"code":0,"msg":"success","data":")" + jpeg_b64 + R"("})"},
      {"empty image", answer("image/png", ""), R"({"code":0,"msg":"success","data":""})"},
      {"json error", answer("application/json", R"({"errcode":7,"errmsg":"bad"})"),
       R"({"code":-6,"msg":"wx request error","data":{"errcode":7,"errmsg":"bad","contentType":"","buffer":null}})"},
      {"json error with buffer",
       answer(
           "application/json; encoding=utf-8",
           R"({"errmsg":"m","buffer":"AP8QgNj/Cg==","contentType":"image/png","errcode":40001,"x":[1]})"),
       R"({"code":-6,"msg":"wx request error","data":{"errcode":40001,"errmsg":"m","contentType":"image/png","buffer":"AP8QgNj/Cg=="}})"},
      {"json without errcode", answer("application/json", "{}"),
       R"({"code":-6,"msg":"wx request error","data":{"errcode":0,"errmsg":"","contentType":"","buffer":null}})"},
      {"json unreadable", answer("application/json", "oops"),
       R"({"code":-5,"msg":"request qrcode failed","data":null})"},
      {"json errcode as text", answer("application/json", R"({"errcode":"7"})"),
       R"({"code":-5,"msg":"request qrcode failed","data":null})"},
      {"json buffer not Base64", answer("application/json", R"({"errcode":7,"buffer":"*"})"),
       R"({"code":-5,"msg":"request qrcode failed","data":null})"},
      {"json type in other case", answer("Application/JSON", R"({"errcode":7,"errmsg":"bad"})"),
       R"({"code":0,"msg":"success","data":null})"},
      {"text", answer("text/plain", "hello"), R"({"code":0,"msg":"success","data":null})"},
      {"no content type", answer("", "hello"), R"({"code":0,"msg":"success","data":null})"},
      {"image cut short",
       {{"path", kImage},
        {"content_type", "image/jpeg"},
        {"body", "0123456789"},
        {"mode", "truncate"}},
       R"({"code":-6,"msg":"read resp body error","data":null})"},
      {"connection dropped",
       {{"path", kImage}, {"mode", "close"}},
       R"({"code":-4,"msg":"request from wx server failed","data":null})"},
  };
  // One cached token serves all the cases, so only the image endpoint is in play; the count after
  // the loop confirms that no token was fetched.
  CacheToken("tok-" + Env::UniqueSuffix());
  for (const auto& c : cases) {
    Env::Get().standin().Override(c.standin_answer);
    const auto r = Share();
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
  EXPECT_EQ(Call(kToken)["count"], 0);
}

TEST_F(WxShare, MissingTokenIsFetchedAndCachedForItsLifetimeLessFiveMinutes) {
  const auto first = Share();
  ASSERT_EQ(first.Json()["code"], 0) << first.body;
  const json token_call = Call(kToken);
  EXPECT_EQ(token_call["count"], 1);
  EXPECT_EQ(token_call["last_query"],
            "grant_type=client_credential&appid=wx-test-appid&secret=TEST-SECRET-9f8e7d");
  EXPECT_EQ(Call(kImage)["last_query"], "access_token=standin-access-token-1");
  EXPECT_EQ(CachedToken(), "standin-access-token-1");
  const auto ttl = Env::Get().redis().Ttl(kCacheKey);
  ASSERT_TRUE(ttl);
  // The upper bound plus the five minutes held back makes a lifetime of 7200 seconds. The lower
  // bound allows two seconds to pass between storing the token and reading its TTL.
  EXPECT_GE(*ttl, 6898);
  EXPECT_LE(*ttl, 6900);

  // The next image request reuses it.
  ASSERT_EQ(Share().Json()["code"], 0);
  EXPECT_EQ(Call(kToken)["count"], 1);
  EXPECT_EQ(Call(kImage)["count"], 2);
  EXPECT_EQ(Call(kImage)["last_query"], "access_token=standin-access-token-1");
}

TEST_F(WxShare, ShortLivedTokenIsUsedButNotCached) {
  // 300 is the boundary: less five minutes it leaves 0 seconds, and 1 would leave a negative
  // lifetime, so neither can be stored. As nothing is cached, the second round fetches again and
  // sees its own token.
  for (const int expires_in : {300, 1}) {
    const std::string token = "short-" + Env::UniqueSuffix();
    Env::Get().standin().Override(
        {{"path", kToken},
         {"body", json{{"access_token", token}, {"expires_in", expires_in}}.dump()}});
    ASSERT_EQ(Share().Json()["code"], 0) << expires_in;
    EXPECT_EQ(Call(kImage)["last_query"], "access_token=" + token) << expires_in;
    EXPECT_EQ(CachedToken(), std::nullopt) << expires_in;
  }
}

TEST_F(WxShare, FailedTokenFetchSendsTheImageRequestWithoutToken) {
  // Four ways for a fetch to fail. The text "7200" in expires_in spoils the whole answer, even
  // though the token beside it could be read.
  const std::vector<std::pair<std::string, json>> cases = {
      {"errcode", {{"path", kToken}, {"body", R"({"errcode":40013,"errmsg":"invalid appid"})"}}},
      {"not JSON", {{"path", kToken}, {"body", "<html></html>"}}},
      {"expires_in as text",
       {{"path", kToken}, {"body", R"({"access_token":"t","expires_in":"7200"})"}}},
      {"connection dropped", {{"path", kToken}, {"mode", "close"}}},
  };
  for (const auto& [name, token_answer] : cases) {
    // The reset clears the counts and the previous override, so each case counts its own fetches.
    Env::Get().standin().Reset();
    Env::Get().standin().Override(token_answer);
    const auto r = Share();
    // The stand-in refuses a request without a token like WeChat does.
    EXPECT_EQ(
        r.body,
        R"({"code":-6,"msg":"wx request error","data":{"errcode":40001,"errmsg":"invalid credential","contentType":"","buffer":null}})")
        << name;
    // Connections to WeChat are kept alive: when a reused one closes without
    // an answer, the client sends the request once more on a fresh one.
    const int fetches = Call(kToken)["count"];
    if (name == "connection dropped") {
      EXPECT_TRUE(fetches == 1 || fetches == 2) << fetches;
    } else {
      EXPECT_EQ(fetches, 1) << name;
    }
    // The parameter is still sent, with an empty value, and the failed fetch leaves nothing in the
    // cache for later requests.
    EXPECT_EQ(Call(kImage)["last_query"], "access_token=") << name;
    EXPECT_EQ(CachedToken(), std::nullopt) << name;
  }
}

// An empty string under the key must lead to a fetch; taken as a token, it would send an empty
// access_token to WeChat.
TEST_F(WxShare, EmptyCachedValueCountsAsMissing) {
  CacheToken("");
  ASSERT_EQ(Share().Json()["code"], 0);
  EXPECT_EQ(Call(kToken)["count"], 1);
  EXPECT_EQ(Call(kImage)["last_query"], "access_token=standin-access-token-1");
}

TEST_F(WxShare, UnreadableRequestIsRefusedBeforeWechat) {
  struct Case {
    std::string name, content_type, body;
  };
  // Covers a body that doesn't parse, a member of the wrong type and an array where an object is
  // expected. A token is cached beforehand, so a request that slipped through would show up at the
  // image endpoint.
  const std::vector<Case> cases = {
      {"broken JSON", "application/json", R"({"scene":)"},
      {"scene an object", "application/json", R"({"scene":{"a":1},"page":"p"})"},
      {"JSON array", "application/json", R"([{"scene":"s"}])"},
  };
  CacheToken("tok-" + Env::UniqueSuffix());
  for (const auto& c : cases) {
    EXPECT_EQ(PostShare(c.body, c.content_type).body,
              R"({"code":-1,"msg":"param error","data":null})")
        << c.name;
  }
  // Checked before the form request below, which does reach the image endpoint.
  EXPECT_EQ(Call(kImage)["count"], 0);
  // Form fields are read like JSON members.
  ASSERT_EQ(
      PostShare("scene=x%3D1&page=pages%2Fa", "application/x-www-form-urlencoded").Json()["code"],
      0);
  // The form values are URL-decoded first: x%3D1 arrives as x=1 and pages%2Fa as pages/a.
  EXPECT_EQ(Call(kImage)["last_body"],
            R"({"scene":"x=1","page":"pages/a","width":430,"env_version":"release"})");
}

}  // namespace
}  // namespace talent::testing
