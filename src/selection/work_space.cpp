/*
 * Serves a talent's selection tasks: a tab list, one task's detail and a list by stage group, plus
 * two helpers that run on statements the caller supplies. Both lists take the talent id from the
 * session, read the task rows, then the platforms, selections and accounts those rows need, and
 * write JSON text straight into one buffer. Rows are read by column position, so the field order
 * in ReadSecTasks, the EntryAt positions and the column tables must agree. Selection ids and the
 * row count are taken before the rows are consumed, because consuming moves them away.
 */
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/json_writer.h"
#include "frame/log.h"
#include "frame/session_info.h"
#include "model/tables.h"
#include "selection/selection_service.h"
#include "tasks/json_fields.h"
#include "tasks/list_sources.h"

namespace talent::selection {
namespace {

using frame::Json;
using tasks::ListOrNull;

constexpr const char* kGetTalentInfoFailed = "Get talent info failed";
constexpr const char* kGetTaskListFailed = "Get task list failed";

// The constexpr column tables below take their names through this reference, so the column object
// must stay usable in constant expressions.
const auto& kSecTask = dao::VorsseeSecTaskInfo.C;

// Compared with a task's sample_mode; a match makes GetSecTaskDetail read the return income as
// well.
constexpr int64_t kSampleShipped = 2;
constexpr int64_t kRewardTaskMode = 1;
// This and the next constant are matched against the IncomeType column, not against a task's mode.
constexpr int64_t kReturnIncome = 3;
constexpr int64_t kRewardIncome = 4;
// Console text handed to the log writer at once: few queue entries for a
// long list, while each entry stays small.
constexpr size_t kConsoleBatchBytes = 8 * 1024;

using SecListSources = tasks::ListSources<model::VorsseeSelectionInfo>;
using tasks::As;
using tasks::SourceRead;

std::string SelectionIdOf(const model::VorsseeSelectionInfo& s) { return s.selection_id; }

// The columns of a sectask an entry shows, by position in the read: the task
// and its selection first, then those written as they are.
enum EntryAt : size_t { kTaskIdAt, kSelectionIdAt, kShownAt };

// SecTaskInfoBrief, after task_id and the campaign's members.
constexpr tasks::ListColumn kBriefShown[] = {
    {kSecTask.TaskStatus, As::kInt},        {kSecTask.TaskStage, As::kInt},
    {kSecTask.AssignmentStatus, As::kUint}, {kSecTask.TaskMode, As::kInt},
    {kSecTask.TaskReward, As::kDouble},     {kSecTask.TalentPayment, As::kDouble},
    {kSecTask.SampleMode, As::kInt},
};

// ListSecTaskSql, after task_id and selection_id; the campaign's members follow.
constexpr tasks::ListColumn kSystemShown[] = {
    {kSecTask.TalentId, As::kText},
    {kSecTask.AccountId, As::kInt},
    {kSecTask.TalentPlatformInfoSnap, As::kText},
    {kSecTask.TalentPersonalInfoSnap, As::kText},
    {kSecTask.TalentPostAddrSnap, As::kText},
    {kSecTask.TaskReward, As::kDouble},
    {kSecTask.TalentPayment, As::kDouble},
    {kSecTask.IsPayPayment, As::kInt},
    {kSecTask.IsPayReward, As::kInt},
    {kSecTask.TaskMode, As::kInt},
    {kSecTask.SampleMode, As::kInt},
    {kSecTask.TaskStatus, As::kInt},
    {kSecTask.TaskStage, As::kInt},
    {kSecTask.CreateDate, As::kDateTime},
    {kSecTask.SelectDate, As::kDateTime},
    {kSecTask.DeliveryDate, As::kDateTime},
    {kSecTask.CompleteDate, As::kDateTime},
    {kSecTask.WithdrawDate, As::kDateTime},
    {kSecTask.CompleteStatus, As::kInt},
    {kSecTask.LogisticsStatus, As::kInt},
    {kSecTask.AssignmentStatus, As::kUint},
    {kSecTask.UpdateAt, As::kDateTime},
    {kSecTask.WithdrawStatus, As::kInt},
    {kSecTask.LeadTeamId, As::kText},
    {kSecTask.TeamId, As::kText},
    {kSecTask.TeamIncome, As::kIntAsDouble},
    {kSecTask.TeamPoint, As::kInt},
};

// The platforms, the tasks' selections and the talent's accounts; nothing is
// read for an empty list.
Task<SecListSources> ReadListSources(Context& ctx, const std::string& talent_id,
                                     const db::Rows& sec_tasks) {
  // Returning early also keeps an empty id list out of the IN condition below.
  if (sec_tasks.empty()) co_return SecListSources{};
  const auto& s = dao::VorsseeSelectionInfo.C;
  // Several tasks can share a selection, so the ids are made distinct first: tasks with selections
  // A, B, A ask for A and B. The ids come from position kSelectionIdAt, which holds only for rows
  // fetched through ReadSecTasks.
  db::Statement selections =
      dao::VorsseeSelectionInfo.Ctx(ctx.db)
          .Where(db::Cond::In(s.SelectionId, tasks::DistinctIds(sec_tasks, kSelectionIdAt)))
          .SelectStatement();
  // The selection statement is only built above; it is handed over here to be read along with the
  // other sources.
  co_return co_await tasks::ReadListSources<model::VorsseeSelectionInfo>(
      ctx, talent_id, std::move(selections), SelectionIdOf);
}

// Writes each selection's JSON members once, so that the row loops only look up finished text by
// selection id. The "selection_name" label must match the one the callers pass to CampaignMembers
// for rows whose selection is not found.
tasks::MembersByCampaign SelectionMembers(const SecListSources& s) {
  return tasks::EntryMembers(s, "selection_name", [](const model::VorsseeSelectionInfo& v) {
    return tasks::CampaignView{v.selection_name, v.product_photo_snap, v.platform};
  });
}

// The talent's selection tasks in the given stages, in database order, with
// the task, its selection and `shown`.
Task<Result<db::Rows>> ReadSecTasks(Context& ctx, const std::string& talent_id,
                                    std::vector<db::Value> stages,
                                    std::span<const tasks::ListColumn> shown) {
  // These two fields must come first and in this order, as positions 0 and 1 are kTaskIdAt and
  // kSelectionIdAt. The shown columns follow from kShownAt, 2: with kBriefShown, TaskStatus lands
  // at 2 and SampleMode at 8.
  std::vector<std::string_view> fields{kSecTask.TaskId, kSecTask.SelectionId};
  tasks::AddNames(fields, shown);
  auto query = dao::VorsseeSecTaskInfo.Ctx(ctx.db);
  // Callers pass at least one stage; ListSecTask skips this call when its group has none.
  query.Fields(std::move(fields))
      .Where(kSecTask.TalentId, db::V(talent_id))
      .Where(db::Cond::In(kSecTask.TaskStage, std::move(stages)))
      .OrderAsc(kSecTask.Id);
  co_return co_await query.All();
}

// The stages of each group of the system list.
std::vector<db::Value> StageGroup(int64_t group) {
  std::vector<int64_t> stages;
  // Group 1 spans stages 1 to 10 and the other groups are parts of it. Stages 1 and 4 appear in
  // group 1 only, and stage 0 in no group.
  switch (group) {
    case 1:
      stages = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      break;
    case 2:
      stages = {2, 3};
      break;
    case 3:
      stages = {6, 7, 8};
      break;
    case 4:
      stages = {5, 9, 10};
      break;
    // An unknown group gives no stages, which ListSecTask answers with an empty list, not an
    // error.
    default:
      break;
  }
  std::vector<db::Value> out;
  for (const int64_t s : stages) out.push_back(db::V(s));
  return out;
}

}  // namespace

// Answers the tab list in a fixed order of checks: session, parameter, tasks, then their sources.
// Code -2 marks a bad parameter, -1 a failed session or read.
Task<TalentHttpResult> GetExeSecTaskList(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  // The mini-program's two tabs: 3 fetches stage 0, 4 fetches stage 8.
  static const std::map<int64_t, int64_t> kTabStage{{3, 0}, {4, 8}};
  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  // The value names a tab, not a stage: 4 selects stage 8. A missing parameter becomes 0, which is
  // no key of the map, so it is refused like an unknown tab.
  const int64_t tab = r.Int("taskStage", 0);
  const auto stage = kTabStage.find(tab);
  if (r.error() || stage == kTabStage.end()) {
    co_return TalentHttpResult::Fail(-2, "parse param error");
  }

  std::vector<db::Value> stages{db::V(stage->second)};
  auto tasks = co_await ReadSecTasks(ctx, *talent_id, std::move(stages), kBriefShown);
  if (!tasks) co_return TalentHttpResult::Fail(-1, kGetTaskListFailed);
  const auto read = co_await ReadListSources(ctx, *talent_id, *tasks);
  // Tested before the empty-list answer. Each kind of failed read has its own message, while the
  // underlying error text is not passed on.
  if (read.failure) {
    switch (read.failure->read) {
      case SourceRead::kPlatforms:
        co_return TalentHttpResult::Fail(-1, "Get platform failed");
      case SourceRead::kCampaigns:
        co_return TalentHttpResult::Fail(-1, "Get fullproject info failed");
      case SourceRead::kAccounts:
        co_return TalentHttpResult::Fail(-1, "Get account info failed");
    }
  }
  frame::JsonText list;
  // An empty list is answered as JSON null, not as [], so clients must accept both null and an
  // array.
  if (tasks->empty()) {
    list.text = "null";
    co_return TalentHttpResult::Ok(std::move(list));
  }
  const auto selections = SelectionMembers(read);
  // Stands in for a task whose selection was not found, so its entry is still written, with empty
  // values.
  const std::string no_selection = tasks::CampaignMembers("selection_name", "", "", "", "", "");
  std::string& out = list.text;
  out.push_back('[');
  bool first = true;
  // Taken now because the rows are moved into ConsumeRows on the next line; tasks must not be used
  // after that.
  const size_t count = tasks->size();
  db::ConsumeRows(std::move(*tasks), [&](const db::Row& row) {
    if (!first) out.push_back(',');
    const size_t begin = out.size();
    const auto& v = row.values();
    // KeyText may return a view into this string, so it has to outlive the lookup.
    std::string scratch;
    const auto selection = selections.find(tasks::KeyText(v.at(kSelectionIdAt), scratch));
    frame::JsonObjectWriter b(out);
    tasks::AppendMember(b, "task_id", v.at(kTaskIdAt), As::kText);
    b.RawMembers(selection == selections.end() ? no_selection : selection->second);
    // Must be the same column table that was given to ReadSecTasks, since names and types are
    // paired with values by position from kShownAt on.
    tasks::AppendMembers(b, row, kShownAt, kBriefShown);
    b.End();
    // After the first entry, its extent from begin and the row count are enough to estimate the
    // whole list, which saves repeated growth of the buffer.
    if (first) tasks::ReserveLike(out, begin, count);
    first = false;
  });
  out.push_back(']');
  co_return TalentHttpResult::Ok(std::move(list));
}

// Answers one task with its selection and withdrawal status. The task must be read first, because
// its selection id and modes decide which further reads are made.
Task<TalentHttpResult> GetSecTaskDetail(Context& ctx) {
  constexpr const char* kTaskMiss = "Task Miss";
  frame::FieldReader r(ctx.req.params(), frame::Source::kQuery);
  int64_t task_number = r.Int("task_id", -1);
  // An unreadable id is treated like a missing one: both become -1 and go through the normal
  // lookup, with no parameter error of their own.
  if (r.error()) task_number = -1;
  // Only the caller's own tasks are shown; another talent's is answered as
  // one that does not exist.
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) {
    frame::log::Server().error("Get selection task info failed: {}", talent_id.error().text);
    co_return TalentHttpResult::Fail(-1, "Get task info failed");
  }

