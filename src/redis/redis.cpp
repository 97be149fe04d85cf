#include "redis/redis.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string_view>
#include <system_error>

#include <spdlog/spdlog.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/metrics.h"
#include "common/retry.h"

namespace talent::redis {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// A write to a connection Redis has closed must fail, not end the process.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

const char* KindName(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::kNil:
      return "nil";
    case Reply::Kind::kString:
      return "string";
    case Reply::Kind::kStatus:
      return "status";
    case Reply::Kind::kInteger:
      return "integer";
    case Reply::Kind::kArray:
      return "array";
  }
  return "?";
}

Error Unexpected(const Reply& r, std::string_view command) {
  return Error{"redis: unexpected " + std::string(KindName(r.kind)) + " reply to " +
               std::string(command)};
}

// A replica refuses writes with an error reply whose first word is READONLY.
bool IsReadOnly(const redisReply* r) {
  return r->type == REDIS_REPLY_ERROR && r->str != nullptr &&
         std::string_view(r->str, r->len).starts_with("READONLY");
}

// Copies the reply out while hiredis still owns it. An error nested in an array
// (EXEC) fails the whole reply: Reply has no way to carry it.
Result<Reply> Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_ERROR:
      return Error{"redis: " + std::string(r->str != nullptr ? r->str : "", r->len), 0,
                   IsReadOnly(r) ? ErrorKind::kReadOnly : ErrorKind::kNone};
    case REDIS_REPLY_NIL:
      return out;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.kind = r->type == REDIS_REPLY_STRING ? Reply::Kind::kString : Reply::Kind::kStatus;
      out.str.assign(r->str != nullptr ? r->str : "", r->len);
      return out;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r->integer;
      return out;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) {
        Result<Reply> element = Convert(r->element[i]);
        if (!element.ok()) return element.error();
        out.elements.push_back(std::move(element).value());
      }
      return out;
    default:
      return Error{"redis: unknown reply type " + std::to_string(r->type)};
  }
}

Status ExpectKind(const Result<Reply>& r, Reply::Kind kind, std::string_view command) {
  if (!r.ok()) return r.error();
  if (r->kind != kind) return Unexpected(*r, command);
  return Status::Ok();
}

// One command through Pipeline; the client must be alive when this starts.
Task<Result<Reply>> RunOne(Client& client, Command command) {
  std::vector<Command> commands;
  commands.push_back(std::move(command));
  std::vector<Result<Reply>> results = co_await client.Pipeline(std::move(commands));
  co_return std::move(results.front());
}

}  // namespace

class Client::Impl : public std::enable_shared_from_this<Impl> {
 public:
  struct Conn;

  // One awaited Pipeline call, shared by the coroutine and the reply callbacks
  // so that late replies after a deadline land in a live object and are dropped.
  struct Call {
    Call(const asio::any_io_executor& ex, size_t n, const std::string& timeout_text)
        : timer(ex),
          results(n, Result<Reply>(Error{timeout_text, 0, ErrorKind::kTimeout})),
          remaining(n) {}
    // Both the deadline and the wake-up: cancelled when the last reply is in,
    // so the coroutine always resumes through its executor, exactly once.
    asio::steady_timer timer;
    std::vector<Result<Reply>> results;  // unanswered slots keep the timeout error
    size_t remaining;
    bool done = false;
    std::weak_ptr<Conn> conn;  // where the commands went, to drop it if it hangs
  };

  // One hiredis asynchronous context and the descriptor Asio watches for it.
  // Kept alive by every pending wait, so hiredis may free the context from
  // inside a handler without the handler touching freed memory.
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(asio::io_context& ioc, redisAsyncContext* context, std::weak_ptr<Impl> impl,
         std::string where_)
        : ac(context),
          sd(ioc),
          connect_timer(ioc),
          owner(std::move(impl)),
          where(std::move(where_)) {}

