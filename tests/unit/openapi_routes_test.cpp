// The API description and the route table name the same routes.
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "frame/router.h"
#include "router/routes.h"

namespace talent {
namespace {

// "METHOD path" of every documented route of one listener (the public one, or
// the admin one: x-talent-listener: admin); "* path" for a path marked
// x-talent-any-method. Paths not served yet (x-talent-planned) are left out.
// Reads the layout the document keeps: paths two spaces deep under `paths:`,
// their keys four spaces deep.
std::set<std::string> DocumentedRoutes(const std::string& file, bool admin = false) {
  std::ifstream in(file);
  if (!in.is_open()) throw std::runtime_error("cannot read " + file);
  std::set<std::string> out;
  std::string line, path;
  std::set<std::string> methods;
  bool in_paths = false, any = false, skip = false, on_admin = false;
  auto flush = [&] {
    if (!path.empty() && !skip && on_admin == admin) {
      if (any) {
        out.insert("* " + path);
      } else {
        for (const auto& m : methods) out.insert(m + " " + path);
      }
    }
    path.clear();
    methods.clear();
    any = skip = on_admin = false;
  };
  while (std::getline(in, line)) {
    if (line == "paths:") {
      in_paths = true;
      continue;
    }
    if (!in_paths || line.empty()) continue;
    if (line[0] != ' ') {  // the next top-level key ends the paths
      flush();
      break;
    }
    if (line.rfind("  /", 0) == 0 && line.back() == ':') {
      flush();
      path = line.substr(2, line.size() - 3);
      continue;
    }
    if (line.rfind("    ", 0) != 0 || line[4] == ' ') continue;
    const std::string key = line.substr(4);
    if (key == "x-talent-any-method: true") any = true;
    if (key == "x-talent-planned: true") skip = true;
    if (key == "x-talent-listener: admin") on_admin = true;
    for (const char* m : {"get", "post", "put", "delete", "patch", "head", "options"}) {
      if (key == std::string(m) + ":") {
        std::string upper(m);
        for (auto& c : upper) c = static_cast<char>(c - 'a' + 'A');
        methods.insert(upper);
      }
    }
  }
  flush();
  return out;
}

TEST(OpenApi, DocumentAndRouteTableNameTheSameRoutes) {
  frame::Router router;
  router::DeclareRoutes(router);
  const auto listed = router.RouteList();
  const std::set<std::string> served(listed.begin(), listed.end());
  const auto documented = DocumentedRoutes(std::string(TALENT_SOURCE_DIR) + "/api/openapi.yaml");
  for (const auto& r : served)
    EXPECT_TRUE(documented.contains(r)) << r << " is served but not in api/openapi.yaml";
  for (const auto& r : documented)
    EXPECT_TRUE(served.contains(r)) << r << " is in api/openapi.yaml but not in the route table";
  EXPECT_GT(served.size(), 60u);
}

TEST(OpenApi, DocumentAndAdminRouteTableNameTheSameRoutes) {
  frame::Router router;
  const api::AdminContent content;
  router::DeclareAdminRoutes(router, content);
  const auto listed = router.RouteList();
  const std::set<std::string> served(listed.begin(), listed.end());
  const auto documented =
      DocumentedRoutes(std::string(TALENT_SOURCE_DIR) + "/api/openapi.yaml", true);
  EXPECT_EQ(documented, served);
  EXPECT_TRUE(served.contains("GET /metrics"));
}

}  // namespace
}  // namespace talent
