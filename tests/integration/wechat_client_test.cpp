#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/detached.hpp>

#include "clients/http_client.h"
#include "clients/wechat_client.h"
#include "common/task.h"
#include "standin_process.h"

namespace talent::clients {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Answer = Result<HttpResponse>;

// Made of characters that percent-encoding leaves alone, among them dot, hyphen, underscore and
// tilde, so it must appear in the query unchanged.
const std::string kAppId = "wx-app.id_1~";
// Holds characters that would break a query if sent raw, plus a space and a letter that takes two
// bytes in UTF-8.
const std::string kSecret = "s3cr&t=+/ é";
// Expected form of the value above: a space becomes %20, not a plus sign, and the accented letter
// becomes two escapes, one per byte.
const std::string kSecretEncoded = "s3cr%26t%3D%2B%2F%20%C3%A9";

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The test is written as i + 2 < size because size - 2 would wrap around for inputs shorter than
  // two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts to unsigned char, a byte such as 0xFF could be sign-extended and spoil the
    // bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  // One byte left over gives two characters and two equals signs; two bytes give three characters
  // and one. For 1000 bytes, 333 full groups leave one byte, so the text has 1332 + 4 = 1336
  // characters.
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Both times are in milliseconds, and the total covers the whole call, including any wait for a
// free connection slot.
HttpClientConfig Timeouts(long connect_ms, long total_ms, int max_per_peer = 16) {
  HttpClientConfig cfg;
  cfg.connect_timeout_ms = connect_ms;
  cfg.total_timeout_ms = total_ms;
  cfg.max_per_peer = max_per_peer;
  return cfg;
}

// Records how a call ended and in which order the calls ended.
Task<void> Track(Task<Answer> call, std::optional<Answer>* out, std::vector<std::string>* finished,
                 std::string label) {
  // The result is stored before the label is added, so a test that sees the label can read the
  // result. Both targets must outlive the coroutine, which holds only pointers to them.
  out->emplace(co_await std::move(call));
  if (finished != nullptr) finished->push_back(std::move(label));
}

// Runs the I/O thread's loop until `done` holds or `bound` passes; the bound
// only keeps a broken client from hanging the test run.
template <class Done>
bool PumpUntil(boost::asio::io_context& ioc, Done done,
               std::chrono::seconds bound = std::chrono::seconds(90)) {
  const auto end = Clock::now() + bound;
  while (!done() && Clock::now() < end) {
    // A loop that has run out of work stays stopped, and run_for would then return at once;
    // restart makes it usable again.
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(20));
  }
  // The condition is asked once more, so a result that arrives in the last slice still counts.
  return done();
}

