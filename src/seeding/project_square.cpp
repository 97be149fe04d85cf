/*
 * Answers the project square: a filtered, paged list of projects and the detail of a single one.
 * The list handler builds SQL conditions from the request, narrows them by fee form in code, then
 * sends the count and the page together and reads the tiers for the rows found. The detail path is
 * split in two, ProjectDetailReads producing statements and ProjectDetailOf picking their results
 * by position, so both must keep the same order. The platform comes in a second round trip,
 * because its id is known only from the project row.
 */
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/ids.h"
#include "frame/json_writer.h"
#include "frame/log.h"
#include "model/tables.h"
#include "seeding/pricing.h"
#include "seeding/signup_service.h"
#include "tasks/json_fields.h"
#include "tasks/platform_index.h"
#include "tasks/square_params.h"

namespace talent::seeding {

using tasks::DateTimeJson;
using tasks::ListOrNull;
using tasks::ListParam;
using tasks::PageParam;
using tasks::ReadListParam;
using tasks::TextValues;
namespace {

using frame::Context;
using frame::Json;
using frame::TalentHttpResult;

// Full-process projects are the only ones the square lists.
constexpr int64_t kFullProcess = 1;
// Inclusive lower bound: a project whose status is exactly 4 is listed.
constexpr int64_t kFirstListedStatus = 4;
constexpr int64_t kHiddenFailReason = 2;

constexpr const char* kDbFailed = "查询数据库失败";
constexpr const char* kNoProject = "has no fullproject";

// The converter works on lists, so the id is wrapped in a list of one and the first result is
// taken.
int64_t TextIdAsNumber(const std::string& id) { return frame::TypeTran::String2Int({id}).front(); }

// One recruiting tier: every number whole, amounts with the fraction dropped.
void AppendTier(std::string& out, const model::RecruitStrategy& s) {
  frame::JsonObjectWriter(out)
      .Member("recruit_strategy_id", s.recruit_strategy_id)
      .Member("fee_form", s.fee_form)
      .Member("strategy_id", s.strategy_id)
      .Member("followers_low", s.followers_low)
      .Member("followers_up", s.followers_up)
      .Member("recruit_number", s.recruit_number)
      .Member("offer", WholeAmount(s.offer))
      .Member("t_offer", WholeAmount(s.t_offer))
      .Member("project_id", s.project_id)
      .Member("service_charge", WholeAmount(s.service_charge))
      .End();
}

// The tiers as an array, null when there are none.
std::string TierList(const std::vector<model::RecruitStrategy>& tiers) {
  // One buffer serves all tiers; it has to be cleared on each pass because AppendTier appends to
  // what is already there.
  frame::JsonListText list;
  std::string tier;
  for (const auto& t : tiers) {
    tier.clear();
    AppendTier(tier, t);
    list.Add(tier);
  }
  return list.OrNull();
}

// One project of the square's page, written straight into the answer.
void AppendListedProject(std::string& out, const model::ProjectInfo& p,
                         const std::vector<model::RecruitStrategy>& tiers) {
  frame::JsonObjectWriter j(out);
  j.Member("project_id", TextIdAsNumber(p.project_id))
      .Member("project_name", p.project_name)
      .Member("project_status", p.project_status)
      .Member("project_platform", p.project_platform)
      .Member("project_form", p.project_form);
  // The deadline is optional and has to be tested before it is dereferenced; a missing one is
  // still written, as null, so the key is present in every listed project.
  if (p.recruit_ddl) {
    j.Member("recruit_ddl", p.recruit_ddl->ToString());
  } else {
    j.Raw("recruit_ddl", "null");
  }
  // The ids go out as numbers here, while ProjectDetail::ToJson leaves them as the model holds
  // them. TierList returns finished JSON text, which is why it is added with Raw: as an ordinary
  // text member it would become a quoted string.
  j.Member("project_type", p.project_type)
      .Member("content_type", p.content_type)
      .Member("project_detail", p.project_detail)
      .Member("recruit_num", p.recruit_num)
      .Member("apply_num", p.apply_num)
      .Member("enterprise_id", TextIdAsNumber(p.enterprise_id))
      .Member("product_id", p.product_id)
      .Raw("RecruitStrategys", TierList(tiers))
      .Member("product_snap", p.product_snap)
      .Member("product_photo_snap", p.product_photo_snap)
      .End();
}

Json PhotoJson(const model::ProjectPhoto& p) {
  Json j = Json::object();
  j["project_photo_id"] = p.project_photo_id;
  j["photo_url"] = p.photo_url;
  j["photo_uid"] = p.photo_uid;
  j["project_id"] = p.project_id;
  j["file_name"] = p.file_name;
  return j;
}

Json PlatformJson(const std::optional<model::InfoThirdPlatform>& p) {
  if (!p) return nullptr;
  Json j = Json::object();
  j["platform_id"] = p->platform_id;
  j["platform_icon"] = p->platform_icon;
  j["platform_name"] = p->platform_name;
  return j;
}

// Used for the log line of the fee-form filter, not for the answer.
std::string JoinTexts(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& t : texts) list.push_back(t);
  return frame::WriteJson(list);
}

// The tiers of the listed projects, read with one IN query.
Task<Result<std::map<std::string, std::vector<model::RecruitStrategy>>>> TiersOf(
    Context& ctx, std::vector<db::Value> project_ids) {
  // Keyed by project id. A project without tiers gets no key at all, so callers must handle a
  // failed lookup.
  std::map<std::string, std::vector<model::RecruitStrategy>> out;
  // Without ids there is nothing to put in the IN list, so the query is skipped.
  if (project_ids.empty()) co_return out;
  const auto& s = dao::RecruitStrategy.C;
  const auto rows = co_await dao::RecruitStrategy.Ctx(ctx.db)
                        .Where(db::Cond::In(s.ProjectId, std::move(project_ids)))
                        .All();
  if (!rows) co_return rows.error();
  for (const auto& row : *rows) {
    auto tier = model::RecruitStrategy::FromRow(row);
    // The key is read before the tier is emptied: std::move is only a cast, and the map lookup is
    // finished by the time push_back moves the contents.
    out[tier.project_id].push_back(std::move(tier));
  }
  co_return out;
}

}  // namespace

