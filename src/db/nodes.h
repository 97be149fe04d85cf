#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/result.h"
#include "db/pool.h"

namespace talent::db {

class Connection;

// The database servers a pool may use and which one each database thread is
// on. With one server this only opens connections; with a Galera cluster each
// thread starts on its own node (thread i on node i mod n, so the threads are
// spread), moves to the next node when its node is lost, refuses it (1047) or
// is not synced, and a lost node is passed over by every thread for a short
// while instead of being tried at each reconnect. Thread-safe.
class Nodes {
 public:
  Nodes(const MysqlConfig& config, size_t threads);

  // A connection for database thread `slot`, on the first node of its order
  // that accepts it and is synced (checked when there are several). Nodes
  // marked lost come last. The error is the last node's.
  Result<std::unique_ptr<Connection>> Open(const MysqlConfig& config, size_t slot,
                                           uint64_t generation);
  // The connection of thread `slot` broke: its node is passed over for a while.
  void Lost(size_t slot);

  size_t size() const { return endpoints_.size(); }
  // The node thread `slot` is on (an index into the list).
  size_t NodeOf(size_t slot);

  // How long a lost node is passed over. A stopped node refuses at once on
  // loopback, but a hung one would cost a connect time-out per attempt.
  static constexpr std::chrono::milliseconds kLostFor{2000};

 private:
  using Clock = std::chrono::steady_clock;
  std::vector<Endpoint> endpoints_;
  std::mutex mu_;
  std::vector<Clock::time_point> lost_until_;  // per node
  std::vector<size_t> current_;                // per thread: its node
};

// True when the server is not a Galera node, or is one that is synced and
// ready; a node that is joining, donating or outside the primary component is
// not. Runs one statement.
Result<bool> NodeSynced(Connection& conn);

}  // namespace talent::db