    // Why the pending commands fail when the context goes away: a
    // connection that was never made took none of them.
    Error Why(const redisAsyncContext* context) const {
      if (context != nullptr && context->err != 0) {
        const std::string text = context->errstr != nullptr ? context->errstr : "error";
        return connected
                   ? Error{"redis: connection to " + where + " lost: " + text, 0,
                           ErrorKind::kLinkLost}
                   : Error{"redis: connect to " + where + ": " + text, 0, ErrorKind::kUnavailable};
      }
      if (!drop_reason.text.empty()) return drop_reason;
      return Error{"redis: connection to " + where + " closed", 0, ErrorKind::kLinkLost};
    }

    redisAsyncContext* ac;  // null once hiredis ran cleanup (it frees it right after)
    asio::posix::stream_descriptor sd;
    asio::steady_timer connect_timer;
    std::weak_ptr<Impl> owner;
    std::string where;  // host:port
    Error drop_reason;  // set before we free the context ourselves
    bool connected = false;
    bool gone = false;
    bool want_read = false;
    bool want_write = false;
    bool read_armed = false;
    bool write_armed = false;
    // hiredis is writing from a handler posted in place of a write wait.
    bool writing = false;
    // The descriptor was waited on in writing: see Want.
    bool waited_writable = false;
  };

  // A command's callback data: its call and its slot in the results.
  struct Pending {
    std::shared_ptr<Impl::Call> call;
    size_t index;
  };

  Impl(asio::io_context& ioc, RedisConfig cfg, metrics::Registry* metrics)
      : ioc_(ioc), metrics_(metrics), cfg_(std::move(cfg)), backoff_timer_(ioc) {
    cfg_.timeout_ms = std::max(cfg_.timeout_ms, 1);
    cfg_.reconnect_min_ms = std::max(cfg_.reconnect_min_ms, 1);
    cfg_.reconnect_max_ms = std::max(cfg_.reconnect_max_ms, cfg_.reconnect_min_ms);
    cfg_.ack_timeout_ms = std::clamp(cfg_.ack_timeout_ms, 1, std::max(1, cfg_.timeout_ms - 1));
    next_delay_ms_ = cfg_.reconnect_min_ms;
    SetAddress(cfg_.host, cfg_.port);
  }

  ~Impl() { Close(); }

  // With Sentinels: no master is known, or the one known may have moved.
  bool NeedsMaster() const {
    return !cfg_.sentinels.empty() && master_unknown_ && state_ != State::kClosed;
  }
  bool follows_sentinels() const { return !cfg_.sentinels.empty(); }

  // A master is known but was named a while ago: ask the Sentinels again,
  // without holding up the command that noticed.
  void CheckMasterIfDue() {
    if (cfg_.sentinels.empty() || cfg_.master_check_ms <= 0 || master_unknown_ || finding_ ||
        state_ == State::kClosed) {
      return;
    }
    if (std::chrono::steady_clock::now() - last_asked_ < milliseconds(cfg_.master_check_ms)) return;
    asio::co_spawn(
        ioc_, [self = shared_from_this()]() -> Task<void> { co_await self->FindMaster(true); },
        asio::detached);
  }

  // Asks the Sentinels, one after the other, which server is the master now,
  // and moves the connection there when it changed. Callers arriving while
  // one asks wait for the same answer. Without an answer, commands fail at
  // once with the reason, and the next command asks again.
  // `beside`: a check while a master is known; commands already sent to it
  // get their answers from it when it moved.
  Task<void> FindMaster(bool beside = false) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const std::shared_ptr<Impl> self = shared_from_this();
    const int bound = cfg_.timeout_ms * static_cast<int>(cfg_.sentinels.size()) + 1;
    if (finding_) {
      auto wake = std::make_shared<asio::steady_timer>(ex);
      wake->expires_after(milliseconds(bound));
      waiting_.push_back(wake);
      boost::system::error_code ec;
      co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    finding_ = true;
    last_asked_ = std::chrono::steady_clock::now();
    Error why{"redis: no Sentinel names a master " + cfg_.master_name};
    for (size_t i = 0; i < cfg_.sentinels.size() && state_ != State::kClosed; ++i) {
      if (sentinels_.size() <= i) sentinels_.resize(cfg_.sentinels.size());
      if (sentinels_[i] == nullptr) {
        RedisConfig sc;
        sc.host = cfg_.sentinels[i].host;
        sc.port = cfg_.sentinels[i].port;
        sc.timeout_ms = cfg_.timeout_ms;
        sc.reconnect_min_ms = cfg_.reconnect_min_ms;
        sc.reconnect_max_ms = cfg_.reconnect_max_ms;
        sentinels_[i] = std::make_unique<Client>(ioc_, sc);
      }
      std::vector<Command> ask{{"SENTINEL", "get-master-addr-by-name", cfg_.master_name}};
      const std::vector<Result<Reply>> replies = co_await sentinels_[i]->Pipeline(std::move(ask));
      if (state_ == State::kClosed) break;
      const Result<Reply>& r = replies.front();
      if (!r.ok()) {
        why = r.error();
        continue;
      }
      // [host, port]; nil while the Sentinel knows no master of that name.
      if (r->kind != Reply::Kind::kArray || r->elements.size() != 2) continue;
      int port = 0;
      const std::string& port_text = r->elements[1].str;
      const auto parsed =
          std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      if (parsed.ec != std::errc() || port < 1 || port > 65535) continue;
      UseMaster(r->elements[0].str, port, beside);
      break;
    }
    if (master_unknown_ && state_ != State::kClosed) last_error_ = why;
    finding_ = false;
    for (const auto& wake : waiting_) wake->cancel();
    waiting_.clear();
  }

  // A READONLY answer: the server is a replica now, so a failover happened.
  void MasterMoved() {
    if (follows_sentinels()) master_unknown_ = true;
  }

  int timeout_ms() const { return cfg_.timeout_ms; }
  int ack_replicas() const { return cfg_.ack_replicas; }
  int ack_timeout_ms() const { return cfg_.ack_timeout_ms; }
  void Count(metrics::Counter c, uint64_t n = 1) {
    if (metrics_) metrics_->Add(c, n);
  }
  const std::string& timeout_text() const { return timeout_text_; }

  // Queues the commands on the connection (connecting first if the client has
  // never connected) or fails them at once while there is none.
  void Issue(const std::vector<Command>& commands, const std::shared_ptr<Call>& call) {
    Count(metrics::Counter::kRedisCommands, commands.size());
    if (state_ == State::kIdle) Connect();
    // A request does not wait for the back-off to run out: it tries at once
    // (one attempt in flight at a time), so the first request after Redis is
    // back finds it. The back-off paces only the reconnects nobody waits for.
    if (state_ == State::kBackoff) {
      backoff_timer_.cancel();
      Connect();
    }
    if (state_ != State::kUp) {
      const Error error = state_ == State::kClosed ? Error{"redis: client closed"} : last_error_;
      for (size_t i = 0; i < commands.size(); ++i) Settle(*call, i, error);
      return;
    }
    call->conn = current_;
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].empty()) {
        Settle(*call, i, Error{"redis: empty command"});
        continue;
      }
      argv.clear();
      lengths.clear();
      for (const std::string& arg : commands[i]) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
      }
      auto* pending = new Pending{call, i};
      if (redisAsyncCommandArgv(current_->ac, &OnReply, pending, static_cast<int>(argv.size()),
                                argv.data(), lengths.data()) != REDIS_OK) {
        delete pending;
        Settle(*call, i,
               Error{"redis: connection to " + where_ + " is closing", 0, ErrorKind::kLinkDown});
      }
    }
  }

  // A command on `conn` missed its deadline: Redis is hung or the network is,
  // so the other commands on it would wait too. Drop it and reconnect.
  void DropHung(const std::shared_ptr<Conn>& conn) {
    if (conn == nullptr || conn->gone) return;
    if (conn != current_ &&
        std::find(draining_.begin(), draining_.end(), conn) == draining_.end()) {
      return;
    }
    conn->drop_reason =
        Error{"redis: connection to " + conn->where + " dropped after a timeout (no reply within " +
                  std::to_string(cfg_.timeout_ms) + " ms)",
              0, ErrorKind::kLinkLost};
    redisAsyncFree(conn->ac);  // NULL replies to the rest, then Cleanup
  }

  void Close() {
    state_ = State::kClosed;
    backoff_timer_.cancel();
    for (const auto& sentinel : sentinels_) {
      if (sentinel) sentinel->Close();
    }
    if (std::shared_ptr<Conn> conn = std::move(current_); conn != nullptr && !conn->gone) {
      conn->drop_reason = Error{"redis: client closed"};
      redisAsyncFree(conn->ac);
    }
    for (const std::shared_ptr<Conn>& conn : std::exchange(draining_, {})) {
      if (!conn->gone) redisAsyncFree(conn->ac);
    }
  }

 private:
  enum class State {
    kIdle,     // never connected: the first command connects
    kUp,       // connecting or connected; commands queue on the context
    kBackoff,  // waiting to reconnect; commands fail at once
    kClosed,
  };

  void Connect() {
    if (state_ != State::kIdle) Count(metrics::Counter::kRedisReconnects);
    // Nothing was sent on a connection that could not be made.
    const auto cannot = [where = "redis: connect to " + where_ + ": "](const std::string& why) {
      return Error{where + why, 0, ErrorKind::kUnavailable};
    };
    redisAsyncContext* ac = redisAsyncConnect(cfg_.host.c_str(), cfg_.port);
    if (ac == nullptr) return Backoff(cannot("out of memory"));
    if (ac->err != 0) {
      Error why = cannot(ac->errstr != nullptr ? ac->errstr : "error");
      redisAsyncFree(ac);  // no hooks installed yet: nothing but the context to free
      return Backoff(std::move(why));
    }
    auto conn = std::make_shared<Conn>(ioc_, ac, weak_from_this(), where_);
    boost::system::error_code ec;
    conn->sd.assign(ac->c.fd, ec);
    if (ec) {
      redisAsyncFree(ac);
      return Backoff(cannot(ec.message()));
    }
    ac->data = conn.get();
    // Hooks go in before the connect callback, which asks for writability at once.
    ac->ev.data = conn.get();
    ac->ev.addRead = &AddRead;
    ac->ev.delRead = &DelRead;
    ac->ev.addWrite = &AddWrite;
    ac->ev.delWrite = &DelWrite;
    ac->ev.cleanup = &Cleanup;
    current_ = conn;
    state_ = State::kUp;
    redisAsyncSetConnectCallback(ac, &OnConnect);

    // hiredis has no connect timeout in its asynchronous API.
    conn->connect_timer.expires_after(milliseconds(cfg_.timeout_ms));
    conn->connect_timer.async_wait(
        [weak = std::weak_ptr<Conn>(conn), ms = cfg_.timeout_ms](boost::system::error_code e) {
          std::shared_ptr<Conn> c = weak.lock();
          if (e || c == nullptr || c->gone || c->connected) return;
          c->drop_reason = Error{
              "redis: connect to " + c->where + ": no answer within " + std::to_string(ms) + " ms",
              0, ErrorKind::kUnavailable};
          redisAsyncFree(c->ac);
        });

    // Queued ahead of every caller's command, so none runs unauthenticated or in db 0.
    const std::string db = std::to_string(cfg_.db);
    if (!cfg_.password.empty()) {
      const char* argv[] = {"AUTH", cfg_.password.data()};
      const size_t lengths[] = {4, cfg_.password.size()};
      redisAsyncCommandArgv(ac, &OnSetupReply, const_cast<char*>("AUTH"), 2, argv, lengths);
    }
    if (cfg_.db != 0) {
      const char* argv[] = {"SELECT", db.data()};
      const size_t lengths[] = {6, db.size()};
      redisAsyncCommandArgv(ac, &OnSetupReply, const_cast<char*>("SELECT"), 2, argv, lengths);
    }
  }

  // The server commands go to, and the texts that name it.
  void SetAddress(std::string host, int port) {
    cfg_.host = std::move(host);
    cfg_.port = port;
    where_ = cfg_.host + ":" + std::to_string(port);
    timeout_text_ =
        "redis: timeout after " + std::to_string(cfg_.timeout_ms) + " ms waiting for " + where_;
  }

  // The master the Sentinels name; a connection to another server is dropped,
  // or with `drain` closed once it answered what it was sent, while new
  // commands go to the new master.
  void UseMaster(const std::string& host, int port, bool drain) {
    if (host != cfg_.host || port != cfg_.port) {
      SetAddress(host, port);
      if (current_ != nullptr && !current_->gone) {
        current_->drop_reason = Error{"redis: master moved to " + where_, 0, ErrorKind::kLinkLost};
        if (drain) {
          const std::shared_ptr<Conn> old = std::move(current_);
          draining_.push_back(old);
          redisAsyncDisconnect(old->ac);  // Cleanup -> OnGone once its replies came
          Connect();
        } else {
          redisAsyncFree(current_->ac);  // Cleanup -> OnGone -> Backoff; a command reconnects
        }
      }
      if (state_ == State::kBackoff) next_delay_ms_ = cfg_.reconnect_min_ms;
    }
    master_unknown_ = false;
  }

  void Backoff(Error why) {
    last_error_ = std::move(why);
    state_ = State::kBackoff;
    const int delay = next_delay_ms_;
    next_delay_ms_ = std::min(next_delay_ms_ * 2, cfg_.reconnect_max_ms);
    backoff_timer_.expires_after(milliseconds(delay));
    backoff_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      std::shared_ptr<Impl> self = weak.lock();
      if (ec || self == nullptr || self->state_ != State::kBackoff) return;
      self->Connect();
    });
  }

  // The context is about to be freed by hiredis (error, EOF or our own free).
  void OnGone(const Conn* conn, Error why) {
    if (current_.get() != conn) {
      // Whoever called into hiredis holds a reference of its own.
      std::erase_if(draining_, [conn](const std::shared_ptr<Conn>& c) { return c.get() == conn; });
      return;
    }
    // Safe to let go: whoever called into hiredis holds its own reference.
    current_.reset();
    if (state_ == State::kClosed) return;
    MasterMoved();  // the master may have failed over: ask the Sentinels again
    Backoff(std::move(why));
  }

  // A reply proves the server answers: the next outage starts from the short delay.
  void Answered() { next_delay_ms_ = cfg_.reconnect_min_ms; }

  static void Settle(Call& call, size_t index, Result<Reply> result) {
    if (call.done) return;
    call.results[index] = std::move(result);
    if (--call.remaining == 0) {
      call.done = true;
      call.timer.cancel();  // resumes the coroutine through its executor, not from here
    }
  }

  static void OnReply(redisAsyncContext* ac, void* reply, void* privdata) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(privdata));
    auto* conn = static_cast<Conn*>(ac->data);
    if (reply == nullptr) {
      Settle(*pending->call, pending->index, conn->Why(ac));
      return;
    }
    Result<Reply> converted = Convert(static_cast<redisReply*>(reply));
    if (std::shared_ptr<Impl> impl = conn->owner.lock()) {
      impl->Answered();
      if (!converted.ok() && converted.error().kind == ErrorKind::kReadOnly) impl->MasterMoved();
    }
    Settle(*pending->call, pending->index, std::move(converted));
  }

  static void OnSetupReply(redisAsyncContext* ac, void* reply, void* privdata) {
    auto* conn = static_cast<Conn*>(ac->data);
    const auto* r = static_cast<const redisReply*>(reply);
    if (r == nullptr) return;
    if (r->type == REDIS_REPLY_ERROR) {
      // A connection in the wrong state must not run the commands behind it;
      // hiredis defers the free until this callback returns.
      conn->drop_reason = Error{"redis: " + std::string(static_cast<const char*>(privdata)) + ": " +
                                std::string(r->str != nullptr ? r->str : "", r->len)};
      redisAsyncFree(ac);
      return;
    }
    if (std::shared_ptr<Impl> impl = conn->owner.lock()) impl->Answered();
  }

  static void OnConnect(const redisAsyncContext* ac, int status) {
    auto* conn = static_cast<Conn*>(ac->data);
    if (status != REDIS_OK) return;  // hiredis frees the context next; Cleanup reports it
    conn->connected = true;
    conn->connect_timer.cancel();
  }

  // hiredis wants to hear when the socket is ready in one direction: `want`
  // and `armed` are that direction's flags, `handle` its hiredis handler. The
  // event hooks only arm waits; the write wait fires after the running handler
  // returns, so commands issued back to back share one write.
  //
  // A connected socket is nearly always writable: a write is posted to run
  // after the running handler instead of waiting (a wait costs a
  // re-registration and a wake of its own); only a write that found the
  // socket full waits. Once waited on in writing, Asio re-arms the socket for
  // writing with every later wait, which then wakes at once: the socket is
  // registered anew, for reading alone, before the next read wait when no
  // other wait is armed.
  static void Want(Conn& c, bool Conn::*want, bool Conn::*armed,
                   asio::posix::stream_descriptor::wait_type what,
                   void (*handle)(redisAsyncContext*)) {
    c.*want = true;
    if (c.*armed || c.gone) return;
    const bool write = what == asio::posix::stream_descriptor::wait_write;
    if (write && c.connected && !c.writing) {
      c.*armed = true;
      asio::post(c.sd.get_executor(), [self = c.shared_from_this(), want, armed, handle] {
        Conn& conn = *self;
        conn.*armed = false;
        if (conn.gone || !(conn.*want)) return;
        conn.writing = true;
        handle(conn.ac);
        conn.writing = false;
      });
      return;
    }
    if (!write && c.waited_writable && !c.write_armed) {
      boost::system::error_code ec;
      const int fd = c.sd.release();
      c.sd.assign(fd, ec);
      if (ec) {
        // Not waited on, the commands sent meanwhile fail at their deadline
        // and the connection is dropped as hung.
        spdlog::warn("redis: registering the socket again: {}", ec.message());
        return;
      }
      c.waited_writable = false;
    }
    c.*armed = true;
    if (write) c.waited_writable = true;
    c.sd.async_wait(
        what, [self = c.shared_from_this(), want, armed, handle](boost::system::error_code ec) {
          Conn& conn = *self;
          conn.*armed = false;
          if (conn.gone || ec == asio::error::operation_aborted || !(conn.*want)) return;
          handle(conn.ac);  // a read may free the context: see Cleanup
        });
  }
  static void AddRead(void* p) {
    Want(*static_cast<Conn*>(p), &Conn::want_read, &Conn::read_armed,
         asio::posix::stream_descriptor::wait_read, redisAsyncHandleRead);
  }
  static void DelRead(void* p) { static_cast<Conn*>(p)->want_read = false; }
  static void AddWrite(void* p) {
    Want(*static_cast<Conn*>(p), &Conn::want_write, &Conn::write_armed,
         asio::posix::stream_descriptor::wait_write, redisAsyncHandleWrite);
  }
  static void DelWrite(void* p) { static_cast<Conn*>(p)->want_write = false; }

  // Runs before hiredis closes the fd: hand it back so Asio never closes it
  // (a later connection may get the same number).
  static void Cleanup(void* p) {
    auto* c = static_cast<Conn*>(p);
    if (c->gone) return;
    Error why = c->Why(c->ac);
    c->gone = true;
    c->ac = nullptr;
    c->sd.release();  // pending waits complete with operation_aborted
    c->connect_timer.cancel();
    if (std::shared_ptr<Impl> impl = c->owner.lock()) impl->OnGone(c, std::move(why));
  }

  asio::io_context& ioc_;
  metrics::Registry* metrics_;
  RedisConfig cfg_;
  // Sentinel mode: one client per Sentinel, made when first asked.
  std::vector<std::unique_ptr<Client>> sentinels_;
  bool master_unknown_ = true;
  bool finding_ = false;
  std::chrono::steady_clock::time_point last_asked_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting_;
  std::string where_;
  std::string timeout_text_;
  State state_ = State::kIdle;
  std::shared_ptr<Conn> current_;
  // Left for a master named since, each until it answered what it was sent.
  std::vector<std::shared_ptr<Conn>> draining_;
  asio::steady_timer backoff_timer_;
  int next_delay_ms_ = 0;
  Error last_error_;
};

