/*
 * Runs queued jobs on a fixed set of worker threads. Submit and the workers share one bounded
 * queue under a mutex, and a full or stopping pool refuses the job. Jobs run outside the lock, so
 * they don't hold up the queue.
 */
#include "common/blocking_pool.h"

#include <algorithm>

namespace talent {

BlockingPool::BlockingPool(size_t threads, size_t max_queue) : max_queue_(max_queue) {
  threads = std::max<size_t>(1, threads);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool BlockingPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= max_queue_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void BlockingPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Empty here means stopping, so jobs already queued still run before the destructor's join
      // returns.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace talent
