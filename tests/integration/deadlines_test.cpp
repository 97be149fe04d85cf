/*
 * Tests the endpoint that works out a task's automatic deadline: an event time plus a number of
 * hours from the info_auto_task row that the task's project points to. A test logs a talent in,
 * seeds hours, project, task and event rows through SQL, and then asks over HTTP with AutoTime.
 * The answer is checked first, and Stored then reads the deadline column back from the database.
 * The seeding must come before the question, because the endpoint follows the chain from task to
 * project to hours and then looks for the event row.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "task_rows.h"

namespace talent::testing {
namespace {

const char* kAutoTime = "/vorsee/c/t/p/get-auto-time";
// The one body expected for a failed lookup, whichever link of the chain is missing. A foreign
// task and a nonexistent one therefore look the same to the caller.
const OJson kNoTask = {{"code", -2}, {"msg", "Get task message failed"}, {"data", nullptr}};

// An info_auto_task row whose columns all differ, so that a wrong column shows.
int64_t PutHours(int64_t script, int64_t draft_mv, int64_t draft_pic, int64_t link, int64_t close) {
  const int64_t id = std::stoll(UniqueNumber());
  // The columns list draft_pic before draft_mv, the reverse of the parameters, so the bound values
  // are swapped to match. Keep both orders in step when adding a column.
  SqlExec(
      "INSERT INTO info_auto_task (auto_task_id, draft_default_in_pic, draft_default_in_mv, "
      "script_default, link_breach, case_close_default) VALUES (?, ?, ?, ?, ?, ?)",
      {db::V(id), db::V(draft_pic), db::V(draft_mv), db::V(script), db::V(link), db::V(close)});
  return id;
}

// Ties the project to an hours id without checking that such a row exists. The refusal test uses
// this to build a project that points to no hours row.
TaskRow TaskWithHours(const std::string& talent_id, int64_t auto_task_id) {
  ProjectRow project;
  project.auto_task_id = auto_task_id;
  return PutProjectAndTask(talent_id, {}, project);
}

OJson AutoTime(const Caller& caller, const std::string& task_id, int type) {
  // The id is kept as a string in TaskRow but sent as a JSON number; std::stoll throws if it does
  // not start with digits.
  return Body(caller.PostJson(kAutoTime, {{"task_id", std::stoll(task_id)}, {"type", type}}));
}

// Gives nullopt for a NULL column, but also when the query matches no row or several. A check for
// nullopt means "not written" only if the test has put exactly one matching row there.
std::optional<std::string> Stored(const std::string& sql, const db::Value& id) {
  const auto rows = Sql(sql, {id});
  if (rows.size() != 1 || db::IsNull(rows[0].at(0))) return std::nullopt;
  return db::AsDateTime(rows[0].at(0))->ToString();
}

// Adds a version that is always submitted and returns the id that the caller later uses to find
// the row. A null reject_at or agree_at is stored as SQL NULL. The table name goes into the SQL
// text, as a placeholder cannot stand for an identifier, so pass fixed names.
int64_t InsertVersion(const std::string& table, const std::string& task_id, int review, int ok,
                      const char* reject_at, const char* agree_at) {
  return SqlInsert(
      "INSERT INTO " + table +
          " (task_id, is_submit, is_review, is_ok, reject_at, agree_at) VALUES (?, 1, ?, ?, ?, ?)",
      {db::V(task_id), db::V(review), db::V(ok),
       reject_at ? db::V(At(reject_at)) : db::Value(db::Null{}),
       agree_at ? db::V(At(agree_at)) : db::Value(db::Null{})});
}

TEST(Deadlines, EveryEventTypeUsesItsRowHoursAndColumn) {
  // The hours are all different, so each deadline shows which column was used. Type 3 adds the 2
  // draft_mv hours to an approval at 08:00 on day 20 and gives 10:00, while type 6 adds the 3
  // draft_pic hours to a rejection on day 10 and gives 11:00.
  const auto caller = Env::Get().Login(Env::UniqueCode("dl"));
  const int64_t hours = PutHours(/*script*/ 72, /*draft_mv*/ 2, /*draft_pic*/ 3, /*link*/ 4,
                                 /*close*/ 5);
  // The write_col is not always named after the row it sits on: type 3 starts from a script row
  // and stores the sketch deadline there.
  struct Case {
    int type;
    const char* table;
    const char* id_col;
    const char* write_col;
    const char* expected;
  };
  // Start times: signed 2023-05-01 09:30:00; rejections on day 10, approvals on day 20.
  const std::vector<Case> cases = {
      {1, "vorsee_task_logistics", "logistics_id", "auto_script_break_at", "2023-05-04 09:30:00"},
      {2, "vorssee_script_info", "script_id", "auto_script_break_at", "2023-05-13 08:00:00"},
      {3, "vorssee_script_info", "script_id", "auto_sketch_break_at", "2023-05-20 10:00:00"},
      {4, "vorsee_task_logistics", "logistics_id", "auto_sketch_break_at", "2023-05-01 12:30:00"},
      {5, "vorssee_sketch_info", "sketch_id", "auto_sketch_break_at", "2023-05-10 10:00:00"},
      {6, "vorssee_sketch_info", "sketch_id", "auto_sketch_break_at", "2023-05-10 11:00:00"},
      {7, "vorssee_sketch_info", "sketch_id", "auto_link_break_at", "2023-05-20 12:00:00"},
      {8, "vorssee_link_info", "link_id", "auto_link_break_at", "2023-05-10 12:00:00"},
      {9, "vorssee_link_info", "link_id", "auto_data_break_at", "2023-05-20 13:00:00"},
      {10, "vorssee_data_info", "data_id", "auto_data_break_at", "2023-05-10 13:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const TaskRow task = TaskWithHours(caller.talent_id, hours);
    int64_t event_id = 0;
    // The std::string makes this compare text; two const char pointers would be compared by
    // address.
    if (std::string(c.table) == "vorsee_task_logistics") {
      event_id = SqlInsert("INSERT INTO vorsee_task_logistics (task_id, signed_time) VALUES (?, ?)",
                           {db::V(task.task_id), db::V(At("2023-05-01 09:30:00"))});
    } else if (c.type == 3 || c.type == 7 || c.type == 9) {
      // An older rejected version stands beside the approved one, so taking the wrong row or the
      // wrong time would give a date near day 5 instead of day 20.
      InsertVersion(c.table, task.task_id, 1, 0, "2023-05-05 08:00:00", nullptr);
      event_id = InsertVersion(c.table, task.task_id, 1, 1, nullptr, "2023-05-20 08:00:00");
    } else {
      // Two reviewed rows and a newer unreviewed one: the later reviewed row counts.
      InsertVersion(c.table, task.task_id, 1, 0, "2023-05-01 08:00:00", nullptr);
      event_id = InsertVersion(c.table, task.task_id, 1, 0, "2023-05-10 08:00:00", nullptr);
      InsertVersion(c.table, task.task_id, 0, 0, "2023-05-15 08:00:00", nullptr);
    }
    const OJson answer = AutoTime(caller, task.task_id, c.type);
    EXPECT_EQ(answer, (OJson{{"code", 0}, {"msg", "success"}, {"data", c.expected}}));
    const std::string read =
        std::string("SELECT ") + c.write_col + " FROM " + c.table + " WHERE " + c.id_col + " = ?";
    EXPECT_EQ(Stored(read, db::V(event_id)), std::optional<std::string>(c.expected));
    // Only the event row is written.
    EXPECT_EQ(SqlInt(std::string("SELECT COUNT(*) FROM ") + c.table + " WHERE task_id = ? AND " +
                         c.write_col + " IS NOT NULL",
                     {db::V(task.task_id)}),
              1);
    // Asked again, the same deadline is rewritten.
    EXPECT_EQ(AutoTime(caller, task.task_id, c.type)["data"], c.expected);
  }
}

