#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dao/tables.h"
#include "frame/http_types.h"
#include "model/tables.h"
#include "selection/selection_service.h"
#include "tasks/json_fields.h"
#include "tasks/platform_index.h"
#include "tasks/square_params.h"

namespace talent::selection {
namespace {

using frame::Json;
using tasks::DateTimeJson;
using tasks::ListOrNull;

// The square shows selections from this status on.
constexpr int64_t kFirstListedStatus = 6;

// Commission rates are shown whole: the fraction is dropped.
int64_t WholeRate(double rate) { return static_cast<int64_t>(rate); }

// The list's view of a selection. It leaves out product_url and sample_condition, which appear
// only in the detail, as do the files and the platform record.
Json SelectionInfoJson(const model::VorsseeSelectionInfo& s) {
  Json j = Json::object();
  j["selection_id"] = s.selection_id;
  j["selection_name"] = s.selection_name;
  j["enterprise_id"] = s.enterprise_id;
  j["product_id"] = s.product_id;
  j["content_type"] = s.content_type;
  j["selection_status"] = s.selection_status;
  j["task_mode"] = s.task_mode;
  j["platform"] = s.platform;
  j["sample_mode"] = s.sample_mode;
  j["sample_num"] = s.sample_num;
  j["remain_num"] = s.remain_num;
  // A rate of 12.9 is sent as 12 and 0.5 as 0; nothing is rounded up.
  j["commission_rate"] = WholeRate(s.commission_rate);
  j["estimated_cost"] = s.estimated_cost;
  j["task_reward"] = s.task_reward;
  j["reward_condition"] = s.reward_condition;
  j["settlement_amount"] = s.settlement_amount;
  j["task_ddl"] = DateTimeJson(s.task_ddl);
  j["detail"] = s.detail;
  j["product_snap"] = s.product_snap;
  j["product_photo_snap"] = s.product_photo_snap;
  j["created_at"] = DateTimeJson(s.created_at);
  j["updated_at"] = DateTimeJson(s.updated_at);
  j["fail_reason"] = s.fail_reason;
  j["pass_at"] = DateTimeJson(s.pass_at);
  j["finish_at"] = DateTimeJson(s.finish_at);
  j["is_read"] = s.is_read;
  j["submit_at"] = DateTimeJson(s.submit_at);
  return j;
}

}  // namespace

// Adds the files and the platform record to the selection's own fields. The keys SelectionBrief,
// SelectionExample and PlatformInfo are spelled unlike the rest, and clients see them exactly so.
Json SelectionDetail::ToJson() const {
  const auto& s = selection;
  Json j = Json::object();
  j["selection_name"] = s.selection_name;
  j["selection_id"] = s.selection_id;
  j["enterprise_id"] = s.enterprise_id;
  j["product_id"] = s.product_id;
  j["content_type"] = s.content_type;
  j["selection_status"] = s.selection_status;
  j["task_mode"] = s.task_mode;
  j["platform"] = s.platform;
  j["sample_mode"] = s.sample_mode;
  j["product_url"] = s.product_url;
  j["sample_num"] = s.sample_num;
  j["remain_num"] = s.remain_num;
  j["task_ddl"] = DateTimeJson(s.task_ddl);
  j["detail"] = s.detail;
  j["task_reward"] = s.task_reward;
  j["commission_rate"] = WholeRate(s.commission_rate);
  j["estimated_cost"] = s.estimated_cost;
  j["sample_condition"] = s.sample_condition;
  j["reward_condition"] = s.reward_condition;
  j["created_at"] = DateTimeJson(s.created_at);
  j["updated_at"] = DateTimeJson(s.updated_at);
  j["fail_reason"] = s.fail_reason;
  j["pass_at"] = DateTimeJson(s.pass_at);
  j["finish_at"] = DateTimeJson(s.finish_at);
  j["is_read"] = s.is_read;
  j["settlement_amount"] = s.settlement_amount;
  j["product_snap"] = s.product_snap;
  j["product_photo_snap"] = s.product_photo_snap;
  j["submit_at"] = DateTimeJson(s.submit_at);
  Json brief_list = Json::array();
  for (const auto& b : briefs) brief_list.push_back(b.ToJson());
  j["SelectionBrief"] = ListOrNull(std::move(brief_list));
  Json example_list = Json::array();
  for (const auto& e : examples) example_list.push_back(e.ToJson());
  j["SelectionExample"] = ListOrNull(std::move(example_list));
  // The key platform above holds the value stored on the selection, while PlatformInfo holds the
  // record found for it.
  if (platform) {
    Json p = Json::object();
    p["platform_id"] = platform->platform_id;
    p["platform_icon"] = platform->platform_icon;
    p["platform_name"] = platform->platform_name;
    j["PlatformInfo"] = std::move(p);
  } else {
    // Without a record the key is still sent, as null, so the shape of the answer does not change.
    j["PlatformInfo"] = nullptr;
  }
  return j;
}

std::vector<db::Statement> SelectionDetailReads(db::Statements& ex,
                                                const std::string& selection_id) {
  const auto& c = dao::VorsseeSelectionInfo.C;
  const auto& b = dao::VorsseeSecBrief.C;
  const auto& e = dao::VorsseeSecExample.C;
  std::vector<db::Statement> reads;
  reads.push_back(
      dao::VorsseeSelectionInfo.Ctx(ex).Where(c.SelectionId, db::V(selection_id)).OneStatement());
  reads.push_back(dao::VorsseeSecBrief.Ctx(ex)
                      .Where(b.SelectionId, db::V(selection_id))
                      .OrderAsc(b.SectionBriefId)
                      .SelectStatement());
  reads.push_back(dao::VorsseeSecExample.Ctx(ex)
                      .Where(e.SelectionId, db::V(selection_id))
                      .OrderAsc(e.ExampleId)
                      .SelectStatement());
  return reads;
}

// Expects the three results side by side from first on: a caller that puts two reads of its own
// ahead passes first = 2, and slots 2, 3 and 4 are used. results must hold at least first + 3
// entries and, being a reference, must stay alive until this task has been awaited.
Task<Result<std::optional<SelectionDetail>>> FinishSelectionDetail(
    Context& ctx, std::vector<Result<db::Rows>>& results, size_t first) {
  auto& selection = results.at(first);
  if (!selection) co_return selection.error();
  // Checked before the other two results, so an unknown id answers nullopt even if a brief or
  // example read failed.
  if (selection->empty()) co_return std::optional<SelectionDetail>{};
  // Both file reads must have succeeded before they are dereferenced below; with first = 0 this
  // covers slots 1 and 2.
  for (size_t i = first + 1; i < first + kSelectionDetailReads; ++i) {
    if (!results[i]) co_return results[i].error();
  }
  SelectionDetail d;
  d.selection = model::VorsseeSelectionInfo::FromRow(selection->front());
  for (const auto& row : *results[first + 1]) {
    d.briefs.push_back(model::VorsseeSecBrief::FromRow(row));
  }
  for (const auto& row : *results[first + 2]) {
    d.examples.push_back(model::VorsseeSecExample::FromRow(row));
  }

  // The platform is the selection's: it waits for the selection.
  db::Statement read = tasks::PlatformRead(ctx.db, d.selection.platform);
  const auto platform = co_await ctx.db.Query(std::move(read.sql), std::move(read.params));
  if (!platform) co_return platform.error();
  d.platform = tasks::PlatformOf(*platform);
  co_return std::optional<SelectionDetail>(std::move(d));
}

// Runs the reads with nothing ahead of them, so the default first of 0 fits. results lives in this
// coroutine's frame, which is why the finishing task is awaited here and not handed back.
Task<Result<std::optional<SelectionDetail>>> ReadSelectionDetail(Context& ctx,
                                                                 std::string selection_id) {
  std::vector<db::Statement> reads = SelectionDetailReads(ctx.db, selection_id);
  auto results = co_await ctx.db.QueryEach(std::move(reads));
  co_return co_await FinishSelectionDetail(ctx, results);
}

// Each refusal has its own code: -1 for paging, -2 for a filter, -4 for the count, -5 for a page
// past the end and -6 for the page query.
Task<TalentHttpResult> GetSelectionList(Context& ctx) {
  const frame::Params& params = ctx.req.params();
  const int64_t idx = tasks::PageParam(params, "idx");
  // idx counts pages from 0 and cnt is the page size. A cnt of 0 must not get past the check
  // below, as the count is divided by it.
  const int64_t cnt = tasks::PageParam(params, "cnt");
  // Other negative values would make a negative offset; they are refused alike.
  if (idx < 0 || cnt <= 0) co_return TalentHttpResult::Fail(-1, "参数错误");

  const tasks::ListParam sample_modes = tasks::ReadListParam(params, "secform");
  if (!sample_modes.valid) co_return TalentHttpResult::Fail(-2, "搜索条件领样形式错误");
  const tasks::ListParam task_modes = tasks::ReadListParam(params, "taskform");
  if (!task_modes.valid) co_return TalentHttpResult::Fail(-2, "搜索条件任务形式错误");
  const tasks::ListParam categories = tasks::ReadListParam(params, "categoryform");
  if (!categories.valid) co_return TalentHttpResult::Fail(-2, "搜索条件任务形式错误");

  const auto& c = dao::VorsseeSelectionInfo.C;
  // The status condition always applies; each filter that is given narrows the result further.
  std::vector<db::Cond> parts{db::Cond::Ge(c.SelectionStatus, db::V(kFirstListedStatus))};
  // An empty filter adds no condition at all, so leaving it out means every task mode; the two
  // filters below work the same way.
  if (!task_modes.values.empty()) {
    parts.push_back(db::Cond::In(c.TaskMode, tasks::TextValues(task_modes.values)));
  }
  if (!sample_modes.values.empty()) {
    parts.push_back(db::Cond::In(c.SampleMode, tasks::TextValues(sample_modes.values)));
  }
  if (!categories.values.empty()) {
    parts.push_back(db::Cond::In(c.ProductCategory, tasks::TextValues(categories.values)));
  }
  // Bound as a parameter; wildcards in the text keep their LIKE meaning.
  if (params.Find(frame::Source::kAny, "searchvalue") != nullptr) {
    frame::FieldReader r(params, frame::Source::kAny);
    const std::string search = r.Str("searchvalue");
    // Matches the text anywhere in the name. A key sent with empty text gives "%%", which any name
    // matches.
    parts.push_back(db::Cond::Like(c.SelectionName, "%" + search + "%"));
  }
  const db::Cond where = db::Cond::And(std::move(parts));

  // Uses the same condition as the page query below; if the two differed, count and max_page would
  // not fit the rows sent.
  const auto count = co_await dao::VorsseeSelectionInfo.Ctx(ctx.db).Where(where).Count();
  if (!count) co_return TalentHttpResult::Fail(-4, count.error().text);
  // Rounds up: 41 matches with cnt 20 give 2 full pages and a remainder of 1, so 3 pages; 40
  // matches give 2.
  const int64_t max_page = *count / cnt + (*count % cnt != 0 ? 1 : 0);
  // With 3 pages the last valid idx is 2. When nothing matches, max_page is 0, so even idx 0 is
  // answered with -5 and not with an empty list.
  if (max_page < idx + 1) co_return TalentHttpResult::Fail(-5, "over max page");

  // The selection id comes last to settle ties; without it, rows equal in the other columns could
  // change places between requests and show up on two pages or on none. The offset is in rows: idx
  // 2 with cnt 20 skips 40.
  const auto rows = co_await dao::VorsseeSelectionInfo.Ctx(ctx.db)
                        .Where(where)
                        .OrderAsc(c.SelectionStatus)
                        .OrderDesc(c.TaskDdl)
                        .OrderDesc(c.CommissionRate)
                        .OrderDesc(c.TaskReward)
                        .OrderAsc(c.SelectionId)
                        .Offset(idx * cnt)
                        .Limit(cnt)
                        .All();
  if (!rows) co_return TalentHttpResult::Fail(-6, "查询数据库失败");
  Json list = Json::array();
  for (const auto& row : *rows) {
    list.push_back(SelectionInfoJson(model::VorsseeSelectionInfo::FromRow(row)));
  }
  Json data = Json::object();
  // The total over all pages, not the number of rows on this one.
  data["count"] = *count;
  data["max_page"] = max_page;
  data["SeletionInfos"] = ListOrNull(std::move(list));
  co_return TalentHttpResult::Ok(std::move(data));
}

Task<TalentHttpResult> GetSelectionDetail(Context& ctx) {
  const frame::Params& params = ctx.req.params();
  // Looked up when the key is absent. A key that is present but empty or unreadable is refused
  // with -2 instead. Only the query string is read here, whereas the list takes its search text
  // from any source.
  std::string selection_id = "0";
  if (params.Find(frame::Source::kQuery, "selectionid") != nullptr) {
    frame::FieldReader r(params, frame::Source::kQuery);
    selection_id = r.Str("selectionid");
    if (r.error() || selection_id.empty()) {
      co_return TalentHttpResult::Fail(-2, "data query failed");
    }
  }
  const auto detail = co_await ReadSelectionDetail(ctx, selection_id);
  if (!detail) co_return TalentHttpResult::Fail(-3, detail.error().text);
  // An unknown id is a success without data, not a failure; -3 is kept for reads that failed.
  if (!detail->has_value()) co_return TalentHttpResult::Ok();
  co_return TalentHttpResult::Ok((*detail)->ToJson());
}

}  // namespace talent::selection
