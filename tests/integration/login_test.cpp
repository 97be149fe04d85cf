#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace talent::testing {
namespace {

using nlohmann::json;

constexpr const char* kLoginPath = "/vorsee/c/p/login";
constexpr const char* kCode2Session = "/sns/jscode2session";
// Must equal the secret the server is configured with, or the checks that it does not leak would
// pass without meaning. The query test, which expects this value in the request to WeChat, ties
// the two together.
constexpr const char* kAppSecret = "TEST-SECRET-9f8e7d";

// Sends neither a Token header nor a cookie, so each login arrives without an earlier session.
HttpReply PostLogin(const std::string& body, const std::string& content_type = "application/json") {
  return Http(Env::Get().port(), "POST", kLoginPath, body, {{"Content-Type", content_type}});
}

// A complete request that the server accepts. Tests for bad input start from it and spoil one
// field, so a refusal can be put down to that field.
json LoginBody(const std::string& code, const std::string& nickname = "nick",
               const std::string& avatar = "https://img.example/a.png") {
  return {{"code", code}, {"nickname", nickname}, {"avatar", avatar}, {"gender", 1}};
}

// Computes the expected token independently of the server, as lowercase hex. Throws when OpenSSL
// offers no MD5, so that a missing algorithm shows up as its own error and not as a wrong token.
std::string Md5Hex(const std::string& text) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "MD5", nullptr),
                                                     &EVP_MD_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md || EVP_Digest(text.data(), text.size(), digest, &len, md.get(), nullptr) != 1) {
    throw std::runtime_error("MD5 unavailable");
  }
  std::string out;
  // Two hex digits and the terminating zero; the padding in %02x keeps a byte such as 0x0a as
  // "0a", so the result has 32 characters.
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

// Returns an empty string when the answer sets no cookie.
std::string SessionIdOf(const HttpReply& r) {
  const auto cookie = r.Header("Set-Cookie");
  if (!cookie) return "";
  const auto eq = cookie->find('=');
  const auto semi = cookie->find(';');
  // For "session=abc; Path=/" eq is 7 and semi is 11, so this takes 3 characters from position 8:
  // "abc". Without a semicolon semi is npos, the length becomes huge, and substr stops at the end
  // of the text.
  return cookie->substr(eq + 1, semi - eq - 1);
}

// The login entry stored under `token` in the session kept in Redis.
json StoredEntry(const std::string& session_id, const std::string& token) {
  auto raw = Env::Get().redis().Get(session_id);
  // A failed Redis read and an absent key both give JSON null. Callers that then index the result
  // with "talentId" get null again, so their comparison fails instead of throwing.
  if (!raw || !*raw) return nullptr;
  const json session = json::parse(**raw);
  return session.value(token, json(nullptr));
}

int64_t CallCount(const std::string& path) {
  const json calls = Env::Get().standin().Calls();
  // A path that was not called has no entry, which counts as 0. The contains check must come
  // first, because indexing a const json with a missing key is undefined.
  return calls.contains(path) ? calls[path].value("count", int64_t{0}) : 0;
}

// Fixes the openid and session key whatever code the login sends. The body is JSON labelled
// text/plain, so a login succeeds only if the server decodes it regardless of that label.
void AnswerCode2Session(const json& body) {
  Env::Get().standin().Override(
      {{"path", kCode2Session}, {"content_type", "text/plain"}, {"body", body.dump()}});
}

int64_t RowsWithOpenid(const std::string& openid) {
  return db::AsInt(
      Sql("SELECT COUNT(*) FROM vorsee_talent_info WHERE talent_wx_openid = ?", {db::V(openid)})
          .at(0)
          .at(0));
}

class WxLogin : public ::testing::Test {
 protected:
  void SetUp() override { Env::Get().standin().Reset(); }
  void TearDown() override { Env::Get().standin().Reset(); }
};

