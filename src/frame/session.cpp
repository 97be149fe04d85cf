#include "frame/session.h"

#include "frame/ids.h"
#include "frame/log.h"

namespace talent::frame {

Result<nlohmann::json> SessionStore::Load(const std::string& id) {
  auto got = redis_.Get(id);
  if (!got) return got.error();
  if (!*got) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(**got, nullptr, false);
  // A value that is not a session object is treated like an expired session.
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

Status SessionStore::Save(const std::string& id, const nlohmann::json& data) {
  return redis_.SetEx(id, max_age_s_,
                      data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void SessionStore::Renew(const std::string& id) {
  if (max_age_s_ < 10) return;
  std::vector<std::pair<std::string, int>> batch;
  {
    std::lock_guard lock(mu_);
    pending_renewals_.insert(id);
    auto now = std::chrono::steady_clock::now();
    if (now - last_flush_ < std::chrono::seconds(10)) return;
    last_flush_ = now;
    batch.reserve(pending_renewals_.size());
    for (const auto& pending : pending_renewals_) batch.emplace_back(pending, max_age_s_);
    pending_renewals_.clear();
  }
  if (auto st = redis_.ExpireMany(batch); !st) {
    log::Std().warn("session renewal failed: {}", st.error().text);
  }
}

std::string SessionStore::NewId() { return RandomHex(16); }

Status Session::EnsureLoaded() {
  if (loaded_) return {};
  if (carried_id_ && !carried_id_->empty()) {
    auto data = store_.Load(*carried_id_);
    if (!data) return data.error();
    data_ = std::move(data).value();
    // An id with nothing stored behind it is not adopted: the session gets a
    // fresh server-made id when it is first written, so a client cannot fix
    // the id of somebody else's future session.
    if (!data_.empty()) id_ = *carried_id_;
  }
  loaded_ = true;
  return {};
}

Result<std::optional<nlohmann::json>> Session::Get(const std::string& key) {
  if (auto st = EnsureLoaded(); !st) return st.error();
  auto it = data_.find(key);
  if (it == data_.end()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(*it);
}

Status Session::Set(const std::string& key, nlohmann::json value) {
  if (auto st = EnsureLoaded(); !st) return st;
  data_[key] = std::move(value);
  if (id_.empty()) id_ = SessionStore::NewId();
  changed_ = dirty_ = true;
  return {};
}

Status Session::Flush() {
  if (!dirty_) return {};
  auto st = store_.Save(id_, data_);
  if (st) dirty_ = false;
  return st;
}

Status Session::Finish() {
  if (dirty_) return Flush();
  if (loaded_ && !changed_ && !id_.empty() && !data_.empty()) store_.Renew(id_);
  return {};
}

}  // namespace talent::frame