// Refuses bad input first (-1 for paging, -2 for a filter), then may read candidates (-3), then
// judges the count (-4), the page number (-5) and the page itself (-6). The order of these checks
// decides which code a caller sees when several would apply.
Task<TalentHttpResult> GetProjectInfoList(Context& ctx) {
  const frame::Params& params = ctx.req.params();
  // Pages count from 0: idx 2 with cnt 10 skips 20 rows. The check below also keeps cnt above zero
  // for the two divisions by it further down.
  const int64_t idx = PageParam(params, "idx");
  const int64_t cnt = PageParam(params, "cnt");
  // Other negative values would make a negative offset; they are refused alike.
  if (idx < 0 || cnt <= 0) co_return TalentHttpResult::Fail(-1, "参数错误");

  const ListParam fee_forms = ReadListParam(params, "feeform");
  if (!fee_forms.valid) co_return TalentHttpResult::Fail(-2, "搜索条件稿费形式错误");
  const ListParam project_forms = ReadListParam(params, "projectform");
  if (!project_forms.valid) co_return TalentHttpResult::Fail(-2, "搜索条件任务形式错误");
  const ListParam platforms = ReadListParam(params, "platform");
  if (!platforms.valid) co_return TalentHttpResult::Fail(-2, "搜索条件平台类型错误");

  std::string search;
  // Presence of the parameter decides, not its content: an empty search text still adds the
  // condition, as the pattern %%.
  const bool has_search = params.Find(frame::Source::kAny, "searchvalue") != nullptr;
  if (has_search) {
    frame::FieldReader r(params, frame::Source::kAny);
    search = r.Str("searchvalue");
  }
  frame::log::Console("searchValue:" + search);
  frame::log::Console("feeFormList:" + JoinTexts(fee_forms.values));

  const auto& c = dao::ProjectInfo.C;
  // These conditions are joined with AND and used twice, first for the fee-form candidates and
  // then for the count and the page. A filter has to be added before the candidate query to narrow
  // both.
  std::vector<db::Cond> parts{
      db::Cond::Ge(c.ProjectStatus, db::V(kFirstListedStatus)),
      db::Cond::Ne(c.FailReason, db::V(kHiddenFailReason)),
      db::Cond::Eq(c.ProjectType, db::V(kFullProcess)),
  };
  // An empty list means no filter on that column, so no condition is added.
  if (!platforms.values.empty()) {
    parts.push_back(db::Cond::In(c.ProjectPlatform, TextValues(platforms.values)));
  }
  if (!project_forms.values.empty()) {
    parts.push_back(db::Cond::In(c.ProjectForm, TextValues(project_forms.values)));
  }
  // Bound as a parameter; wildcards in the text keep their LIKE meaning.
  if (has_search) parts.push_back(db::Cond::Like(c.ProjectName, "%" + search + "%"));

  // Without a fee-form filter no candidate can qualify, so the candidates are
  // read only when there is one.
  if (!fee_forms.values.empty()) {
    // The fee forms of a project sit in one comma-separated column, so they are compared in code
    // and only the two columns needed are fetched. `parts` is passed without a move because the
    // qualified ids are still to be added to it.
    const std::vector<std::string_view> columns{c.ProjectId, c.FeeForm};
    auto candidate_query = dao::ProjectInfo.Ctx(ctx.db);
    candidate_query.Fields(columns).Where(db::Cond::And(parts));
    const auto candidates = co_await candidate_query.All();
    if (!candidates) co_return TalentHttpResult::Fail(-3, kDbFailed);
    Json listed = Json::array();
    std::vector<db::Value> qualified;
    for (const auto& row : *candidates) {
      const std::string id = db::AsString(row.at(c.ProjectId));
      const std::string offered = db::AsString(row.at(c.FeeForm));
      listed.push_back(Json{{"project_id", id}, {"fee_form", offered}});
      // A project has to offer all the wanted forms: "1,2" qualifies for a filter of 1 and 2, but
      // not for 2 and 3. Pieces are not trimmed, so "1, 2" does not offer "2".
      if (OffersEveryFeeForm(offered, fee_forms.values)) qualified.push_back(db::V(id));
    }
    frame::log::Console("projectList:" + frame::WriteJson(listed));
    // Ends the request before an IN condition with no ids could be built, with the same answer as
    // a count of zero.
    if (qualified.empty()) co_return TalentHttpResult::Fail(-4, kNoProject);
    parts.push_back(db::Cond::In(c.ProjectId, std::move(qualified)));
  } else {
    frame::log::Console("projectList:null");
  }
  const db::Cond where = db::Cond::And(std::move(parts));
  {
    std::string sql;
    std::vector<db::Value> bound;
    where.Render(sql, bound);
    Json values = Json::array();
    for (const auto& v : bound) values.push_back(db::ToJson(v));
    frame::log::Console("whereStr: " + sql + " " + frame::WriteJson(values));
  }

  // The count and the page do not wait for each other: one hand-over. The
  // page is judged only when the count lets it exist; a page whose offset
  // is past any number of rows cannot, and is not read.
  std::vector<db::Statement> reads;
  // The count must stay first: the results are picked by position, read[0] for the count and
  // read[1] for the page.
  reads.push_back(dao::ProjectInfo.Ctx(ctx.db).Where(where).CountStatement());
  // Dividing first keeps idx * cnt within int64_t. With cnt 10 the largest idx let through is
  // 922337203685477580, whose offset 9223372036854775800 still fits.
  if (idx <= std::numeric_limits<int64_t>::max() / cnt) {
    reads.push_back(dao::ProjectInfo.Ctx(ctx.db)
                        .Where(where)
                        .OrderAsc(c.ProjectStatus)
                        .OrderAsc(c.RecruitDdl)
                        .OrderAsc(c.ProjectId)
                        .Offset(idx * cnt)
                        .Limit(cnt)
                        .SelectStatement());
  }
  const auto read = co_await ctx.db.QueryEach(std::move(reads));
  // A failed count gets the same answer as a count of zero.
  if (!read[0]) co_return TalentHttpResult::Fail(-4, kNoProject);
  const int64_t count = db::Query::CountOf(*read[0]);
  if (count <= 0) co_return TalentHttpResult::Fail(-4, kNoProject);
  // Rounds up: 21 rows at 10 per page give 2 + 1 = 3 pages, so idx 0 to 2 are valid and 3 is
  // refused. Adding cnt - 1 before dividing could overflow for a very large cnt.
  const int64_t max_page = count / cnt + (count % cnt != 0 ? 1 : 0);
  if (max_page <= idx) co_return TalentHttpResult::Fail(-5, "over max page");

  // The page result exists here. The statement is left out only when idx exceeds the largest
  // int64_t divided by cnt; max_page is at most that quotient plus one, so the check above has
  // already answered.
  const auto& rows = read[1];
  if (!rows) co_return TalentHttpResult::Fail(-6, kDbFailed);
  std::vector<model::ProjectInfo> page;
  std::vector<db::Value> page_ids;
  for (const auto& row : *rows) {
    page.push_back(model::ProjectInfo::FromRow(row));
    page_ids.push_back(db::V(page.back().project_id));
  }
  const auto tiers = co_await TiersOf(ctx, std::move(page_ids));
  if (!tiers) co_return TalentHttpResult::Fail(-6, kDbFailed);

  // A named empty vector lets both arms of the conditional below be const lvalues, so the tiers
  // are passed by reference and not copied.
  static const std::vector<model::RecruitStrategy> kNoTiers;
  frame::JsonText data;
  // Refers to the text inside `data`, so everything appended here is in the answer when `data` is
  // moved out at the end.
  std::string& out = data.text;
  out.append("{\"max_page\":");
  frame::AppendJsonInt(out, max_page);
  out.append(",\"ProjectInfos\":");
  if (page.empty()) out.append("null");
  for (size_t i = 0; i < page.size(); ++i) {
    // The first project opens the array and each later one is preceded by a comma; an empty page
    // has been written as null instead.
    out.push_back(i == 0 ? '[' : ',');
    const auto it = tiers->find(page[i].project_id);
    AppendListedProject(out, page[i], it == tiers->end() ? kNoTiers : it->second);
  }
  if (!page.empty()) out.push_back(']');
  out.push_back('}');
  co_return TalentHttpResult::Ok(std::move(data));
}