class WechatClientTest : public ::testing::Test {
 protected:
  // Starting a process is slow compared with a test, so one instance serves the suite and Reset
  // separates the tests.
  static void SetUpTestSuite() {
    standin_ = new testing::StandinProcess();
    standin_->Start();
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  // Reset drops scripted answers and recorded calls, and it restarts the token numbering that one
  // test relies on.
  void SetUp() override { standin_->Reset(); }

  static WechatClient Client(HttpClientConfig http = {}, std::string appid = kAppId,
                             const testing::StandinProcess* peer = nullptr) {
    // The base URL ends in a slash here, yet the tests expect paths with a single leading slash,
    // so the client has to join the two without doubling it.
    return WechatClient(WechatConfig{.api_base_url = (peer ? peer : standin_)->base_url() + "/",
                                     .appid = std::move(appid),
                                     .appsecret = kSecret,
                                     .http = http});
  }

  // Runs one call on this test's I/O loop, as the service's I/O thread would.
  Answer Run(Task<Answer> call) {
    std::optional<Answer> out;
    // The handler rethrows whatever ended the coroutine, so the exception leaves run_one_for below
    // and fails the test instead of being lost.
    boost::asio::co_spawn(ioc_, Track(std::move(call), &out, nullptr, ""),
                          [](std::exception_ptr e) {
                            if (e) std::rethrow_exception(e);
                          });
    // An earlier Run may have left the loop stopped, and one test can call Run many times.
    ioc_.restart();
    const auto end = Clock::now() + std::chrono::seconds(90);
    while (!out && !ioc_.stopped() && Clock::now() < end) {
      // Waiting at most 100 ms at a time lets the loop condition notice the 90 second limit.
      ioc_.run_one_for(std::chrono::milliseconds(100));
    }
    if (!out) throw std::runtime_error("the call did not finish");
    return std::move(*out);
  }

  // A transport error must name the failure, never where the request went or
  // what it carried.
  static void ExpectNothingSecretIn(const std::string& text, const std::string& code) {
    EXPECT_TRUE(text.starts_with("request failed: ")) << text;
    for (const std::string& leak :
         {std::string("127.0.0.1"), std::to_string(standin_->port()), std::string("jscode2session"),
          std::string("secret"), std::string("s3cr"), std::string("appid"), code}) {
      EXPECT_EQ(text.find(leak), std::string::npos) << "'" << leak << "' in: " << text;
    }
  }

  // Answers JSON null when the path has not been requested, which tests use to wait for the first
  // call.
  static json Call(const std::string& path, const testing::StandinProcess* peer = nullptr) {
    const json calls = (peer ? peer : standin_)->Calls();
    return calls.contains(path) ? calls[path] : json();
  }

  static inline testing::StandinProcess* standin_ = nullptr;
  // Declared in this order so that the client is closed before its loop goes.
  boost::asio::io_context ioc_;
  HttpClient http_{ioc_};
};

TEST_F(WechatClientTest, Code2SessionSendsKeysInOrderAndPercentEncoded) {
  // The cases cover a code that needs no escaping, the characters that separate query parts,
  // multi-byte UTF-8, and a literal percent sign that must itself be escaped.
  const struct {
    std::string code;
    std::string encoded;
  } cases[] = {
      {"081abcDEF", "081abcDEF"},
      {"a&b=c d", "a%26b%3Dc%20d"},
      {"中文", "%E4%B8%AD%E6%96%87"},
      {"x+y/z?#%", "x%2By%2Fz%3F%23%25"},
  };
  const WechatClient client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto r = Run(client.Code2Session(http_, c.code));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->body_incomplete);
    EXPECT_EQ(r->content_type, "text/plain");
    // The stand-in decodes the query it got, so the openid shows the code
    // arrived byte for byte.
    const json body = json::parse(r->body);
    EXPECT_EQ(body.at("openid"), "standin-openid-" + c.code);
    EXPECT_FALSE(body.at("session_key").get<std::string>().empty());
    EXPECT_FALSE(body.contains("errcode"));

    // The whole query is compared as one text, so the order of the parameters matters as much as
    // their encoding.
    EXPECT_EQ(Call("/sns/jscode2session").at("last_query"),
              "appid=" + kAppId + "&secret=" + kSecretEncoded + "&js_code=" + c.encoded +
                  "&grant_type=authorization_code");
  }
  // One request per case: a retry or an extra request would raise the count above 4.
  EXPECT_EQ(Call("/sns/jscode2session").at("count"), 4);
}

TEST_F(WechatClientTest, AccessTokenQueryAndFreshTokens) {
  const WechatClient client = Client();
  // The second call must bring a new token, which shows that the client asks the peer each time
  // and keeps no token of its own.
  for (const std::string expected : {"standin-access-token-1", "standin-access-token-2"}) {
    const auto r = Run(client.GetAccessToken(http_));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_TRUE(r->content_type.starts_with("application/json")) << r->content_type;
    const json body = json::parse(r->body);
    EXPECT_EQ(body.at("access_token"), expected);
    EXPECT_EQ(body.at("expires_in"), 7200);
  }
  EXPECT_EQ(Call("/cgi-bin/token").at("last_query"),
            "grant_type=client_credential&appid=" + kAppId + "&secret=" + kSecretEncoded);

  // After a reset the numbering starts again at 1, so the token text depends only on calls made
  // within the test.
  standin_->Reset();
  const auto again = Run(client.GetAccessToken(http_));
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(json::parse(again->body).at("access_token"), "standin-access-token-1");
}

