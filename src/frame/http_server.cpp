#include "frame/http_server.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "frame/log.h"

namespace talent::frame {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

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

}  // namespace

struct HttpServer::Impl {
  Impl(const ServerConfig& c, const Router& r, App& a)
      : cfg(c),
        router(r),
        app(a),
        ioc(c.io_threads),
        acceptor(ioc),
        workers(c.worker_threads),
        signals(ioc, SIGINT, SIGTERM) {}

  const ServerConfig& cfg;
  const Router& router;
  App& app;
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::thread_pool workers;
  net::signal_set signals;
  std::atomic<bool> stopping{false};
  HttpServer* owner = nullptr;

  void Accept();
};

namespace {

// One client connection. Reads and writes run on the connection's strand; the
// request itself is handled on a worker thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer* server, HttpServer::Impl* impl)
      : stream_(std::move(socket)), server_(server), impl_(impl) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ip_ = ep.address().to_string();
  }

  void Start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Connection::Read, shared_from_this()));
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(impl_->cfg.max_header_bytes));
    parser_->body_limit(impl_->cfg.client_max_body_size);
    stream_.expires_after(
        std::chrono::seconds(first_ ? impl_->cfg.read_timeout_s : impl_->cfg.idle_timeout_s));
    first_ = false;
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Connection::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      Close();
      return;
    }
    if (ec == http::error::body_limit) return Reject(413, "request body too large");
    if (ec == http::error::header_limit) return Reject(431, "request header fields too large");
    if (ec) return Reject(400, "bad request");

    auto beast_req = parser_->release();
    auto req = std::make_shared<Request>();
    req->method = std::string(beast_req.method_string());
    req->target = std::string(beast_req.target());
    req->path = PathOf(req->target, req->raw_query);
    for (const auto& field : beast_req)
      req->headers.Add(std::string(field.name_string()), std::string(field.value()));
    req->body = std::move(beast_req.body());
    req->remote_ip = remote_ip_;
    keep_alive_ = beast_req.keep_alive() && impl_->cfg.keep_alive;
    version_ = beast_req.version();

    // Handlers may block; run them off the I/O threads and hop back to write.
    net::post(impl_->workers, [self = shared_from_this(), req] {
      auto resp = std::make_shared<Response>();
      try {
        *resp = self->server_->Handle(*req);
      } catch (const std::exception& e) {
        resp->status = 500;
        resp->body = e.what();
      }
      net::post(self->stream_.get_executor(), [self, resp] { self->Write(*resp); });
    });
  }

  void Write(const Response& r) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(r.status));
    for (const auto& [name, value] : r.headers.items()) res->insert(name, value);
    res->body() = r.body;
    res->keep_alive(keep_alive_);
    res->prepare_payload();
    Send(res);
  }

  void Reject(unsigned status, std::string_view text) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(status);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::string(text);
    keep_alive_ = false;
    res->keep_alive(false);
    res->prepare_payload();
    Send(res);
  }

  void Send(std::shared_ptr<http::response<http::string_body>> res) {
    stream_.expires_after(std::chrono::seconds(impl_->cfg.read_timeout_s));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || !self->keep_alive_ || self->impl_->stopping) {
                          self->Close();
                          return;
                        }
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpServer* server_;
  HttpServer::Impl* impl_;
  std::string remote_ip_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  bool first_ = true;
};

}  // namespace

HttpServer::HttpServer(const ServerConfig& cfg, const Router& router, App& app)
    : impl_(std::make_unique<Impl>(cfg, router, app)) {}

HttpServer::~HttpServer() {
  Stop();
  impl_->workers.join();
}

Result<int> HttpServer::Listen() {
  beast::error_code ec;
  auto address = net::ip::make_address(impl_->cfg.host, ec);
  if (ec) return Error{"bad listen address " + impl_->cfg.host};
  tcp::endpoint ep(address, static_cast<unsigned short>(impl_->cfg.port));
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return Error{"cannot listen on " + impl_->cfg.host + ":" + std::to_string(impl_->cfg.port) +
                 ": " + ec.message()};
  return static_cast<int>(impl_->acceptor.local_endpoint().port());
}

void HttpServer::Impl::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor.is_open() || stopping) return;
    } else {
      // The owning HttpServer outlives all connections (Run joins before return).
      std::make_shared<Connection>(std::move(socket), owner, this)->Start();
    }
    Accept();
  });
}

void HttpServer::Run() {
  impl_->owner = this;
  impl_->signals.async_wait([this](beast::error_code, int) { Stop(); });
  impl_->Accept();
  std::vector<std::thread> threads;
  for (int i = 1; i < impl_->cfg.io_threads; ++i)
    threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
}

void HttpServer::Stop() {
  if (impl_->stopping.exchange(true)) return;
  net::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->signals.cancel(ignored);
    impl_->ioc.stop();
  });
}

Response HttpServer::Handle(Request& req) {
  auto& cfg = impl_->cfg;
  req.params = Params::Parse(req.raw_query, req.headers.GetOr("Content-Type"), req.body);
  std::optional<std::string> carried = req.Cookie(cfg.session_id_name);
  if (!carried || carried->empty()) carried = req.headers.Get(cfg.session_id_name);
  if (carried && carried->empty()) carried.reset();

  Response resp;
  Session session(impl_->app.sessions, carried);
  Context ctx(impl_->app, req, resp, session);
  impl_->router.Dispatch(ctx);

  if (auto st = session.Finish(); !st) {
    log::Std().error("session write failed: {}", st.error().text);
  }
  if (session.changed() && session.IdIssued()) {
    resp.headers.Add("Set-Cookie", cfg.session_id_name + "=" + session.id() + "; Path=/; Expires=" +
                                       CookieExpires(cfg.session_cookie_max_age_s) +
                                       "; Max-Age=" + std::to_string(cfg.session_cookie_max_age_s));
  }
  return resp;
}

}  // namespace talent::frame
