/*
 * Loads a request's session on first use as one JSON object, writes it back whole when changed,
 * and otherwise batches a lifetime renewal. Get and Set first go through EnsureLoaded, so Preload
 * only has an effect before them. Finish comes last and either flushes or leaves the id with
 * SessionRenewals, whose Run loop sends the collected ids.
 */
#include "frame/session.h"

#include <chrono>
#include <vector>

#include <boost/asio/redirect_error.hpp>

#include "frame/ids.h"
#include "frame/log.h"

namespace talent::frame {

nlohmann::json SessionStore::Decode(const std::optional<std::string>& raw) {
  if (!raw) return nlohmann::json::object();
  // With exceptions turned off, malformed text comes back as a discarded value instead of
  // throwing.
  auto parsed = nlohmann::json::parse(*raw, nullptr, false);
  // A value that is not a session object is treated like an expired session.
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

Task<Result<nlohmann::json>> SessionStore::Load(SessionStorage& storage, std::string id) {
  auto got = co_await storage.Get(std::move(id));
  if (!got) co_return got.error();
  co_return Decode(*got);
}

Task<Status> SessionStore::Save(SessionStorage& storage, std::string id,
                                const nlohmann::json& data) {
  // The replace handler substitutes invalid UTF-8 in strings; the default handler would throw
  // here.
  co_return co_await storage.Put(
      std::move(id), max_age_s_,
      data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string SessionStore::NewId() { return RandomHex(16); }

namespace {
constexpr std::chrono::seconds kRenewalInterval{10};
}  // namespace

SessionRenewals::SessionRenewals(boost::asio::io_context& ioc, SessionStorage& storage,
                                 int max_age_s)
    : storage_(storage), max_age_s_(max_age_s), timer_(ioc) {}

void SessionRenewals::Add(std::string id) {
  // A lifetime of 5 s could run out before the next 10 s batch, so it is refused; 10 s is
  // accepted.
  if (stopped_ || max_age_s_ < kRenewalInterval.count()) return;
  pending_.insert(std::move(id));
}

Task<void> SessionRenewals::Run() {
  while (!stopped_) {
    timer_.expires_after(kRenewalInterval);
    boost::system::error_code ec;
    // Cancelling the timer lands in ec instead of throwing, so the loop wakes and checks stopped_.
    co_await timer_.async_wait(boost::asio::redirect_error(kUseTask, ec));
    if (!stopped_) co_await Send();
  }
}

Task<void> SessionRenewals::Stop() {
  // Set before the cancel and the last Send, so the woken loop sends nothing and later Add calls
  // are ignored.
  stopped_ = true;
  timer_.cancel();
  co_await Send();
}

Task<void> SessionRenewals::Send() {
  if (pending_.empty()) co_return;
  std::vector<std::pair<std::string, int>> batch;
  batch.reserve(pending_.size());
  for (const auto& id : pending_) batch.emplace_back(id, max_age_s_);
  // Emptied before the wait, so ids added meanwhile join the next batch. A failed batch is only
  // logged, not retried.
  pending_.clear();
  if (auto st = co_await storage_.Renew(std::move(batch)); !st) {
    log::Std().warn("session renewal failed: {}", st.error().text);
  }
}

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
    // loaded_ stays false, so EnsureLoaded returns this error on every Get or Set without asking
    // the storage again.
    preload_error_ = raw.error();
    return;
  }
  Adopt(SessionStore::Decode(*raw));
}

Task<Status> Session::EnsureLoaded() {
  if (loaded_) co_return Status{};
  if (carried_id_ && !carried_id_->empty()) {
    if (preload_error_) co_return *preload_error_;
    auto data = co_await store_.Load(storage_, *carried_id_);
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
  // An adopted id is kept; otherwise the new one differs from the carried id and IdIssued turns
  // true.
  if (id_.empty()) id_ = SessionStore::NewId();
  changed_ = dirty_ = true;
  co_return Status{};
}

Task<Status> Session::Flush() {
  if (!dirty_) co_return Status{};
  auto st = co_await store_.Save(storage_, id_, data_);
  // After a failed write dirty_ stays set, so Finish tries again.
  if (st) dirty_ = false;
  co_return st;
}

Task<Status> Session::Finish() {
  if (dirty_) co_return co_await Flush();
  // changed_ outlives a Flush, whose write already restarted the lifetime, so such a session needs
  // no renewal.
  if (loaded_ && !changed_ && !id_.empty() && !data_.empty()) renewals_.Add(id_);
  co_return Status{};
}

}  // namespace talent::frame
