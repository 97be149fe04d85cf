#include "clients/http_client.h"

#include <curl/curl.h>

// Asio 1.74's awaitable header uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace talent::clients {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A timer that fires after curl's own deadline only if our adapter lost a
// completion: the caller then still gets its answer instead of waiting for ever.
constexpr auto kBackstop = std::chrono::seconds(2);

// Global set-up must come before other curl use and happen once per process, while clients may be
// built on several threads; call_once covers both.
void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsHeaderSafe(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it. CR
  // or LF would start a new header line, and NUL would cut the line short at c_str().
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Error TransferError(CURLcode code) {
  return Error{std::string("request failed: ") + curl_easy_strerror(code), static_cast<int>(code),
               code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kNone};
}

Error ClosedError() { return Error{"request failed: client closed"}; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal would otherwise read past a
  // shorter b. Only ASCII letters are folded, so the result doesn't depend on the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Curl delivers header lines with their line ending, so CR and LF are stripped at the back as
  // well.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "scheme://host:port" of a URL (default port filled in), the unit the per-peer
// bound counts; nullopt when curl cannot parse the URL.
std::optional<std::string> PeerKey(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> key;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  // The && chain stops at the first failure and leaves the later pointers null, which curl_free
  // accepts. CURLU_DEFAULT_PORT makes an https URL without a port yield 443, so it shares its
  // slots with one that spells out 443. Other schemes parse here too; CURLOPT_PROTOCOLS_STR
  // rejects them later.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string k = std::string(scheme) + "://" + host + ":" + port;
    // Scheme and host are case-insensitive, so differently spelled URLs must count against the
    // same peer.
    std::transform(k.begin(), k.end(), k.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    key = std::move(k);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return key;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One call: shared by the awaiting coroutine and the client, which finishes it.
struct Call {
  explicit Call(const asio::any_io_executor& ex) : wake(ex) {}

  std::string peer;
  int max_per_peer = 1;
  // True while this call is counted in its peer's in_flight; Release clears it so that the slot is
  // given back once.
  bool has_slot = false;
  // Cancelled to resume the caller: the timer's handler goes through the
  // caller's executor, never runs inside a curl callback.
  asio::steady_timer wake;

  std::string post_body;  // curl reads it in place
  std::unique_ptr<curl_slist, SlistDeleter> request_headers;
  // Declared after the body and the header list, hence destroyed before them: curl holds plain
  // pointers to both.
  std::unique_ptr<CURL, EasyDeleter> easy;

  // Set by CollectDone or Close before they cancel `wake`, so the resumed caller can tell a
  // finished call from a timer expiry.
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;  // set instead of `result` when the client ended the call

  std::string body;
  bool too_large = false;
  // True once the blank line ending a final (non-1xx) header block was seen.
  bool headers_done = false;
  bool in_informational = false;
  HttpHeaders headers;
};

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* c = static_cast<Call*>(user);
  const size_t n = size * nmemb;
  // Tested before appending, so the body doesn't exceed the cap. With 16,777,000 bytes held, a
  // chunk of 216 still fits exactly, while 217 sets too_large. This also covers bodies whose
  // length was not declared up front.
  if (c->body.size() + n > kMaxResponseBody) {
    c->too_large = true;
    return 0;  // makes curl abort with CURLE_WRITE_ERROR
  }
  c->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* c = static_cast<Call*>(user);
  const std::string_view line(data, size * nmemb);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 100 Continue" starts an interim block that another block follows;
    // only the last block's headers are kept.
    const size_t sp = line.find(' ');
    // The first digit of the status decides: in "HTTP/1.1 200 OK" the space is at index 8 and '2'
    // follows, so the block is final. For a 1xx status the blank line leaves headers_done false,
    // and the next status line clears what was collected.
    c->in_informational =
        sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] == '1';
    c->headers_done = false;
    c->headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    c->headers_done = !c->in_informational;
  } else if (!c->headers_done) {  // after the block come trailers only: not kept
    if ((line.front() == ' ' || line.front() == '\t') && !c->headers.empty()) {
      // Obsolete line folding continues the previous value.
      c->headers.back().second.append(" ").append(Trim(line));
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      c->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                              std::string(Trim(line.substr(colon + 1))));
    }
  }
  // Lines that are ignored must also be reported as consumed, because any other count makes curl
  // abort the transfer.
  return size * nmemb;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

std::string UrlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case, every byte becomes three characters, so the loop doesn't reallocate.
  out.reserve(s.size() * 3);
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and index outside kHex. As
    // unsigned, 0xE4 gives 14 and 4, hence "%E4".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Shared by HttpClient and every running Perform, so it can outlive the client object. Timer and
// socket handlers hold only weak pointers and do nothing once it is gone or closed. Curl gets a
// raw `this`, which stays valid because Close, run at the latest by the destructor, destroys the
// multi handle first.
class HttpClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(asio::io_context& ioc) : ioc_(ioc), timer_(ioc), multi_(curl_multi_init()) {
    if (multi_ == nullptr) {
      closed_ = true;  // every call then fails as on a closed client
      return;
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~Impl() { Close(); }

  // Static, with everything passed by value: the coroutine frame then owns its inputs and a share
  // of the Impl across suspensions.
  static Task<Result<HttpResponse>> Perform(std::shared_ptr<Impl> self, std::string url,
                                            std::optional<std::string> content_type,
                                            std::string body, HttpClientConfig cfg,
                                            HttpHeaders extra_headers);
  void Close();

 private:
  // A socket curl asked us to watch, keyed by fd. `dead` tells handlers still
  // queued for it that curl has dropped it (its fd number may be reused).
  struct Socket {
    Socket(asio::io_context& ioc, curl_socket_t s) : fd(s), sd(ioc) {}
    ~Socket() {
      // The fd is curl's to close, never Asio's.
      if (sd.is_open()) sd.release();
    }
    curl_socket_t fd;
    asio::posix::stream_descriptor sd;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    // At most one wait per direction is pending; these two flags keep Arm from starting a second
    // one.
    bool reading = false;
    bool writing = false;
    bool dead = false;
  };

  // Exists only while calls to the peer hold or await a slot; Release and Forget erase it when
  // idle.
  struct Peer {
    int in_flight = 0;
    std::deque<std::shared_ptr<Call>> waiting;  // FIFO
  };

  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int OnTimer(CURLM*, long timeout_ms, void* userp);

  void Arm(const std::shared_ptr<Socket>& sock);
  void ForgetSocket(curl_socket_t s);
  void Action(curl_socket_t s, int ev_bitmask);
  void CollectDone();

  bool Acquire(const std::shared_ptr<Call>& call);
  void Release(Call& call);
  void Grant(Peer& peer);
  // Takes the call out of every structure of the client (idempotent).
  void Forget(const std::shared_ptr<Call>& call);

  asio::io_context& ioc_;
  asio::steady_timer timer_;
  CURLM* multi_;
  bool closed_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  // Calls that curl currently holds. The shared pointer keeps the easy handle and the buffers curl
  // uses alive until the handle is removed from multi_.
  std::unordered_map<CURL*, std::shared_ptr<Call>> active_;
  std::unordered_map<std::string, Peer> peers_;
};

int HttpClient::Impl::OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<Impl*>(userp);
  if (what == CURL_POLL_REMOVE) {
    // Called before curl closes the fd: deregister it now, or a later socket
    // with the same number would be confused with this one.
    self->ForgetSocket(s);
    return 0;
  }
  // Close also calls into curl, which can report sockets again; no new wait may start by then.
  if (self->closed_) return 0;
  auto& sock = self->sockets_[s];
  if (!sock) {
    auto created = std::make_shared<Socket>(self->ioc_, s);
    boost::system::error_code ec;
    created->sd.assign(s, ec);
    if (ec) {
      // Drops the null entry that operator[] has just made, so sockets_ holds no empty pointers.
      self->sockets_.erase(s);
      return -1;  // curl fails the transfer
    }
    sock = std::move(created);
  }
  // `want` must be set before Arm reads it. Curl may call this from inside Action, while a wait's
  // handler is still running; that handler's own Arm then finds the wait pending and adds none.
  sock->want = what;
  self->Arm(sock);
  return 0;
}

int HttpClient::Impl::OnTimer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Impl*>(userp);
  if (self->closed_) return 0;
  // A negative value means curl needs no timer. Zero means at once, but still goes through the
  // io_context. Setting a new expiry cancels the previous wait, whose handler then sees
  // operation_aborted.
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  // curl must not be re-entered from here: its time-out work runs from the
  // timer's handler.
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto me = weak.lock(); me && !me->closed_) me->Action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void HttpClient::Impl::Arm(const std::shared_ptr<Socket>& sock) {
  // A wait curl no longer wants stays pending and is ignored when it fires,
  // which is cheaper than cancelling and tracking generations.
  auto arm = [this, &sock](asio::posix::stream_descriptor::wait_type type, int poll_bit,
                           int select_bit, bool Socket::*pending) {
    // CURL_POLL_INOUT has both bits set, so both directions are armed. If curl then narrows it to
    // CURL_POLL_IN, the pending write wait fires later, finds its bit missing and ends without
    // calling curl.
    if (!(sock->want & poll_bit) || sock.get()->*pending) return;
    sock.get()->*pending = true;
    sock->sd.async_wait(type, [weak = weak_from_this(), sock, poll_bit, select_bit,
                               pending](const boost::system::error_code& ec) {
      // Cleared before Action, so that an OnSocket call made from within it can arm this direction
      // again.
      sock.get()->*pending = false;
      if (sock->dead || ec == asio::error::operation_aborted) return;
      auto me = weak.lock();
      if (!me || me->closed_ || !(sock->want & poll_bit)) return;
      me->Action(sock->fd, ec ? CURL_CSELECT_ERR : select_bit);
      // A wait fires once, so it must be renewed for as long as curl wants it. Action may have
      // made curl drop the socket, hence the second look at `dead`; the captured pointer keeps the
      // object readable even after sockets_ has erased it.
      if (!sock->dead && !me->closed_) me->Arm(sock);
    });
  };
  arm(asio::posix::stream_descriptor::wait_read, CURL_POLL_IN, CURL_CSELECT_IN, &Socket::reading);
  arm(asio::posix::stream_descriptor::wait_write, CURL_POLL_OUT, CURL_CSELECT_OUT,
      &Socket::writing);
}

