#include "frame/http_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <list>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/metrics.h"
#include "frame/ids.h"
#include "frame/json_writer.h"
#include "frame/log.h"
#include "frame/proxy_protocol.h"
#include "frame/request_executor.h"
#include "frame/session.h"

namespace talent::frame {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

std::string CookieExpires(int seconds_from_now) {
  std::time_t t = std::time(nullptr) + seconds_from_now;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string PathOf(std::string_view target, std::string& raw_query) {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  std::string decoded = PercentDecode(path, false);
  while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  if (decoded.empty()) decoded = "/";
  return decoded;
}

// Read ends that mean "the client went away or stayed silent", not a bad request.
bool IsQuietClose(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted ||
         ec == net::error::bad_descriptor;
}

template <class Body>
void FillResponse(http::response<Body>& res, const Response& r, bool keep_alive) {
  res.result(static_cast<unsigned>(r.status));
  for (const auto& [name, value] : r.headers.items()) res.insert(name, value);
  res.keep_alive(keep_alive);
}

}  // namespace

// One I/O thread: its io_context, the components its requests share, and its
// connections (touched only on this thread).
struct IoThread {
  struct Conn {
    beast::tcp_stream* stream;
    bool idle;
  };

  IoThread(const ThreadComponentsFactory& make, int session_max_age_s)
      : ioc(1),
        guard(net::make_work_guard(ioc)),
        parts(make(ioc)),
        renewals(ioc, parts->sessions(), session_max_age_s) {}

  // The end of the stop, on this thread: closes the connections still open,
  // sends the collected renewals and closes the clients, so that every call a
  // coroutine still waits on fails at once. The coroutines then unwind while
  // everything they use is alive, and run() returns when the last has ended.
  // `pool`: its work on this thread is interrupted (Pool::Interrupt).
  Task<void> Close();

  // A connection's request tag, reused by the next connection of this thread.
  log::RequestTag* TakeTag() {
    if (free_tags.empty()) {
      tags.push_back(std::make_unique<log::RequestTag>());
      return tags.back().get();
    }
    log::RequestTag* tag = free_tags.back();
    free_tags.pop_back();
    return tag;
  }

  // Before the io_context: coroutine frames it destroys give their tags back.
  std::vector<std::unique_ptr<log::RequestTag>> tags;
  std::vector<log::RequestTag*> free_tags;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::unique_ptr<ThreadComponents> parts;
  SessionRenewals renewals;
  std::list<Conn> conns;
  std::thread thread;
  // Answers written by this thread (the main listener's), read by answered():
  // a line of its own, written by this thread alone.
  alignas(64) std::atomic<uint64_t> answered{0};
};

Task<void> IoThread::Close() {
  for (auto& c : conns) {
    error_code ignored;
    c.stream->socket().close(ignored);
  }
  // Statements nobody waits for any more (given up at their deadline, or cut
  // with their requests) would keep this thread running for as long as a
  // hung server leaves them unanswered.
  co_await parts->Interrupt();
  co_await renewals.Stop();
  parts->Close();
  guard.reset();
}

struct HttpServer::Impl {
  Impl(const ServerConfig& c, const ThreadComponentsFactory& make_thread, const Router& r, App& a)
      : cfg(c), router(r), app(a), metrics(a.components.metrics) {
    for (auto& [method, path] : r.RouteTemplates()) route_paths.push_back(path);
    const int n = std::max(1, c.io_threads);
    for (int i = 0; i < n; ++i) {
      threads.push_back(std::make_unique<IoThread>(make_thread, a.sessions.max_age_s()));
    }
    acceptor.emplace(threads[0]->ioc);
    signals.emplace(threads[0]->ioc, SIGINT, SIGTERM);
    stop_delay.emplace(threads[0]->ioc);
  }

  const ServerConfig& cfg;
  const Router& router;
  App& app;
  metrics::Registry* metrics;
  std::vector<std::string> route_paths;  // by route number
  std::vector<std::unique_ptr<IoThread>> threads;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::signal_set> signals;
  std::optional<net::steady_timer> stop_delay;
  std::atomic<bool> stopping{false};
  std::atomic<int> open{0};
  // The admin listener; its connections are counted apart from the cap.
  const Router* admin_router = nullptr;
  std::string admin_host;
  int admin_port = 0;
  std::optional<tcp::acceptor> admin_acceptor;
  std::atomic<int> admin_open{0};

