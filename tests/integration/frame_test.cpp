/*
 * Integration tests of what surrounds the single operations: the request guards, routing,
 * cross-origin headers, sessions kept in Redis, malformed input, and the loss of Redis or a
 * restart of MariaDB. Requests go out through Http, or as raw bytes through RawExchange where the
 * request itself is broken. Tests share one server and one Redis, so targets carry a unique suffix
 * where the duplicate guard could otherwise take a request for a repeat. Stopping Redis loses its
 * sessions, so tests log in for themselves instead of sharing a caller.
 */
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace talent::testing {
namespace {

// The line break at the end belongs to the body and is compared with it.
const char* kErrorLine = "哎哟我去，服务器居然开小差了，请稍后再试吧！\n";

int Port() { return Env::Get().port(); }

// Runs the shell command held in the named environment variable. ASSERT needs a void function and
// returns from this helper alone, so the calling test goes on after a failure.
void RunCommand(const char* env_name) {
  const char* cmd = std::getenv(env_name);
  // An unset variable gives a null pointer and an empty one gives no command; both are reported
  // here before std::system is reached.
  ASSERT_TRUE(cmd && *cmd) << env_name << " is not set: run through scripts/test.sh";
  ASSERT_EQ(std::system(cmd), 0) << cmd;
}

// The guard looks at the target with its query: the same one is refused, while an added &x=1 makes
// it a different request.
TEST(FrameGuards, DuplicateRequestWithinOneSecondIsRefused) {
  auto caller = Env::Get().Login(Env::UniqueCode());
  // The suffix keeps the first request from meeting a mark left by an earlier one.
  const std::string target = "/vorsee/c/t/g/is-login?dup=" + Env::UniqueSuffix();
  HeaderList auth = {{"Token", caller.token}, {"Cookie", "session=" + caller.session_id}};
  auto first = Http(Port(), "GET", target, "", auth);
  auto second = Http(Port(), "GET", target, "", auth);
  auto other_query = Http(Port(), "GET", target + "&x=1", "", auth);
  EXPECT_EQ(first.body, "islogin接口检查\n{\"code\":0,\"msg\":\"success！\",\"data\":null}");
  // The refusal travels with HTTP status 200; the 500 stands in the body's code.
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"code":500,"msg":"操作过于频繁"})");
  EXPECT_EQ(other_query.body, first.body);
  // The mark lives one second; the guard's own expiry is what is tested here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Http(Port(), "GET", target, "", auth).body, first.body);
}