  // Task ids are digit texts and the request names one as a number: the
  // comparison is numeric, narrowed by the caller's own tasks.
  const auto found = co_await dao::VorsseeSecTaskInfo.Ctx(ctx.db)
                         .Where(kSecTask.TalentId, db::V(*talent_id))
                         .Where(kSecTask.TaskId, db::V(task_number))
                         .OrderAsc(kSecTask.Id)
                         .One();
  if (!found) {
    frame::log::Server().error("Get selection task info failed: {}", found.error().text);
    co_return TalentHttpResult::Fail(-1, "Get task info failed");
  }
  // The outer result tells whether the query failed, the inner optional whether a row exists; a
  // missing task gets -2 instead of -1.
  if (!found->has_value()) {
    frame::log::Server().error("Get selection task info failed, The task does not exist.");
    co_return TalentHttpResult::Fail(-2, kTaskMiss);
  }
  const auto task = model::VorsseeSecTaskInfo::FromRow(**found);

  // The selection's detail and the incomes the task's modes call for go in
  // one hand-over; they are judged in the order they were once read.
  // The withdrawal status shown: from the return income when samples were
  // shipped, overridden by an unwithdrawn reward income of a reward task.
  const auto& in = dao::VorsseeTalentIncome.C;
  // Builds a statement without running it. Should a task have several incomes of one type, the one
  // with the lowest Id is used.
  const auto income_read = [&](int64_t type) {
    return dao::VorsseeTalentIncome.Ctx(ctx.db)
        .Where(in.SectaskId, db::V(task.task_id))
        .Where(in.IncomeType, db::V(type))
        .OrderAsc(in.Id)
        .OneStatement();
  };
  // The detail's statements stay at the front, and each income's index is the size just before it
  // is appended. With three detail statements, both incomes sit at 3 and 4; a reward income alone
  // sits at 3.
  std::vector<db::Statement> reads = SelectionDetailReads(ctx.db, task.selection_id);
  std::optional<size_t> return_at;
  std::optional<size_t> reward_at;
  if (task.sample_mode == kSampleShipped) {
    return_at = reads.size();
    reads.push_back(income_read(kReturnIncome));
  }
  if (task.task_mode == kRewardTaskMode) {
    reward_at = reads.size();
    reads.push_back(income_read(kRewardIncome));
  }
  // Results are matched to statements by index, and each carries its own error, so one failed read
  // can be reported separately from the others.
  auto results = co_await ctx.db.QueryEach(std::move(reads));