Client::Client(asio::io_context& ioc, RedisConfig cfg, metrics::Registry* metrics)
    : impl_(std::make_shared<Impl>(ioc, std::move(cfg), metrics)) {
  IgnoreSigpipeOnce();
}

Client::~Client() { Close(); }

void Client::Close() { impl_->Close(); }

Task<std::vector<Result<Reply>>> Client::Pipeline(std::vector<Command> commands) {
  if (commands.empty()) co_return std::vector<Result<Reply>>{};
  const std::weak_ptr<Impl> weak = impl_;
  if (!impl_->follows_sentinels()) co_return co_await Send(weak, std::move(commands));
  // Through a failover: once more on the master the Sentinels name then
  // (common/retry.h).
  for (retry::Retry again(retry::Work::kRedisCommands);;) {
    if (std::shared_ptr<Impl> impl = weak.lock(); impl != nullptr) {
      if (impl->NeedsMaster()) {
        co_await impl->FindMaster();
      } else {
        impl->CheckMasterIfDue();
      }
    }
    std::vector<Result<Reply>> results = co_await Send(weak, commands);
    if (!again.Again(results)) co_return results;
    co_await again.Pause();
  }
}

Task<std::vector<Result<Reply>>> Client::Send(std::weak_ptr<Impl> weak,
                                              std::vector<Command> commands) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Impl::Call> call;
  if (std::shared_ptr<Impl> impl = weak.lock()) {
    call = std::make_shared<Impl::Call>(ex, commands.size(), impl->timeout_text());
    call->timer.expires_after(milliseconds(impl->timeout_ms()));
    impl->Issue(commands, call);
  } else {
    co_return std::vector<Result<Reply>>(commands.size(), Error{"redis: client closed"});
  }
  if (call->remaining > 0) {
    boost::system::error_code ec;
    co_await call->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (call->remaining > 0) {
      call->done = true;  // late replies are dropped
      if (std::shared_ptr<Impl> impl = weak.lock()) {
        impl->Count(metrics::Counter::kRedisTimeouts, call->remaining);
        impl->DropHung(call->conn.lock());
      }
    }
  }
  co_return std::move(call->results);
}

