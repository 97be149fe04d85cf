#include "db/nodes.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "db/connection.h"

namespace talent::db {

Nodes::Nodes(const MysqlConfig& config, size_t threads) {
  if (config.hosts.empty()) {
    endpoints_.push_back(Endpoint{config.host, config.port});
  } else {
    endpoints_ = config.hosts;
  }
  lost_until_.assign(endpoints_.size(), Clock::time_point{});
  current_.resize(std::max<size_t>(threads, 1));
  for (size_t i = 0; i < current_.size(); ++i) current_[i] = i % endpoints_.size();
}

size_t Nodes::NodeOf(size_t slot) {
  std::lock_guard lock(mu_);
  return current_[slot % current_.size()];
}

void Nodes::Lost(size_t slot) {
  if (endpoints_.size() < 2) return;
  std::lock_guard lock(mu_);
  lost_until_[current_[slot % current_.size()]] = Clock::now() + kLostFor;
}

Result<bool> NodeSynced(Connection& conn) {
  // wsrep_local_state 4 is Synced. A server without Galera has wsrep_on off.
  const auto rows = conn.Query(
      "SELECT @@global.wsrep_on, (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME = 'WSREP_READY'), (SELECT VARIABLE_VALUE FROM "
      "information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_LOCAL_STATE')",
      {});
  if (!rows.ok()) return rows.error();
  if (rows->empty() || rows->front().size() < 3) return false;
  const Row& row = rows->front();
  if (AsInt(row.at(size_t{0})) == 0) return true;
  return AsString(row.at(size_t{1})) == "ON" && AsString(row.at(size_t{2})) == "4";
}

Result<std::unique_ptr<Connection>> Nodes::Open(const MysqlConfig& config, size_t slot,
                                                uint64_t generation) {
  const size_t n = endpoints_.size();
  const size_t s = slot % current_.size();
  // This thread's own node first (thread i on node i mod n), then the others
  // in turn, the ones lost lately last: a node that is back gets its threads
  // again as their connections are reopened.
  std::vector<size_t> order;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t k = 0; k < n; ++k) {
        const size_t node = (s + k) % n;
        if ((lost_until_[node] > now) == (pass == 1)) order.push_back(node);
      }
    }
  }
  Error last{kDbUnavailable};
  for (const size_t node : order) {
    MysqlConfig one = config;
    one.host = endpoints_[node].host;
    one.port = endpoints_[node].port;
    auto opened = Connection::Open(one, generation);
    // One server has nothing to choose from: no check, no extra round trip.
    Result<bool> synced = !opened.ok() ? Result<bool>(opened.error())
                          : n > 1      ? NodeSynced(**opened)
                                       : Result<bool>(true);
    if (synced.ok() && *synced) {
      std::lock_guard lock(mu_);
      current_[s] = node;
      return std::move(opened.value());
    }
    last = synced.ok()
               ? Error{"node " + one.host + ":" + std::to_string(one.port) + " is not synced"}
               : synced.error();
    if (n > 1) {
      spdlog::warn("mysql: passing over {}:{}: {}", one.host, one.port, last.text);
      std::lock_guard lock(mu_);
      lost_until_[node] = Clock::now() + kLostFor;
    }
  }
  return last;
}

}  // namespace talent::db