TEST_F(WechatClientTest, QrCodeImageBytesAndRequestShape) {
  const std::string body = R"({"scene":"a=1&b=2","page":"pages/index/index","width":430})";
  const WechatClient client = Client();
  // The token contains a slash and a plus sign, which must be escaped in the query, while the JSON
  // body must arrive unchanged.
  const auto r = Run(client.GetWxaCodeUnlimit(http_, "tok/en+1", body));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->content_type, "image/png");
  EXPECT_FALSE(r->body_incomplete);
  ASSERT_GT(r->body.size(), 8u);
  // The first eight bytes of every PNG file are this signature; comparing them shows that bytes
  // above 127 and line endings survive.
  EXPECT_EQ(r->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  const json call = Call("/wxa/getwxacodeunlimit");
  EXPECT_EQ(call.at("last_query"), "access_token=tok%2Fen%2B1");
  EXPECT_EQ(call.at("last_body"), body);
  EXPECT_EQ(call.at("last_headers").at("content-type"), "application/json; charset=utf8");
}

TEST_F(WechatClientTest, StandinAnswersPublishedErrorCodes) {
  using Call = Task<Answer> (*)(const WechatClient&, HttpClient&);
  // Inside this test Call names a function pointer type and hides the fixture's helper. The
  // lambdas capture nothing, so they convert to it and a table can hold them.
  const struct {
    const char* name;
    std::string appid;
    Call call;
    int errcode;
  } cases[] = {
      {"empty code", kAppId,
       [](const WechatClient& w, HttpClient& h) { return w.Code2Session(h, ""); }, 40029},
      {"empty appid, login", "",
       [](const WechatClient& w, HttpClient& h) { return w.Code2Session(h, "c"); }, 40013},
      {"empty appid, token", "",
       [](const WechatClient& w, HttpClient& h) { return w.GetAccessToken(h); }, 40013},
      {"empty access token", kAppId,
       [](const WechatClient& w, HttpClient& h) {
         return w.GetWxaCodeUnlimit(h, "", R"({"scene":"s"})");
       },
       40001},
      {"body not JSON", kAppId,
       [](const WechatClient& w, HttpClient& h) { return w.GetWxaCodeUnlimit(h, "t", "scene=s"); },
       47001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WechatClient client = Client({}, c.appid);
    const auto r = Run(c.call(client, http_));
    // These errors are reported inside a normal answer with status 200, so the client counts the
    // call as a success and leaves the errcode to its caller.
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body).at("errcode"), c.errcode) << r->body;
  }
  const WechatClient client = Client();
  const auto qr = Run(client.GetWxaCodeUnlimit(http_, "", R"({"scene":"s"})"));
  ASSERT_TRUE(qr.ok());
  // The image endpoint answers an error as JSON, so the content type is what tells a picture from
  // a failure.
  EXPECT_TRUE(qr->content_type.starts_with("application/json")) << qr->content_type;
}

