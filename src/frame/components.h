#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/task.h"

// Declarations only: the frame hands these to operations without knowing
// them; the process start-up (main) builds them and fills the registry.
namespace boost::asio {
class io_context;
}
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

class SessionStorage;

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

// The database as one request sees it (a nested acquire is refused), made
// and deleted by the thread's components.
using RequestDb = std::unique_ptr<db::Scope, void (*)(db::Scope*)>;

// What one I/O thread holds beside its sockets, made for it by the start-up
// (ThreadComponentsFactory) so that the frame needs to know none of the
// clients: the ones its requests share, where its sessions are kept, and each
// request's view of the database. Used only on that thread.
class ThreadComponents {
 public:
  virtual ~ThreadComponents() = default;
  virtual IoComponents& io() = 0;
  virtual SessionStorage& sessions() = 0;
  // `caller` names who the request's writes count against (its share of the
  // database connections).
  virtual RequestDb OpenRequestDb(std::string caller) = 0;
  // The start of a thread's end, once its connections are closed: the
  // database work still running or queued for it (statements its callers
  // gave up on) ends at once, so a hung server cannot hold the stop.
  virtual Task<void> Interrupt() = 0;
  // The end of a stop: every call still waiting fails at once.
  virtual void Close() = 0;
};

// Called once for each I/O thread, with that thread's io_context.
using ThreadComponentsFactory =
    std::function<std::unique_ptr<ThreadComponents>(boost::asio::io_context&)>;

}  // namespace talent::frame
