#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/result.h"
#include "common/task.h"
#include "db/pool.h"

namespace talent::db {

class Connection;

// The database servers a pool may use and which one each connection slot is
// on. With one server there is nothing to choose; with a Galera cluster each
// slot starts on its own node (slot i on node i mod n, so the connections are
// spread), moves to the next node when its node is lost, refuses it (1047) or
// is not synced, and a lost node is passed over by every slot for a short
// while instead of being tried at each reconnect. Only bookkeeping: the pool
// opens the connections itself, without blocking. Thread-safe.
class Nodes {
 public:
  Nodes(const MysqlConfig& config, size_t slots);

  // The nodes to try for slot `slot`, in turn: its own node first, then the
  // others, the ones lost lately last (a node that is back gets its slots
  // again as their connections are reopened).
  std::vector<size_t> Order(size_t slot);
  // Slot `slot` now has a connection on `node`.
  void Chose(size_t slot, size_t node);
  // `node` refused a connection or is not synced: passed over for a while.
  void Passed(size_t node);
  // The connection of slot `slot` broke: its node is passed over for a while.
  void Lost(size_t slot);

  size_t size() const { return endpoints_.size(); }
  const Endpoint& at(size_t node) const { return endpoints_[node]; }

  // How long a lost node is passed over. A stopped node refuses at once on
  // loopback, but a hung one would cost a connect time-out per attempt.
  static constexpr std::chrono::milliseconds kLostFor{2000};

 private:
  using Clock = std::chrono::steady_clock;
  std::vector<Endpoint> endpoints_;
  std::mutex mu_;
  std::vector<Clock::time_point> lost_until_;  // per node
  std::vector<size_t> current_;                // per slot: its node
};

// True when the server is not a Galera node, or is one that is synced and
// ready; a node that is joining, donating or outside the primary component is
// not. Runs one statement on the caller's thread.
Task<Result<bool>> NodeSynced(Connection& conn);

}  // namespace talent::db