TEST_F(WechatClientTest, AnswersArePassedThroughAsSent) {
  // The length is given explicitly because the text contains zero bytes, at which the plain
  // constructor would stop.
  const std::string binary("\xFF\xD8\xFF\x00\x01\x02\r\n\x00zz", 11);
  const struct {
    const char* name;
    json answer;
    long status;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"text/plain",
       {{"content_type", "text/plain"}, {"body", "hello"}},
       200,
       "text/plain",
       "hello"},
      {"no content type", {{"content_type", ""}, {"body", "{}"}}, 200, "", "{}"},
      {"server error status", {{"status", 503}, {"body", "busy"}}, 503, "application/json", "busy"},
      {"binary image",
       {{"content_type", "image/jpeg"}, {"body_base64", Base64(binary)}},
       200,
       "image/jpeg",
       binary},
      {"redirect is not followed",
       {{"status", 302}, {"headers", {{"Location", "/cgi-bin/token"}}}, {"body", ""}},
       302,
       "application/json",
       ""},
  };
  const WechatClient client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Reset();
    json answer = c.answer;
    answer["path"] = "/sns/jscode2session";
    standin_->Override(answer);
    const auto r = Run(client.Code2Session(http_, "code"));
    // Statuses 503 and 302 are still successful calls: only a failure to get an answer is an
    // error.
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->content_type, c.content_type);
    EXPECT_EQ(r->body, c.body);
    EXPECT_FALSE(r->body_incomplete);
    // The scripted redirect points at this path, so a client that followed it would show up here.
    EXPECT_FALSE(standin_->Calls().contains("/cgi-bin/token"));
  }
}

// The time limits show which event ended the call, not merely that it ended.
TEST_F(WechatClientTest, TransportFailures) {
  const std::string code = "c0de&x";
  const struct {
    const char* name;
    json answer;
    HttpClientConfig http;
    bool expect_error;  // otherwise headers arrive and the body is cut short
    long min_ms;
    long max_ms;
  } cases[] = {
      {"no answer", {{"mode", "no_answer"}}, Timeouts(500, 500), true, 400, 3000},
      {"answer later than the time-out", {{"delay_ms", 2000}}, Timeouts(500, 500), true, 400, 1900},
      {"connection closed", {{"mode", "close"}}, Timeouts(500, 5000), true, 0, 3000},
      {"body cut short",
       {{"mode", "truncate"},
        {"content_type", "image/jpeg"},
        {"body_base64", Base64(std::string(1000, 'j'))}},
       Timeouts(500, 5000),
       false,
       0,
       3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Reset();
    json answer = c.answer;
    answer["path"] = "/sns/jscode2session";
    standin_->Override(answer);

    const WechatClient client = Client(c.http);
    const auto start = Clock::now();
    const auto r = Run(client.Code2Session(http_, code));
    const long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The lower limit of 400 leaves some slack under the 500 ms time-out. The upper limit of 1900
    // stays below the 2000 ms delay, so the late answer cannot have been what ended the call.
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LE(ms, c.max_ms);
    // A call that fails before the headers arrive is an error; one that breaks off later is a
    // result marked as incomplete.
    if (c.expect_error) {
      ASSERT_FALSE(r.ok()) << "status " << r->status;
      ExpectNothingSecretIn(r.error().text, code);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_TRUE(r->body_incomplete);
      EXPECT_EQ(r->content_type, "image/jpeg");
      // The scripted body has 1000 bytes and 500 are expected, so the part that arrived is kept
      // and not thrown away.
      EXPECT_EQ(r->body, std::string(500, 'j'));
    }
  }
}

TEST_F(WechatClientTest, ConnectionRefusedNamesNoTarget) {
  // A port that was free a moment ago and has no listener now.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which asks the system to pick a free one; getsockname then tells
  // which it chose.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);

  const WechatClient client(
      WechatConfig{.api_base_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                   .appid = kAppId,
                   .appsecret = kSecret,
                   .http = Timeouts(500, 1000)});
  const auto r = Run(client.GetAccessToken(http_));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.find(std::to_string(ntohs(addr.sin_port))), std::string::npos)
      << r.error().text;
  ExpectNothingSecretIn(r.error().text, "-");
}

TEST_F(WechatClientTest, SequentialCallsShareOneConnection) {
  const WechatClient client = Client();
  const auto connection_of_last_call = [] {
    return Call("/cgi-bin/token").at("last_connection").get<std::int64_t>();
  };
  ASSERT_TRUE(Run(client.GetAccessToken(http_)).ok());
  const auto first = connection_of_last_call();
  ASSERT_TRUE(Run(client.GetAccessToken(http_)).ok());
  EXPECT_EQ(connection_of_last_call(), first);

  // Another client keeps connections of its own: the stand-in tells them apart.
  HttpClient other(ioc_);
  ASSERT_TRUE(Run(client.GetAccessToken(other)).ok());
  // Connections belong to the HttpClient object: even on the same loop and for the same peer, a
  // second one opens its own.
  EXPECT_NE(connection_of_last_call(), first);
}

