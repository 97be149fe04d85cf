#pragma once

#include <atomic>

// Declarations only: the frame hands these to operations without knowing
// them; the process start-up (main) builds them and fills the registry.
namespace talent {
class BlockingPool;
}
namespace talent::db {
class Pool;
class ReferenceCache;
class Scope;
}  // namespace talent::db
namespace talent::redis {
class Client;
}
namespace talent::clients {
class HttpClient;
class WechatClient;
struct WechatPaySettings;
}  // namespace talent::clients
namespace talent::metrics {
class Registry;
}

namespace talent::frame {

// The process's long-lived components, filled by the start-up before serving
// and only read afterwards. A typed field per component, not a lookup by
// name: what an operation uses is visible in its code and checked by the
// compiler.
struct Components {
  db::Pool* pool = nullptr;
  // Recent reads of the reference tables (none: every read goes to the pool).
  db::ReferenceCache* reference = nullptr;
  const clients::WechatClient* wechat = nullptr;
  // The merchant's settings of WeChat Pay (its key is read per payment).
  const clients::WechatPaySettings* wechat_pay = nullptr;
  // For blocking or CPU-bound work (key files, RSA) off the I/O threads.
  BlockingPool* blocking = nullptr;
  metrics::Registry* metrics = nullptr;
};

// The components of one I/O thread: every coroutine of that thread shares them.
struct IoComponents {
  redis::Client& redis;
  clients::HttpClient& http;
};

}  // namespace talent::frame