Result<std::optional<std::string>> Client::AsOptionalString(const Result<Reply>& r) {
  if (!r.ok()) return r.error();
  if (r->kind == Reply::Kind::kNil) return std::optional<std::string>();
  if (r->kind != Reply::Kind::kString) return Unexpected(*r, "a string read");
  return std::optional<std::string>(r->str);
}

Result<bool> Client::AsSetNx(const Result<Reply>& r) {
  if (!r.ok()) return r.error();
  if (r->kind == Reply::Kind::kNil) return false;
  if (r->kind != Reply::Kind::kStatus || r->str != "OK") return Unexpected(*r, "SET NX");
  return true;
}

Task<Result<std::optional<std::string>>> Client::Get(std::string key) {
  Command command{"GET", std::move(key)};
  const Result<Reply> r = co_await RunOne(*this, std::move(command));
  co_return AsOptionalString(r);
}

Task<Status> Client::Set(std::string key, std::string value) {
  Command command{"SET", std::move(key), std::move(value)};
  const Result<Reply> r = co_await RunOne(*this, std::move(command));
  co_return ExpectKind(r, Reply::Kind::kStatus, "SET");
}

Task<Status> Client::SetEx(std::string key, int seconds, std::string value) {
  if (seconds <= 0) {
    co_return Error{"redis: SETEX needs a lifetime of at least 1 second, got " +
                    std::to_string(seconds)};
  }
  Command command{"SETEX", std::move(key), std::to_string(seconds), std::move(value)};
  const Result<Reply> r = co_await RunOne(*this, std::move(command));
  co_return ExpectKind(r, Reply::Kind::kStatus, "SETEX");
}

