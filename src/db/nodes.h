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

// The database servers a pool may use and the one its connections are on.
// With one server there is nothing to choose. With a Galera cluster every
// connection of every instance is on one node, the writer: a hot row written
// through two nodes at once is a certification conflict, and row locks hold
// only on the node that took them. The writer is the first node of the
// configured list that accepts a connection and is synced, so instances given
// the same list agree. It changes only when it fails (refuses a connection,
// answers 1047, is not synced, or leaves a statement unanswered well past its
// deadline); then every connection moves to the first node of the list not
// passed over lately. A node that is back does not take the writer back: that
// happens only when the current writer fails in turn. Only bookkeeping: the
// pool opens the connections itself, without blocking. Thread-safe.
class Nodes {
 public:
  explicit Nodes(const MysqlConfig& config);

  // The node every connection should be on now.
  size_t Writer();
  // The nodes to try for a new connection, in turn: the writer unless it was
  // passed over lately, then the others in list order, the ones passed over
  // lately last.
  std::vector<size_t> Order();
  // A new connection on `node` was accepted and found synced. True when it
  // is the writer, or becomes it because the writer was passed over lately;
  // false when the writer is another node not passed over (the connection is
  // then on the wrong node: another opener moved the writer meanwhile).
  bool Chose(size_t node);
  // `node` refused a connection, is not synced, or left a statement
  // unanswered: passed over for a while. When it is the writer, the first
  // node of the list not passed over becomes the writer (so every connection
  // leaves it at its next use), unless all are passed over.
  void Passed(size_t node);
  // Times the writer changed since start.
  uint64_t moves();

  size_t size() const { return endpoints_.size(); }
  const Endpoint& at(size_t node) const { return endpoints_[node]; }

  // How long a node is passed over. A stopped node refuses at once on
  // loopback, but a hung one would cost a connect time-out per attempt.
  static constexpr std::chrono::milliseconds kLostFor{2000};
  // On a cluster, how long a statement may stay unanswered after its caller
  // gave up at its deadline before its node counts as hung. Each session's
  // statements are ended by the server itself at that deadline
  // (max_statement_time), so a live node answers well within this.
  static constexpr std::chrono::milliseconds kSilentFor{2000};

 private:
  using Clock = std::chrono::steady_clock;
  bool PassedOver(size_t node, Clock::time_point now) const { return lost_until_[node] > now; }

  std::vector<Endpoint> endpoints_;
  std::mutex mu_;
  std::vector<Clock::time_point> lost_until_;  // per node
  size_t writer_ = 0;
  uint64_t moves_ = 0;
};

// True when the server is not a Galera node, or is one that is synced and
// ready and has applied everything the cluster committed before the call; a
// node that is joining, donating or outside the primary component is not.
// Runs its statements on the caller's thread.
Task<Result<bool>> NodeSynced(Connection& conn);

}  // namespace talent::db
