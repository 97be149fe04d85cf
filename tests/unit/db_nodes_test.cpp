#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "db/nodes.h"

namespace talent::db {
namespace {

// The order in which a slot tries the servers: its own node (slot i on node
// i mod n) first, then the next ones in turn, the nodes lost lately last.
TEST(DbNodes, SlotTriesItsOwnNodeFirstAndLostNodesLast) {
  struct Case {
    const char* name;
    int nodes;
    std::function<void(Nodes&)> before;
    size_t slot;
    std::vector<size_t> order;
  };
  const Case cases[] = {
      {"own node first", 3, [](Nodes&) {}, 1, {1, 2, 0}},
      {"slots past the node count wrap", 3, [](Nodes&) {}, 3, {0, 1, 2}},
      {"a node passed over goes last", 3, [](Nodes& n) { n.Passed(1); }, 1, {2, 0, 1}},
      {"two lost keep their turn among themselves",
       3,
       [](Nodes& n) {
         n.Passed(0);
         n.Passed(1);
       },
       0,
       {2, 0, 1}},
      {"a broken connection marks the node it was on",
       3,
       [](Nodes& n) {
         n.Chose(0, 2);
         n.Lost(0);
       },
       2,
       {0, 1, 2}},
      {"one server is never passed over",
       1,
       [](Nodes& n) {
         n.Passed(0);
         n.Lost(0);
       },
       0,
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MysqlConfig config;
    for (int i = 0; i < c.nodes; ++i) config.hosts.push_back({"127.0.0.1", 3306 + i});
    Nodes nodes(config, 4);
    c.before(nodes);
    EXPECT_EQ(nodes.Order(c.slot), c.order);
  }
}

}  // namespace
}  // namespace talent::db