TEST(Deadlines, ZeroHoursTypesOutOfRangeAndRefusals) {
  const auto caller = Env::Get().Login(Env::UniqueCode("dl"));
  const auto owner = Env::Get().Login(Env::UniqueCode("dl"));
  // Zero is a valid number of hours, not a missing setting: the deadline is then the signing time
  // itself.
  const int64_t zero = PutHours(0, 0, 0, 0, 0);
  const TaskRow task = TaskWithHours(caller.talent_id, zero);
  SqlExec("INSERT INTO vorsee_task_logistics (task_id, signed_time) VALUES (?, ?)",
          {db::V(task.task_id), db::V(At("2023-05-01 09:30:00"))});
  EXPECT_EQ(AutoTime(caller, task.task_id, 1)["data"], "2023-05-01 09:30:00");

  // Out of range: the current time, nothing written.
  for (const int type : {0, 11}) {
    SCOPED_TRACE(type);
    const OJson answer = AutoTime(caller, task.task_id, type);
    ExpectAnswer(answer, 0, "success");
    const auto now = db::DateTime::Parse(answer["data"].get<std::string>());
    ASSERT_TRUE(now.has_value()) << answer.dump();
    // All seeded times lie in 2023, so a date from 2024 on cannot come from a fixture.
    EXPECT_GE(*now, At("2024-01-01 00:00:00"));
    // Checks the sketch column because the type 1 request above has already filled
    // auto_script_break_at on this row.
    EXPECT_EQ(Stored("SELECT auto_sketch_break_at FROM vorsee_task_logistics WHERE task_id = ?",
                     db::V(task.task_id)),
              std::nullopt);
  }

  const TaskRow foreign = TaskWithHours(owner.talent_id, zero);
  SqlExec("INSERT INTO vorsee_task_logistics (task_id, signed_time) VALUES (?, ?)",
          {db::V(foreign.task_id), db::V(At("2023-05-01 09:30:00"))});
  // The project id is a fresh number for which no project row is inserted, so the chain breaks at
  // its first step.
  TaskRow no_project;
  no_project.project_id = UniqueNumber();
  no_project.talent_id = caller.talent_id;
  PutTask(no_project);
  const TaskRow no_hours = TaskWithHours(caller.talent_id, std::stoll(UniqueNumber()));
  const TaskRow no_logistics = TaskWithHours(caller.talent_id, zero);
  const TaskRow unsigned_sample = TaskWithHours(caller.talent_id, zero);
  SqlExec("INSERT INTO vorsee_task_logistics (task_id) VALUES (?)",
          {db::V(unsigned_sample.task_id)});
  // One row serves two cases: it is reviewed but not approved, which fails type 3, and it has no
  // reject_at, which fails type 2.
  InsertVersion("vorssee_script_info", task.task_id, 1, 0, nullptr, nullptr);

  struct Case {
    const char* name;
    std::string task_id;
    int type;
  };
  // Two cases use type 0, which succeeds on a complete task. Their refusal shows that the project
  // and hours are looked up even when the type is out of range.
  const std::vector<Case> cases = {
      {"another talent's task", foreign.task_id, 1},
      {"no such task", UniqueNumber(), 1},
      {"no project", no_project.task_id, 0},
      {"no info_auto_task row", no_hours.task_id, 0},
      {"no logistics row", no_logistics.task_id, 4},
      {"no approved script", task.task_id, 3},
      {"no reviewed sketch", task.task_id, 5},
      {"reviewed script without reject_at", task.task_id, 2},
      {"sample not signed for", unsigned_sample.task_id, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AutoTime(caller, c.task_id, c.type), kNoTask);
  }
  // The foreign row was complete, with hours and a signing time, so ownership alone explains the
  // refusal, and nothing may have been stored on it.
  EXPECT_EQ(Stored("SELECT auto_script_break_at FROM vorsee_task_logistics WHERE task_id = ?",
                   db::V(foreign.task_id)),
            std::nullopt);
  EXPECT_NE(Env::Get().server().StderrText().find("GetMessage error:"), std::string::npos);

  // A task_id that is not a number is refused as a parameter error, with code -1 rather than the
  // -2 of a failed lookup.
  EXPECT_EQ(Body(caller.PostForm(kAutoTime, "task_id=abc&type=1")),
            (OJson{{"code", -1}, {"msg", "params error"}, {"data", nullptr}}));
}

}  // namespace
}  // namespace talent::testing