TEST_F(WechatClientTest, ResponseHeadersOfTheFinalAnswer) {
  standin_->Override({{"path", "/cgi-bin/token"},
                      {"content_type", "image/png"},
                      {"headers", {{"X-Trace-Id", "t-1"}}},
                      {"body", "abc"}});
  const WechatClient client = Client();
  const auto r = Run(client.GetAccessToken(http_));
  ASSERT_TRUE(r.ok()) << r.error().text;
  // Lookup ignores case, also covers the content type and length, and answers an empty text for a
  // header that is absent.
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"X-Trace-Id", "t-1"},   {"x-trace-id", "t-1"}, {"CONTENT-TYPE", "image/png"},
      {"Content-Length", "3"}, {"X-Absent", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r->Header(c.name), c.value) << c.name;
  }
  const std::pair<std::string, std::string> as_sent("X-Trace-Id", "t-1");
  // The stored list keeps the name as the peer wrote it; only the lookup ignores case.
  EXPECT_NE(std::find(r->headers.begin(), r->headers.end(), as_sent), r->headers.end());
}

// Silent calls occupy connection slots while another call must get through. Each case sets the
// slot limit, the deadlines of the silent calls and whether the answering call goes to the same
// peer.
TEST_F(WechatClientTest, SilentPeerTiesUpOnlyItsOwnCalls) {
  testing::StandinProcess other;  // a second peer for the same client and loop
  other.Start();
  const struct {
    const char* name;
    int max_per_peer;
    std::vector<long> silent_deadlines_ms;  // one call each, issued in this order
    bool answer_from_same_peer;
    int reach_silent_peer;  // of the silent calls, those that are sent
  } cases[] = {
      {"a held connection leaves the peer's other slots free", 16, {2000}, true, 1},
      {"calls over the bound wait, a call to another peer does not",
       2,
       {2000, 2000, 1000},
       false,
       2},
      {"a call waiting for a slot fails by its own deadline, unsent", 1, {3000, 1200}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Reset();
    standin_->Override({{"path", "/sns/jscode2session"}, {"mode", "no_answer"}});

    std::vector<WechatClient> silent_clients;
    silent_clients.reserve(c.silent_deadlines_ms.size());  // the calls refer to them
    // Sized in advance because the coroutines hold pointers to the elements, which must not move.
    std::vector<std::optional<Answer>> silent(c.silent_deadlines_ms.size());
    std::vector<std::string> finished;
    for (size_t i = 0; i < silent.size(); ++i) {
      // Only the deadline differs between these clients; all of them share http_, so they compete
      // for the same slots.
      silent_clients.push_back(Client(Timeouts(1000, c.silent_deadlines_ms[i], c.max_per_peer)));
      boost::asio::co_spawn(ioc_,
                            Track(silent_clients.back().Code2Session(http_, "held"), &silent[i],
                                  &finished, std::to_string(i)),
                            boost::asio::detached);
    }
    // The answering call starts only once the expected silent calls have reached the peer, so the
    // slots are known to be taken.
    ASSERT_TRUE(PumpUntil(ioc_, [&] {
      const json call = Call("/sns/jscode2session");
      return !call.is_null() && call.at("count") >= c.reach_silent_peer;
    }));

    const WechatClient answering = Client(Timeouts(1000, 10000, c.max_per_peer), kAppId,
                                          c.answer_from_same_peer ? standin_ : &other);
    std::optional<Answer> answer;
    boost::asio::co_spawn(ioc_,
                          Track(answering.GetAccessToken(http_), &answer, &finished, "answer"),
                          boost::asio::detached);
    // Waits for all the silent calls and the answering one, whose label is "answer".
    ASSERT_TRUE(PumpUntil(ioc_, [&] { return finished.size() == silent.size() + 1; }));

    ASSERT_TRUE(answer->ok()) << answer->error().text;
    EXPECT_EQ((*answer)->status, 200);
    // Finishing first shows that the answering call did not wait for any silent call to time out.
    EXPECT_EQ(finished.front(), "answer");
    for (const auto& r : silent) {
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error().text, "request failed: Timeout was reached");
    }
    // Each silent call ended at its own deadline, not at its place in the queue.
    std::vector<long> deadlines_in_finish_order;
    // Starts at 1 to skip "answer"; the other labels are indexes into the deadlines. With
    // deadlines 3000 and 1200 and one slot, call 1 fails while still waiting, so the order is
    // answer, 1, 0 and the list is 1200, 3000.
    for (size_t i = 1; i < finished.size(); ++i) {
      deadlines_in_finish_order.push_back(c.silent_deadlines_ms[std::stoul(finished[i])]);
    }
    EXPECT_TRUE(std::is_sorted(deadlines_in_finish_order.begin(), deadlines_in_finish_order.end()))
        << ::testing::PrintToString(finished);
    // Counted after everything has ended, so a waiting call that was sent late, once a slot came
    // free, would be noticed.
    EXPECT_EQ(Call("/sns/jscode2session").at("count"), c.reach_silent_peer);
  }
}

