#pragma once

#include <string>

#include "clients/wechat_client.h"
#include "common/result.h"
#include "db/pool.h"
#include "frame/config.h"
#include "redis/redis.h"

// The process start-up: what main reads, builds and hands to the frame.
namespace talent::startup {

struct MiniappConfig {
  std::string appid;
  std::string appsecret;
  std::string mchid;
  std::string mch_certificate_serial_number;
  std::string mch_api_v3_key;
};

// The whole configuration file: the frame's sections, and those of the
// clients that main builds from it.
struct Config : frame::Config {
  db::MysqlConfig database;
  redis::RedisConfig redis;
  MiniappConfig miniapp;
  clients::WechatConfig wechat;  // base URLs and time-outs of the WeChat APIs
  std::string pay_base_url = "https://api.mch.weixin.qq.com";
  std::string merchant_key_path = "./apiclient_key.pem";
  // Sent as the orders' notify_url; the notifications are received elsewhere.
  std::string pay_notify_url;
};

// Reads and checks the TOML configuration file. Missing keys keep their
// defaults; unknown keys, wrong types, impossible values and missing required
// secrets are refused, one line per problem naming its dotted key (never a
// value). Secrets may come from files or environment variables named in the
// file (config::Section::Secret, and the head of config.example.toml).
Result<Config> LoadConfig(const std::string& path);

}  // namespace talent::startup