  Task<void> AcceptLoop();
  Task<void> AdminAcceptLoop();
  Task<void> Serve(IoThread& t, tcp::socket socket, bool admin, log::RequestTag* tag);
  Task<void> RefuseOverCap(IoThread& t, tcp::socket socket);
  // Starts a connection's coroutine on `t`, under an executor carrying its tag.
  void Spawn(IoThread& t, tcp::socket socket, bool admin);
  Task<Response> Handle(IoThread& t, Request& req, const Router& r);
  Task<Response> Refusal(IoThread& t, Request& req, int status, std::string_view text);
  // Metrics and the access log of one answered public request.
  void Record(const Request& req, const Response& resp,
              std::chrono::steady_clock::time_point started);
  void Count(metrics::Counter c) {
    if (metrics) metrics->Add(c);
  }
  Task<void> Drain();
  void BeginStop();
};

namespace {

// Keeps the thread's connection list (and the open-connection count, when
// given) in step with the lifetime of one connection coroutine. A counted
// public connection is also counted closed here, right after it leaves the
// cap's count (it was counted opened right after it entered it), so the
// metrics' open-connections gauge follows the count the cap is held to.
class ConnEntry {
 public:
  ConnEntry(std::atomic<int>* open, IoThread& t, beast::tcp_stream& stream,
            metrics::Registry* metrics = nullptr)
      : open_(open),
        metrics_(metrics),
        t_(t),
        it_(t.conns.insert(t.conns.end(), IoThread::Conn{&stream, true})) {}
  ~ConnEntry() {
    t_.conns.erase(it_);
    if (open_ != nullptr) --*open_;
    if (metrics_ != nullptr) metrics_->Add(metrics::Counter::kConnectionsClosed);
  }
  ConnEntry(const ConnEntry&) = delete;
  ConnEntry& operator=(const ConnEntry&) = delete;
  void SetIdle(bool idle) { it_->idle = idle; }

 private:
  std::atomic<int>* open_;
  metrics::Registry* metrics_;
  IoThread& t_;
  std::list<IoThread::Conn>::iterator it_;
};

// Moves the body out of `r` into the message instead of copying it.
Task<bool> WriteResponse(beast::tcp_stream& stream, Response& r, unsigned version, bool keep_alive,
                         bool head, int timeout_s) {
  stream.expires_after(std::chrono::seconds(timeout_s));
  error_code ec;
  if (head) {
    // A HEAD answer announces the length of the body it does not send.
    http::response<http::empty_body> res;
    res.version(version);
    FillResponse(res, r, keep_alive);
    res.content_length(r.body.size());
    co_await http::async_write(stream, res, net::redirect_error(kUseTask, ec));
  } else {
    http::response<http::string_body> res;
    res.version(version);
    FillResponse(res, r, keep_alive);
    res.body() = std::move(r.body);
    res.prepare_payload();
    co_await http::async_write(stream, res, net::redirect_error(kUseTask, ec));
  }
  co_return !ec;
}

// Reads the PROXY protocol header a balancer sends before the first request,
// under one deadline for the whole header. The header, or nothing when the
// connection closed, stayed silent or sent something else first.
Task<std::optional<proxy_protocol::Header>> ReadProxyHeader(beast::tcp_stream& stream,
                                                            beast::flat_buffer& buffer,
                                                            int timeout_s,
                                                            const std::string& remote_ip) {
  stream.expires_after(std::chrono::seconds(timeout_s));
  for (;;) {
    const auto data = buffer.data();
    const proxy_protocol::Parsed parsed =
        proxy_protocol::Parse({static_cast<const uint8_t*>(data.data()), data.size()});
    if (parsed.outcome == proxy_protocol::Outcome::kComplete) {
      buffer.consume(parsed.header.size);
      co_return parsed.header;
    }
    if (parsed.outcome == proxy_protocol::Outcome::kInvalid) {
      log::Std().error("connection from {}: no valid PROXY protocol header; closed", remote_ip);
      co_return std::nullopt;
    }
    // Only the header's own bytes: the request after it is the HTTP parser's.
    error_code ec;
    const size_t n = co_await stream.async_read_some(buffer.prepare(parsed.need - buffer.size()),
                                                     net::redirect_error(kUseTask, ec));
    if (ec) co_return std::nullopt;
    buffer.commit(n);
  }
}

void FillRequest(Request& req, const http::request<http::string_body>& msg,
                 const std::string& remote_ip) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.path = PathOf(req.target, req.raw_query);
  for (const auto& field : msg) {
    req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  req.remote_ip = remote_ip;
}

// "2023-05-01T09:30:00.123Z"
void AppendUtcTime(std::string& out, std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms.count() % 1000));
  out.append(frac);
}

}  // namespace