void HttpClient::Impl::ForgetSocket(curl_socket_t s) {
  const auto it = sockets_.find(s);
  if (it == sockets_.end()) return;
  it->second->dead = true;
  it->second->sd.release();  // cancels its waits; their handlers see `dead`
  sockets_.erase(it);
}

void HttpClient::Impl::Action(curl_socket_t s, int ev_bitmask) {
  int running = 0;
  // Curl reports finished transfers only through its message queue, so the queue is drained after
  // every drive. For time-out work `s` is CURL_SOCKET_TIMEOUT.
  curl_multi_socket_action(multi_, s, ev_bitmask, &running);
  CollectDone();
}

void HttpClient::Impl::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;  // msg is invalid after remove_handle
    const auto it = active_.find(easy);
    curl_multi_remove_handle(multi_, easy);
    if (it == active_.end()) continue;
    // The copy keeps the call, and the easy handle it owns, alive after the map entry is erased.
    const std::shared_ptr<Call> call = it->second;
    active_.erase(it);
    call->result = result;
    call->done = true;
    Release(*call);  // the next waiter for this peer may start now
    call->wake.cancel();
  }
}

bool HttpClient::Impl::Acquire(const std::shared_ptr<Call>& call) {
  Peer& peer = peers_[call->peer];
  // A newcomer queues behind earlier waiters even when a slot is free, which keeps the order FIFO.
  if (peer.waiting.empty() && peer.in_flight < call->max_per_peer) {
    ++peer.in_flight;
    call->has_slot = true;
    return true;
  }
  peer.waiting.push_back(call);
  return false;
}

