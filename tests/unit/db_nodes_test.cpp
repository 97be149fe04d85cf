#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "db/nodes.h"

namespace talent::db {
namespace {

Nodes Listed(int n) {
  MysqlConfig config;
  for (int i = 0; i < n; ++i) config.hosts.push_back({"127.0.0.1", 3306 + i});
  return Nodes(config);
}

// Every connection goes to one node, the writer: the first of the list while
// it serves. When it fails the next connection goes to the first node of the
// list not passed over lately, which becomes the writer; a node that is back
// does not take the writer back until the current one fails.
TEST(DbNodes, OneWriterFirstOfTheListMovingOnlyWhenItFails) {
  struct Case {
    const char* name;
    int nodes;
    std::function<void(Nodes&)> events;
    size_t writer;
    std::vector<size_t> order;
  };
  const Case cases[] = {
      {"the first listed to start with", 3, [](Nodes&) {}, 0, {0, 1, 2}},
      {"a writer that fails hands over to the first healthy node",
       3,
       [](Nodes& n) { n.Passed(0); },
       1,
       {1, 2, 0}},
      {"which the first connection there confirms",
       3,
       [](Nodes& n) {
         n.Passed(0);
         EXPECT_TRUE(n.Chose(1));
       },
       1,
       {1, 2, 0}},
      {"a node failing while it is not the writer changes nothing",
       3,
       [](Nodes& n) {
         n.Passed(1);
         EXPECT_FALSE(n.Chose(1));
       },
       0,
       {0, 2, 1}},
      {"a healthy writer is kept against another node's connection",
       3,
       [](Nodes& n) { EXPECT_FALSE(n.Chose(2)); },
       0,
       {0, 1, 2}},
      {"a connection landing on a failed writer takes it back only when all failed",
       3,
       [](Nodes& n) {
         n.Passed(0);
         EXPECT_FALSE(n.Chose(0));
         n.Passed(1);
         n.Passed(2);
         EXPECT_TRUE(n.Chose(0));
       },
       0,
       {0, 1, 2}},
      {"when the new writer fails too, the one left takes over",
       3,
       [](Nodes& n) {
         n.Passed(0);
         n.Passed(1);
       },
       2,
       {2, 0, 1}},
      {"a node refusing while the writer serves is tried last",
       3,
       [](Nodes& n) {
         n.Passed(1);
         n.Passed(2);
       },
       0,
       {0, 1, 2}},
      {"one server is never passed over", 1, [](Nodes& n) { n.Passed(0); }, 0, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes nodes = Listed(c.nodes);
    c.events(nodes);
    EXPECT_EQ(nodes.Writer(), c.writer);
    EXPECT_EQ(nodes.Order(), c.order);
  }
}

// Instances given the same list, seeing the same failures, choose the same
// writer at every step, whatever order their connections open in; a
// connection one of them opened on the old writer before the move cannot take
// the writer back.
TEST(DbNodes, InstancesSeeingTheSameFailuresAgree) {
  Nodes a = Listed(3);
  Nodes b = Listed(3);
  EXPECT_EQ(a.Writer(), b.Writer());
  a.Passed(0);
  EXPECT_TRUE(a.Chose(a.Order().front()));
  b.Passed(0);
  EXPECT_FALSE(b.Chose(0));
  EXPECT_TRUE(b.Chose(b.Order().front()));
  EXPECT_EQ(a.Writer(), 1u);
  EXPECT_EQ(b.Writer(), 1u);
  EXPECT_EQ(a.moves(), 1u);
  EXPECT_EQ(b.moves(), 1u);
  // The next failure sends both to the same node again.
  a.Passed(1);
  b.Passed(1);
  EXPECT_EQ(a.Writer(), b.Writer());
  EXPECT_EQ(a.Order(), b.Order());
}

}  // namespace
}  // namespace talent::db
