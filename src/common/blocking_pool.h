#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/result.h"
#include "common/task.h"

namespace talent {

// A few threads for CPU-bound or blocking work (file reads, RSA) that must not
// run on an I/O thread. The queue is bounded: when it is full, Run answers an
// Error at once instead of letting a burst pile up behind slow work.
class BlockingPool {
 public:
  BlockingPool(size_t threads, size_t max_queue);
  ~BlockingPool();  // finishes the queued jobs, then joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` on a pool thread; the awaiting coroutine resumes on its own
  // executor. `fn` must not throw.
  template <class T>
  Task<Result<T>> Run(std::function<Result<T>()> fn) {
    namespace asio = boost::asio;
    // Tracked, so that the caller's io_context does not run out of work while
    // the job is away.
    auto home =
        asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
    std::optional<Result<T>> out;
    co_await asio::async_initiate<decltype(kUseTask), void()>(
        [&](auto handler) {
          auto resume = std::make_shared<decltype(handler)>(std::move(handler));
          auto job = [&out, &fn, home, resume] {
            out.emplace(fn());
            asio::post(home, std::move(*resume));
          };
          if (!Submit(std::move(job))) {
            out.emplace(Error{"blocking pool queue is full"});
            asio::post(home, std::move(*resume));
          }
        },
        kUseTask);
    co_return std::move(*out);
  }

 private:
  bool Submit(std::function<void()> job);
  void Work();

  const size_t max_queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace talent