void HttpServer::Impl::Record(const Request& req, const Response& resp,
                              std::chrono::steady_clock::time_point started) {
  const auto took = std::chrono::steady_clock::now() - started;
  const size_t route = req.route.value_or(metrics::Registry::kUnmatched);
  if (metrics) {
    metrics->Request(route, resp.status, resp.envelope_code.value_or(metrics::kNoCode), took);
  }
  if (!log::AccessOn()) return;
  // Names and numbers only: never a header value but the request id, never
  // the query, a body, the Token header or a session id.
  std::string line;
  line.reserve(320);
  line.append("{\"time\":\"");
  AppendUtcTime(line, std::chrono::system_clock::now());
  line.append("\",\"request_id\":");
  AppendJsonString(line, req.id);
  line.append(",\"method\":");
  AppendJsonString(line, req.method);
  line.append(",\"route\":");
  AppendJsonString(line, req.route ? route_paths[*req.route] : "unmatched");
  line.append(",\"status\":");
  AppendJsonInt(line, resp.status);
  line.append(",\"code\":");
  if (resp.envelope_code) {
    AppendJsonInt(line, *resp.envelope_code);
  } else {
    line.append("null");
  }
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.3f", std::chrono::duration<double, std::milli>(took).count());
  line.append(",\"duration_ms\":").append(ms);
  line.append(",\"bytes_in\":");
  AppendJsonInt(line, static_cast<int64_t>(req.body.size()));
  line.append(",\"bytes_out\":");
  AppendJsonInt(line, static_cast<int64_t>(resp.body.size()));
  line.append(",\"client\":");
  AppendJsonString(line, req.remote_ip);
  line.push_back('}');
  log::Access(line);
}

namespace {

// The caller's X-Request-Id when well formed, a fresh one otherwise.
std::string RequestIdOf(const Request& req) {
  if (auto sent = req.headers.Get("X-Request-Id"); sent && IsRequestId(*sent)) return *sent;
  return NewRequestId();
}

}  // namespace

Task<Response> HttpServer::Impl::Handle(IoThread& t, Request& req, const Router& r) {
  std::optional<std::string> carried = req.Cookie(cfg.session_id_name);
  if (!carried || carried->empty()) carried = req.headers.Get(cfg.session_id_name);
  if (carried && carried->empty()) carried.reset();

  Response resp;
  Session session(app.sessions, t.parts->sessions(), t.renewals, carried);
  // Writes count against the caller's share of the pool: its address until
  // the login guard names the talent.
  const RequestDb db = t.parts->OpenRequestDb("address " + req.remote_ip);
  Context ctx(app, t.parts->io(), req, resp, session, *db);
  co_await r.Dispatch(ctx);

  if (auto st = co_await session.Finish(); !st) {
    log::Std().error("session write failed: {}", st.error().text);
  }
  if (session.changed() && session.IdIssued()) {
    resp.headers.Add("Set-Cookie", cfg.session_id_name + "=" + session.id() + "; Path=/; Expires=" +
                                       CookieExpires(cfg.session_cookie_max_age_s) +
                                       "; Max-Age=" + std::to_string(cfg.session_cookie_max_age_s));
  }
  co_return resp;
}

