#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/ids.h"
#include "frame/log.h"
#include "frame/session_info.h"
#include "model/tables.h"
#include "seeding/pricing.h"
#include "seeding/signup_service.h"
#include "tasks/snapshot.h"

namespace talent::seeding {

using tasks::PersonalInfoSnap;
using tasks::PlatformInfoSnap;
using tasks::SignUpAddressSnap;
namespace {

using frame::Context;
using frame::Json;
using frame::TalentHttpResult;

constexpr const char* kGetTalentInfoFailed = "Get talent info failed";
constexpr const char* kUnreadableRequest = "data query failed";
constexpr const char* kNoPriceEntry = "无相关定价策略";
constexpr const char* kAddTaskFailed = "add Task data failed";

constexpr int64_t kFullProcess = 1;
// MySQL's "duplicate entry" error number.
constexpr int kDuplicateKey = 1062;
// A drawn task id that is taken is drawn again this many times in all.
constexpr int kTaskIdTries = 5;

// The request record of a sign-up (SignTaskInfo).
struct SignTaskInfo {
  std::string project_id;
  int64_t address_id = 0;
  int64_t strategy_id = 0;
  int64_t offer = 0;
};

// What pricing decided, or the answer that ends the sign-up.
struct Pricing {
  std::optional<TalentHttpResult> refusal;
  int64_t fee_form = 0;
  TaskMoney money;
};

Pricing Refuse(TalentHttpResult answer) {
  Pricing p;
  p.refusal = std::move(answer);
  return p;
}

// Prices a full-process task from its tier and the platform's price list.
Task<Pricing> PriceTask(Context& ctx, const model::ProjectInfo& project, const SignTaskInfo& in) {
  const auto& s = dao::RecruitStrategy.C;
  const auto tier_row = co_await dao::RecruitStrategy.Ctx(ctx.db)
                            .Where(s.StrategyId, db::V(in.strategy_id))
                            .Where(s.ProjectId, db::V(in.project_id))
                            .One();
  if (!tier_row) co_return Refuse(TalentHttpResult::Fail(-10, tier_row.error().text));
  if (!tier_row->has_value()) {
    co_return Refuse(TalentHttpResult::Fail(-10, "recruit strategy not found"));
  }
  const auto tier = model::RecruitStrategy::FromRow(**tier_row);
  if (tier.fee_form == kSelfQuoted && in.offer <= 0) {
    co_return Refuse(TalentHttpResult::Fail(-2, kUnreadableRequest));
  }

  // The fan-range conditions are applied to the rows of the fee form and
  // platform, one query either way.
  const auto& e = dao::InfoPricingStrategy.C;
  const auto entry_rows = co_await dao::InfoPricingStrategy.Ctx(ctx.db)
                              .Where(e.FeeForm, db::V(tier.fee_form))
                              .Where(e.Platform, db::V(project.project_platform))
                              .All();
  if (!entry_rows) co_return Refuse(TalentHttpResult::Fail(-11, entry_rows.error().text));
  std::vector<model::InfoPricingStrategy> entries;
  for (const auto& row : *entry_rows) entries.push_back(model::InfoPricingStrategy::FromRow(row));
  entries = MatchingPriceEntries(entries, tier.followers_low, tier.followers_up);
  if (entries.empty()) co_return Refuse(TalentHttpResult::Fail(-12, kNoPriceEntry));

  int64_t rate = 0;
  if (tier.fee_form == kFixedFee || tier.fee_form == kSelfQuoted) {
    rate = ChoosePriceEntry(entries).service_rate;
    if (rate >= kRateScale) co_return Refuse(TalentHttpResult::Fail(-12, kNoPriceEntry));
  }
  Pricing p;
  p.fee_form = tier.fee_form;
  p.money = ComputeTaskMoney(tier.fee_form, WholeAmount(tier.offer),
                             WholeAmount(tier.service_charge), in.offer, rate);
  co_return p;
}

}  // namespace

Task<TalentHttpResult> SignUpTask(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  frame::FieldReader r(ctx.req.params(), frame::Source::kForm);
  SignTaskInfo in;
  in.project_id = r.Str("project_id");
  in.address_id = r.Int("address_id");
  in.strategy_id = r.Int("strategy_id");
  in.offer = r.Int("offer");
  if (r.error()) co_return TalentHttpResult::Fail(-2, kUnreadableRequest);

  const auto& pc = dao::ProjectInfo.C;
  const auto project_row =
      co_await dao::ProjectInfo.Ctx(ctx.db).Where(pc.ProjectId, db::V(in.project_id)).One();
  if (!project_row) co_return TalentHttpResult::Fail(-3, project_row.error().text);
  if (!project_row->has_value()) co_return TalentHttpResult::Fail(-3, "project not found");
  const auto project = model::ProjectInfo::FromRow(**project_row);

  const auto& tc = dao::VorseeTalentInfo.C;
  const auto talent_row =
      co_await dao::VorseeTalentInfo.Ctx(ctx.db).Where(tc.Id, db::V(*talent_id)).One();
  if (!talent_row) co_return TalentHttpResult::Fail(-4, kGetTalentInfoFailed);
  std::optional<model::VorseeTalentInfo> talent;
  if (talent_row->has_value()) talent = model::VorseeTalentInfo::FromRow(**talent_row);

  const auto& ac = dao::VorseePlatformAccountInfo.C;
  const auto account_row = co_await dao::VorseePlatformAccountInfo.Ctx(ctx.db)
                               .Where(ac.TalentId, db::V(*talent_id))
                               .Where(ac.PlatformId, db::V(project.project_platform))
                               .OrderAsc(ac.AccountId)
                               .One();
  if (!account_row) co_return TalentHttpResult::Fail(-5, account_row.error().text);
  if (!account_row->has_value()) {
    co_return TalentHttpResult::Fail(-5, "platform account not found");
  }
  const auto account = model::VorseePlatformAccountInfo::FromRow(**account_row);
  const auto& pfc = dao::InfoThirdPlatform.C;
  const auto platform_row = co_await dao::InfoThirdPlatform.Ctx(ctx.db)
                                .Where(pfc.PlatformId, db::V(account.platform_id))
                                .One();
  if (!platform_row) co_return TalentHttpResult::Fail(-5, platform_row.error().text);
  std::optional<model::InfoThirdPlatform> platform;
  if (platform_row->has_value()) platform = model::InfoThirdPlatform::FromRow(**platform_row);

  const auto address = co_await tasks::ReadSignUpAddress(ctx, *talent_id, in.address_id);
  if (!address) co_return TalentHttpResult::Fail(-6, address.error().text);

  model::VorseeTaskInfo task;
  task.project_id = in.project_id;
  task.talent_id = *talent_id;
  task.account_id = account.account_id;
  task.talent_platform_info_snap = PlatformInfoSnap(account, platform);
  task.talent_personal_info_snap = PersonalInfoSnap(talent);
  task.talent_post_addr_snap = SignUpAddressSnap(*address);
  task.create_date = db::DateTime::Now();
  task.task_stage = 1;
  task.task_status = 1;
  task.logistics_status = 1;
  task.script_status = 1;
  task.sketch_status = 1;
  task.link_status = 1;
  task.data_status = 1;
  task.complete_status = 1;
  task.withdraw_status = 1;

  if (project.project_type == kFullProcess) {
    const Pricing priced = co_await PriceTask(ctx, project, in);
    if (priced.refusal) co_return *priced.refusal;
    task.strategy_id = in.strategy_id;
    task.fee_form = priced.fee_form;
    task.service_rate = priced.money.service_rate;
    task.service_charge = priced.money.service_charge;
    task.all_payment = priced.money.all_payment;
    task.real_payment = priced.money.real_payment;
    task.task_reward = priced.money.task_reward;
    task.settle_amount = priced.money.settle_amount;
    task.settle_status = 1;
  }

  // The id is drawn only once nothing can refuse the sign-up any more, and
  // drawn again when the insert finds it taken.
  for (int attempt = 0; attempt < kTaskIdTries; ++attempt) {
    task.task_id = frame::GetUuid::GetTaskId(project.project_id, project.enterprise_id, *talent_id);
    const db::Assignments row = task.ToAssignments();
    const Status done = co_await ctx.db.Transaction([&](db::Tx& tx) -> Task<Status> {
      const auto inserted = co_await dao::VorseeTaskInfo.Ctx(tx).Insert(row);
      if (!inserted) co_return inserted.error();
      // Concurrent sign-ups each count: the database adds to the stored value.
      const auto counted = co_await dao::ProjectInfo.Ctx(tx)
                               .Where(pc.ProjectId, db::V(project.project_id))
                               .Increment(pc.ApplyNum, db::V(1));
      if (!counted) co_return counted.error();
      co_return Status::Ok();
    });
    if (done) co_return TalentHttpResult::Ok(task.task_id);
    if (done.error().code != kDuplicateKey) break;
  }
  co_return TalentHttpResult::Fail(-18, kAddTaskFailed);
}

Task<TalentHttpResult> IsSignUpTask(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  int64_t project_id = r.Int("project_id", -1);
  if (r.error()) project_id = -1;
  frame::log::Console(std::to_string(project_id));

  const auto& c = dao::VorseeTaskInfo.C;
  const auto found = co_await dao::VorseeTaskInfo.Ctx(ctx.db)
                         .Where(c.ProjectId, db::V(std::to_string(project_id)))
                         .Where(c.TalentId, db::V(*talent_id))
                         .One();
  if (!found) co_return TalentHttpResult::Fail(-1, found.error().text);

  Json data = Json::object();
  if (found->has_value()) {
    const auto task = model::VorseeTaskInfo::FromRow(**found);
    data["is_sign"] = 1;
    data["is_agree"] = task.task_status;
    data["task_info"] = task.ToJson();
  } else {
    data["is_sign"] = 0;
    data["is_agree"] = 0;
    data["task_info"] = nullptr;
  }
  co_return TalentHttpResult::Ok(std::move(data));
}

}  // namespace talent::seeding
