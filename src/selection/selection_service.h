#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/task.h"
#include "db/pool.h"
#include "db/value.h"
#include "frame/context.h"
#include "frame/envelope.h"
#include "model/tables.h"

// Selection tasks: the selection square, sign-up with team rewards and
// samples, the talent's selection-task workspace and the assignment upload.
namespace talent::selection {

using frame::Context;
using frame::TalentHttpResult;

// selection_square.cpp

Task<TalentHttpResult> GetSelectionList(Context& ctx);
Task<TalentHttpResult> GetSelectionDetail(Context& ctx);

// One selection with its brief files, example files and platform; the detail
// view, also read by the sign-up and the selection-task detail.
struct SelectionDetail {
  model::VorsseeSelectionInfo selection;
  std::vector<model::VorsseeSecBrief> briefs;
  std::vector<model::VorsseeSecExample> examples;
  std::optional<model::InfoThirdPlatform> platform;

  frame::Json ToJson() const;
};

// Nullopt when no selection has that id.
Task<Result<std::optional<SelectionDetail>>> ReadSelectionDetail(Context& ctx,
                                                                 std::string selection_id);

// The same in two hand-overs, so a caller can add reads of its own to the
// first: the reads that need only the selection id (the selection, its brief
// and example files), then, from their results at `first` in `results`, the
// detail with its platform read.
inline constexpr size_t kSelectionDetailReads = 3;
std::vector<db::Statement> SelectionDetailReads(db::Statements& ex,
                                                const std::string& selection_id);
Task<Result<std::optional<SelectionDetail>>> FinishSelectionDetail(
    Context& ctx, std::vector<Result<db::Rows>>& results, size_t first = 0);

// signup.cpp

Task<TalentHttpResult> IsSignUpSecTask(Context& ctx);
Task<TalentHttpResult> SignUpSecTask(Context& ctx);

// work_space.cpp

Task<TalentHttpResult> GetExeSecTaskList(Context& ctx);
Task<TalentHttpResult> GetSecTaskDetail(Context& ctx);

// The system list: the caller's selection tasks of one stage group (1 all,
// 2 signed up, 3 executing, 4 ended; any other group lists nothing), as
// {count, sec_task}. The error carries the text the system envelope answers.
Task<Result<frame::JsonText>> ListSecTask(Context& ctx, int64_t stage_group);

// Sets the stage and assignment status of one selection task (no row is not
// an error).
Task<Status> UpdateStageAndStatus(db::Statements& ex, std::string task_id, int64_t stage,
                                  uint64_t assignment_status);

// The selection view of a selection task's selection.
struct ListSelectionSql {
  std::string selection_name;
  std::string selection_id;
  int64_t product_id = 0;
  int64_t content_type = 0;
  int64_t selection_status = 0;
  int64_t selection_form = 0;  // no such column: stays 0
  int64_t platform = 0;
  int64_t sample_form = 0;  // no such column: stays 0
  std::string sample_num;
  std::optional<db::DateTime> task_ddl;
  std::string detail;
  std::string enterprise_id;
  std::optional<db::DateTime> created_at;
  std::optional<db::DateTime> updated_at;
  int64_t fail_reason = 0;
  std::optional<db::DateTime> pass_at;
  std::optional<db::DateTime> finish_at;
  double estimated_cost = 0;
  int64_t is_read = 0;
  double settlement_amount = 0;
  std::string product_snap;
  std::string product_photo_snap;
  std::optional<db::DateTime> submit_at;
};

// Fails when the task or its selection does not exist.
Task<Result<ListSelectionSql>> GetDetailByTaskId(db::Statements& ex, std::string task_id);

// assignment.cpp

// The upload request; absent keys keep these defaults. The review keys
// (revise_opinion, is_submit, is_review, is_ok, agree_at, reject_at) must read
// as their types but are not stored: a new assignment always starts submitted
// and unreviewed.
struct AddAssignmentReq {
  std::string task_id;
  std::string link_url;
  std::string photo_url;
  std::string revise_opinion;
  int64_t is_submit = 1;
  int64_t is_review = 0;
  int64_t is_ok = 0;
  std::optional<db::DateTime> create_at;
  std::optional<db::DateTime> submit_at;
  std::optional<db::DateTime> agree_at;
  std::optional<db::DateTime> reject_at;
};

// Reads the request from any source; the error is the first unreadable key.
Result<AddAssignmentReq> ReadAddAssignmentReq(const frame::Params& params);

// Records an assignment of one of the caller's selection tasks and moves the
// task on; each step is written as it runs (no transaction), the first
// failure ends it.
Task<Status> AddAssignment(Context& ctx, AddAssignmentReq req);

// The reviewed assignments of the caller's selection tasks, earliest
// submission first, as {assignment_list}.
Task<Result<frame::Json>> ListAssignment(Context& ctx);

}  // namespace talent::selection
