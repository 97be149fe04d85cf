/*
 * Checks LoadConfig through real files: a complete TOML text is altered by plain substitution,
 * written out, loaded, and the resulting Config or error text is compared. Replace makes the
 * change and ParseConfig does the write and the load, so a case is little more than a from/to pair
 * and what it should lead to. The tests start from kValid, except the last, which loads the
 * shipped example. File names are reused from case to case, so a text has to be loaded before the
 * next one is written.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "startup/config.h"

namespace talent::startup {
namespace {

// A complete, valid configuration; each case below changes one thing.
const std::string kValid = R"(
[server]
address = "127.0.0.1:8199"
[database.default]
host = "127.0.0.1"
port = 3306
user = "talent"
pass = "db-secret"
name = "talent"
poolSize = 4
[redis.default]
address = "127.0.0.1:6379"
[miniapp]
appid = "wx1"
appsecret = "app-secret"
[wechat]
apiBaseUrl = "http://127.0.0.1:1"
)";

// Writes `text` to a file of its own and loads it as the server does.
Result<Config> ParseConfig(const std::string& text, const std::string& name) {
  // The name is appended without a separator because TempDir() ends in one. Some expected messages
  // contain this file name, so it must reach LoadConfig unchanged.
  const std::string path = ::testing::TempDir() + name;
  // The stream is a temporary that dies at the end of this statement, which flushes and closes the
  // file. A named stream would still be open when LoadConfig reads, perhaps with the text in its
  // buffer.
  std::ofstream(path) << text;
  return LoadConfig(path);
}

// Changes only the first match and works on a copy, so kValid stays whole for the next case. A
// `from` that is not there throws: otherwise a case would silently load the unchanged text once
// kValid is edited.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("no " + from);
  return text.replace(at, from.size(), to);
}

// Loads kValid as it is, then as a cluster, behind a balancer, plain again, and with the admin
// listener off.
TEST(Config, ValidTextReadsEveryGivenValue) {
  auto c = ParseConfig(kValid, "t.toml");
  // An ASSERT, since the lines below read through `c`, which holds a value only on success.
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->server.host, "127.0.0.1");
  EXPECT_EQ(c->server.port, 8199);
  EXPECT_EQ(c->database.password, "db-secret");
  EXPECT_EQ(c->database.pool_size, 4);
  EXPECT_EQ(c->redis.port, 6379);
  // The secret is written once, under [miniapp], and the wechat settings receive the same value.
  EXPECT_EQ(c->wechat.appsecret, "app-secret");
  EXPECT_EQ(c->wechat.api_base_url, "http://127.0.0.1:1");
  // Defaults: the admin listener on loopback, no access log.
  EXPECT_TRUE(c->admin.enabled);
  EXPECT_EQ(c->admin.host, "127.0.0.1");
  EXPECT_EQ(c->admin.port, 8299);
  EXPECT_EQ(c->server.access_log, "");

  // A cluster: the nodes and the Sentinels, in their order.
  auto cluster = ParseConfig(
      Replace(Replace(kValid, "host = \"127.0.0.1\"\nport = 3306",
                      "hosts = [\"127.0.0.1:3001\", \"[::1]:3002\"]\ntxAttempts = 6"),
              "address = \"127.0.0.1:6379\"",
              "sentinels = [\"127.0.0.1:26379\", \"127.0.0.2:26380\"]\nmasterName = \"talent\""),
      "t.toml");
  ASSERT_TRUE(cluster) << cluster.error().text;
  ASSERT_EQ(cluster->database.hosts.size(), 2u);
  // The brackets of "[::1]:3002" only separate the IPv6 address from its port and are not part of
  // the host. Checking the second entry also shows that the order of the list is kept.
  EXPECT_EQ(cluster->database.hosts[1].host, "::1");
  EXPECT_EQ(cluster->database.hosts[1].port, 3002);
  EXPECT_EQ(cluster->database.tx_attempts, 6);
  ASSERT_EQ(cluster->redis.sentinels.size(), 2u);
  EXPECT_EQ(cluster->redis.sentinels[1].host, "127.0.0.2");
  EXPECT_EQ(cluster->redis.sentinels[1].port, 26380);
  EXPECT_EQ(cluster->redis.master_name, "talent");

  // Behind a balancer: its addresses, and the origins granted cross-origin access.
  auto behind = ParseConfig(
      Replace(kValid, "[server]\n",
              "[server]\nproxyProtocolFrom = [\"127.0.1.1\", \"10.0.0.0/8\", \"fd00::/8\"]\n"
              "corsAllowedOrigins = [\"https://admin.example.com\"]\n"),
      "t.toml");
  ASSERT_TRUE(behind) << behind.error().text;
  ASSERT_EQ(behind->server.proxy_protocol_from.size(), 3u);
  EXPECT_EQ(behind->server.proxy_protocol_from[1].prefix, 8);
  EXPECT_EQ(behind->server.cors_allowed_origins,
            std::vector<std::string>{"https://admin.example.com"});
  // Without the two keys both lists are empty, so neither a proxy address nor an allowed origin
  // exists by default.
  auto plain = ParseConfig(kValid, "t.toml");
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_TRUE(plain->server.proxy_protocol_from.empty());
  EXPECT_TRUE(plain->server.cors_allowed_origins.empty());

  // An empty address turns the admin listener off, whereas leaving the section out, as kValid
  // does, keeps it on with its defaults. The new section is put in front of the [wechat] header so
  // that no existing key changes its section.
  auto off =
      ParseConfig(Replace(kValid, "[wechat]", "[admin]\naddress = \"\"\n[wechat]"), "t.toml");
  ASSERT_TRUE(off) << off.error().text;
  EXPECT_FALSE(off->admin.enabled);
}

// Unset, the I/O threads are one per core but at most half the pool, so each
// keeps two connections of its own; a value given is kept as it is.
TEST(Config, IoThreadsFollowThePoolUnlessGiven) {
  // The expected values depend on the machine, so they are computed from the same core count. With
  // a pool of 16, four cores give min(4, 8) = 4 threads and twelve cores give 8. A pool of 1
  // halves to 0 but still gets one thread, and a given 6 is not cut down to half of its pool of 4.
  const int cores = static_cast<int>(frame::DefaultIoThreads());
  struct Case {
    std::string pool;
    std::string threads;  // empty: not given
    int expected;
  } cases[] = {
      {"4", "", std::min(cores, 2)},
      {"16", "", std::min(cores, 8)},
      {"1", "", 1},
      {"4", "6", 6},
  };
  for (const Case& k : cases) {
    std::string text = Replace(kValid, "poolSize = 4", "poolSize = " + k.pool);
    if (!k.threads.empty()) {
      // The key goes directly below the header because in TOML a key belongs to the section header
      // above it.
      text = Replace(text, "[server]\n", "[server]\nioThreads = " + k.threads + "\n");
    }
    auto c = ParseConfig(text, "threads.toml");
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(c->server.io_threads, k.expected) << "pool " << k.pool << " threads " << k.threads;
  }
}

TEST(Config, RefusalsNameTheKey) {
  struct Case {
    // `expected` is searched for inside the error text, so it may be just the beginning of a
    // message, as in "server.maxConnections: must be between".
    std::string from, to, expected;
  };
  const std::vector<Case> cases = {
      // unknown keys and sections
      {"poolSize = 4", "poolSise = 4", "database.default.poolSise: unknown key"},
      {"[server]\n", "[server]\nadress = \"x\"\n", "server.adress: unknown key"},
      {"[wechat]", "[wechta]\n[wechat]", "wechta: unknown key"},
      {"[database.default]", "[database.replica]\nhost = \"h\"\n[database.default]",
       "database.replica: unknown key"},
      // wrong types
      {"port = 3306", "port = \"3306\"",
       "database.default.port: expected an integer, found a string"},
      {"[server]\n", "[server]\nkeepAlive = 1\n", "server.keepAlive: expected a boolean"},
      {"appid = \"wx1\"", "appid = 7", "miniapp.appid: expected a string, found an integer"},
      {"[miniapp]\n", "[miniapp]\n[miniapp.x]\n", "miniapp.x: unknown key"},
      // impossible values
      {"poolSize = 4", "poolSize = 0", "database.default.poolSize: must be between 1 and 1024"},
      {"port = 3306", "port = 70000", "database.default.port: must be between 1 and 65535"},
      {"127.0.0.1:8199", "127.0.0.1:99999", "server.address: port must be between 1 and 65535"},
      {"127.0.0.1:8199", "127.0.0.1", "server.address: expected host:port"},
      {"127.0.0.1:8199", "localhost.example:8199", "server.address: host is not an IP address"},
      {"127.0.0.1:6379", ":6379", "redis.default.address: host is missing"},
      {"[server]\n", "[server]\nmaxConnections = 0\n", "server.maxConnections: must be between"},
      {"http://127.0.0.1:1", "ftp://x", "wechat.apiBaseUrl: expected an http:// or https:// URL"},
      {"[server]\n", "[server]\nsessionIdName = \"\"\n", "server.sessionIdName: must not be empty"},
      // missing required secrets
      {"pass = \"db-secret\"\n", "", "database.default.pass: required secret is missing"},
      {"appsecret = \"app-secret\"", "appsecret = \"CHANGE-ME\"",
       "miniapp.appsecret: required secret is still the placeholder"},
      {"pass = \"db-secret\"", "pass = \"a\"\npassEnv = \"X\"",
       "database.default.pass: give only one of pass, passFile and passEnv"},
      {"pass = \"db-secret\"", "passEnv = \"TALENT_CONFIG_TEST_UNSET\"",
       "database.default.passEnv: the environment variable TALENT_CONFIG_TEST_UNSET is not set"},
      {"pass = \"db-secret\"", "passFile = \"/nonexistent/db\"",
       "database.default.passFile: cannot read the file /nonexistent/db"},
      // the admin listener
      {"[wechat]", "[admin]\naddress = \"127.0.0.1:8199\"\n[wechat]",
       "admin.address: must not be the public port"},
      {"[wechat]", "[admin]\naddress = \"localhost:1\"\n[wechat]",
       "admin.address: host is not an IP address"},
      {"[wechat]", "[admin]\nopenApi = \"x\"\n[wechat]", "admin.openApi: unknown key"},
      {"[server]\n", "[server]\nstopDelayMs = -1\n", "server.stopDelayMs: must be between"},
      // the balancer's addresses and the allowed origins
      {"[server]\n", "[server]\nproxyProtocolFrom = \"127.0.1.1\"\n",
       "server.proxyProtocolFrom: expected an array of strings, found a string"},
      {"[server]\n", "[server]\nproxyProtocolFrom = [\"127.0.1.1\", \"lb.example\"]\n",
       "server.proxyProtocolFrom[1]: expected an IP address or address/prefix"},
      {"[server]\n", "[server]\nproxyProtocolFrom = [\"10.0.0.0/40\"]\n",
       "server.proxyProtocolFrom[0]: expected an IP address or address/prefix"},
      {"[server]\n", "[server]\ncorsAllowedOrigins = [\"https://a.example/\"]\n",
       "server.corsAllowedOrigins[0]: expected an origin"},
      {"[server]\n", "[server]\ncorsAllowedOrigins = [\"a.example\"]\n",
       "server.corsAllowedOrigins[0]: expected an origin"},
      {"[server]\n", "[server]\ncorsAllowedOrigins = [3]\n",
       "server.corsAllowedOrigins[0]: expected a string, found an integer"},
      // not TOML at all
      {"[server]\n", "[server\n", "t.toml (line"},
      // cluster nodes and Sentinels: lists of host:port, instead of one server
      {"host = \"127.0.0.1\"\nport = 3306", "hosts = [\"127.0.0.1:1\"]\nport = 3306",
       "database.default.hosts: give either host and port, or hosts"},
      {"host = \"127.0.0.1\"\nport = 3306", "hosts = []",
       "database.default.hosts: must list at least one host:port"},
      {"host = \"127.0.0.1\"\nport = 3306", "hosts = [\"127.0.0.1:1\", \"db:2\"]",
       "database.default.hosts[1]: host is not an IP address"},
      {"host = \"127.0.0.1\"\nport = 3306", "hosts = \"127.0.0.1:1\"",
       "database.default.hosts: expected an array of host:port strings, found a string"},
      {"poolSize = 4", "txAttempts = 0", "database.default.txAttempts: must be between 1 and 100"},
      {"address = \"127.0.0.1:6379\"", "sentinels = [\"127.0.0.1:26379\"]",
       "redis.default.masterName: missing"},
      {"address = \"127.0.0.1:6379\"",
       "address = \"127.0.0.1:6379\"\nsentinels = [\"127.0.0.1:1\"]\nmasterName = \"m\"",
       "redis.default.sentinels: give either address, or sentinels and masterName"},
      {"address = \"127.0.0.1:6379\"", "address = \"127.0.0.1:6379\"\nmasterName = \"m\"",
       "redis.default.masterName: only with sentinels"},
      {"address = \"127.0.0.1:6379\"", "sentinels = [7]\nmasterName = \"m\"",
       "redis.default.sentinels[0]: expected a string, found an integer"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(Replace(kValid, c.from, c.to), "t.toml");
    // `to` identifies the case in the output. The test stops here if the load succeeds, because
    // there is no error to read; a wrong message below lets the other cases run on.
    ASSERT_FALSE(r) << c.to;
    EXPECT_NE(r.error().text.find(c.expected), std::string::npos)
        << c.to << "\n got: " << r.error().text;
  }
}

// The text has three problems at once: poolSize is out of range, poolSise is unknown and port is a
// string. All three keys must appear in one error, so loading may not stop at the first. The port
// is given the password's text on purpose, to catch a message that quotes the offending value.
TEST(Config, EveryProblemIsListedAndNoSecretIsShown) {
  auto r = ParseConfig(Replace(Replace(kValid, "poolSize = 4", "poolSize = -1\npoolSise = 2"),
                               "port = 3306", "port = \"db-secret\""),
                       "t.toml");
  ASSERT_FALSE(r);
  for (const char* key :
       {"database.default.poolSize", "database.default.poolSise", "database.default.port"})
    EXPECT_NE(r.error().text.find(key), std::string::npos) << r.error().text;
  EXPECT_EQ(r.error().text.find("db-secret"), std::string::npos) << r.error().text;
}

TEST(Config, SecretsFromAFileOrAnEnvironmentVariable) {
  const std::string path = ::testing::TempDir() + "/talent-config-secret";
  { std::ofstream(path) << "from-file\n"; }
  ::setenv("TALENT_CONFIG_TEST_SECRET", "from-env", 1);
  // Each inline secret is replaced by its file or environment form, not joined by it, since giving
  // two forms of one secret is refused.
  auto c = ParseConfig(
      Replace(Replace(kValid, "pass = \"db-secret\"", "passFile = \"" + path + "\""),
              "appsecret = \"app-secret\"", "appsecretEnv = \"TALENT_CONFIG_TEST_SECRET\""),
      "t.toml");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->database.password, "from-file");  // the trailing line break dropped
  // The variable is named once, under [miniapp], and its value reaches both places that hold the
  // secret.
  EXPECT_EQ(c->miniapp.appsecret, "from-env");
  EXPECT_EQ(c->wechat.appsecret, "from-env");
  ::unsetenv("TALENT_CONFIG_TEST_SECRET");
}

// The shipped example lists every key the checker knows, with valid values:
// only its two placeholder secrets are refused.
TEST(Config, ExampleFileNeedsOnlyItsSecrets) {
  std::ifstream in(std::string(TALENT_SOURCE_DIR) + "/config.example.toml");
  ASSERT_TRUE(in.is_open());
  std::stringstream text;
  text << in.rdbuf();
  auto r = ParseConfig(text.str(), "config.example.toml");
  ASSERT_FALSE(r);
  // The whole text is compared, not searched, so one more complaint, such as a key in the example
  // that the checker does not know, fails the test. It also fixes the layout: a heading with the
  // path, then one line per problem, indented by two spaces.
  EXPECT_EQ(r.error().text,
            "invalid configuration " + ::testing::TempDir() +
                "config.example.toml:\n"
                "  database.default.pass: required secret is still the placeholder CHANGE-ME\n"
                "  miniapp.appsecret: required secret is still the placeholder CHANGE-ME");
  // With both placeholders filled in, the same text must load, which shows that the other values
  // in the example are valid.
  auto filled = ParseConfig(Replace(Replace(text.str(), "pass = \"CHANGE-ME\"", "pass = \"p\""),
                                    "appsecret = \"CHANGE-ME\"", "appsecret = \"s\""),
                            "config.example.toml");
  EXPECT_TRUE(filled) << filled.error().text;
}

}  // namespace
}  // namespace talent::startup