TEST(FrameGuards, SimultaneousIdenticalRequestsPassOnlyOnce) {
  // The requests carry no token. One that gets past the duplicate guard is therefore answered by
  // the login guard, whose text differs, and counts as passed.
  const std::string target = "/vorsee/c/t/g/is-login?race=" + Env::UniqueSuffix();
  std::vector<std::thread> threads;
  std::atomic<int> refused{0}, passed{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Checking for the mark and setting it have to be one step in the server. As two steps,
      // several of the eight could find no mark and pass.
      auto r = Http(Port(), "GET", target);
      if (r.body.find("操作过于频繁") != std::string::npos) {
        ++refused;
      } else {
        ++passed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

// Every case lacks or spoils one of the two credentials and leaves the other valid, so neither is
// enough by itself.
TEST(FrameGuards, LoginGuardRefusals) {
  auto caller = Env::Get().Login(Env::UniqueCode());
  struct Case {
    std::string name;
    HeaderList headers;
  };
  const std::vector<Case> cases = {
      {"no token", {{"Cookie", "session=" + caller.session_id}}},
      {"no session", {{"Token", caller.token}}},
      {"other session",
       {{"Token", caller.token}, {"Cookie", "session=0123456789abcdef0123456789abcdef"}}},
      {"wrong token", {{"Token", "x" + caller.token}, {"Cookie", "session=" + caller.session_id}}},
  };
  for (const auto& c : cases) {
    // A new suffix per request, or the duplicate guard could answer before the login guard does.
    auto r = Http(Port(), "GET", "/vorsee/c/t/g/is-login?c=" + Env::UniqueSuffix(), "", c.headers);
    EXPECT_EQ(r.status, 200) << c.name;
    // One answer for all four cases: the client is not told which part was wrong.
    EXPECT_EQ(r.body, R"({"code":403,"msg":"请重新登录"})") << c.name;
  }
  // The session id may also travel in the header of the same name.
  auto by_header = Http(Port(), "GET", "/vorsee/c/t/g/is-login?h=" + Env::UniqueSuffix(), "",
                        {{"Token", caller.token}, {"session", caller.session_id}});
  EXPECT_EQ(by_header.body, "islogin接口检查\n{\"code\":0,\"msg\":\"success！\",\"data\":null}");
}

TEST(FrameRoutes, TrailingSlashMethodsAndUnknownPaths) {
  auto caller = Env::Get().Login(Env::UniqueCode());
  HeaderList auth = {{"Token", caller.token}, {"Cookie", "session=" + caller.session_id}};
  // The slash stands before the query, so it is the path that ends in it.
  auto slash = Http(Port(), "GET", "/vorsee/c/t/g/is-login/?s=" + Env::UniqueSuffix(), "", auth);
  EXPECT_EQ(slash.status, 200);
  EXPECT_NE(slash.body.find("\"success！\""), std::string::npos);

  struct Case {
    std::string method, target;
    int status;
  };
  // A known path under the wrong method is answered with 404, the same as an unknown path, and not
  // with 405.
  const std::vector<Case> cases = {
      {"POST", "/vorsee/c/t/g/is-login", 404},
      {"GET", "/vorsee/c/t/p/add-talent-address", 404},
      {"GET", "/vorsee/c/p/login", 404},
      {"GET", "/no/such/route", 404},
      {"DELETE", "/vorsee/c/g/get-info-tables", 404},
  };
  for (const auto& c : cases) {
    auto r = Http(Port(), c.method, c.target + "?u=" + Env::UniqueSuffix(), "", auth);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // The cross-origin headers have to be present on a 404 as well, not just on answers from a
    // route.
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials").value_or(""), "true") << c.target;
  }
}

TEST(FrameCors, HeadersOnEveryAnswerAndOptions) {
  struct Case {
    HeaderList headers;
    std::string want;
  };
  // An Origin is returned as it came. Without one, the Referer is used with its last segment cut
  // off, so .../wx123/1/page-frame.html becomes .../wx123/1. With neither header the answer is a
  // star.
  const std::vector<Case> cases = {
      {{{"Origin", "https://shop.example"}}, "https://shop.example"},
      {{{"Referer", "https://servicewechat.com/wx123/1/page-frame.html"}},
       "https://servicewechat.com/wx123/1"},
      {{}, "*"},
  };
  for (const auto& c : cases) {
    auto r = Http(Port(), "GET", "/ping", "", c.headers);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or("<none>"), c.want);
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods").value_or(""),
              "GET,PUT,POST,DELETE,PATCH,HEAD,CONNECT,OPTIONS,TRACE");
    EXPECT_EQ(
        r.Header("Access-Control-Expose-Headers").value_or(""),
        "Content-Length,Access-Control-Allow-Origin,Access-Control-Allow-Headers,Content-Language,"
        "Expires,Last-Modified,Pragma,FooBar");
  }
  // OPTIONS ends at the cross-origin handler: no guard runs, so no duplicate mark is set.
  const std::string target = "/vorsee/c/t/p/add-talent-address?o=" + Env::UniqueSuffix();
  // Sent twice on the same target: if the duplicate guard ran, the second answer would carry its
  // refusal instead of an empty body.
  for (int i = 0; i < 2; ++i) {
    auto r = Http(Port(), "OPTIONS", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Access-Control-Max-Age").value_or(""), "1728000");
  }
  // A mark left by the OPTIONS requests would give the duplicate refusal here. The login refusal
  // shows that there was none.
  auto after = Http(Port(), "POST", target);
  EXPECT_EQ(after.body, R"({"code":403,"msg":"请重新登录"})");
}

TEST(FrameRoutes, PingLeavesOutSecretAndPersonalColumns) {
  auto r = Http(Port(), "GET", "/ping");
  ASSERT_EQ(r.status, 200);
  auto j = r.Json();
  ASSERT_TRUE(j.is_object()) << r.body;
  // Checks that the keys themselves are missing; a key with an empty value would fail too.
  for (const char* hidden : {"password", "real_name", "phone", "email"})
    EXPECT_FALSE(j.contains(hidden)) << hidden;
  for (const char* shown : {"id", "user", "username", "role", "user_state"})
    EXPECT_TRUE(j.contains(shown)) << shown;
  EXPECT_EQ(Http(Port(), "POST", "/ping/").status, 200);
}

TEST(FrameRoutes, DouyinAuthSavesTheCodeAndAnswersThreeParts) {
  const std::string code = "dy" + Env::UniqueSuffix();
  auto r = Http(Port(), "GET", "/douyinauth?code=" + code + "&state=b%3C");
  EXPECT_EQ(r.status, 200);
  // The body is a piece of text followed by two JSON objects. It is not one JSON document despite
  // its content type, so it is compared as a string.
  EXPECT_EQ(r.body,
            "here to auth{\"message\":\"Auth info saved successfully\"}{\"id\":0,\"code\":\"" +
                code + "\",\"state\":\"b\\u003c\"}");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  // The saved code lives in the single row with id 0, which the next request overwrites.
  auto rows = Sql("SELECT code, state FROM info_auth WHERE id = 0");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(db::AsString(rows[0].at(0)), code);
  EXPECT_EQ(db::AsString(rows[0].at(1)), "b<");
  // A form body and any method work too, and the saved row is replaced.
  auto form = Http(Port(), "POST", "/douyinauth", "code=c2&state=s2",
                   {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_NE(form.body.find(R"({"id":0,"code":"c2","state":"s2"})"), std::string::npos);
  EXPECT_EQ(db::AsString(Sql("SELECT code FROM info_auth WHERE id = 0")[0].at(0)), "c2");
  auto out = Env::Get().server().StdoutText();
  EXPECT_NE(out.find("begin to auth\n"), std::string::npos);
  EXPECT_NE(out.find("over\n"), std::string::npos);
}

TEST(FrameSessions, CookieIssuedOnceAndStoredInRedis) {
  auto caller = Env::Get().Login(Env::UniqueCode());
  ASSERT_EQ(caller.session_id.size(), 32u);
  auto stored = Env::Get().redis().Get(caller.session_id);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  // The stored value is a JSON object keyed by token, so one session can hold several logins. The
  // first star unwraps the result, the second the optional value; both were checked above.
  auto entry = nlohmann::json::parse(**stored).at(caller.token);
  EXPECT_EQ(entry.at("talentId"), caller.talent_id);
  auto ttl = Env::Get().redis().Ttl(caller.session_id);
  ASSERT_TRUE(ttl.ok());
  // A new session lives 86400 seconds, which is 24 hours. The lower bound leaves 400 seconds for
  // the time since the login.
  EXPECT_GT(*ttl, 86000);
  EXPECT_LE(*ttl, 86400);

  // Logging in again on the same session adds an entry and sets no new cookie.
  nlohmann::json body = {
      {"code", Env::UniqueCode()}, {"nickname", "n"}, {"avatar", "a"}, {"gender", 2}};
  auto again =
      Http(Port(), "POST", "/vorsee/c/p/login", body.dump(),
           {{"Content-Type", "application/json"}, {"Cookie", "session=" + caller.session_id}});
  EXPECT_EQ(again.Json().at("code"), 0);
  // The client already holds a valid session id, so there is nothing new to send.
  EXPECT_FALSE(again.Header("Set-Cookie").has_value());

  // A made-up session id is not adopted: the server issues its own.
  auto fresh = Http(
      Port(), "POST", "/vorsee/c/p/login",
      nlohmann::json{{"code", Env::UniqueCode()}, {"nickname", "n"}, {"avatar", "a"}, {"gender", 1}}
          .dump(),
      {{"Content-Type", "application/json"}, {"Cookie", "session=attacker-chosen-id"}});
  auto cookie = fresh.Header("Set-Cookie").value_or("");
  EXPECT_EQ(cookie.find("session=attacker-chosen-id"), std::string::npos);
  // A result of 0 means the header begins with session=, so a cookie was issued in spite of the
  // one sent.
  EXPECT_EQ(cookie.rfind("session=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  EXPECT_EQ(cookie.find("HttpOnly"), std::string::npos);
}

TEST(FrameSessions, ReadSessionIsRenewedWithoutAnotherRequest) {
  // A server of its own: after the one read, no request comes that could carry
  // the renewal.
  ServerProcess server;
  server.Start(Env::Get().standin().base_url());
  const Caller caller = LoginAt(server.port(), Env::UniqueCode("renew"));
  auto& redis = Env::Get().redis();
  // The second server keeps its sessions in the same Redis that the shared handle reads, so the
  // test can inspect and change them from outside.
  const auto stored = redis.Get(caller.session_id);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  // Writes the same value back with 100 seconds to live. A renewal then shows as a jump far above
  // 100, and the session does not run out while the test waits.
  ASSERT_TRUE(redis.SetEx(caller.session_id, 100, **stored).ok());
  const auto read = Http(server.port(), "GET", "/vorsee/c/t/g/is-login", "", caller.Auth());
  EXPECT_EQ(read.body, "islogin接口检查\n{\"code\":0,\"msg\":\"success！\",\"data\":null}");
  // Renewals go out at most every 10 seconds.
  int64_t ttl = 0;
  // 75 rounds of 200 ms give 15 seconds, longer than the renewal interval of 10. The loop ends
  // early once the remaining time exceeds 100.
  for (int i = 0; i < 75 && ttl <= 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto now = redis.Ttl(caller.session_id);
    ASSERT_TRUE(now.ok());
    ttl = *now;
  }
  EXPECT_GT(ttl, 86000);
}

TEST(FrameEdge, BadInputGetsAClearAnswerAndServingGoesOn) {
  // Malformed JSON on an operation that reads a body record.
  auto bad_json = Http(Port(), "POST", "/vorsee/c/p/login",
                       "{\"code\":", {{"Content-Type", "application/json"}});
  EXPECT_EQ(bad_json.status, 200);
  EXPECT_EQ(bad_json.body, R"({"code":-1,"msg":"param error","data":null})");

  // A body over 8 MiB.
  std::string big(8 * 1024 * 1024 + 10, 'a');
  auto too_big =
      RawExchange(Port(), "POST /vorsee/c/p/login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(big.size()) + "\r\n\r\n" + big);
  // Checks the beginning of the status line alone, as the rest of the answer does not matter here.
  EXPECT_EQ(too_big.rfind("HTTP/1.1 413", 0), 0u) << too_big.substr(0, 60);

  // Headers over 10,240 bytes.
  auto long_header = RawExchange(
      Port(), "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(11000, 'h') + "\r\n\r\n");
  EXPECT_EQ(long_header.rfind("HTTP/1.1 431", 0), 0u) << long_header.substr(0, 60);

  // Not HTTP at all.
  auto garbage = RawExchange(Port(), "\x01\x02\x03 nonsense\r\n\r\n");
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage.substr(0, 60);

  // Invalid UTF-8 and thousands of keys in the query.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "k" + std::to_string(i) + "=v&";
  // The bytes FF and FE cannot occur in valid UTF-8. The route must still answer normally.
  auto odd = Http(Port(), "GET", "/douyinauth?code=%FF%FEx&state=s&" + many);
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.body.rfind("here to auth", 0), 0u);

  // Asked last, to show that the server is still serving after all the bad requests.
  EXPECT_EQ(Http(Port(), "GET", "/ping").status, 200);
}

TEST(FrameEdge, SlowClientDoesNotHoldOthers) {
  // A client that sends half a request and stalls must not stop others.
  std::thread slow([] {
    // Announces 100 bytes and sends two, so the server is left waiting for the other 98.
    RawExchange(Port(), "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab", 3000);
  });
  // Gives the slow client time to connect and send its half before the others start.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Http(Port(), "GET", "/ping").status, 200);
  // The slow client stalls for longer than this limit, so a server that dealt with one connection
  // at a time would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A thread that is still joinable when destroyed ends the process, so the join cannot be left
  // out.
  slow.join();
}

TEST(FrameRedisDown, GuardsAndSessionsFollowRedis) {
  // Logs in while Redis is up, so the credentials are valid and the failure below comes from Redis
  // alone.
  auto caller = Env::Get().Login(Env::UniqueCode());
  RunCommand("TALENT_TEST_STOP_REDIS_CMD");
  // The duplicate guard lets requests pass; reading the session fails with 500.
  const std::string target = "/vorsee/c/t/g/is-login?down=" + Env::UniqueSuffix();
  HeaderList auth = {{"Token", caller.token}, {"Cookie", "session=" + caller.session_id}};
  // The same target twice: with Redis up the second would be refused as a duplicate. Two equal 500
  // answers show that the guard lets both through.
  for (int i = 0; i < 2; ++i) {
    auto r = Http(Port(), "GET", target, "", auth);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kErrorLine);
  }
  // Routes without sessions keep working.
  EXPECT_EQ(Http(Port(), "GET", "/ping").status, 200);
  // Later tests need Redis back. The checks since the stop are EXPECTs, which do not leave the
  // test, so a failure among them does not skip this start.
  RunCommand("TALENT_TEST_START_REDIS_CMD");
  // Redis came back empty (no persistence): the old session is gone, and new logins work.
  auto fresh = Env::Get().Login(Env::UniqueCode());
  auto r = fresh.Get("/vorsee/c/t/g/is-login");
  EXPECT_EQ(r.body, "islogin接口检查\n{\"code\":0,\"msg\":\"success！\",\"data\":null}");
}

TEST(FrameDbRestart, NextRequestAfterMariaDbRestartSucceeds) {
  auto code = "dbr" + Env::UniqueSuffix();
  // Makes the server use the database before the restart, so connections it keeps open are the
  // ones that get cut.
  ASSERT_EQ(Http(Port(), "GET", "/douyinauth?code=" + code).status, 200);
  RunCommand("TALENT_TEST_RESTART_MYSQL_CMD");
  // The first request after the restart must succeed without a retry by the client. The added x
  // gives it a code, and so a target, of its own.
  auto r = Http(Port(), "GET", "/douyinauth?code=" + code + "x&state=after");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Auth info saved successfully"), std::string::npos) << r.body;
  // A login must work again too, and yields a token of 32 characters.
  EXPECT_EQ(Env::Get().Login(Env::UniqueCode()).token.size(), 32u);
}

}  // namespace
}  // namespace talent::testing