// The statements are returned, not run, so that a caller can put them in a larger batch. Their
// order is project, photos, tiers, and ProjectDetailOf relies on it.
std::vector<db::Statement> ProjectDetailReads(db::Statements& ex, const std::string& project_id) {
  const auto& c = dao::ProjectInfo.C;
  const auto& ph = dao::ProjectPhoto.C;
  const auto& s = dao::RecruitStrategy.C;
  std::vector<db::Statement> reads;
  reads.push_back(dao::ProjectInfo.Ctx(ex).Where(c.ProjectId, db::V(project_id)).OneStatement());
  reads.push_back(
      dao::ProjectPhoto.Ctx(ex).Where(ph.ProjectId, db::V(project_id)).SelectStatement());
  reads.push_back(
      dao::RecruitStrategy.Ctx(ex).Where(s.ProjectId, db::V(project_id)).SelectStatement());
  return reads;
}

// `first` is the position of the project's result within the batch. The outcome is threefold: an
// error, an empty optional when the project does not exist, or the detail with its platform still
// unset.
Result<std::optional<ProjectDetail>> ProjectDetailOf(std::vector<Result<db::Rows>>& results,
                                                     size_t first) {
  auto& project = results.at(first);
  if (!project) return project.error();
  // Tested before the other results, so a missing project is reported as missing even when the
  // photo or tier read failed.
  if (project->empty()) return std::optional<ProjectDetail>{};
  for (size_t i = first + 1; i < first + kProjectDetailReads; ++i) {
    if (!results[i]) return results[i].error();
  }
  ProjectDetail d;
  d.project = model::ProjectInfo::FromRow(project->front());
  for (const auto& row : *results[first + 1]) d.photos.push_back(model::ProjectPhoto::FromRow(row));
  for (const auto& row : *results[first + 2]) {
    d.tiers.push_back(model::RecruitStrategy::FromRow(row));
  }
  return std::optional<ProjectDetail>(std::move(d));
}

