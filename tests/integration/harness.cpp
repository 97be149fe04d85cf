#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <mysqld_error.h>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "db/query.h"

extern char** environ;

namespace talent::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// An empty variable counts as unset. Throwing here stops a run outside the script with a message
// that names the missing variable, before anything tries to connect.
int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    throw std::runtime_error(std::string(name) +
                             " is not set: run the tests through scripts/test.sh, which starts "
                             "the private MariaDB and Redis");
  }
  return std::atoi(v);
}

// Binding to port 0 makes the kernel choose an unused port. The acceptor closes on return, so the
// number can then be written to a config and bound by another process.
int FreePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Any failure, a refused connection included, reads as "not yet"; Start calls this repeatedly
// while the server comes up.
bool CanConnect(int port) {
  try {
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    return true;
  } catch (...) {
    return false;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A log file that kept its size for 50 ms has caught up with the lines logged
// before this call (at most 2 s of waiting).
std::string SettledRead(const std::string& path) {
  std::error_code ec;
  // A missing file makes file_size return the same error value each time, so the loop ends after
  // one 50 ms step and ReadFile answers an empty string.
  auto size = std::filesystem::file_size(path, ec);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto now = std::filesystem::file_size(path, ec);
    if (now == size) break;
    size = now;
  }
  return ReadFile(path);
}

}  // namespace

// Read once, on first use, and shared from then on. The ports are required and throw when absent;
// a missing password becomes an empty one. If the initializer throws, the next call tries again.
const StackEnv& StackEnv::Get() {
  static const StackEnv env = [] {
    StackEnv e;
    e.mysql_port = EnvInt("TALENT_MYSQL_PORT");
    e.redis_port = EnvInt("TALENT_REDIS_PORT");
    const char* pw = std::getenv("TALENT_DB_PASSWORD");
    e.db_password = pw ? pw : "";
    return e;
  }();
  return env;
}

// Returned by value, so a test can change the pool size, time-outs or port in its own copy without
// touching the others.
db::MysqlConfig TestMysqlConfig() {
  db::MysqlConfig c;
  c.host = "127.0.0.1";
  c.port = StackEnv::Get().mysql_port;
  c.user = "talent";
  c.password = StackEnv::Get().db_password;
  c.database = "talent";
  c.pool_size = 4;
  return c;
}

redis::RedisConfig TestRedisConfig() {
  redis::RedisConfig c;
  c.host = "127.0.0.1";
  c.port = StackEnv::Get().redis_port;
  return c;
}

// Answers the first header whose name matches without regard to case. The lengths are compared
// first because strncasecmp only looks at n.size() characters: without that check "Set" would
// match "Set-Cookie".
std::optional<std::string> HttpReply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

// Throws when the body is not valid JSON, so an unexpected HTML or empty answer ends the test at
// this call.
nlohmann::json HttpReply::Json() const { return nlohmann::json::parse(body); }

