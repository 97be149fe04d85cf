#include "db/slots.h"

#include <netdb.h>
#include <sys/socket.h>

#include <deque>
#include <mutex>

#include <spdlog/spdlog.h>

namespace talent::db {

// The driver would resolve a host name inside every connect, blocking the I/O
// thread that opens it: a name is resolved once, here, at start.
std::string NumericHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    freeaddrinfo(found);
    return host;
  }
  hints.ai_flags = 0;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return host;
  char text[NI_MAXHOST] = {};
  const bool ok = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                              NI_NUMERICHOST) == 0;
  freeaddrinfo(found);
  return ok ? std::string(text) : host;
}

MysqlConfig Resolved(MysqlConfig config) {
  config.host = NumericHost(config.host);
  for (Endpoint& node : config.hosts) node.host = NumericHost(node.host);
  return config;
}

Slots::Slots(MysqlConfig c) : Lender(SlotCount(c)), config(Resolved(std::move(c))), nodes(config) {
  for (size_t i = 0; i < SlotCount(config); ++i) {
    slots.push_back(std::make_unique<Slot>());
    PutFree(slots.back().get());
  }
}

void Slots::GiveUp(Slot* w) {
  if (!w->busy) return;
  // On a cluster a node that leaves a statement unanswered that long is
  // hung: the connection is dropped and its node passed over (Ready). The
  // readiness probe only pings: one past its deadline ends at once.
  const auto at =
      w == &probe ? Clock::now()
                  : Clock::now() + (nodes.size() > 1
                                        ? std::chrono::milliseconds(Nodes::kSilentFor)
                                        : std::chrono::seconds(std::max(config.read_timeout_s, 1)));
  w->give_up_at = at;
  if (w->conn) w->conn->GiveUpAt(at);
}

Task<Result<Connection*>> Slots::Ready(Slot& w) {
  if (interrupted.load()) co_return Unavailable();
  if (w.conn) {
    Connection& c = *w.conn;
    const bool stale = nodes.size() > 1 && w.node != nodes.Writer();
    bool dead = c.broken();
    if (!dead && !stale &&
        Clock::now() - c.last_used() > std::chrono::milliseconds(config.idle_check_ms)) {
      dead = !(co_await c.AsyncPing());
    }
    // Unanswered until its bound: the node hangs, and reconnecting to it
    // would wait for the connect time-out.
    if (dead && c.gave_up_waiting()) nodes.Passed(w.node);
    if (dead || stale) Drop(w);
  }
  if (!w.conn) co_return co_await Open(w);
  co_return w.conn.get();
}

Task<Result<Connection*>> Slots::Open(Slot& w) {
  const bool several = nodes.size() > 1;
  Error last = Unavailable();
  std::vector<size_t> order = nodes.Order();
  // Another opener may move the writer meanwhile: the order is taken again
  // then, at most once per node.
  size_t reordered = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t node = order[k];
    MysqlConfig one = config;
    one.host = nodes.at(node).host;
    one.port = nodes.at(node).port;
    auto created = Connection::Create(one);
    if (!created.ok()) co_return Unavailable(created.error().code);
    w.conn = std::move(created.value());
    if (w.give_up_at) w.conn->GiveUpAt(*w.give_up_at);
    Result<bool> synced = true;
    if (const Status connected = co_await w.conn->AsyncConnect(); !connected.ok()) {
      synced = connected.error();
    } else {
      // The connect cleared the caller's bound; the check runs under it too.
      if (w.give_up_at) w.conn->GiveUpAt(*w.give_up_at);
      if (several) synced = co_await NodeSynced(*w.conn);
    }
    if (synced.ok() && *synced) {
      if (!several || nodes.Chose(node)) {
        if (several && nodes.moves() != announced.exchange(nodes.moves())) {
          spdlog::warn("mysql: writer is now {}:{}", one.host, one.port);
          DropIdleOff(node);
        }
        w.node = node;
        w.open = true;
        co_return w.conn.get();
      }
      Drop(w);
      if (reordered++ < nodes.size()) {
        order = nodes.Order();
        k = static_cast<size_t>(-1);
      }
      continue;
    }
    last = synced.ok()
               ? Error{"node " + one.host + ":" + std::to_string(one.port) + " is not synced"}
               : synced.error();
    Drop(w);
    // Past its caller's bound every wait ends at once: that says nothing
    // about the node, and the other nodes would fail the same way.
    if (w.give_up_at && Clock::now() >= *w.give_up_at) break;
    if (several) {
      spdlog::warn("mysql: passing over {}:{}: {}", one.host, one.port, last.text);
      nodes.Passed(node);
    }
  }
  // A node that refused as not ready says so: the cluster may soon serve.
  Error none = Unavailable(last.code);
  if (last.kind == ErrorKind::kNodeNotReady) none.kind = ErrorKind::kNodeNotReady;
  co_return none;
}