TEST_F(WechatClientTest, CloseEndsCallsInFlightAndWaiting) {
  standin_->Override({{"path", "/sns/jscode2session"}, {"mode", "no_answer"}});
  // One slot makes the second call wait, and the 60 second deadline keeps a time-out from being
  // the expected way for either to end.
  const WechatClient client = Client(Timeouts(1000, 60000, 1));
  std::vector<std::optional<Answer>> calls(2);  // one sent, one waiting for the slot
  for (auto& out : calls) {
    boost::asio::co_spawn(ioc_, Track(client.Code2Session(http_, "held"), &out, nullptr, ""),
                          boost::asio::detached);
  }
  // Close must come after the first call has reached the peer, or the test would cover no call in
  // flight.
  ASSERT_TRUE(PumpUntil(ioc_, [] { return !Call("/sns/jscode2session").is_null(); }));

  http_.Close();
  // Closing only starts the end of the calls; the loop must still run for their coroutines to
  // receive the error.
  ASSERT_TRUE(PumpUntil(ioc_, [&] { return calls[0] && calls[1]; }));
  for (const auto& r : calls) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().text, "request failed: client closed");
  }
  // A closed client stays closed: a later call fails with the same text and does not open it
  // again.
  const auto after = Run(client.GetAccessToken(http_));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "request failed: client closed");
}

// The limit is inclusive. A body of exactly kMaxResponseBody bytes passes, and one byte more turns
// the whole call into an error with no partial body.
TEST_F(WechatClientTest, BodyAboveTheCapIsAnError) {
  const struct {
    size_t size;
    bool ok;
  } cases[] = {{kMaxResponseBody, true}, {kMaxResponseBody + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    standin_->Override({{"path", "/cgi-bin/token"}, {"body", std::string(c.size, 'b')}});
    // The long total time keeps a slow transfer of a large body from being reported as a time-out.
    const WechatClient client = Client(Timeouts(3000, 60000));
    const auto r = Run(client.GetAccessToken(http_));
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().text);
    if (c.ok) {
      EXPECT_EQ(r->body.size(), c.size);
    } else {
      EXPECT_EQ(r.error().text, "request failed: response body too large");
    }
  }
}