TEST_F(WxLogin, IncompleteOrUnreadableRequestIsRefusedBeforeWechat) {
  struct Case {
    std::string name, content_type, body;
  };
  // One code serves all the cases, so a single row count at the end shows whether one of them
  // created a talent.
  const std::string code = Env::UniqueCode("param");
  auto without = [&](const char* key) {
    json b = LoginBody(code);
    b.erase(key);
    return b.dump();
  };
  // Replaces a field with a value of any JSON type, which covers empty, null and wrongly typed
  // input.
  auto with = [&](const char* key, const json& v) {
    json b = LoginBody(code);
    b[key] = v;
    return b.dump();
  };
  const std::vector<Case> cases = {
      {"no gender", "application/json", without("gender")},
      {"no code", "application/json", without("code")},
      {"no nickname", "application/json", without("nickname")},
      {"no avatar", "application/json", without("avatar")},
      {"empty code", "application/json", with("code", "")},
      {"empty nickname", "application/json", with("nickname", "")},
      {"empty avatar", "application/json", with("avatar", "")},
      {"null gender", "application/json", with("gender", nullptr)},
      {"nickname an object", "application/json", with("nickname", json{{"a", 1}})},
      {"gender not a number", "application/json", with("gender", "abc")},
      {"broken JSON", "application/json", R"({"code":")" + code + R"(","nickname":)"},
      {"JSON array", "application/json", "[" + LoginBody(code).dump() + "]"},
      {"form without gender", "application/x-www-form-urlencoded",
       "code=" + code + "&nickname=n&avatar=a"},
      {"no body", "application/json", ""},
  };
  for (const auto& c : cases) {
    const auto r = PostLogin(c.body, c.content_type);
    EXPECT_EQ(r.status, 200) << c.name;
    // The whole body is compared, so the refusal must be identical for each kind of bad input,
    // including member order and the null data.
    EXPECT_EQ(r.body, R"({"code":-1,"msg":"param error","data":null})") << c.name;
  }
  EXPECT_EQ(CallCount(kCode2Session), 0);
  EXPECT_EQ(RowsWithOpenid("standin-openid-" + code), 0);
}

TEST_F(WxLogin, WechatAnswersThatAreNoLoginGiveTheirCodes) {
  struct Case {
    std::string name;
    json standin_answer;
    int code;
    std::string msg;  // empty: only checked not to leak the request
  };
  // Goes into the case that carries both an errcode and valid login data. The error must win, and
  // the row count after the loop shows that no talent was created from that data.
  const std::string openid = "o-wxfail-" + Env::UniqueSuffix();
  auto body = [](const std::string& text) {
    return json{{"path", kCode2Session}, {"content_type", "text/plain"}, {"body", text}};
  };
  // Three outcomes are told apart: a numeric errcode gives -4 with WeChat's own text, an answer
  // that cannot be read as a login gives -3, and a failed exchange gives -2. An errcode sent as
  // text, such as "40029", counts as unreadable and gives -3.
  const std::vector<Case> cases = {
      {"errcode", body(R"({"errcode":123,"errmsg":"bad"})"), -4, "errCode:123, errmsg:bad"},
      {"errcode with data",
       body(json{{"openid", openid},
                 {"session_key", "k"},
                 {"errcode", 40163},
                 {"errmsg", "code been used"}}
                .dump()),
       -4, "errCode:40163, errmsg:code been used"},
      {"not JSON", body("<html>busy</html>"), -3, "decode json from wx fail"},
      {"empty body", body(""), -3, "decode json from wx fail"},
      {"JSON array", body(R"([{"openid":"x","session_key":"k"}])"), -3, "decode json from wx fail"},
      {"openid a number", body(R"({"openid":5,"session_key":"k"})"), -3,
       "decode json from wx fail"},
      {"errcode as text", body(R"({"errcode":"40029","errmsg":"invalid code"})"), -3,
       "decode json from wx fail"},
      {"success without openid", body(R"({"session_key":"k"})"), -3, "decode json from wx fail"},
      {"connection dropped", {{"path", kCode2Session}, {"mode", "close"}}, -2, ""},
  };
  for (const auto& c : cases) {
    Env::Get().standin().Override(c.standin_answer);
    const auto r = PostLogin(LoginBody(Env::UniqueCode("wxfail")).dump());
    ASSERT_EQ(r.status, 200) << c.name;
    const json j = r.Json();
    EXPECT_EQ(j["code"], c.code) << c.name << ": " << r.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(j["msg"], c.msg) << c.name;
    } else {
      // The wording of a transport error is left open; what matters is that there is some text and
      // that it holds neither the secret nor the path of the request.
      const std::string msg = j["msg"];
      EXPECT_FALSE(msg.empty()) << c.name;
      EXPECT_EQ(msg.find(kAppSecret), std::string::npos) << c.name << ": " << msg;
      EXPECT_EQ(msg.find(kCode2Session), std::string::npos) << c.name << ": " << msg;
    }
    EXPECT_TRUE(j["data"].is_null()) << c.name;
    EXPECT_FALSE(r.Header("Set-Cookie")) << c.name << ": no session is made for a failed login";
  }
  EXPECT_EQ(RowsWithOpenid(openid), 0);
  // The console line carries no line break of its own; the next trace follows it.
  const std::string out = Env::Get().server().StdoutText();
  EXPECT_NE(out.find("错误码：123， 错误信息：bad"), std::string::npos) << out;
  EXPECT_NE(out.find("错误码：40163， 错误信息：code been used"), std::string::npos) << out;
}