void Slots::DropIdleOff(size_t writer) {
  ForEachFree([writer](Slot* x) {
    if (x->conn && x->node != writer) Drop(*x);
  });
}

Task<Result<Connection*>> Slots::Begin(Slot& w) {
  for (retry::Retry again(retry::Work::kRelinkBegin);;) {
    auto c = co_await Ready(w);
    if (!c.ok()) co_return c.error();
    Status st = co_await (*c)->AsyncBegin();
    if (st.ok()) co_return *c;
    if ((*c)->broken()) st = LinkError(st.error());
    if (!again.Again(st)) co_return st.error();
    co_await again.Pause();
  }
}

Task<void> Slots::EndTransaction(Slot& w) {
  if (!w.conn || !w.conn->InTransaction()) co_return;
  // Closing the session ends its transaction on the server as surely as a
  // ROLLBACK does, so a connection that cannot roll back is dropped.
  bool rolled_back = false;
  if (!w.conn->broken()) {
    const Status st = co_await w.conn->AsyncRollback();
    rolled_back = st.ok();
  }
  if (!rolled_back) {
    // Unanswered within its bound (Release): on a cluster the node hangs.
    if (w.conn->gave_up_waiting() && nodes.size() > 1) nodes.Passed(w.node);
    Drop(w);
    co_return;
  }
  spdlog::warn("mysql: a transaction left open by its caller was rolled back");
}

void Slots::Release(Slot* w) {
  // Nothing runs while it is not busy, so the connection can be read here.
  if (!w->busy && !(w->conn && w->conn->InTransaction())) {
    GiveBack(w);
    return;
  }
  // Nobody waits for this one: it is bounded here.
  std::function<Task<Status>(Slot&)> settle = [self =
                                                   shared_from_this()](Slot& wk) -> Task<Status> {
    if (wk.conn && wk.conn->InTransaction()) Bound(wk, Clock::now() + kSettleFor);
    co_await self->EndTransaction(wk);
    co_return Status::Ok();
  };
  std::function<void(Status)> back = [self = shared_from_this(), w](Status) { self->GiveBack(w); };
  Start<Status>(shared_from_this(), &interrupted, w, std::move(settle), std::move(back));
}

void Slots::GiveBack(Slot* w) {
  if (w == &probe) {
    std::lock_guard lock(mu);
    Unlend(w);
    probe_busy = false;
    if (stopped || interrupted.load()) Drop(*w);
    return;
  }
  // A read's slot goes back to its shelf without the pool's lock unless a
  // caller waits; a write's counts are under it.
  const bool write = w->write;
  if (write) {
    std::lock_guard lock(mu);
    Unlend(w);
  } else {
    Unlend(w);
  }
  if (stopped || interrupted.load()) {
    Drop(*w);
    PutFree(w);
    return;
  }
  // Once on its shelf another thread may take it: nothing of it is read after.
  const void* home = w->home;
  PutFree(w);
  // A write given back may let a write wait no more than a free connection
  // does: each waiter that may take one now gets one.
  if (write || AnyWaiting()) {
    std::lock_guard lock(mu);
    ServeWaiters(home);
  }
}

void Slots::Stop() {
  std::deque<Waiter> waiting;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    waiting = TakeWaiters();
  }
  for (auto& x : waiting) {
    if (!x.done->exchange(true)) x.give(nullptr);
  }
  // Under each shelf's lock: a read taking one past this sees the stop.
  ForEachFree([](Slot* w) { Drop(*w); });
  // A statement still running belongs to an io_context that may be gone
  // before the pool: its socket is forgotten there now, and the connection
  // is closed when the statement ends or with the pool.
  for (auto& w : slots) {
    if (w->conn) w->conn->Detach();
  }
  bool probing = false;
  {
    std::lock_guard lock(mu);
    probing = probe_busy;
  }
  if (!probing) Drop(probe);
  if (probe.conn) probe.conn->Detach();
}

}  // namespace talent::db