void HttpClient::Impl::Release(Call& call) {
  // Makes a second release harmless: CollectDone gives the slot back when the transfer ends, and
  // Perform's guard comes through here again.
  if (!call.has_slot) return;
  call.has_slot = false;
  const auto it = peers_.find(call.peer);
  if (it == peers_.end()) return;
  --it->second.in_flight;
  // The freed slot goes straight to a waiter: with a cap of 16 and calls queued, in_flight drops
  // to 15 and returns to 16. The entry is erased only afterwards, since Grant works on it.
  Grant(it->second);
  if (it->second.in_flight == 0 && it->second.waiting.empty()) peers_.erase(it);
}

void HttpClient::Impl::Grant(Peer& peer) {
  // The cap belongs to the call at the head of the queue. With 3 in flight, a head whose cap is 2
  // stays put, and those behind it wait too.
  while (!peer.waiting.empty() && peer.in_flight < peer.waiting.front()->max_per_peer) {
    const std::shared_ptr<Call> next = std::move(peer.waiting.front());
    peer.waiting.pop_front();
    ++peer.in_flight;
    // Set before the wake-up, because the waiter checks has_slot when it resumes. Counting the
    // slot here, not on resumption, stops another call from taking it in between.
    next->has_slot = true;
    next->wake.cancel();
  }
}