// Uses the HTTP client directly, with headers given by the caller, and checks both the answers and
// what the peer received.
TEST_F(WechatClientTest, PayOrderEndpoint) {
  const std::string url = standin_->base_url() + "/v3/pay/transactions/jsapi";
  const std::string auth =
      R"(WECHATPAY2-SHA256-RSA2048 mchid="1900009191",nonce_str="n",timestamp="1",serial_no="S",signature="x")";
  // The total is taken as JSON so that the number 1 and the text "1" can both be built; the
  // endpoint must refuse the second.
  auto order = [](json total) {
    return json{{"appid", "wx8888888888888888"},
                {"mchid", "1900009191"},
                {"description", "测试"},
                {"out_trade_no", "12345678901234567890123456789012"},
                {"notify_url", "https://example.com/notify"},
                {"amount", {{"total", total}}},
                {"payer", {{"openid", "o1"}}}}
        .dump();
  };
  const struct {
    const char* name;
    std::string body;
    HttpHeaders headers;
    long status;
    std::string code;  // empty: success
  } cases[] = {
      {"order placed",
       order(1),
       {{"Authorization", auth}, {"Accept", "application/json"}},
       200,
       ""},
      {"amount zero",
       order(0),
       {{"Authorization", auth}, {"Accept", "application/json"}},
       400,
       "PARAM_ERROR"},
      {"amount as text",
       order("1"),
       {{"Authorization", auth}, {"Accept", "application/json"}},
       400,
       "PARAM_ERROR"},
      {"unsigned", order(1), {{"Accept", "application/json"}}, 401, "SIGN_ERROR"},
      {"body not JSON", "total=1", {{"Authorization", auth}}, 400, "PARAM_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Run(http_.Post(url, "application/json", c.body, {}, c.headers));
    // Refusals come with status 400 or 401 and are still successful calls as far as the transport
    // is concerned.
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_TRUE(r->content_type.starts_with("application/json")) << r->content_type;
    const json answer = json::parse(r->body);
    if (c.code.empty()) {
      const std::string prepay_id = answer.at("prepay_id");
      EXPECT_TRUE(prepay_id.starts_with("wx")) << prepay_id;
    } else {
      EXPECT_EQ(answer.at("code"), c.code);
      EXPECT_FALSE(answer.at("message").get<std::string>().empty());
    }
    const json call = Call("/v3/pay/transactions/jsapi");
    EXPECT_EQ(call.at("last_body"), c.body);
    const json& headers = call.at("last_headers");
    // Cases that send Authorization list it first, so looking at the first header is enough. For
    // the unsigned case the expected value is empty, which shows the client adds none itself.
    EXPECT_EQ(headers.value("authorization", ""),
              c.headers.front().first == "Authorization" ? c.headers.front().second : "");
    EXPECT_FALSE(headers.value("user-agent", "").empty());
  }
}

// A line break inside a header value would end that header and start another, so the client must
// refuse the request.
TEST_F(WechatClientTest, HeaderInjectionIsRefusedBeforeSending) {
  const auto r =
      Run(http_.Post(standin_->base_url() + "/v3/pay/transactions/jsapi", "application/json", "{}",
                     {}, HttpHeaders{{"Authorization", "x\r\nX-Evil: 1"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "request failed: invalid request header");
  // No recorded call means the refusal came before anything was sent to this endpoint.
  EXPECT_FALSE(standin_->Calls().contains("/v3/pay/transactions/jsapi"));
}

TEST_F(WechatClientTest, StandinSurvivesGarbage) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(standin_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The text starts with a zero byte, so its 16 bytes need an explicit length. The empty line at
  // the end marks the end of the request head.
  const std::string garbage("\x00\x01\x02 nonsense\r\n\r\n", 16);
  // MSG_NOSIGNAL makes a connection closed by the peer an ordinary error here, where SIGPIPE would
  // end the test process.
  ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(garbage.size()));
  std::string answer;
  char buf[512];
  // Reads until the peer closes the connection or an error occurs, since the answer may arrive in
  // several pieces.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;

  const WechatClient client = Client();
  const auto r = Run(client.Code2Session(http_, "after-garbage"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(json::parse(r->body).at("openid"), "standin-openid-after-garbage");
}

}  // namespace
}  // namespace talent::clients
