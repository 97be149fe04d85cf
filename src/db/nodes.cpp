#include "db/nodes.h"

#include <algorithm>

#include "db/connection.h"

namespace talent::db {

Nodes::Nodes(const MysqlConfig& config, size_t slots) {
  if (config.hosts.empty()) {
    endpoints_.push_back(Endpoint{config.host, config.port});
  } else {
    endpoints_ = config.hosts;
  }
  lost_until_.assign(endpoints_.size(), Clock::time_point{});
  current_.resize(std::max<size_t>(slots, 1));
  for (size_t i = 0; i < current_.size(); ++i) current_[i] = i % endpoints_.size();
}

std::vector<size_t> Nodes::Order(size_t slot) {
  const size_t n = endpoints_.size();
  std::vector<size_t> order;
  order.reserve(n);
  std::lock_guard lock(mu_);
  const size_t own = slot % current_.size();
  const auto now = Clock::now();
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t k = 0; k < n; ++k) {
      const size_t node = (own + k) % n;
      if ((lost_until_[node] > now) == (pass == 1)) order.push_back(node);
    }
  }
  return order;
}

void Nodes::Chose(size_t slot, size_t node) {
  std::lock_guard lock(mu_);
  current_[slot % current_.size()] = node;
}

void Nodes::Passed(size_t node) {
  if (endpoints_.size() < 2) return;
  std::lock_guard lock(mu_);
  lost_until_[node] = Clock::now() + kLostFor;
}

void Nodes::Lost(size_t slot) {
  if (endpoints_.size() < 2) return;
  std::lock_guard lock(mu_);
  lost_until_[current_[slot % current_.size()]] = Clock::now() + kLostFor;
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
  co_return AsString(row.at(size_t{1})) == "ON" && AsString(row.at(size_t{2})) == "4";
}

}  // namespace talent::db