Task<Response> HttpServer::Impl::Refusal(IoThread& t, Request& req, int status,
                                         std::string_view text) {
  Response resp;
  Session session(app.sessions, t.parts->sessions(), t.renewals, std::nullopt);
  const RequestDb db = t.parts->OpenRequestDb("address " + req.remote_ip);
  Context ctx(app, t.parts->io(), req, resp, session, *db);
  co_await router.Refuse(ctx, status, text);
  co_return resp;
}

Task<void> HttpServer::Impl::Serve(IoThread& t, tcp::socket socket, bool admin,
                                   log::RequestTag* tag) {
  std::string remote_ip;
  // A listed balancer names the caller in a header first; any other peer is
  // the caller itself, and a header from it is only a bad request.
  bool behind_proxy = false;
  {
    error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) {
      remote_ip = ep.address().to_string();
      behind_proxy = !admin && AnyContains(cfg.proxy_protocol_from, ep.address());
    }
  }
  beast::tcp_stream stream(std::move(socket));
  const bool observed = !admin;
  ConnEntry entry(admin ? &admin_open : &open, t, stream, observed ? metrics : nullptr);
  struct Closed {
    IoThread& t;
    log::RequestTag* tag;
    ~Closed() {
      tag->id.clear();
      t.free_tags.push_back(tag);
    }
  } closed{t, tag};
  const Router& serving = admin ? *admin_router : router;
  beast::flat_buffer buffer;
  bool refused = false;
  bool first = true;
  try {
    if (behind_proxy) {
      const auto header = co_await ReadProxyHeader(stream, buffer, cfg.read_timeout_s, remote_ip);
      if (!header) refused = true;
      if (header && header->source) remote_ip = header->source->to_string();
    }
    while (!stopping && !refused) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(cfg.max_header_bytes));
      parser.body_limit(cfg.client_max_body_size);
      stream.expires_after(std::chrono::seconds(first ? cfg.read_timeout_s : cfg.idle_timeout_s));
      first = false;
      entry.SetIdle(true);
      error_code ec;
      co_await http::async_read_header(stream, buffer, parser, net::redirect_error(kUseTask, ec));
      entry.SetIdle(false);
      const auto started = std::chrono::steady_clock::now();
      if (!ec && !parser.is_done()) {
        stream.expires_after(std::chrono::seconds(cfg.read_timeout_s));
        co_await http::async_read(stream, buffer, parser, net::redirect_error(kUseTask, ec));
      }
      if (ec) {
        if (IsQuietClose(ec)) break;
        const bool too_large = ec == http::error::body_limit;
        const int status = too_large ? 413 : ec == http::error::header_limit ? 431 : 400;
        const std::string_view text = too_large ? "request body too large"
                                      : ec == http::error::header_limit
                                          ? "request header fields too large"
                                          : "bad request";
        Request req;
        // Whatever headers were read (a too large body is refused right after
        // them) let the refusal answer the caller's origin.
        FillRequest(req, parser.get(), remote_ip);
        req.id = RequestIdOf(req);
        tag->id = req.id;
        if (observed) Count(metrics::Counter::kRequestsStarted);
        const std::string method = std::move(req.method);
        req.method.clear();  // no method-specific answer for a refused request
        Response resp = co_await Refusal(t, req, status, text);
        resp.headers.Set("X-Request-Id", req.id);
        req.method = method;
        if (observed) Record(req, resp, started);
        co_await WriteResponse(stream, resp, 11, false, false, cfg.read_timeout_s);
        if (observed) t.answered.fetch_add(1, std::memory_order_relaxed);
        break;
      }

      auto& msg = parser.get();
      Request req;
      FillRequest(req, msg, remote_ip);
      req.id = RequestIdOf(req);
      tag->id = req.id;
      if (observed) Count(metrics::Counter::kRequestsStarted);
      req.body = std::move(msg.body());
      req.form_memory = cfg.form_parsing_memory;
      const bool head = msg.method() == http::verb::head;
      const unsigned version = msg.version();
      bool keep_alive = msg.keep_alive() && cfg.keep_alive;

      Response resp;
      try {
        resp = co_await Handle(t, req, serving);
      } catch (const std::exception& e) {
        log::Std().error("{} {}: {}", req.method, req.path, e.what());
        resp.status = 500;
      }
      if (resp.status == 500 && resp.body.empty()) {
        resp = co_await Refusal(t, req, 500, "internal server error");
      }
      resp.headers.Set("X-Request-Id", req.id);
      if (observed) Record(req, resp, started);
      if (stopping) keep_alive = false;
      const bool written =
          co_await WriteResponse(stream, resp, version, keep_alive, head, cfg.read_timeout_s);
      if (observed) t.answered.fetch_add(1, std::memory_order_relaxed);
      tag->id.clear();
      if (!written || !keep_alive) break;
    }
  } catch (const std::exception& e) {
    log::Std().error("connection from {} ended: {}", remote_ip, e.what());
  } catch (...) {
    log::Std().error("connection from {} ended by an unknown failure", remote_ip);
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

Task<void> HttpServer::Impl::RefuseOverCap(IoThread& t, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Listed (idle) so that a stop closes it too; not counted against the cap.
  ConnEntry entry(nullptr, t, stream);
  Request req;
  Response resp;
  try {
    resp = co_await Refusal(t, req, 503, "too many connections");
  } catch (...) {
    resp.status = 503;
  }
  co_await WriteResponse(stream, resp, 11, false, false, 2);
  // Read what the client sent until it closes, so that closing does not reset
  // the connection before it has read the answer.
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(1));
  char sink[1024];
  while (!ec) {
    co_await stream.async_read_some(net::buffer(sink), net::redirect_error(kUseTask, ec));
  }
  stream.socket().close(ec);
}