TEST_F(WxLogin, SilentWechatEndsAtTheConfiguredTimeoutWithoutLeakingTheUrl) {
  Env::Get().standin().Override({{"path", kCode2Session}, {"mode", "no_answer"}});
  // A steady clock, because an adjustment of the system time during the wait would distort the
  // measured duration.
  const auto start = std::chrono::steady_clock::now();
  const auto r = PostLogin(LoginBody(Env::UniqueCode("silent")).dump());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  ASSERT_EQ(r.status, 200);
  const json j = r.Json();
  EXPECT_EQ(j["code"], -2) << r.body;
  // The configured total time-out is 2 s.
  EXPECT_GE(elapsed, 1800);
  // The lower bound shows that the server really waited and did not fail early for another reason;
  // the upper bound leaves 3 s over the time-out for a slow machine.
  EXPECT_LT(elapsed, 5000);
  const std::string msg = j["msg"];
  EXPECT_FALSE(msg.empty());
  // Covers pieces of the outgoing URL one by one: parameter name, secret value, path and host. A
  // message quoting just part of the URL is caught too.
  for (const char* leak : {"secret", kAppSecret, "jscode2session", "127.0.0.1"}) {
    EXPECT_EQ(msg.find(leak), std::string::npos) << leak << " in " << msg;
  }
  EXPECT_EQ(Env::Get().server().StderrText().find(kAppSecret), std::string::npos);
  EXPECT_EQ(Env::Get().server().StdoutText().find(kAppSecret), std::string::npos);
  // Counted as the time-out it is, not as any failure.
  const std::string metrics = Http(Env::Get().server().admin_port(), "GET", "/metrics").body;
  // The blank after the closing brace ends the label set, so the series must exist with exactly
  // these labels, whatever count follows.
  EXPECT_NE(metrics.find("talent_outgoing_requests_total{peer=\"wechat\",endpoint=\"/sns/"
                         "jscode2session\",outcome=\"timeout\"} "),
            std::string::npos);
}

TEST_F(WxLogin, Code2SessionQueryKeepsKeyOrderAndEncodesValues) {
  const std::string suffix = Env::UniqueSuffix();  // digits and '-' only
  // Each character around the suffix would break or change the query if sent as it is. The suffix
  // itself needs no encoding, so the expected query can contain it unchanged.
  const std::string code = "q " + suffix + "&=/+%é";
  const auto r = PostLogin(LoginBody(code).dump());
  ASSERT_EQ(r.Json()["code"], 0) << r.body;
  const json calls = Env::Get().standin().Calls();
  ASSERT_TRUE(calls.contains(kCode2Session));
  // Compared as one string, which fixes the parameter order as well. The space must become %20 and
  // not +, and é becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(calls[kCode2Session]["last_query"],
            std::string("appid=wx-test-appid&secret=") + kAppSecret + "&js_code=q%20" + suffix +
                "%26%3D%2F%2B%25%C3%A9&grant_type=authorization_code");
  EXPECT_EQ(RowsWithOpenid("standin-openid-" + code), 1);
}

