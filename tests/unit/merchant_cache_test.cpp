#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>  // before Boost: asio's awaitable.hpp uses std::exchange without it

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "payment/merchant_cache.h"

namespace talent::payment {
namespace {

using MerchantPtr = std::shared_ptr<const Merchant>;

class MerchantCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("merchant-cache-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "key.pem").string();
    Write("first");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaced as a deployment would: a new file renamed over the old one.
  void Write(const std::string& text) const {
    const std::string next = path_ + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(next, path_);
  }

  Result<MerchantPtr> Get(MerchantCache& cache) { return RunSync(ioc_, cache.Get(path_, pool_)); }

  std::filesystem::path dir_;
  std::string path_;
  boost::asio::io_context ioc_;
  BlockingPool pool_{2, 16};
};

TEST_F(MerchantCacheTest, ReadsAgainOnlyWhenTheFileChangesAndKeepsNoFailure) {
  int reads = 0;
  bool fail = false;
  MerchantCache cache([&](const std::string&) -> Result<clients::MerchantKey> {
    ++reads;
    if (fail) return Error{"read key file: broken"};
    return clients::MerchantKey(nullptr);
  });

  const auto first = Get(cache);
  ASSERT_TRUE(first);
  const auto again = Get(cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(*again, *first);

  // Same size, new file: read again, with a certificate set of its own.
  Write("other");
  const auto changed = Get(cache);
  ASSERT_TRUE(changed);
  EXPECT_EQ(reads, 2);
  EXPECT_NE(*changed, *first);
  EXPECT_NE((*changed)->certificates, (*first)->certificates);

  // A failed reading answers its error and is tried again by the next call.
  Write("broken");
  fail = true;
  for (int expected_reads : {3, 4}) {
    const auto broken = Get(cache);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text, "read key file: broken");
    EXPECT_EQ(reads, expected_reads);
  }
  fail = false;
  EXPECT_TRUE(Get(cache));
  EXPECT_EQ(reads, 5);
}

TEST_F(MerchantCacheTest, ConcurrentFirstPaymentsReadTheFileOnce) {
  std::mutex mu;
  std::condition_variable changed;
  int reads = 0;
  bool released = false;
  MerchantCache cache([&](const std::string&) -> Result<clients::MerchantKey> {
    std::unique_lock lock(mu);
    ++reads;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return clients::MerchantKey(nullptr);
  });

  std::optional<Result<MerchantPtr>> got[2];
  for (auto& slot : got) {
    boost::asio::co_spawn(
        ioc_,
        [](MerchantCache& c, const std::string& path, BlockingPool& pool,
           std::optional<Result<MerchantPtr>>& out) -> Task<void> {
          out.emplace(co_await c.Get(path, pool));
        }(cache, path_, pool_, slot),
        boost::asio::detached);
  }
  // Both payments find no key and hand their reading to the pool. The first
  // reading is held while the other has time to start a second one.
  ioc_.poll();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return reads > 0; }));
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return reads > 1; }));
    released = true;
  }
  changed.notify_all();
  while (!(got[0] && got[1]) && ioc_.run_one() > 0) {
  }

  ASSERT_TRUE(got[0] && got[1]);
  ASSERT_TRUE(*got[0]);
  ASSERT_TRUE(*got[1]);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(**got[0], **got[1]);
}

}  // namespace
}  // namespace talent::payment
