#include "frame/session.h"

#include "frame/ids.h"
#include "frame/log.h"

namespace talent::frame {

nlohmann::json SessionStore::Decode(const std::optional<std::string>& raw) {
  if (!raw) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(*raw, nullptr, false);
  // A value that is not a session object is treated like an expired session.
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

Task<Result<nlohmann::json>> SessionStore::Load(redis::Client& redis, std::string id) {
  auto got = co_await redis.Get(std::move(id));
  if (!got) co_return got.error();
  co_return Decode(*got);
}

Task<Status> SessionStore::Save(redis::Client& redis, std::string id, const nlohmann::json& data) {
  co_return co_await redis.SetEx(
      std::move(id), max_age_s_,
      data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Task<void> SessionStore::Renew(redis::Client& redis, std::string id) {
  if (max_age_s_ < 10) co_return;
  std::vector<std::pair<std::string, int>> batch;
  {
    std::lock_guard lock(mu_);
    pending_renewals_.insert(std::move(id));
    auto now = std::chrono::steady_clock::now();
    if (now - last_flush_ < std::chrono::seconds(10)) co_return;
    last_flush_ = now;
    batch.reserve(pending_renewals_.size());
    for (const auto& pending : pending_renewals_) batch.emplace_back(pending, max_age_s_);
    pending_renewals_.clear();
  }
  if (auto st = co_await redis.ExpireMany(std::move(batch)); !st) {
    log::Std().warn("session renewal failed: {}", st.error().text);
  }
}

std::string SessionStore::NewId() { return RandomHex(16); }

void Session::Adopt(nlohmann::json data) {
  data_ = std::move(data);
  // An id with nothing stored behind it is not adopted: the session gets a
  // fresh server-made id when it is first written, so a client cannot fix
  // the id of somebody else's future session.
  if (!data_.empty()) id_ = *carried_id_;
  loaded_ = true;
}

void Session::Preload(const Result<std::optional<std::string>>& raw) {
  if (loaded_ || !carried_id_ || carried_id_->empty()) return;
  if (!raw.ok()) {
    preload_error_ = raw.error();
    return;
  }
  Adopt(SessionStore::Decode(*raw));
}

Task<Status> Session::EnsureLoaded() {
  if (loaded_) co_return Status{};
  if (carried_id_ && !carried_id_->empty()) {
    if (preload_error_) co_return *preload_error_;
    auto data = co_await store_.Load(redis_, *carried_id_);
    if (!data) co_return data.error();
    Adopt(std::move(data).value());
  }
  loaded_ = true;
  co_return Status{};
}

Task<Result<std::optional<nlohmann::json>>> Session::Get(std::string key) {
  if (auto st = co_await EnsureLoaded(); !st) co_return st.error();
  auto it = data_.find(key);
  if (it == data_.end()) co_return std::optional<nlohmann::json>();
  co_return std::optional<nlohmann::json>(*it);
}

Task<Status> Session::Set(std::string key, nlohmann::json value) {
  if (auto st = co_await EnsureLoaded(); !st) co_return st;
  data_[key] = std::move(value);
  if (id_.empty()) id_ = SessionStore::NewId();
  changed_ = dirty_ = true;
  co_return Status{};
}

Task<Status> Session::Flush() {
  if (!dirty_) co_return Status{};
  auto st = co_await store_.Save(redis_, id_, data_);
  if (st) dirty_ = false;
  co_return st;
}

Task<Status> Session::Finish() {
  if (dirty_) co_return co_await Flush();
  if (loaded_ && !changed_ && !id_.empty() && !data_.empty()) {
    co_await store_.Renew(redis_, id_);
  }
  co_return Status{};
}

}  // namespace talent::frame