Task<Status> Client::SetExAcked(std::string key, int seconds, std::string value) {
  const int want = impl_->ack_replicas();
  if (want <= 0) co_return co_await SetEx(std::move(key), seconds, std::move(value));
  if (seconds <= 0) {
    co_return Error{"redis: SETEX needs a lifetime of at least 1 second, got " +
                    std::to_string(seconds)};
  }
  const std::string wait_ms = std::to_string(impl_->ack_timeout_ms());
  for (retry::Retry again(retry::Work::kRedisCommands);;) {
    std::vector<Command> commands{
        Command{"SETEX", key, std::to_string(seconds), value},
        Command{"WAIT", std::to_string(want), wait_ms},
    };
    const std::vector<Result<Reply>> results = co_await Pipeline(std::move(commands));
    Status st = ExpectKind(results[0], Reply::Kind::kStatus, "SETEX");
    if (st.ok()) st = ExpectKind(results[1], Reply::Kind::kInteger, "WAIT");
    if (st.ok() && results[1]->integer < want) {
      st = Error{"redis: the write reached " + std::to_string(results[1]->integer) + " of " +
                     std::to_string(want) + " replicas in " + wait_ms + " ms",
                 0, ErrorKind::kUnreplicated};
    }
    // Without Sentinels there is no other master to try.
    if (!impl_->follows_sentinels() || !again.Again(st)) co_return st;
    // A master without its replicas may be one Sentinel has just replaced.
    if (st.error().kind == ErrorKind::kUnreplicated) impl_->MasterMoved();
    co_await again.Pause();
  }
}