void HttpClient::Impl::Forget(const std::shared_ptr<Call>& call) {
  if (call->easy) {
    // Covers a caller that leaves before curl has finished: the handle must be out of multi_
    // before the Call can be destroyed.
    if (const auto it = active_.find(call->easy.get()); it != active_.end()) {
      active_.erase(it);
      if (multi_ != nullptr) curl_multi_remove_handle(multi_, call->easy.get());
    }
  }
  if (const auto it = peers_.find(call->peer); it != peers_.end()) {
    auto& waiting = it->second.waiting;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), call), waiting.end());
    // Release returns early for a call without a slot, so an idle entry has to go here. With a
    // slot, the entry stays because Release needs its count.
    if (!call->has_slot && it->second.in_flight == 0 && waiting.empty()) peers_.erase(it);
  }
  Release(*call);
}

void HttpClient::Impl::Close() {
  if (closed_) return;
  // Set first: the curl calls below can run OnSocket and OnTimer, which then start nothing new.
  closed_ = true;
  for (auto& [key, peer] : peers_) {
    for (const auto& call : peer.waiting) {
      call->failure = ClosedError();
      call->wake.cancel();
    }
  }
  peers_.clear();
  // Moved to a local so that the loop doesn't depend on active_ while callers are being released.
  const auto active = std::move(active_);
  active_.clear();
  for (const auto& [easy, call] : active) {
    curl_multi_remove_handle(multi_, easy);
    // The peers are already gone, so there is no count left to lower.
    call->has_slot = false;
    call->failure = ClosedError();
    call->done = true;
    call->wake.cancel();
  }
  // Deregister before curl closes the fds of its cached connections.
  for (auto& [fd, sock] : sockets_) {
    sock->dead = true;
    sock->sd.release();
  }
  sockets_.clear();
  timer_.cancel();
  if (multi_ != nullptr) {
    // Comes last, after every easy handle has been removed; Perform tests closed_ before it uses
    // multi_ again.
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
}

Task<Result<HttpResponse>> HttpClient::Impl::Perform(std::shared_ptr<Impl> self, std::string url,
                                                     std::optional<std::string> content_type,
                                                     std::string body, HttpClientConfig cfg,
                                                     HttpHeaders extra_headers) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(cfg.total_timeout_ms);
  if (self->closed_) co_return ClosedError();

  auto call = std::make_shared<Call>(co_await asio::this_coro::executor);
  // Leaves the client's structures however this frame ends, including when
  // it is destroyed without being resumed.
  struct Guard {
    std::shared_ptr<Impl> impl;
    std::shared_ptr<Call> call;
    // Each exit below relies on this, early errors included; Forget does nothing for structures
    // the call hasn't entered or has already left.
    ~Guard() { impl->Forget(call); }
  } guard{self, call};

  curl_slist* raw_headers = nullptr;
  auto add_header = [&raw_headers](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(raw_headers, line.c_str());
    // On failure the old list is untouched and raw_headers still points to it, so it can be freed.
    if (next == nullptr) return false;
    raw_headers = next;
    return true;
  };
  bool headers_ok = true;
  // The presence of a content type is what makes the call a POST; Get passes nullopt.
  if (content_type) {
    headers_ok =
        headers_ok && IsHeaderSafe(*content_type) && add_header("Content-Type: " + *content_type);
    // Without this curl waits for a "100 Continue" before sending larger bodies.
    headers_ok = headers_ok && add_header("Expect:");
  }
  for (const auto& [name, value] : extra_headers) {
    // A colon in the name would move the point where name and value are split. After one failure
    // the && chain skips the remaining headers.
    headers_ok = headers_ok && !name.empty() && name.find(':') == std::string::npos &&
                 IsHeaderSafe(name) && IsHeaderSafe(value) && add_header(name + ": " + value);
  }
  // Handed over before the check, so that a partly built list is freed with the call.
  call->request_headers.reset(raw_headers);
  if (!headers_ok) co_return Error{"request failed: invalid request header"};

  auto peer = PeerKey(url);
  if (!peer) co_return TransferError(CURLE_URL_MALFORMAT);
  call->peer = std::move(*peer);
  // With a cap below 1 even the first call to an idle peer would queue, with no one to release a
  // slot to it.
  call->max_per_peer = std::max(1, cfg.max_per_peer);

  boost::system::error_code ec;
  if (!self->Acquire(call)) {
    call->wake.expires_at(deadline);
    // A cancelled timer only means "look again": Grant sets has_slot, Close sets failure, and
    // otherwise the deadline decides. Nothing can slip in between test and wait, as all of it runs
    // on one thread.
    while (!call->has_slot && !call->failure && Clock::now() < deadline) {
      co_await call->wake.async_wait(asio::redirect_error(kUseTask, ec));
    }
    if (call->failure) co_return *call->failure;
    if (!call->has_slot) co_return TransferError(CURLE_OPERATION_TIMEDOUT);
  }
  // Close may run after Grant has given the slot but before this coroutine resumes. The call is
  // then in neither the queue nor active_, so no failure was set, and multi_ is null.
  if (self->closed_) co_return ClosedError();
  const long left_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no limit.
  if (left_ms <= 0) co_return TransferError(CURLE_OPERATION_TIMEDOUT);

  call->easy.reset(curl_easy_init());
  if (!call->easy) co_return Error{"request failed: cannot create a transfer handle"};
  CURL* h = call->easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // With the default limits and 8500 ms spent queueing, 1500 ms are left, so connecting gets 1500
  // instead of 3000.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(cfg.connect_timeout_ms, left_ms));
  // What is left of the call's deadline after waiting for a slot.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left_ms);
  // Refuses a declared oversize body before it is transferred.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBody));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "talent-server/1");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, call.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, call.get());
  if (call->request_headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, call->request_headers.get());
  if (content_type) {
    call->post_body = std::move(body);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // An explicit size lets the body contain NUL bytes, which curl would otherwise take as its
    // end.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(call->post_body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call->post_body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  // Adding the handle only makes curl request a time-out through OnTimer; the transfer begins in
  // that timer's handler. The call is therefore in active_ before CollectDone can look for it.
  if (const CURLMcode mc = curl_multi_add_handle(self->multi_, h); mc != CURLM_OK) {
    co_return Error{std::string("request failed: ") + curl_multi_strerror(mc)};
  }
  self->active_.emplace(h, call);

  call->wake.expires_at(deadline + kBackstop);
  while (!call->done) {
    co_await call->wake.async_wait(asio::redirect_error(kUseTask, ec));
    if (!call->done && Clock::now() >= deadline + kBackstop) {
      self->Forget(call);
      co_return TransferError(CURLE_OPERATION_TIMEDOUT);
    }
  }
  // Must precede the look at `result`: Close sets done and failure but leaves result at CURLE_OK.
  if (call->failure) co_return *call->failure;

  const CURLcode rc = call->result;
  // Must precede the next check: an oversize body ends in a write error with its headers complete,
  // and would otherwise be returned as a merely incomplete response.
  if (call->too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    co_return Error{"request failed: response body too large"};
  }
  // Once the headers are complete, a broken transfer still counts as a response, with
  // body_incomplete set and the partial body kept.
  if (rc != CURLE_OK && !call->headers_done) co_return TransferError(rc);

  HttpResponse resp;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  const char* ct = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) {
    // Copied because the string belongs to the easy handle, which is freed with the call.
    resp.content_type = ct;
  }
  resp.headers = std::move(call->headers);
  resp.body = std::move(call->body);
  resp.body_incomplete = rc != CURLE_OK;
  co_return resp;
}

HttpClient::HttpClient(asio::io_context& ioc) {
  // Has to come first, since the Impl constructor already calls into curl.
  EnsureCurlGlobalInit();
  impl_ = std::make_shared<Impl>(ioc);
}

// Dropping impl_ alone would not end running calls, because each Perform holds its own share.
HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() { impl_->Close(); }

Task<Result<HttpResponse>> HttpClient::Get(std::string url, HttpClientConfig cfg,
                                           HttpHeaders headers) {
  // An absent content type selects GET, and the empty body is ignored.
  return Impl::Perform(impl_, std::move(url), std::nullopt, {}, cfg, std::move(headers));
}

Task<Result<HttpResponse>> HttpClient::Post(std::string url, std::string content_type,
                                            std::string body, HttpClientConfig cfg,
                                            HttpHeaders headers) {
  return Impl::Perform(impl_, std::move(url), std::move(content_type), std::move(body), cfg,
                       std::move(headers));
}

}  // namespace talent::clients