TEST_F(WxLogin, FirstLoginCreatesAnEmptyTalentFromFormFields) {
  const std::string code = Env::UniqueCode("new");
  // Taken from the database's clock, which is also the one compared in the query below, so a
  // difference from the test machine's clock cannot matter.
  const auto before = Sql("SELECT NOW()").at(0).at(0);
  const auto r =
      PostLogin("code=" + code +
                    "&nickname=%E5%B0%8F%E7%BA%A2&avatar=https%3A%2F%2Fimg.example%2Fn.png"
                    "&gender=0",
                "application/x-www-form-urlencoded");
  ASSERT_EQ(r.status, 200);
  const json j = r.Json();
  ASSERT_EQ(j["code"], 0) << r.body;
  EXPECT_EQ(j["msg"], "success");
  EXPECT_EQ(j["data"]["nickname"], "小红");
  EXPECT_EQ(j["data"]["avatar"], "https://img.example/n.png");
  // Member order is checked on the raw text because nlohmann::json sorts its keys and loses the
  // order in which they were written.
  EXPECT_LT(r.body.find("\"token\""), r.body.find("\"nickname\""));
  EXPECT_LT(r.body.find("\"nickname\""), r.body.find("\"avatar\""));
  EXPECT_EQ(j["data"].size(), 3u);

  const auto rows =
      Sql("SELECT *, create_date >= ? AS created_now, create_date = last_login_date "
          "AS same_dates FROM vorsee_talent_info WHERE talent_wx_openid = ?",
          {before, db::V("standin-openid-" + code)});
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  const std::string id = db::AsString(row.at("id"));
  EXPECT_EQ(id.size(), 9u) << id;
  EXPECT_EQ(id[0], '2') << id;
  EXPECT_EQ(db::AsString(row.at("avatar")), "https://img.example/n.png");
  EXPECT_EQ(db::AsString(row.at("talent_wx_nickname")), "小红");
  EXPECT_EQ(db::AsString(row.at("talent_phone_number")), "");
  // in_blacklist belongs here for a practical reason too: a value above zero would refuse the
  // talent's next login.
  for (const char* col :
       {"income", "withdrawing", "canwithdraw", "withdrawed", "point", "talent_age_bracket",
        "talent_nationality", "visit_store_region", "is_bind_info", "is_bind_account",
        "is_bind_location", "is_bind_bank", "in_blacklist", "task_all", "task_apply",
        "task_execute", "task_end", "apply_num", "user_type"}) {
    EXPECT_EQ(db::AsDouble(row.at(col)), 0.0) << col;
  }
  EXPECT_EQ(db::AsInt(row.at("created_now")), 1) << "create_date is the login time";
  EXPECT_EQ(db::AsInt(row.at("same_dates")), 1) << "last_login_date is the login time";
  EXPECT_EQ(StoredEntry(SessionIdOf(r), j["data"]["token"])["talentId"], id);
}