// Sends one request on a connection of its own and reads the whole answer. Connection and protocol
// errors throw; an HTTP error status does not, and comes back in the reply's status.
HttpReply Http(int port, const std::string& method, const std::string& target,
               const std::string& body, const HeaderList& headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  // insert adds a field where set would replace it, so a test can send the same header name twice.
  for (const auto& [n, v] : headers) req.insert(n, v);
  // prepare_payload sets Content-Length. A POST goes through here even with an empty body, so that
  // it carries "Content-Length: 0" rather than no length at all.
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default limit for response bodies to 64 MiB, since a larger answer than the
  // limit makes the read throw.
  parser.body_limit(64 * 1024 * 1024);
  http::read(stream, buffer, parser);
  auto res = parser.release();
  HttpReply out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  beast::error_code ec;
  // The answer is complete by now, so an error here, such as the server having closed first, is
  // ignored.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

// Sends the bytes exactly as given, malformed requests included, and returns all that comes back.
// Reading ends when the server closes or when one recv gets nothing for timeout_ms. The limit is
// per read, not for the whole exchange, so an answer on a connection the server keeps open costs
// one full time-out at the end.
std::string RawExchange(int port, const std::string& bytes, int timeout_ms) {
  // Plain POSIX calls: the receive time-out must end a read that gets nothing.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value of
  // 0 would mean no time-out to the kernel, and the read loop could then wait forever.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early, e.g. on a too large body
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The server is stopped before the read end closes, because output it writes while shutting down
// would otherwise hit a pipe with no reader.
ServerProcess::~ServerProcess() {
  Stop();
  if (stdout_pipe_ >= 0) close(stdout_pipe_);
}

// The extra 50 ms carries the return past the end of a cache period of kTestReferenceCacheMs that
// began just before the call.
void AwaitReferenceCache() {
  std::this_thread::sleep_for(std::chrono::milliseconds(kTestReferenceCacheMs + 50));
}

// Writes a config into a fresh directory, spawns the server on it and returns once its main port
// accepts connections. Throws if the process exits first, with its stderr in the message, or if 30
// s pass.
void ServerProcess::Start(const std::string& wechat_base_url, const std::string& extra_toml,
                          const ServerOptions& options) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/talent-it-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  port_ = FreePort();
  admin_port_ = FreePort();
  const auto& env = StackEnv::Get();
  // Position matters in this TOML: each options fragment lands in the table opened just above it,
  // so server_toml extends [server] and redis_toml extends [redis.default]. extra_toml comes last
  // and belongs to [wechat] until it opens a table of its own.
  std::ofstream cfg(dir_ + "/config.toml");
  // Log lines are flushed as they are written, so tests can read them at once.
  cfg << "[server]\naddress = \"127.0.0.1:" << port_ << "\"\nlogFlushMs = 0\n"
      << "stopDelayMs = " << options.stop_delay_ms << "\naccessLog = \"" << dir_
      << "/access.log\"\n"
      << options.server_toml << "\n"
      << "[admin]\naddress = \"127.0.0.1:" << admin_port_ << "\"\nopenapi = \"" << TALENT_SOURCE_DIR
      << "/api/openapi.yaml\"\ntryIt = \"" << TALENT_SOURCE_DIR << "/web/try-it.html\"\n\n"
      << "[database.default]\nhost = \"127.0.0.1\"\nport = "
      << options.mysql_port.value_or(env.mysql_port) << "\nuser = \"talent\"\npass = \""
      << env.db_password << "\"\nname = \"talent\"\npoolSize = 4\n"
      << "referenceCacheMs = " << options.reference_cache_ms << "\n"
      << options.database_toml << "\n"
      << "[redis.default]\naddress = \"127.0.0.1:" << options.redis_port.value_or(env.redis_port)
      << "\"\ntimeoutMs = 1000\n"
      << options.redis_toml << "\n"
      << "[miniapp]\nappid = \"wx-test-appid\"\nappsecret = \"TEST-SECRET-9f8e7d\"\nmchid = "
         "\"1900000001\"\n"
      << "mchCertificateSerialNumber = \"TESTSERIAL\"\nmchAPIv3Key = "
         "\"TESTAPIV3KEY0123456789abcdef0123\"\n\n"
      << "[wechat]\napiBaseUrl = \"" << wechat_base_url << "\"\npayBaseUrl = \"" << wechat_base_url
      << "\"\nconnectTimeoutMs = 1000\ntimeoutMs = 2000\nmerchantKeyPath = \"" << dir_
      << "/apiclient_key.pem\"\npayNotifyUrl = \"https://notify.example.com/wxpay\"\n"
      << extra_toml;
  // Flushes the config to disk before the child is spawned to read it.
  cfg.close();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int pipe_fds[2] = {-1, -1};
  if (options.stdout_pipe) {
    // Close-on-exec keeps both original descriptors out of the server; the copy that dup2 makes as
    // descriptor 1 does not inherit the flag and stays open there.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
    stdout_pipe_ = pipe_fds[0];
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string cfg_path = dir_ + "/config.toml";
  std::vector<char*> argv{const_cast<char*>(TALENT_SERVER_BIN), const_cast<char*>("--config"),
                          cfg_path.data(), nullptr};
  int rc = posix_spawn(&pid_, TALENT_SERVER_BIN, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the write end, or ReadStdoutPipe would never see end of file
  // after the server exits.
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + std::string(TALENT_SERVER_BIN));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!CanConnect(port_)) {
    int status = 0;
    // Checked on every round, so a server that rejects its config fails the test at once instead
    // of after 30 s. The child is reaped here, hence pid_ is reset so that Stop leaves it alone.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("server exited at start: " + StderrText());
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Asks the server to end and returns its exit code. The answer is -1 when nothing was running,
// when a signal ended it, or when it outlived timeout_ms and had to be killed. pid_ is reset on
// each path after reaping, so no later call signals a process that reused the number.
int ServerProcess::Terminate(int timeout_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

void ServerProcess::Signal(int signal) {
  // The guard matters because kill with -1 addresses every process the user may signal.
  if (pid_ > 0) kill(pid_, signal);
}

// Gives the server 500 rounds of 10 ms, about 5 s, to end by itself before killing it. Calling it
// again is harmless, since pid_ is -1 once the child is reaped.
void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServerProcess::StdoutText() const {
  // With a pipe this is only what ReadStdoutPipe has collected so far; nothing is read from the
  // pipe here.
  return stdout_pipe_ >= 0 ? piped_ : SettledRead(dir_ + "/stdout.log");
}
std::string ServerProcess::StderrText() const { return SettledRead(dir_ + "/stderr.log"); }
std::string ServerProcess::AccessLogText() const { return SettledRead(dir_ + "/access.log"); }

// Reads until the collected output contains the wanted text, the time is up or the server closes
// its end, and returns everything collected in all three cases, so the caller must check for the
// text itself. Output is kept between calls: text that an earlier call already read is found at
// once.
std::string ServerProcess::ReadStdoutPipe(const std::string& until, int timeout_ms) {
  if (stdout_pipe_ < 0) throw std::runtime_error("the server's stdout is not a pipe");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (piped_.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{stdout_pipe_, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the loop's own deadline check, which decides
    // whether to stop.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(stdout_pipe_, buf, sizeof buf);
    if (n <= 0) break;  // the server closed its end
    piped_.append(buf, static_cast<size_t>(n));
  }
  return piped_;
}

namespace {
// Makes each request target distinct: "/a" becomes "/a?_r=..." and "/a?b=1" becomes
// "/a?b=1&_r=...".
std::string WithUnique(const std::string& target) {
  return target + (target.find('?') == std::string::npos ? "?" : "&") + "_r=" + Env::UniqueSuffix();
}
}  // namespace

HeaderList Caller::Auth() const { return {{"Token", token}, {"Cookie", "session=" + session_id}}; }

// Goes to the shared server's port, as do the two POST forms below, even for a Caller that LoginAt
// obtained from another port.
HttpReply Caller::Get(const std::string& target) const {
  return Http(Env::Get().port(), "GET", WithUnique(target), "",
              {{"Token", token}, {"Cookie", "session=" + session_id}});
}

HttpReply Caller::PostJson(const std::string& target, const nlohmann::json& body) const {
  return Http(Env::Get().port(), "POST", WithUnique(target), body.dump(),
              {{"Token", token},
               {"Cookie", "session=" + session_id},
               {"Content-Type", "application/json"}});
}

HttpReply Caller::PostForm(const std::string& target, const std::string& form) const {
  return Http(Env::Get().port(), "POST", WithUnique(target), form,
              {{"Token", token},
               {"Cookie", "session=" + session_id},
               {"Content-Type", "application/x-www-form-urlencoded"}});
}

Env::Env() {
  db_ = std::make_unique<db::Pool>(TestMysqlConfig());
  // The liveness route shows the first back-office user read at start. Await
  // would re-enter Env::Get() while it is being built, hence RunSync here.
  auto seeded = RunSync(
      ioc_, db_->Exec("INSERT INTO vorssee_user (`user`, username, password, real_name, role, "
                      "phone, email, user_state) "
                      "SELECT 'ops', 'Operator', 'hash-not-shown', 'Real Name', 1, '13800000000', "
                      "'ops@example.com', 1 "
                      "FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM vorssee_user)",
                      {}));
  if (!seeded) throw std::runtime_error("cannot seed vorssee_user: " + seeded.error().text);
  standin_.Start();
  server_.Start(standin_.base_url());
  redis_ = std::make_unique<redis::Client>(ioc_, TestRedisConfig());
  redis_sync_ = std::make_unique<RedisSync>(ioc_, *redis_);
}

// The environment is never deleted; the exit handler shuts it down instead. Exit handlers run in
// reverse order of registration, and this one is registered after the constructor has used
// StackEnv, so that static is still alive when Shutdown runs.
Env& Env::Get() {
  static Env* env = [] {
    auto* e = new Env();
    std::atexit([] { Env::Get().Shutdown(); });
    return e;
  }();
  return *env;
}

void Env::Shutdown() {
  server_.Stop();
  standin_.Stop();
  // The database threads are joined and the Redis link closed before exit
  // tears the libraries down under them.
  if (redis_) redis_->Close();
  if (db_) db_->Stop();
}

Result<std::optional<std::string>> RedisSync::Get(const std::string& key) {
  // The client was created on this same io_context, so its tasks are run to completion there.
  return RunSync(ioc_, client_.Get(key));
}

Status RedisSync::SetEx(const std::string& key, int seconds, const std::string& value) {
  return RunSync(ioc_, client_.SetEx(key, seconds, value));
}

Status RedisSync::Del(const std::string& key) { return RunSync(ioc_, client_.Del(key)); }

Result<int64_t> RedisSync::Ttl(const std::string& key) { return RunSync(ioc_, client_.Ttl(key)); }

// The counter keeps suffixes distinct within a process, even for two calls in the same clock tick;
// the process id and the clock set runs apart. The result holds only digits and dashes, so it fits
// in a URL or a quoted SQL string unescaped.
std::string Env::UniqueSuffix() {
  static std::atomic<int> n{0};
  return std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007) +
         "-" + std::to_string(++n);
}

std::string Env::UniqueCode(const std::string& prefix) { return prefix + UniqueSuffix(); }

Caller Env::Login(const std::string& code, const std::string& nickname, const std::string& avatar) {
  return LoginAt(port(), code, nickname, avatar);
}

// Logs in at the given port and throws unless the status is 200, the answer's code is 0 and a
// session cookie is set. The talent's id is then looked up in the shared database, so the server
// at that port must use the same one.
Caller LoginAt(int port, const std::string& code, const std::string& nickname,
               const std::string& avatar) {
  nlohmann::json body = {{"code", code}, {"nickname", nickname}, {"avatar", avatar}, {"gender", 1}};
  auto r =
      Http(port, "POST", "/vorsee/c/p/login", body.dump(), {{"Content-Type", "application/json"}});
  if (r.status != 200)
    throw std::runtime_error("login status " + std::to_string(r.status) + ": " + r.body);
  auto j = r.Json();
  // An answer without a code falls back to -99 and so counts as a failed login.
  if (j.value("code", -99) != 0) throw std::runtime_error("login failed: " + r.body);
  Caller c;
  c.login_answer = j;
  c.token = j["data"]["token"];
  auto cookie = r.Header("Set-Cookie");
  if (!cookie) throw std::runtime_error("login set no session cookie");
  auto eq = cookie->find('=');
  auto semi = cookie->find(';');
  // For "session=abc; Path=/" eq is 7 and semi is 11, which takes 3 characters from position 8:
  // "abc". Without a semicolon semi is npos, the count becomes huge and substr stops at the end of
  // the string.
  c.session_id = cookie->substr(eq + 1, semi - eq - 1);
  auto rows = Sql("SELECT id FROM vorsee_talent_info WHERE talent_wx_openid = ?",
                  {db::V("standin-openid-" + code)});
  if (!rows.empty()) c.talent_id = db::AsString(rows[0].at(0));
  return c;
}

// ordered_json keeps the order of the document, so a test can compare the order of the fields as
// well as their names.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

db::Rows Sql(const std::string& sql, const std::vector<db::Value>& params) {
  auto r = Await(Env::Get().db().Query(sql, params));
  if (!r) throw std::runtime_error("SQL failed: " + r.error().text + " in " + sql);
  return std::move(r).value();
}

void SqlExec(const std::string& sql, const std::vector<db::Value>& params) {
  auto r = Await(Env::Get().db().Exec(sql, params));
  if (!r) throw std::runtime_error("SQL failed: " + r.error().text + " in " + sql);
}

// Makes statements on the table fail as if it did not exist, with its rows kept under the name
// plus "_away" until the destructor renames it back.
TableAway::TableAway(std::string table) : table_(std::move(table)) {
  SqlExec("RENAME TABLE " + db::QuoteIdent(table_) + " TO " + db::QuoteIdent(table_ + "_away"));
}

TableAway::~TableAway() {
  auto r = Await(Env::Get().db().Exec(
      "RENAME TABLE " + db::QuoteIdent(table_ + "_away") + " TO " + db::QuoteIdent(table_), {}));
  // Reported rather than thrown, since an exception leaving a destructor would end the test
  // program.
  if (!r) ADD_FAILURE() << "renaming " << table_ << " back failed: " << r.error().text;
}

// Runs the write in a transaction on a connection of its own and leaves it open, so the row locks
// stay held until Commit or the destructor's rollback. A test can meanwhile start a request that
// needs those rows, wait for it with WaitForWaiterOn and then commit.
HeldWrite::HeldWrite(const std::string& sql, const std::vector<db::Value>& params) {
  auto conn = db::Connection::Open(TestMysqlConfig());
  if (!conn) throw std::runtime_error("cannot connect: " + conn.error().text);
  conn_ = std::move(conn).value();
  if (auto begun = conn_->Begin(); !begun) throw std::runtime_error(begun.error().text);
  open_ = true;
  if (auto written = conn_->Exec(sql, params); !written) {
    throw std::runtime_error("SQL failed: " + written.error().text + " in " + sql);
  }
}

HeldWrite::~HeldWrite() {
  if (open_) (void)conn_->Rollback();
}

// Polls for up to 20 s for another session running an UPDATE that names the table; for a table t
// the pattern is "UPDATE%t%". On time-out it records a failure and returns, so the test goes on
// and can still release its lock.
void HeldWrite::WaitForWaiterOn(const std::string& table) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    // The service's sessions run as the test's database user, so their
    // statements are listed; an UPDATE of the held rows stays listed only
    // while it waits.
    const auto waiting =
        Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND "
            "INFO LIKE ?",
            {db::V("UPDATE%" + table + "%")});
    if (db::AsInt(waiting.at(0).at(0)) > 0) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no session came to wait for a lock on " << table;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void HeldWrite::Commit() {
  // Cleared before the attempt, so the destructor does not roll back after a commit, even a failed
  // one.
  open_ = false;
  if (auto committed = conn_->Commit(); !committed) ADD_FAILURE() << committed.error().text;
}

// Installs a trigger that counts updated rows matching row_condition: the first `passes` go
// through, the next `failures` are refused with error_number, and later ones go through again.
// With passes 1 and failures 2, the first matching row succeeds, the second and third fail and the
// fourth succeeds. The count is per row, so an UPDATE of several matching rows uses up several.
// row_condition is pasted into the trigger as SQL.
RefusedWrites::RefusedWrites(const std::string& table, const std::string& row_condition, int passes,
                             int failures, int error_number)
    : name_("refused_" + Env::UniqueSuffix()) {
  // A table outside transactions: the count survives the rollback of the
  // statement that the trigger fails.
  SqlExec(
      "CREATE TABLE IF NOT EXISTS test_refused_writes (name VARCHAR(128) PRIMARY KEY, passes INT "
      "NOT NULL, failures INT NOT NULL) ENGINE=MEMORY");
  SqlExec("INSERT INTO test_refused_writes (name, passes, failures) VALUES (?, ?, ?)",
          {db::V(name_), db::V(passes), db::V(failures)});
  // A deadlock's class, or the class of an exception the application raised.
  const std::string sqlstate = error_number == ER_LOCK_DEADLOCK ? "40001" : "45000";
  // The name is written into the SQL text because a trigger body cannot take parameters.
  const std::string plan = "FROM test_refused_writes WHERE name = '" + name_ + "'";
  SqlExec("CREATE TRIGGER " + db::QuoteIdent(name_) + " BEFORE UPDATE ON " + db::QuoteIdent(table) +
          " FOR EACH ROW BEGIN IF " + row_condition + " THEN IF (SELECT passes " + plan +
          ") > 0 THEN UPDATE test_refused_writes SET passes = "
          "passes - 1 WHERE name = '" +
          name_ + "'; ELSEIF (SELECT failures " + plan +
          ") > 0 THEN UPDATE test_refused_writes SET failures = failures - 1 WHERE name = '" +
          name_ + "'; SIGNAL SQLSTATE '" + sqlstate +
          "' SET MYSQL_ERRNO = " + std::to_string(error_number) +
          ", MESSAGE_TEXT = 'refused by the test'; END IF; END IF; END");
}

// Only the trigger is dropped; the row with the counts stays in the table, where its unique name
// keeps it from mixing with later ones.
RefusedWrites::~RefusedWrites() {
  auto dropped = Await(Env::Get().db().Exec("DROP TRIGGER IF EXISTS " + db::QuoteIdent(name_), {}));
  if (!dropped) ADD_FAILURE() << "dropping trigger " << name_ << ": " << dropped.error().text;
}

// Zero means that every planned refusal has happened, which lets a test tell that its retries
// really met them.
int64_t RefusedWrites::FailuresLeft() const {
  return db::AsInt(
      Sql("SELECT failures FROM test_refused_writes WHERE name = ?", {db::V(name_)}).at(0).at(0));
}

}  // namespace talent::testing