Task<void> HttpServer::Impl::AcceptLoop() {
  size_t next = 0;
  bool reported = false;
  net::steady_timer pause(threads[0]->ioc);
  while (!stopping) {
    IoThread& t = *threads[next++ % threads.size()];
    error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(t.ioc, net::redirect_error(kUseTask, ec));
    if (stopping || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors: the pending connection stays in the backlog and
      // accepting at once would spin; wait for connections to close.
      if (ec.value() == EMFILE || ec.value() == ENFILE) {
        if (!reported) log::Std().error("accept: {}; pausing new connections", ec.message());
        reported = true;
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(net::redirect_error(kUseTask, ec));
      }
      continue;
    }
    reported = false;
    if (open.load() >= cfg.max_connections) {
      net::co_spawn(t.ioc, RefuseOverCap(t, std::move(socket)), net::detached);
      continue;
    }
    ++open;
    Count(metrics::Counter::kConnectionsOpened);
    Spawn(t, std::move(socket), false);
  }
}

void HttpServer::Impl::Spawn(IoThread& t, tcp::socket socket, bool admin) {
  // A thread's tags are touched only on that thread: take one there.
  net::post(t.ioc, [this, &t, admin, s = std::move(socket)]() mutable {
    log::RequestTag* tag = t.TakeTag();
    net::co_spawn(TaggedExecutor(t.ioc.get_executor(), tag), Serve(t, std::move(s), admin, tag),
                  net::detached);
  });
}

Task<void> HttpServer::Impl::AdminAcceptLoop() {
  IoThread& t = *threads[0];
  while (!stopping) {
    error_code ec;
    tcp::socket socket =
        co_await admin_acceptor->async_accept(t.ioc, net::redirect_error(kUseTask, ec));
    if (stopping || !admin_acceptor->is_open()) co_return;
    if (ec) continue;
    ++admin_open;
    Spawn(t, std::move(socket), true);
  }
}

void HttpServer::Impl::BeginStop() {
  error_code ignored;
  acceptor->close(ignored);
  if (admin_acceptor) admin_acceptor->close(ignored);
  signals->cancel(ignored);
  for (auto& t : threads) {
    net::post(t->ioc, [raw = t.get()] {
      for (auto& c : raw->conns) {
        if (c.idle) c.stream->socket().cancel();
      }
    });
  }
  net::co_spawn(threads[0]->ioc, Drain(), net::detached);
}