TEST_F(WxLogin, KnownTalentKeepsStoredProfileAndRefreshesLoginDate) {
  const std::string code = Env::UniqueCode("known");
  const std::string openid = "standin-openid-" + code;
  const auto first = PostLogin(LoginBody(code, "first", "https://img.example/1.png").dump());
  ASSERT_EQ(first.Json()["code"], 0) << first.body;
  // Moves the date far back so that a refresh is visible; two logins within the same second could
  // otherwise store equal dates.
  SqlExec(
      "UPDATE vorsee_talent_info SET last_login_date = '2000-01-01 00:00:00' "
      "WHERE talent_wx_openid = ?",
      {db::V(openid)});

  // The same code leads to the same openid, while nickname and avatar differ from the stored ones,
  // so overwriting either would show.
  const auto second = PostLogin(LoginBody(code, "second", "https://img.example/2.png").dump());
  const json j = second.Json();
  ASSERT_EQ(j["code"], 0) << second.body;
  EXPECT_EQ(j["data"]["nickname"], "first");
  EXPECT_EQ(j["data"]["avatar"], "https://img.example/1.png");
  EXPECT_EQ(j["data"]["token"], first.Json()["data"]["token"]) << "same WeChat login, same token";

  const auto rows =
      Sql("SELECT talent_wx_nickname, avatar, last_login_date > '2000-01-01 00:00:00' "
          "FROM vorsee_talent_info WHERE talent_wx_openid = ?",
          {db::V(openid)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(db::AsString(rows[0].at(0)), "first");
  EXPECT_EQ(db::AsString(rows[0].at(1)), "https://img.example/1.png");
  EXPECT_EQ(db::AsInt(rows[0].at(2)), 1) << "last_login_date refreshed";
}

TEST_F(WxLogin, BlacklistAboveZeroRefusesAndChangesNothing) {
  struct Case {
    int in_blacklist;
    int code;
  };
  // The limit is strictly above zero: 1 and 2 refuse, while 0 and -1 admit.
  const std::vector<Case> cases = {{1, -6}, {2, -6}, {0, 0}, {-1, 0}};
  for (const auto& c : cases) {
    const std::string code = Env::UniqueCode("black");
    const std::string openid = "standin-openid-" + code;
    // This first login creates the row that the UPDATE below then marks.
    ASSERT_EQ(PostLogin(LoginBody(code).dump()).Json()["code"], 0);
    SqlExec(
        "UPDATE vorsee_talent_info SET in_blacklist = ?, last_login_date = "
        "'2001-02-03 04:05:06' WHERE talent_wx_openid = ?",
        {db::V(c.in_blacklist), db::V(openid)});
    const auto r = PostLogin(LoginBody(code, "other").dump());
    if (c.code == -6) {
      EXPECT_EQ(r.body, R"({"code":-6,"msg":"in black list","data":null})") << c.in_blacklist;
      EXPECT_FALSE(r.Header("Set-Cookie")) << c.in_blacklist;
    } else {
      EXPECT_EQ(r.Json()["code"], 0) << c.in_blacklist << ": " << r.body;
    }
    const auto rows =
        Sql("SELECT last_login_date = '2001-02-03 04:05:06', talent_wx_nickname FROM "
            "vorsee_talent_info WHERE talent_wx_openid = ?",
            {db::V(openid)});
    ASSERT_EQ(rows.size(), 1u);
    // The comparison yields 1 while the planted date is still there. A refused login must leave
    // it, and an admitted one must replace it, giving 0.
    EXPECT_EQ(db::AsInt(rows[0].at(0)), c.code == -6 ? 1 : 0) << c.in_blacklist;
    // Holds for both outcomes: a refused login writes nothing, and an admitted one keeps the
    // stored nickname instead of "other".
    EXPECT_EQ(db::AsString(rows[0].at(1)), "nick") << c.in_blacklist;
  }
}

TEST_F(WxLogin, TokenIsMd5OfOpenidAndKeyAndAdmitsOnlyItsOwnSession) {
  const std::string openid = "o-token-" + Env::UniqueSuffix();
  // Ends in characters that would change the hash if they were escaped anywhere between WeChat's
  // answer and the token.
  const std::string session_key = "sk-" + Env::UniqueSuffix() + "/Q==";
  AnswerCode2Session({{"openid", openid}, {"session_key", session_key}});
  const auto r = PostLogin(LoginBody(Env::UniqueCode("token")).dump());
  ASSERT_EQ(r.status, 200);
  const json j = r.Json();
  ASSERT_EQ(j["code"], 0) << r.body;
  const std::string token = j["data"]["token"];
  EXPECT_EQ(token, Md5Hex(openid + session_key));

  const std::string session_id = SessionIdOf(r);
  ASSERT_FALSE(session_id.empty()) << "login must set the session cookie";
  const auto talent =
      Sql("SELECT id FROM vorsee_talent_info WHERE talent_wx_openid = ?", {db::V(openid)});
  ASSERT_EQ(talent.size(), 1u);
  // Compares the complete entry, so an additional member in the stored session would fail the test
  // as well.
  EXPECT_EQ(StoredEntry(session_id, token), (json{{"talentId", db::AsString(talent[0].at(0))},
                                                  {"wxOpenId", openid},
                                                  {"wxSessionKey", session_key}}));

  // Needed before the second login: with the canned answer still in place it would get the same
  // openid and key, hence the same token, and its session would rightly admit it.
  Env::Get().standin().Reset();
  const Caller other = Env::Get().Login(Env::UniqueCode("other"));
  // Sends the same token each time and varies just the session cookie; the unique t value keeps
  // the request targets distinct.
  auto is_login = [&](const std::string& sid) {
    return Http(Env::Get().port(), "GET", "/vorsee/c/t/g/is-login?t=" + Env::UniqueSuffix(), "",
                {{"Token", token}, {"Cookie", "session=" + sid}});
  };
  // The answer has a line of plain text before its JSON, so it is compared as text and could not
  // be parsed with Json().
  EXPECT_EQ(is_login(session_id).body,
            "islogin接口检查\n{\"code\":0,\"msg\":\"success！\",\"data\":null}");
  // The other session is valid and logged in but does not hold this token. The refusal is in the
  // body's code; the HTTP status stays 200.
  const auto refused = is_login(other.session_id);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, R"({"code":403,"msg":"请重新登录"})");

  const std::string logs = Env::Get().server().StdoutText() + Env::Get().server().StderrText();
  for (const std::string& secret : {std::string(kAppSecret), session_key, token}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << "server log carries " << secret;
  }
}

// Whether the two logins really collide depends on timing, so the race is repeated, each round
// with a new openid that has no row yet.
TEST_F(WxLogin, ConcurrentFirstLoginsOfOneOpenidShareOneTalent) {
  // The delayed WeChat answer releases both logins at about the same moment,
  // so both look for the talent before either has inserted it.
  for (int round = 0; round < 8; ++round) {
    const std::string openid = "o-race-" + Env::UniqueSuffix();
    Env::Get().standin().Override(
        {{"path", kCode2Session},
         {"delay_ms", 300},
         {"content_type", "text/plain"},
         {"body", json{{"openid", openid}, {"session_key", "k-race"}}.dump()}});
    // Each thread writes its own element, and they are read after both joins, so no lock is
    // needed.
    HttpReply replies[2];
    std::thread a([&] { replies[0] = PostLogin(LoginBody("race").dump()); });
    std::thread b([&] { replies[1] = PostLogin(LoginBody("race").dump()); });
    a.join();
    b.join();
    const auto rows =
        Sql("SELECT id FROM vorsee_talent_info WHERE talent_wx_openid = ?", {db::V(openid)});
    ASSERT_EQ(rows.size(), 1u) << "round " << round;
    const std::string id = db::AsString(rows[0].at(0));
    for (const auto& r : replies) {
      const json j = r.Json();
      ASSERT_EQ(j["code"], 0) << "round " << round << ": " << r.body;
      const std::string token = j["data"]["token"];
      EXPECT_EQ(token, Md5Hex(openid + "k-race"));
      // Both sessions must point at the one surviving row. A login that lost the race and kept an
      // id of its own would fail here.
      EXPECT_EQ(StoredEntry(SessionIdOf(r), token)["talentId"], id) << "round " << round;
    }
    // The callers share talent and token, yet each gets its own session.
    EXPECT_NE(SessionIdOf(replies[0]), SessionIdOf(replies[1]));
  }
}

}  // namespace
}  // namespace talent::testing

namespace talent::testing {
namespace {

// A server told that sessions must reach a replica, on a Redis that has none:
// the login is answered as the failure to keep the session, never as a token
// that a failover could take away.
TEST_F(WxLogin, SessionThatNoReplicaHoldsIsNotHandedOut) {
  ServerProcess server;
  ServerOptions options;
  options.redis_toml = "ackReplicas = 1\nackTimeoutMs = 100\n";
  server.Start(Env::Get().standin().base_url(), "", options);
  // Calls Http directly because PostLogin addresses the shared server, which does not have this
  // Redis setting.
  const auto r =
      Http(server.port(), "POST", kLoginPath, LoginBody(Env::UniqueCode("unreplicated")).dump(),
           {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":-10,"msg":"set session failed","data":null})");
}

}  // namespace
}  // namespace talent::testing