Json ProjectDetail::ToJson() const {
  const model::ProjectInfo& p = project;
  Json photo_list = Json::array();
  for (const auto& photo : photos) photo_list.push_back(PhotoJson(photo));
  Json j = Json::object();
  j["project_id"] = p.project_id;
  j["project_name"] = p.project_name;
  j["project_type"] = p.project_type;
  j["project_status"] = p.project_status;
  j["project_platform"] = p.project_platform;
  j["project_form"] = p.project_form;
  j["talent_type"] = p.talent_type;
  j["recruit_ddl"] = DateTimeJson(p.recruit_ddl);
  j["content_type"] = p.content_type;
  j["project_detail"] = p.project_detail;
  j["apply_num"] = p.apply_num;
  j["product_id"] = p.product_id;
  j["enterprise_id"] = p.enterprise_id;
  j["ProjectPhoto"] = ListOrNull(std::move(photo_list));
  // TierList yields JSON text, either an array or null; parsing it back gives the detail the same
  // tier fields as the list.
  j["RecruitStrategy"] = Json::parse(TierList(tiers));
  j["PlatformInfo"] = PlatformJson(platform);
  j["product_snap"] = p.product_snap;
  j["product_photo_snap"] = p.product_photo_snap;
  return j;
}

// A JSON null stands for a project that does not exist, which keeps that case apart from a failed
// read.
Task<Result<Json>> ReadProjectDetail(Context& ctx, const std::string& project_id) {
  std::vector<db::Statement> reads = ProjectDetailReads(ctx.db, project_id);
  auto results = co_await ctx.db.QueryEach(std::move(reads));
  auto detail = ProjectDetailOf(results);
  if (!detail) co_return detail.error();
  if (!detail->has_value()) co_return Json(nullptr);

  // The platform is the project's: it waits for the project.
  db::Statement read = tasks::PlatformRead(ctx.db, (*detail)->project.project_platform);
  const auto platform = co_await ctx.db.Query(std::move(read.sql), std::move(read.params));
  if (!platform) co_return platform.error();
  (*detail)->platform = tasks::PlatformOf(*platform);
  co_return (*detail)->ToJson();
}

Task<TalentHttpResult> GetProjectDetail(Context& ctx) {
  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  // An absent projectid reads as 0, and 0 is refused in the same way as an unreadable value.
  const int64_t project_number = r.Int("projectid", 0);
  if (r.error() || project_number == 0) co_return TalentHttpResult::Fail(-2, "parse param error");

  const auto detail = co_await ReadProjectDetail(ctx, std::to_string(project_number));
  if (!detail) co_return TalentHttpResult::Fail(-3, "data query failed");
  // A project that does not exist is a success without data, not a failure.
  if (detail->is_null()) co_return TalentHttpResult::Ok();
  co_return TalentHttpResult::Ok(std::move(*detail));
}

}  // namespace talent::seeding
