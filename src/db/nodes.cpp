#include "db/nodes.h"

#include <algorithm>

#include "db/connection.h"

namespace talent::db {

Nodes::Nodes(const MysqlConfig& config) {
  if (config.hosts.empty()) {
    endpoints_.push_back(Endpoint{config.host, config.port});
  } else {
    endpoints_ = config.hosts;
  }
  lost_until_.assign(endpoints_.size(), Clock::time_point{});
}

size_t Nodes::Writer() {
  std::lock_guard lock(mu_);
  return writer_;
}

std::vector<size_t> Nodes::Order() {
  const size_t n = endpoints_.size();
  std::vector<size_t> order;
  order.reserve(n);
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  const bool writer_first = !PassedOver(writer_, now);
  if (writer_first) order.push_back(writer_);
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t node = 0; node < n; ++node) {
      if (node == writer_ && writer_first) continue;
      if (PassedOver(node, now) == (pass == 1)) order.push_back(node);
    }
  }
  return order;
}

bool Nodes::Chose(size_t node) {
  std::lock_guard lock(mu_);
  if (node == writer_) return true;
  if (!PassedOver(writer_, Clock::now())) return false;
  writer_ = node;
  ++moves_;
  return true;
}

void Nodes::Passed(size_t node) {
  if (endpoints_.size() < 2) return;
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  lost_until_[node] = now + kLostFor;
  if (node != writer_) return;
  // Every connection leaves the failed writer at its next use, towards the
  // first node not passed over; the first connection opened there confirms
  // it (or passes it over in turn).
  for (size_t next = 0; next < endpoints_.size(); ++next) {
    if (!PassedOver(next, now)) {
      writer_ = next;
      ++moves_;
      return;
    }
  }
}

uint64_t Nodes::moves() {
  std::lock_guard lock(mu_);
  return moves_;
}

Task<Result<bool>> NodeSynced(Connection& conn) {
  // wsrep_local_state 4 is Synced. A server without Galera has wsrep_on off.
  // Named, not temporaries: they must outlive the suspension.
  const std::string sql =
      "SELECT @@global.wsrep_on, (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME = 'WSREP_READY'), (SELECT VARIABLE_VALUE FROM "
      "information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_LOCAL_STATE')";
  const std::vector<Value> none;
  const auto rows = co_await conn.AsyncQuery(sql, none);
  if (!rows.ok()) co_return rows.error();
  if (rows->empty() || rows->front().size() < 3) co_return false;
  const Row& row = rows->front();
  if (AsInt(row.at(size_t{0})) == 0) co_return true;
  if (AsString(row.at(size_t{1})) != "ON" || AsString(row.at(size_t{2})) != "4") co_return false;
  // A node that has just become the writer may not have applied yet all that
  // the cluster acknowledged through the previous one. One read under
  // wsrep_sync_wait waits until it has: the session then sees every commit
  // acknowledged before it opened, and the service's later ones are made on
  // this same node.
  const std::string wait = "SET SESSION wsrep_sync_wait = 1";
  const std::string read = "SELECT 1";
  const std::string back = "SET SESSION wsrep_sync_wait = 0";
  if (auto set = co_await conn.AsyncExec(wait, none); !set.ok()) co_return set.error();
  if (auto waited = co_await conn.AsyncQuery(read, none); !waited.ok()) co_return waited.error();
  if (auto reset = co_await conn.AsyncExec(back, none); !reset.ok()) co_return reset.error();
  co_return true;
}

}  // namespace talent::db