  // Judged before the incomes, so a failed selection detail is the error reported even when an
  // income read failed too.
  const auto detail = co_await FinishSelectionDetail(ctx, results);
  if (!detail) {
    frame::log::Server().error("Get selection detail failed.");
    co_return TalentHttpResult::Fail(-3, "Get selection detail failed.");
  }

  // Stays 1 when no income applies or no income row exists.
  int64_t withdraw_status = 1;
  if (return_at) {
    const auto& income = results[*return_at];
    if (!income) co_return TalentHttpResult::Fail(-3, "Get return income detail failed.");
    if (!income->empty()) {
      // The shown value is the stored one plus one: stored 0 shows 1, stored 1 shows 2.
      withdraw_status = model::VorsseeTalentIncome::FromRow(income->front()).withdraw_status + 1;
    }
  }
  // Runs after the return income so that it can replace its result. If the return income gave 3
  // and the reward income is stored as 1, the answer is 2; any other stored reward value leaves
  // the 3.
  if (reward_at) {
    const auto& income = results[*reward_at];
    if (!income) co_return TalentHttpResult::Fail(-3, "Get reward income detail failed.");
    if (!income->empty() &&
        model::VorsseeTalentIncome::FromRow(income->front()).withdraw_status == 1) {
      withdraw_status = 2;
    }
  }