Task<void> HttpServer::Impl::Drain() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.shutdown_timeout_ms);
  net::steady_timer tick(threads[0]->ioc);
  while (open.load() + admin_open.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(20));
    error_code ec;
    co_await tick.async_wait(net::redirect_error(kUseTask, ec));
  }
  if (open.load() > 0) {
    log::Std().error("stopping with {} connection(s) still busy", open.load());
  }
  // Requests still busy past the deadline lose their connections and the
  // calls they wait on; one waiting on the database ends at its statement
  // deadline. No io_context is stopped: a coroutine destroyed while suspended
  // would unwind after the objects it uses are gone.
  for (auto& t : threads) net::co_spawn(t->ioc, t->Close(), net::detached);
}

HttpServer::HttpServer(const ServerConfig& cfg, ThreadComponentsFactory make_thread,
                       const Router& router, App& app)
    : impl_(std::make_unique<Impl>(cfg, make_thread, router, app)) {}

HttpServer::~HttpServer() = default;

void HttpServer::AddAdmin(const std::string& host, int port, const Router& router) {
  impl_->admin_router = &router;
  impl_->admin_host = host;
  impl_->admin_port = port;
  impl_->admin_acceptor.emplace(impl_->threads[0]->ioc);
}

int HttpServer::AdminPort() const { return impl_->admin_port; }

uint64_t HttpServer::answered() const {
  uint64_t n = 0;
  for (const auto& t : impl_->threads) n += t->answered.load(std::memory_order_relaxed);
  return n;
}

Result<int> HttpServer::Listen() {
  error_code ec;
  auto address = net::ip::make_address(impl_->cfg.host, ec);
  if (ec) return Error{"bad listen address " + impl_->cfg.host};
  tcp::endpoint ep(address, static_cast<unsigned short>(impl_->cfg.port));
  auto& acceptor = *impl_->acceptor;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return Error{"cannot listen on " + impl_->cfg.host + ":" + std::to_string(impl_->cfg.port) +
                 ": " + ec.message()};
  if (impl_->admin_acceptor) {
    auto admin_address = net::ip::make_address(impl_->admin_host, ec);
    if (ec) return Error{"bad admin address " + impl_->admin_host};
    tcp::endpoint admin_ep(admin_address, static_cast<unsigned short>(impl_->admin_port));
    auto& admin = *impl_->admin_acceptor;
    admin.open(admin_ep.protocol(), ec);
    if (!ec) admin.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) admin.bind(admin_ep, ec);
    if (!ec) admin.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
      return Error{"cannot listen on the admin address " + impl_->admin_host + ":" +
                   std::to_string(impl_->admin_port) + ": " + ec.message()};
    impl_->admin_port = static_cast<int>(admin.local_endpoint().port());
  }
  return static_cast<int>(acceptor.local_endpoint().port());
}

void HttpServer::Run() {
  Impl& impl = *impl_;
  impl.signals->async_wait([this](const error_code& ec, int) {
    if (!ec) Stop();
  });
  net::co_spawn(impl.threads[0]->ioc, impl.AcceptLoop(), net::detached);
  if (impl.admin_acceptor) {
    net::co_spawn(impl.threads[0]->ioc, impl.AdminAcceptLoop(), net::detached);
  }
  for (auto& t : impl.threads) net::co_spawn(t->ioc, t->renewals.Run(), net::detached);
  for (size_t i = 1; i < impl.threads.size(); ++i) {
    IoThread* t = impl.threads[i].get();
    t->thread = std::thread([t] { t->ioc.run(); });
  }
  impl.threads[0]->ioc.run();
  for (size_t i = 1; i < impl.threads.size(); ++i) impl.threads[i]->thread.join();
}

void HttpServer::Stop() {
  // Readiness turns first; serving goes on for the stop delay, so that a load
  // balancer sees it and stops sending before the listener closes.
  if (impl_->app.stopping.exchange(true)) return;
  net::post(impl_->threads[0]->ioc, [this] {
    impl_->stop_delay->expires_after(std::chrono::milliseconds(impl_->cfg.stop_delay_ms));
    impl_->stop_delay->async_wait([this](const error_code&) {
      if (impl_->stopping.exchange(true)) return;
      impl_->BeginStop();
    });
  });
}

}  // namespace talent::frame
