// Operations: the API description against the running service, the
// configuration check of the binary, and the try-it page in a browser.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace talent::testing {
namespace {

struct ShellRun {
  int exit_code = -1;
  std::string output;  // standard output and error
};

ShellRun Shell(const std::string& command) {
  ShellRun r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every documented example, sent to the test server (the admin routes to its
// admin address), answers what the document says (tools/node/contract.mjs: Ajv
// against the document's schemas).
TEST(OpenApiContract, EveryDocumentedExampleConforms) {
  const std::string tools = std::string(TALENT_SOURCE_DIR) + "/tools/node";
  ASSERT_TRUE(std::filesystem::exists(tools + "/node_modules/ajv"))
      << "the contract tools are missing: run scripts/test.sh (or npm ci in tools/node)";
  const ShellRun r =
      Shell("node " + tools + "/contract.mjs --doc " + TALENT_SOURCE_DIR +
            "/api/openapi.yaml --base http://127.0.0.1:" + std::to_string(Env::Get().port()) +
            " --admin http://127.0.0.1:" + std::to_string(Env::Get().server().admin_port()));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("contract: "), std::string::npos) << r.output;
  for (const char* admin : {"GET /metrics 200", "GET /openapi.yaml 200", "GET /healthz 200"}) {
    EXPECT_NE(r.output.find(admin), std::string::npos) << admin << "\n" << r.output;
  }
}

// The try-it page walks a talent's flow in headless Chromium, served from
// another loopback port than the API's (a different origin, as on the admin
// address): tools/node/try-it.mjs checks each step's answer, that the page shows
// it, and that the cross-origin requests carry the Token and the session cookie.
// It signs up for the demo data's first project, whose tier the price list covers.
TEST(TryItPage, FlowCompletesInChromiumFromAnotherOrigin) {
  const std::string tools = std::string(TALENT_SOURCE_DIR) + "/tools/node";
  ASSERT_TRUE(std::filesystem::exists(tools + "/node_modules/playwright-core"))
      << "the browser test tools are missing: run scripts/test.sh (or npm ci in tools/node)";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "run scripts/install-deps.sh";
  ASSERT_EQ(Sql("SELECT 1 FROM project_info WHERE project_id = '3000000101'").size(), 1u)
      << "the demo data is missing: scripts/stack.sh reset-db test --demo";
  // Beside the binaries, for a person to look at; the build folders are not committed.
  const std::string shot =
      (std::filesystem::path(TALENT_SERVER_BIN).parent_path() / "try-it.png").string();
  const ShellRun r =
      Shell("node " + tools + "/try-it.mjs --page " + TALENT_SOURCE_DIR +
            "/web/try-it.html --api http://127.0.0.1:" + std::to_string(Env::Get().port()) +
            " --project 3000000101 --shot " + shot);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("steps passed in Chromium"), std::string::npos) << r.output;
}

// --check-config reads the file the way the start does: a typo is refused with
// its key named, and the same file with the key spelled right passes.
TEST(CheckConfig, RefusesATypoNamingTheKey) {
  const std::string valid = ReadText(Env::Get().server().dir() + "/config.toml");
  ASSERT_NE(valid.find("poolSize = 4"), std::string::npos);
  struct Case {
    std::string from, to;
    int exit_code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"poolSize = 4", "poolSize = 4", 0, "is valid"},
      {"poolSize = 4", "poolSise = 4", 1, "database.default.poolSise: unknown key"},
      {"poolSize = 4", "poolSize = 0", 1, "database.default.poolSize: must be between 1 and 1024"},
      {"timeoutMs = 1000", "timeoutMs = \"1000\"", 1,
       "redis.default.timeoutMs: expected an integer, found a string"},
  };
  const std::string path = Env::Get().server().dir() + "/check.toml";
  for (const auto& c : cases) {
    std::string text = valid;
    text.replace(text.find(c.from), c.from.size(), c.to);
    std::ofstream(path) << text;
    const ShellRun r = Shell(std::string(TALENT_SERVER_BIN) + " --check-config " + path);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.to << "\n" << r.output;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << c.to << "\n" << r.output;
    if (c.exit_code != 0) {
      // Starting with the same file stops at once with the same message.
      const ShellRun start = Shell(std::string(TALENT_SERVER_BIN) + " --config " + path);
      EXPECT_EQ(start.exit_code, 1) << start.output;
      EXPECT_NE(start.output.find(c.expected), std::string::npos) << start.output;
    }
  }
}

}  // namespace
}  // namespace talent::testing
