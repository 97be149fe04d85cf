#include "startup/config.h"

#include <algorithm>

#include "common/config_section.h"

namespace talent::startup {
namespace {

void ReadDatabase(config::Section& top, db::MysqlConfig& database) {
  config::Section group = top.Sub("database");
  config::Section d = group.Sub("default");
  // One server (host, port) or the nodes of a cluster (hosts), not both.
  if (d.AddressList("hosts", database.hosts)) {
    if (d.Get("host") || d.Get("port")) d.Fail("hosts", "give either host and port, or hosts");
  } else {
    d.Str("host", database.host, true);
    d.Int("port", database.port, 1, 65535);
  }
  d.Str("user", database.user, true);
  d.Secret("pass", database.password, true);
  d.Str("name", database.database, true);
  // For the whole process: the I/O threads share them, each keeping the ones it used last.
  d.Int("poolSize", database.pool_size, 1, 1024);
  d.Int("connectTimeout", database.connect_timeout_s, 1, 3600);
  d.Int("readTimeout", database.read_timeout_s, 1, 3600);
  d.Int("writeTimeout", database.write_timeout_s, 1, 3600);
  d.Int("queryTimeoutMs", database.query_timeout_ms, 1, 3'600'000);
  d.Int("acquireTimeoutMs", database.acquire_timeout_ms, 1, 3'600'000);
  d.Int("txAttempts", database.tx_attempts, 1, 100);
  d.Int("txRetryBackoffMs", database.tx_backoff_ms, 0, 60'000);
  d.Int("referenceCacheMs", database.reference_cache_ms, 0, 3'600'000);
  d.RejectUnknown();
  group.RejectUnknown();
}

void ReadRedis(config::Section& top, redis::RedisConfig& redis) {
  config::Section group = top.Sub("redis");
  config::Section rd = group.Sub("default");
  // One server (address) or the Sentinels that name the master, not both.
  if (rd.AddressList("sentinels", redis.sentinels)) {
    if (rd.Get("address")) {
      rd.Fail("sentinels", "give either address, or sentinels and masterName");
    }
    rd.Str("masterName", redis.master_name, true);
  } else {
    rd.Address("address", redis.host, redis.port, false);
    if (rd.Get("masterName")) rd.Fail("masterName", "only with sentinels");
  }
  rd.Int("db", redis.db, 0, 1'000'000);
  rd.Secret("pass", redis.password, false);
  rd.Int("timeoutMs", redis.timeout_ms, 1, 3'600'000);
  rd.Int("ackReplicas", redis.ack_replicas, 0, 64);
  // The WAIT runs inside one command's deadline.
  rd.Int("ackTimeoutMs", redis.ack_timeout_ms, 1, std::max(1, redis.timeout_ms - 1));
  rd.Int("masterCheckMs", redis.master_check_ms, 0, 3'600'000);
  rd.RejectUnknown();
  group.RejectUnknown();
}

// [miniapp] and [wechat]: the mini-program's and the merchant's accounts, and
// how the WeChat APIs are reached.
void ReadWechat(config::Section& top, Config& c) {
  {
    config::Section m = top.Sub("miniapp");
    m.Str("appid", c.miniapp.appid, true);
    m.Secret("appsecret", c.miniapp.appsecret, true);
    m.Str("mchid", c.miniapp.mchid);
    m.Str("mchCertificateSerialNumber", c.miniapp.mch_certificate_serial_number);
    m.Secret("mchAPIv3Key", c.miniapp.mch_api_v3_key, false);
    m.RejectUnknown();
  }
  {
    config::Section w = top.Sub("wechat");
    w.Url("apiBaseUrl", c.wechat.api_base_url);
    w.Url("payBaseUrl", c.pay_base_url);
    w.Str("merchantKeyPath", c.merchant_key_path);
    w.Url("payNotifyUrl", c.pay_notify_url);
    w.Int("connectTimeoutMs", c.wechat.http.connect_timeout_ms, 1, 3'600'000);
    w.Int("timeoutMs", c.wechat.http.total_timeout_ms, 1, 3'600'000);
    w.Int("maxPerPeer", c.wechat.http.max_per_peer, 1, 100'000);
    w.RejectUnknown();
  }
}

}  // namespace

Result<Config> LoadConfig(const std::string& path) {
  Config c;
  // The sections in the order of config.example.toml: problems are listed in it.
  const Status read = config::ReadFile(path, [&c](config::Section& top) {
    frame::ReadConfig(top, c);
    ReadDatabase(top, c.database);
    ReadRedis(top, c.redis);
    ReadWechat(top, c);
  });
  if (!read) return read.error();
  // Each I/O thread keeps its own connections only while there are enough to
  // go round: with fewer than two per thread, a thread whose requests find
  // none of its own free takes another's, and every such move re-registers
  // the socket and wakes both threads. Past the pool, more threads add no
  // database concurrency, only wakes.
  if (c.server.io_threads < 1) {
    const unsigned cores = frame::DefaultIoThreads();
    const unsigned per_pool = static_cast<unsigned>(std::max(1, c.database.pool_size / 2));
    c.server.io_threads = static_cast<int>(std::min(cores, per_pool));
  }
  if (const auto problem = frame::FinishConfig(c)) return config::Invalid(path, *problem);
  c.wechat.appid = c.miniapp.appid;
  c.wechat.appsecret = c.miniapp.appsecret;
  return c;
}

}  // namespace talent::startup