Task<Result<bool>> Client::SetNxEx(std::string key, std::string value, int seconds) {
  if (seconds <= 0) {
    co_return Error{"redis: SET NX EX needs a lifetime of at least 1 second, got " +
                    std::to_string(seconds)};
  }
  Command command{"SET", std::move(key), std::move(value), "NX", "EX", std::to_string(seconds)};
  const Result<Reply> r = co_await RunOne(*this, std::move(command));
  co_return AsSetNx(r);
}

Task<Status> Client::Expire(std::string key, int seconds) {
  Command command{"EXPIRE", std::move(key), std::to_string(seconds)};
  const Result<Reply> r = co_await RunOne(*this, std::move(command));
  co_return ExpectKind(r, Reply::Kind::kInteger, "EXPIRE");
}

Task<Status> Client::ExpireMany(std::vector<std::pair<std::string, int>> items) {
  if (items.empty()) co_return Status::Ok();
  std::vector<Command> commands;
  commands.reserve(items.size());
  for (auto& [key, seconds] : items) {
    commands.push_back(Command{"EXPIRE", std::move(key), std::to_string(seconds)});
  }
  const std::vector<Result<Reply>> results = co_await Pipeline(std::move(commands));
  for (const Result<Reply>& r : results) {
    if (Status st = ExpectKind(r, Reply::Kind::kInteger, "EXPIRE"); !st.ok()) co_return st;
  }
  co_return Status::Ok();
}

Task<Result<int64_t>> Client::Ttl(std::string key) {
  Command command{"TTL", std::move(key)};
  const Result<Reply> r = co_await RunOne(*this, std::move(command));
  if (Status st = ExpectKind(r, Reply::Kind::kInteger, "TTL"); !st.ok()) co_return st.error();
  co_return r->integer;
}

Task<Status> Client::Del(std::string key) {
  Command command{"DEL", std::move(key)};
  const Result<Reply> r = co_await RunOne(*this, std::move(command));
  co_return ExpectKind(r, Reply::Kind::kInteger, "DEL");
}

}  // namespace talent::redis
