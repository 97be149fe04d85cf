/*
 * Checks the HTTP layer from the outside in: how a request's query and body become typed fields,
 * which origin a reply is opened to, and how a request passes through middleware to a handler and
 * comes back as a reply. The parsing and origin tests are tables of plain calls that need no
 * router. The router tests build a small route table, send requests through the fixture's Run, and
 * compare status, body and headers. Parsing failures are expected as stored errors, while a
 * handler's exceptions are expected to end as a 500 reply.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/wechat_client.h"
#include "db/pool.h"
#include "frame/config.h"
#include "frame/context.h"
#include "frame/envelope.h"
#include "frame/http_server.h"
#include "frame/http_types.h"
#include "frame/router.h"
#include "frame/session.h"
#include "middleware/middleware.h"
#include "redis/redis.h"
#include "startup/thread_clients.h"

namespace talent::frame {
namespace {

// A capital after the first letter starts a new word, and a digit does not: "Get2Fa" splits only
// before the F, giving "get2-fa". A leading capital gets no hyphen, so "A" is just "a".
TEST(UrlName, FollowsTheOperationNameRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GetProjectList", "get-project-list"},
      {"IsLogin", "is-login"},
      {"HasUnReadMessage", "has-un-read-message"},
      {"GetLeadVorsTeamId", "get-lead-vors-team-id"},
      {"TalentInfo", "talent-info"},
      {"GetQrcode", "get-qrcode"},
      {"getX", "get-x"},
      {"A", "a"},
      {"Get2Fa", "get2-fa"},
  };
  for (const auto& [op, url] : cases) EXPECT_EQ(UrlName(op), url) << op;
}

TEST(Params, QueryFirstThenBodyAndFormOnlyBody) {
  // Keys written with "[]" are read back without the brackets. The text must be split at "&"
  // before it is decoded: the "%26" in s is data and comes out as "&", while "+" becomes a space.
  auto p = Params::Parse("a=1&b=q&list[]=x&list[]=y&s=%E4%B8%AD+%26",
                         "application/x-www-form-urlencoded", "b=body&c=3&n[]=1&n[]=2");
  FieldReader q(p, Source::kQuery);
  EXPECT_EQ(q.Int("a"), 1);
  EXPECT_EQ(q.Str("b"), "q");  // the query wins over the body
  EXPECT_EQ(q.Int("c"), 3);    // the body completes the query
  EXPECT_EQ(q.StrList("list"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(q.Str("s"), "中 &");
  EXPECT_EQ(q.Int("missing", -1), -1);
  EXPECT_EQ(q.Str("missing"), "");
  FieldReader f(p, Source::kForm);
  EXPECT_EQ(f.Str("b"), "body");
  // "a" is in the query alone, so the form source must not see it; the fallback between sources
  // runs from query to body and not back.
  EXPECT_FALSE(f.Has("a"));
  EXPECT_EQ(f.IntList("n"), (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(f.error());
}

// A value converts when it has an obvious reading in the wanted type: "12" gives 12, 7 gives "7",
// 1.5 read as an integer drops its fraction to give 1, and true gives 1. An object or a word such
// as "abc" has no integer reading and leaves an error in the reader.
TEST(Params, JsonBodiesKeepTypesAndConvertLeniently) {
  auto p =
      Params::Parse("", "application/json",
                    R"({"i":"12","d":1.5,"s":7,"arr":[1,"2"],"obj":{"x":1},"bad":"abc","t":true})");
  FieldReader f(p, Source::kForm);
  EXPECT_EQ(f.Int("i"), 12);
  EXPECT_EQ(f.Str("s"), "7");
  EXPECT_EQ(f.Int("d"), 1);
  EXPECT_DOUBLE_EQ(f.Double("d"), 1.5);
  EXPECT_EQ(f.IntList("arr"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(f.Int("t"), 1);
  EXPECT_FALSE(f.error());
  f.Int("obj");
  ASSERT_TRUE(f.error());
  EXPECT_NE(f.error()->text.find("obj"), std::string::npos);

  // A fresh reader, because f already holds the error from "obj" and would report one here
  // whatever "bad" did.
  FieldReader g(p, Source::kForm);
  g.Int("bad");
  EXPECT_TRUE(g.error());
}

// The parse error is kept in the Params, and the source decides who meets it. A query reader still
// serves a key the query holds, while a form reader carries the error from the start, before any
// field is asked for. An array at the top level counts as malformed too, since it has no named
// members.
TEST(Params, MalformedBodiesAreRememberedNotThrown) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"application/json", "{\"a\":"},
      {"application/json", "[1,2]"},
      {"application/json", "{\"a\":\"\xff\xfe\"}"},
      {"", "{broken"},
      {"application/x-www-form-urlencoded", "a=%zz"},
  };
  for (const auto& [ct, body] : cases) {
    auto p = Params::Parse("q=1", ct, body);
    EXPECT_TRUE(p.body_error()) << body;
    FieldReader q(p, Source::kQuery);
    EXPECT_EQ(q.Int("q"), 1);  // single query values still read
    EXPECT_FALSE(q.error());
    FieldReader f(p, Source::kForm);
    EXPECT_TRUE(f.error()) << body;
  }
}

// Frames the parts with the boundary XyZ, which must match the one in the content type. Each part
// brings its own headers, blank line and value. The CRLF added after a part belongs to the
// framing, so a value such as "line1\r\nline2" keeps its inner line break and gains none at the
// end.
std::string Multipart(const std::vector<std::string>& parts) {
  std::string body;
  for (const auto& part : parts) body += "--XyZ\r\n" + part + "\r\n";
  return body + "--XyZ--\r\n";
}

TEST(Params, MultipartFieldsWithinTheFormMemory) {
  const std::string ct = "multipart/form-data; boundary=XyZ";
  auto p = Params::Parse(
      "", ct,
      Multipart({"Content-Disposition: form-data; name=\"code\"\r\n\r\nabc",
                 "Content-Disposition: form-data; name=\"gender\"\r\n\r\n1",
                 "Content-Disposition: form-data; name=\"ids[]\"\r\n\r\n7",
                 "Content-Disposition: form-data; name=\"ids[]\"\r\n\r\n8",
                 "Content-Disposition: form-data; name=\"text\"\r\n\r\nline1\r\nline2"}));
  ASSERT_FALSE(p.body_error()) << p.body_error()->text;
  FieldReader f(p, Source::kForm);
  EXPECT_EQ(f.Str("code"), "abc");
  EXPECT_EQ(f.Int("gender"), 1);
  EXPECT_EQ(f.IntList("ids"), (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(f.Str("text"), "line1\r\nline2");

  // Refused with a clear error: a file part, fields over the memory, broken framing.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {Multipart({"Content-Disposition: form-data; name=\"f\"; filename=\"a.png\"\r\n"
                  "Content-Type: image/png\r\n\r\nPNG"}),
       "file uploads are not accepted here"},
      {Multipart({"Content-Disposition: form-data; name=\"big\"\r\n\r\n" + std::string(2048, 'x')}),
       "multipart form fields exceed the form parsing memory"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
       "malformed multipart body"},
  };
  // The limit of 1024 bytes is passed for all three bodies, but only the 2048-byte field goes over
  // it. The other two are much shorter, so their errors come from the file name and from the
  // missing closing boundary.
  for (const auto& [body, text] : refused) {
    auto bad = Params::Parse("", ct, body, 1024);
    ASSERT_TRUE(bad.body_error()) << text;
    EXPECT_EQ(bad.body_error()->text, text);
  }
  // Without a boundary parameter the body cannot be split into parts.
  EXPECT_TRUE(Params::Parse("", "multipart/form-data", "x").body_error());
}

// If adding a key scanned those before it, 20000 keys would cost about 200 million comparisons.
// Reading the last key shows that the whole query was taken in, including the empty piece after
// the final "&".
TEST(Params, ThousandsOfKeysParseQuickly) {
  std::string q;
  for (int i = 0; i < 20000; ++i) q += "k" + std::to_string(i) + "=" + std::to_string(i) + "&";
  auto p = Params::Parse(q, "", "");
  FieldReader r(p, Source::kQuery);
  EXPECT_EQ(r.Int("k19999"), 19999);
}

TEST(Cors, AllowOriginFromOriginThenRefererThenStar) {
  struct Case {
    std::string origin, referer, want;
  };
  const std::vector<Case> cases = {
      {"https://a.example", "https://b.example/x/y", "https://a.example"},
      {"", "https://b.example/x/page.html", "https://b.example/x"},
      {"", "https://b.example/", "https://b.example"},
      {"", "abc/de", "abc/de"},  // a "/" in the first six characters does not count
      {"", "noslash", "noslash"},
      {"", "", "*"},
  };
  for (const auto& c : cases) {
    // Empty strings in a case mean that the header is absent, not sent with an empty value.
    Request req;
    if (!c.origin.empty()) req.headers.Add("Origin", c.origin);
    if (!c.referer.empty()) req.headers.Add("Referer", c.referer);
    EXPECT_EQ(middleware::AllowOrigin(req), c.want) << c.origin << " " << c.referer;
  }
}

// With a list, the origin found must equal an entry as a whole and in the same case, so neither a
// longer host with the same start nor "A.example" passes. A Referer is cut first: "/page.html"
// leaves the bare origin and matches, while "/x/page.html" leaves "/x" on the end and does not.
TEST(Cors, AListGrantsOnlyTheOriginsItNames) {
  struct Case {
    std::vector<std::string> allowed;
    std::string origin, referer;
    std::optional<std::string> want;
  };
  const std::vector<std::string> list = {"https://a.example", "http://localhost:5173"};
  const std::vector<Case> cases = {
      {{}, "https://evil.example", "", "https://evil.example"},  // no list: any origin
      {{}, "", "", "*"},
      {list, "https://a.example", "", "https://a.example"},
      {list, "http://localhost:5173", "", "http://localhost:5173"},
      {list, "https://evil.example", "", std::nullopt},
      {list, "https://a.example.evil.example", "", std::nullopt},
      {list, "https://A.example", "", std::nullopt},
      {list, "", "https://a.example/page.html", "https://a.example"},
      {list, "", "https://a.example/x/page.html", std::nullopt},
      {list, "", "", std::nullopt},  // "*" is nobody's origin
  };
  for (const auto& c : cases) {
    Request req;
    if (!c.origin.empty()) req.headers.Add("Origin", c.origin);
    if (!c.referer.empty()) req.headers.Add("Referer", c.referer);
    EXPECT_EQ(middleware::CorsGrant(req, c.allowed), c.want)
        << c.allowed.size() << " " << c.origin << " " << c.referer;
  }
}

// Router behaviour without sockets or servers: no route here touches Redis or MySQL.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : pool_(db::MysqlConfig{}),
        thread_(ioc_, redis::RedisConfig{}, pool_, nullptr),
        wechat_(clients::WechatConfig{}),
        sessions_(60),
        renewals_(ioc_, thread_.sessions(), 60),
        app_(config_, Components{.pool = &pool_, .wechat = &wechat_}, sessions_) {}

  // Sends one request through the router and waits for it on the calling thread. The request,
  // reply, session and context are locals that the coroutine works on, so the dispatch has to be
  // finished before this returns.
  Response Run(Router& router, const std::string& method, const std::string& path) {
    Request req;
    req.method = method;
    req.target = path;
    req.path = path;
    Response resp;
    Session session(sessions_, thread_.sessions(), renewals_, std::nullopt);
    const RequestDb db = thread_.OpenRequestDb("address 127.0.0.1");
    Context ctx(app_, thread_.io(), req, resp, session, *db);
    RunSync(ioc_, router.Dispatch(ctx));
    return resp;
  }

  // The order of these members matters: C++ constructs them as declared and destroys them in
  // reverse. thread_ is built from ioc_ and pool_, renewals_ from ioc_ and thread_, and app_ from
  // several of those above it, so moving one up could hand out something not yet constructed.
  boost::asio::io_context ioc_;
  Config config_;
  db::Pool pool_;
  startup::ThreadClients thread_;
  clients::WechatClient wechat_;
  SessionStore sessions_;
  SessionRenewals renewals_;
  App app_;
};

TEST_F(RouterTest, MiddlewareOrderFailureCaptureAndExit) {
  Router r;
  std::string trace;
  r.Use(middleware::MiddlewareCORS);
  // Builds a middleware that records its name on the way in and again once next() has returned.
  // The name is captured by copy because mark's own parameter is gone by the time a request runs;
  // trace is shared by reference so that all marks land in one string.
  auto mark = [&trace](std::string name) {
    return [&trace, name](Context&, const Next& next) -> Task<void> {
      trace += name + ">";
      co_await next();
      trace += "<" + name;
    };
  };
  auto g = r.NewGroup("/v", {middleware::ErrorHandler, mark("a")});
  auto child = g.Child("/t", {mark("b")});
  child.Bind("GET", "/ok", [&trace](Context& ctx) -> Task<void> {
    trace += "h";
    ctx.resp.Write("fine");
    co_return;
  });
  child.Bind("GET", "/boom", [](Context& ctx) -> Task<void> {
    ctx.resp.Write("partial");
    // The co_return below is not reached, but it makes the lambda a coroutine; without it this
    // would be a plain function. Text already written must not survive the failure: the reply is
    // expected to be the error line alone, without "partial" or the exception's words.
    throw std::runtime_error("secret detail");
    co_return;
  });
  child.Bind("GET", "/exit", [](Context& ctx) -> Task<void> {
    ctx.resp.Write("before");
    ctx.Exit();
    co_return;
  });
  r.Root().Bind("*", "/plain", [](Context&) -> Task<void> {
    throw std::runtime_error("plain failure");
    co_return;
  });
  r.Root().Bind("*", "/odd", [](Context&) -> Task<void> {
    throw 42;
    co_return;
  });

  auto ok = Run(r, "GET", "/v/t/ok");
  // The group's middleware encloses the child's, and the child's encloses the handler, so the
  // marks after next() come back in reverse order.
  EXPECT_EQ(trace, "a>b>h<b<a");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "fine");
  EXPECT_EQ(ok.headers.GetOr("Access-Control-Allow-Origin"), "*");

  auto boom = Run(r, "GET", "/v/t/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, middleware::kErrorLine);

  // Outside the error handler's groups a failure answers a fixed text, never
  // the exception's own; a thrown non-exception is caught the same way.
  for (const char* path : {"/plain", "/odd"}) {
    auto failed = Run(r, "GET", path);
    EXPECT_EQ(failed.status, 500) << path;
    EXPECT_EQ(failed.body, "internal server error") << path;
    EXPECT_EQ(failed.headers.GetOr("Access-Control-Allow-Origin"), "*") << path;
  }

  // The earlier runs also wrote to trace, which is never reset by Run.
  trace.clear();
  auto ex = Run(r, "GET", "/v/t/exit");
  EXPECT_EQ(ex.status, 200);
  EXPECT_EQ(ex.body, "before");
  // Exit ends the handler but does not unwind the middleware: both marks after next() are there,
  // so next() returned normally. There is no "h" because this handler does not write one.
  EXPECT_EQ(trace, "a>b><b<a");

  // A known path with the wrong method answers 404, the same as an unknown path.
  EXPECT_EQ(Run(r, "POST", "/v/t/ok").status, 404);
  EXPECT_EQ(Run(r, "GET", "/nothing").status, 404);
  // The reply comes without running the handler, which would have thrown and turned the status
  // into 500.
  auto options = Run(r, "OPTIONS", "/v/t/boom");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.headers.GetOr("Access-Control-Max-Age"), "1728000");
}

// Two envelopes with opposite codes are checked here. The system one uses 1 for success and 0 for
// an error, and omits data when it is null; TalentHttpResult uses 0 for success, names its text
// "msg" and keeps "data":null. The 42 of the CodedError does not reach the client, whose code is
// 0.
TEST_F(RouterTest, SystemEnvelopeCodesAndOmittedMembers) {
  Router r;
  r.Root().Bind("GET", "/ok", [](Context& ctx) -> Task<void> {
    SuccessWithData(ctx, Json{{"a", 1}});
    co_return;
  });
  r.Root().Bind("GET", "/empty", [](Context& ctx) -> Task<void> {
    SuccessWithData(ctx, nullptr);
    co_return;
  });
  r.Root().Bind("GET", "/param", [](Context& ctx) -> Task<void> {
    ParamErr(ctx, Error{"task_stage is required"});
    co_return;
  });
  r.Root().Bind("GET", "/code", [](Context& ctx) -> Task<void> {
    Code(ctx, CodedError{42, "boom", Json{{"x", 1}}});
    co_return;
  });
  EXPECT_EQ(Run(r, "GET", "/ok").body, R"({"code":1,"message":"ok","data":{"a":1}})");
  EXPECT_EQ(Run(r, "GET", "/empty").body, R"({"code":1,"message":"ok"})");
  EXPECT_EQ(Run(r, "GET", "/param").body, R"({"code":0,"message":"task_stage is required"})");
  EXPECT_EQ(Run(r, "GET", "/code").body, R"({"code":0,"message":"boom","data":{"x":1}})");
  TalentHttpResult fail = TalentHttpResult::Fail(-2, "x<y");
  EXPECT_EQ(fail.ToJson().dump(), R"({"code":-2,"msg":"x<y","data":null})");
  std::string body;
  fail.AppendTo(body);
  EXPECT_EQ(body, R"({"code":-2,"msg":"x\u003cy","data":null})");
  // Data already written as text goes out unchanged and reads back as the tree.
  const TalentHttpResult ok = TalentHttpResult::Ok(JsonText{R"({"a":[1,"\u0026"]})"});
  // AppendTo adds to what the string already holds, so it is emptied before the next result.
  body.clear();
  ok.AppendTo(body);
  EXPECT_EQ(body, R"({"code":0,"msg":"success","data":{"a":[1,"\u0026"]}})");
  EXPECT_EQ(ok.ToJson()["data"]["a"][1], "&");
}

}  // namespace
}  // namespace talent::frame
