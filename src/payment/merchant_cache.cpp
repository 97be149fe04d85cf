#include "payment/merchant_cache.h"

#include <sys/stat.h>

#include <utility>

namespace talent::payment {
namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool MerchantCache::FileId::operator==(const FileId& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && SameTime(mtime, o.mtime) &&
         SameTime(ctime, o.ctime);
}

MerchantCache::MerchantCache(Reader read) : read_(std::move(read)) {}

std::optional<MerchantCache::FileId> MerchantCache::Identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::shared_ptr<const Merchant> MerchantCache::Cached(const std::string& path,
                                                      const FileId& id) const {
  const std::lock_guard lock(mu_);
  if (merchant_ && path_ == path && id_ == id) return merchant_;
  return nullptr;
}

Task<Result<std::shared_ptr<const Merchant>>> MerchantCache::Get(const std::string& path,
                                                                 BlockingPool& pool) {
  // A file that cannot be stat'ed goes to the reader too, which answers why.
  if (const auto id = Identify(path)) {
    if (auto merchant = Cached(path, *id)) co_return merchant;
  }
  std::function<Result<std::shared_ptr<const Merchant>>()> read = [this, &path] {
    return Read(path);
  };
  co_return co_await pool.Run(std::move(read));
}

Result<std::shared_ptr<const Merchant>> MerchantCache::Read(const std::string& path) {
  const std::lock_guard one_reading(read_mu_);
  // Identified before reading: a change while the file is read makes the next
  // payment read it again, never keeps a stale key.
  const auto id = Identify(path);
  if (id) {
    // Read by the payment this one waited for.
    if (auto merchant = Cached(path, *id)) return merchant;
  }
  auto key = read_(path);
  if (!key) return key.error();
  auto merchant = std::make_shared<const Merchant>(
      Merchant{std::move(*key), std::make_shared<clients::PlatformCertificates>()});
  if (id) {
    const std::lock_guard lock(mu_);
    path_ = path;
    id_ = *id;
    merchant_ = merchant;
  }
  return merchant;
}

}  // namespace talent::payment