  Json data = Json::object();
  data["sec_task_info"] = task.ToJson();
  // A task whose selection has no detail is still answered successfully, with null in this member.
  data["selection_detail"] = detail->has_value() ? (*detail)->ToJson() : Json(nullptr);
  data["withdraw_status"] = withdraw_status;
  co_return TalentHttpResult::Ok(std::move(data));
}

// Writes the system list as an object with count and sec_task. Unlike the tab list it hands errors
// back to the caller as they are, without HTTP result codes.
Task<Result<frame::JsonText>> ListSecTask(Context& ctx, int64_t stage_group) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return talent_id.error();

  std::vector<db::Value> stages = StageGroup(stage_group);
  db::Rows tasks;
  // Without stages, tasks stays empty and the code below runs on to {"count":0,"sec_task":null}.
  if (!stages.empty()) {
    auto read = co_await ReadSecTasks(ctx, *talent_id, std::move(stages), kSystemShown);
    if (!read) co_return read.error();
    tasks = std::move(*read);
  }
  const auto read = co_await ReadListSources(ctx, *talent_id, tasks);
  if (read.failure) {
    // A failed selection read is not printed here, but it is returned like the others.
    if (read.failure->read != SourceRead::kCampaigns) {
      frame::log::Console(read.failure->error.text);
    }
    co_return read.failure->error;
  }
  const auto selections = SelectionMembers(read);
  const std::string no_selection = tasks::CampaignMembers("selection_name", "", "", "", "", "");
  // Each selection's line is written once, then repeated for each of its tasks.
  std::map<std::string, std::string, std::less<>> selection_lines;
  // The row loop dereferences its lookup in this map once the id is found in selections, so both
  // maps must cover the same ids; both are built from the same read.
  for (const auto& [id, selection] : read.campaigns) {
    selection_lines.emplace(id, "--------------selection: " + frame::WriteJson(selection.ToJson()));
  }

  // The per-row console lines go out a few kilobytes at a time: a queue entry
  // and a lock per line still cost about 3 % more of this list than the
  // copy into one batch. The text on standard output is the same, line for
  // line.
  std::string console;
  const auto console_line = [&](std::string_view line) {
    console.append(line);
    console.push_back('\n');
    // Checked after the append, so lines are never split and a batch can pass the limit by part of
    // a line: 8,190 bytes plus a 500-byte line and its newline go out as 8,691.
    if (console.size() >= kConsoleBatchBytes) {
      frame::log::ConsoleRaw(console);
      console.clear();
    }
  };

  frame::JsonText data;
  std::string& out = data.text;
  out.append("{\"count\":");
  // The count comes first in the text and must be written while tasks still holds its rows.
  frame::AppendJsonInt(out, static_cast<int64_t>(tasks.size()));
  out.append(",\"sec_task\":");
  if (tasks.empty()) out.append("null");
  bool first = true;
  const size_t count = tasks.size();
  // Declared outside the row callback so that what it gathers carries over from one row to the
  // next.
  tasks::RepeatedTexts snapshots;
  db::ConsumeRows(std::move(tasks), [&](const db::Row& row) {
    // The first row opens the array and later rows add the comma. With no rows the null above
    // stands alone, and first, still true, suppresses the closing bracket.
    out.push_back(first ? '[' : ',');
    const size_t begin = out.size();
    const auto& v = row.values();
    std::string scratch;
    // This view may point into scratch and is used for two lookups, so scratch must live for the
    // whole callback.
    const std::string_view selection_id = tasks::KeyText(v.at(kSelectionIdAt), scratch);
    const auto selection = selections.find(selection_id);
    if (selection == selections.end()) {
      console_line("没查到选品");
    } else {
      console_line(selection_lines.find(selection_id)->second);
    }
    frame::JsonObjectWriter j(out);
    tasks::AppendMember(j, "task_id", v.at(kTaskIdAt), As::kText);
    tasks::AppendMember(j, "selection_id", v.at(kSelectionIdAt), As::kText);
    tasks::AppendMembers(j, row, kShownAt, kSystemShown, &snapshots);
    j.RawMembers(selection == selections.end() ? no_selection : selection->second);
    j.End();
    if (first) tasks::ReserveLike(out, begin, count);
    first = false;
  });
  // Hands over the remainder below the batch size; without it the last lines would be lost.
  if (!console.empty()) frame::log::ConsoleRaw(console);
  if (!first) out.push_back(']');
  out.push_back('}');
  co_return data;
}

