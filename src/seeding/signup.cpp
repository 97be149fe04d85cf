/*
 * Signs a talent up for a project and tells whether the talent already has a task there.
 * SignUpTask sends its independent reads as one batch, checks the results in a fixed order, fills
 * a task row with snapshots of the account, person and address, and has PriceTask set the money
 * when the project is full-process. The task insert and the project's application count then go
 * into a single transaction. Each refusal carries its own negative code, so the order of the
 * checks is part of what callers see.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dao/tables.h"
#include "db/reference_cache.h"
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
// Serves two cases: no price entry fits the tier, or the chosen entry's rate is 1000 or more.
constexpr const char* kNoPriceEntry = "无相关定价策略";
constexpr const char* kAddTaskFailed = "add Task data failed";

constexpr int64_t kFullProcess = 1;
// A drawn task id that is taken is drawn again this many times in all.
constexpr int kTaskIdTries = 5;

// The request record of a sign-up (SignTaskInfo).
struct SignTaskInfo {
  std::string project_id;
  int64_t address_id = 0;
  int64_t strategy_id = 0;
  // The talent's own price; it must be positive when the tier is self-quoted, and is not checked
  // for other fee forms.
  int64_t offer = 0;
};

// What pricing decided, or the answer that ends the sign-up.
struct Pricing {
  // When set, the sign-up ends with this answer and the fields below hold only their defaults, so
  // callers must test it first.
  std::optional<TalentHttpResult> refusal;
  int64_t fee_form = 0;
  TaskMoney money;
};

Pricing Refuse(TalentHttpResult answer) {
  Pricing p;
  p.refusal = std::move(answer);
  return p;
}

// Prices a full-process task from its tier (read with the sign-up's other
// reads) and the platform's price list.
Task<Pricing> PriceTask(Context& ctx, const model::ProjectInfo& project, const SignTaskInfo& in,
                        const Result<db::Rows>& tier_rows) {
  if (!tier_rows) co_return Refuse(TalentHttpResult::Fail(-10, tier_rows.error().text));
  if (tier_rows->empty()) {
    co_return Refuse(TalentHttpResult::Fail(-10, "recruit strategy not found"));
  }
  const auto tier = model::RecruitStrategy::FromRow(tier_rows->front());
  // This check waits until here because the fee form is known only from the tier row, not from the
  // request.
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
  // By the rule in pricing.h, a tier of 1000 to 5000 fans takes an entry of 4000 to 10000, but not
  // one of 5000 to 10000, since an entry's own lower end does not count for the tier's upper end.
  entries = MatchingPriceEntries(entries, tier.followers_low, tier.followers_up);
  if (entries.empty()) co_return Refuse(TalentHttpResult::Fail(-12, kNoPriceEntry));

  // Stays 0 for any other fee form. Such a tier still needs a matching price entry, because the
  // empty list was refused above.
  int64_t rate = 0;
  if (tier.fee_form == kFixedFee || tier.fee_form == kSelfQuoted) {
    rate = ChoosePriceEntry(entries).service_rate;
    // Keeps the precondition of ComputeTaskMoney that the rate is below kRateScale: 999 passes,
    // 1000 is refused.
    if (rate >= kRateScale) co_return Refuse(TalentHttpResult::Fail(-12, kNoPriceEntry));
  }
  Pricing p;
  p.fee_form = tier.fee_form;
  p.money = ComputeTaskMoney(tier.fee_form, WholeAmount(tier.offer),
                             WholeAmount(tier.service_charge), in.offer, rate);
  co_return p;
}

}  // namespace

// Answers with the new task's id. Nothing is written until every check has passed, so a refusal
// leaves the database unchanged.
Task<TalentHttpResult> SignUpTask(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  frame::FieldReader r(ctx.req.params(), frame::Source::kForm);
  // The fields are read one after another and the reader's error is tested once, after the last of
  // them.
  SignTaskInfo in;
  in.project_id = r.Str("project_id");
  in.address_id = r.Int("address_id");
  in.strategy_id = r.Int("strategy_id");
  in.offer = r.Int("offer");
  if (r.error()) co_return TalentHttpResult::Fail(-2, kUnreadableRequest);

  // Every read that needs only the request and the caller goes to the
  // database in one hand-over; the checks then run in their usual order. A
  // talent has a handful of accounts and the platform table a handful of
  // rows, so both are read whole and matched here instead of waiting for the
  // project's platform.
  const auto& pc = dao::ProjectInfo.C;
  const auto& tc = dao::VorseeTalentInfo.C;
  const auto& ac = dao::VorseePlatformAccountInfo.C;
  const auto& sc = dao::RecruitStrategy.C;
  std::vector<db::Statement> reads;
  // Results are picked by position below: project, talent, accounts, platforms, address, tier. A
  // new read belongs at the end, or the indexes have to change with it.
  reads.push_back(
      dao::ProjectInfo.Ctx(ctx.db).Where(pc.ProjectId, db::V(in.project_id)).OneStatement());
  reads.push_back(dao::VorseeTalentInfo.Ctx(ctx.db).Where(tc.Id, db::V(*talent_id)).OneStatement());
  // The order matters: the first account on the project's platform is taken, so a talent with two
  // of them always signs up with the one that sorts first by account id.
  reads.push_back(dao::VorseePlatformAccountInfo.Ctx(ctx.db)
                      .Where(ac.TalentId, db::V(*talent_id))
                      .OrderAsc(ac.AccountId)
                      .SelectStatement());
  reads.push_back(db::Reference(dao::InfoThirdPlatform.Ctx(ctx.db).SelectStatement()));
  reads.push_back(tasks::SignUpAddressRead(ctx.db, *talent_id, in.address_id));
  // Both ids have to match, so a tier of another project gives no row and PriceTask refuses it
  // with -10.
  reads.push_back(dao::RecruitStrategy.Ctx(ctx.db)
                      .Where(sc.StrategyId, db::V(in.strategy_id))
                      .Where(sc.ProjectId, db::V(in.project_id))
                      .OneStatement());
  const auto read =
      co_await db::QueryEachWith(ctx.app.components.reference, ctx.db, std::move(reads));
  const auto& project_rows = read[0];
  const auto& talent_rows = read[1];
  const auto& account_rows = read[2];
  const auto& platform_rows = read[3];
  const auto& address_rows = read[4];

  if (!project_rows) co_return TalentHttpResult::Fail(-3, project_rows.error().text);
  if (project_rows->empty()) co_return TalentHttpResult::Fail(-3, "project not found");
  const auto project = model::ProjectInfo::FromRow(project_rows->front());

  if (!talent_rows) co_return TalentHttpResult::Fail(-4, kGetTalentInfoFailed);
  // A missing talent row does not end the sign-up; the snapshot is then built from an empty
  // optional. Only a failed read is refused.
  std::optional<model::VorseeTalentInfo> talent;
  if (!talent_rows->empty()) talent = model::VorseeTalentInfo::FromRow(talent_rows->front());

  if (!account_rows) co_return TalentHttpResult::Fail(-5, account_rows.error().text);
  std::optional<model::VorseePlatformAccountInfo> found_account;
  for (const auto& row : *account_rows) {
    auto candidate = model::VorseePlatformAccountInfo::FromRow(row);
    if (candidate.platform_id == project.project_platform) {
      found_account = std::move(candidate);
      break;
    }
  }
  if (!found_account) co_return TalentHttpResult::Fail(-5, "platform account not found");
  const auto& account = *found_account;
  if (!platform_rows) co_return TalentHttpResult::Fail(-5, platform_rows.error().text);
  // May stay empty when no platform row matches; PlatformInfoSnap receives the optional as it is.
  std::optional<model::InfoThirdPlatform> platform;
  for (const auto& row : *platform_rows) {
    auto candidate = model::InfoThirdPlatform::FromRow(row);
    if (candidate.platform_id == account.platform_id) {
      platform = std::move(candidate);
      break;
    }
  }

  if (!address_rows) co_return TalentHttpResult::Fail(-6, address_rows.error().text);
  const auto address = tasks::SignUpAddressOf(*address_rows);

  model::VorseeTaskInfo task;
  task.project_id = in.project_id;
  task.talent_id = *talent_id;
  task.account_id = account.account_id;
  task.talent_platform_info_snap = PlatformInfoSnap(account, platform);
  task.talent_personal_info_snap = PersonalInfoSnap(talent);
  task.talent_post_addr_snap = SignUpAddressSnap(address);
  task.create_date = db::DateTime::Now();
  // A new task starts with its stage and these statuses at 1; settle_status is set further down,
  // for full-process projects only.
  task.task_stage = 1;
  task.task_status = 1;
  task.logistics_status = 1;
  task.script_status = 1;
  task.sketch_status = 1;
  task.link_status = 1;
  task.data_status = 1;
  task.complete_status = 1;
  task.withdraw_status = 1;

  // Other project types skip pricing and keep the model's defaults for strategy and money. The
  // tier result, read[5], is looked at only here, so its failure does not stop them.
  if (project.project_type == kFullProcess) {
    const Pricing priced = co_await PriceTask(ctx, project, in, read[5]);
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
    // The row is built after the id is set, and anew on each attempt, so that it carries the id
    // just drawn.
    task.task_id = frame::GetUuid::GetTaskId(project.project_id, project.enterprise_id, *talent_id);
    const db::Assignments row = task.ToAssignments();
    // Both writes are known now, so the transaction goes to the database in
    // one hand-over. Concurrent sign-ups each count: the database adds to the
    // stored value.
    auto counted = dao::ProjectInfo.Ctx(ctx.db)
                       .Where(pc.ProjectId, db::V(project.project_id))
                       .IncrementStatement(pc.ApplyNum, db::V(1));
    if (!counted) break;
    std::vector<db::Statement> writes;
    writes.push_back(dao::VorseeTaskInfo.Ctx(ctx.db).InsertStatement(row));
    writes.push_back(std::move(*counted));
    // The insert and the count succeed or fail together, so an attempt that finds its id taken
    // does not raise the project's application count.
    const auto done = co_await ctx.db.TransactionOf(std::move(writes));
    if (done) co_return TalentHttpResult::Ok(task.task_id);
    // Only a duplicate key is worth another draw; any other error leaves the loop at once. Both
    // that and a fifth duplicate end in the -18 answer.
    if (done.error().kind != ErrorKind::kDuplicateKey) break;
  }
  co_return TalentHttpResult::Fail(-18, kAddTaskFailed);
}

Task<TalentHttpResult> IsSignUpTask(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  // A missing or unreadable project_id becomes -1 and is looked up like any other, so the caller
  // gets the result of that lookup and not a parameter error.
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
  // `found` has two layers: the outer one tells whether the query worked, the inner one whether
  // there is a row.
  if (found->has_value()) {
    const auto task = model::VorseeTaskInfo::FromRow(**found);
    data["is_sign"] = 1;
    // Carries the stored status number unchanged; SignUpTask stores 1 for a new task.
    data["is_agree"] = task.task_status;
    data["task_info"] = task.ToJson();
  } else {
    // The same three keys are sent without a task, so a client can read them in either case.
    data["is_sign"] = 0;
    data["is_agree"] = 0;
    data["task_info"] = nullptr;
  }
  co_return TalentHttpResult::Ok(std::move(data));
}

}  // namespace talent::seeding
