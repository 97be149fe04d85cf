#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clients/wechatpay_client.h"
#include "common/blocking_pool.h"
#include "common/result.h"
#include "common/task.h"

namespace talent::payment {

// What one reading of the merchant key file gives: the key, and the platform
// certificates that the clients signing with it download and share.
struct Merchant {
  clients::MerchantKey key;
  std::shared_ptr<clients::PlatformCertificates> certificates;
};

// Keeps the merchant for the process and reads the key file again only when it
// changes (its device, inode, size, modification or status-change time), so a
// payment costs a stat instead of a read and a parse. A new key comes with an
// empty certificate set: the list is then the first call signed with it, so a
// key WeChat Pay does not know is refused before any order is placed.
class MerchantCache {
 public:
  using Reader = std::function<Result<clients::MerchantKey>(const std::string& path)>;

  explicit MerchantCache(Reader read = clients::LoadMerchantPrivateKey);

  // The merchant of the key file at `path`. The file is read and parsed on
  // `pool`, one reading at a time: a payment that finds a reading under way
  // waits for it (on a pool thread) and takes the key it read. A failed reading is not kept: the
  // next call reads again and gives the reader's error for the file as it is.
  Task<Result<std::shared_ptr<const Merchant>>> Get(const std::string& path, BlockingPool& pool);

 private:
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const FileId& o) const;
  };
  static std::optional<FileId> Identify(const std::string& path);

  std::shared_ptr<const Merchant> Cached(const std::string& path, const FileId& id) const;
  // Blocking: on a pool thread only.
  Result<std::shared_ptr<const Merchant>> Read(const std::string& path);

  const Reader read_;
  std::mutex read_mu_;     // one reading at a time; held on pool threads only
  mutable std::mutex mu_;  // guards the three below
  std::string path_;
  FileId id_;
  std::shared_ptr<const Merchant> merchant_;
};

}  // namespace talent::payment