// Sets both columns in one UPDATE, so they change together, on the statements the caller supplies.
// Ok means the update ran; the number of matched rows is not looked at. The task id is taken by
// value because a coroutine keeps its own copy across suspensions, where a reference could dangle.
Task<Status> UpdateStageAndStatus(db::Statements& ex, std::string task_id, int64_t stage,
                                  uint64_t assignment_status) {
  const db::Assignments values{{kSecTask.TaskStage, db::V(stage)},
                               {kSecTask.AssignmentStatus, db::V(assignment_status)}};
  const auto updated = co_await dao::VorsseeSecTaskInfo.Ctx(ex)
                           .Where(kSecTask.TaskId, db::V(task_id))
                           .Update(values);
  if (!updated) co_return updated.error();
  co_return Status::Ok();
}

// Follows a task to its selection in two reads on the caller's statements, the second using the id
// found by the first. A missing task and a missing selection give the same error text; only the
// latter comes after the console line.
Task<Result<ListSelectionSql>> GetDetailByTaskId(db::Statements& ex, std::string task_id) {
  const std::vector<std::string_view> columns{kSecTask.SelectionId};
  auto task_query = dao::VorsseeSecTaskInfo.Ctx(ex);
  task_query.Fields(columns).Where(kSecTask.TaskId, db::V(task_id));
  const auto task_row = co_await task_query.One();
  if (!task_row) co_return task_row.error();
  if (!task_row->has_value()) co_return Error{"sql: no rows in result set"};
  // Read by column name, which works because SelectionId is the one column fetched.
  const std::string selection_id = db::AsString((*task_row)->at(kSecTask.SelectionId));
  frame::log::Console("selectionId: " + selection_id);

  const auto& c = dao::VorsseeSelectionInfo.C;
  const auto found =
      co_await dao::VorsseeSelectionInfo.Ctx(ex).Where(c.SelectionId, db::V(selection_id)).One();
  if (!found) co_return found.error();
  if (!found->has_value()) co_return Error{"sql: no rows in result set"};
  const auto s = model::VorsseeSelectionInfo::FromRow(**found);
  ListSelectionSql out;
  out.selection_name = s.selection_name;
  out.selection_id = s.selection_id;
  out.product_id = s.product_id;
  out.content_type = s.content_type;
  out.selection_status = s.selection_status;
  out.platform = s.platform;
  // The only field converted on the way: the number becomes decimal text, so 12 is returned as
  // "12".
  out.sample_num = std::to_string(s.sample_num);
  out.task_ddl = s.task_ddl;
  out.detail = s.detail;
  out.enterprise_id = s.enterprise_id;
  out.created_at = s.created_at;
  out.updated_at = s.updated_at;
  out.fail_reason = s.fail_reason;
  out.pass_at = s.pass_at;
  out.finish_at = s.finish_at;
  out.estimated_cost = s.estimated_cost;
  out.is_read = s.is_read;
  out.settlement_amount = s.settlement_amount;
  out.product_snap = s.product_snap;
  out.product_photo_snap = s.product_photo_snap;
  out.submit_at = s.submit_at;
  co_return out;
}

}  // namespace talent::selection
