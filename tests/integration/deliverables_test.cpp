/*
 * Tests how a talent saves, submits and reads back the four deliverables of a task: script,
 * sketch, link and data. A save writes an unsubmitted version and a status on the task; a submit
 * then marks that version, moves the task's stage and adds a log line and a message. The tests
 * drive these steps over HTTP as a logged-in caller and check the tables through SQL. They share
 * one database, so queries are narrowed by a fresh talent or task, with one check for orphaned
 * pictures that spans the whole table.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "task_rows.h"

namespace talent::testing {
namespace {

// The script and sketch endpoints are posted to with both JSON and form bodies below, so the two
// encodings must keep leading to the same result.
const char* kAddScript = "/vorsee/c/t/p/add-task-script";
const char* kAddSketch = "/vorsee/c/t/p/add-task-sketch";
const char* kAddLink = "/vorsee/c/t/p/add-task-link";
const char* kAddData = "/vorsee/c/t/p/add-task-data";

// Saves and submits answer with this, and so do the read endpoints when they have nothing to show.
// Success with null data therefore does not prove that the task exists.
const OJson kSuccess = {{"code", 0}, {"msg", "success"}, {"data", nullptr}};

// The extra text is appended to the WHERE clause as it stands, so it must begin with a space and
// AND.
int64_t Count(const std::string& table, const std::string& task_id, const std::string& extra = "") {
  return SqlInt("SELECT COUNT(*) FROM " + table + " WHERE task_id = ?" + extra, {db::V(task_id)});
}

// The column name becomes part of the SQL text, so pass a fixed name and never outside input.
int64_t TaskInt(const std::string& task_id, const std::string& column) {
  return SqlInt("SELECT " + column + " FROM vorsee_task_info WHERE task_id = ?", {db::V(task_id)});
}

TEST(Deliverables, ScriptSavedTwiceThenSubmitted) {
  // A fresh login per test keeps the counts by talent_id exact, since no other test's messages
  // belong to this talent.
  const auto caller = Env::Get().Login(Env::UniqueCode("dv"));
  ProjectRow project;
  project.project_name = "脚本项目";
  TaskRow task;
  task.task_stage = 7;
  task = PutProjectAndTask(caller.talent_id, task, project);

  EXPECT_EQ(Body(caller.PostJson(kAddScript,
                                 {{"task_id", task.task_id}, {"title", "t1"}, {"content", "c1"}})),
            kSuccess);
  EXPECT_EQ(TaskInt(task.task_id, "script_status"), 2);
  // The second save goes through a form body and must overwrite the first draft, leaving one row
  // that holds t2 and c2.
  EXPECT_EQ(Body(caller.PostForm(kAddScript, "task_id=" + task.task_id + "&title=t2&content=c2")),
            kSuccess);
  const auto rows =
      Sql("SELECT title, content, is_submit, is_review, is_ok FROM vorssee_script_info WHERE "
          "task_id = ?",
          {db::V(task.task_id)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(db::AsString(rows[0].at(0)), "t2");
  EXPECT_EQ(db::AsString(rows[0].at(1)), "c2");
  EXPECT_EQ(TaskInt(task.task_id, "script_status"), 2);

  // The version under way: the unsubmitted one, keys in alphabetical order.
  OJson under_way =
      Body(caller.Get("/vorsee/c/t/g/get-unsubmit-task-script?task_id=" + task.task_id));
  // The keys are compared as a vector, so their order counts as well as their names.
  ExpectAnswer(under_way, 0, "success");
  EXPECT_EQ(Keys(under_way["data"]),
            (std::vector<std::string>{"agree_at", "auto_agree_at", "auto_script_break_at",
                                      "auto_sketch_break_at", "content", "create_at", "is_ok",
                                      "is_review", "is_submit", "reject_at", "revise_opinion",
                                      "script_id", "submit_at", "task_id", "title"}));
  EXPECT_EQ(under_way["data"]["title"], "t2");
  EXPECT_EQ(under_way["data"]["submit_at"], nullptr);

  // Submitting is a GET that changes state: it stamps submit_at, moves the stage from 7 to 8 and
  // leaves script_status at the 2 set by the save.
  EXPECT_EQ(Body(caller.Get("/vorsee/c/t/g/submit-task-script?task_id=" + task.task_id)), kSuccess);
  EXPECT_EQ(
      Count("vorssee_script_info", task.task_id, " AND is_submit = 1 AND submit_at IS NOT NULL"),
      1);
  EXPECT_EQ(TaskInt(task.task_id, "task_stage"), 8);
  EXPECT_EQ(TaskInt(task.task_id, "script_status"), 2);
  EXPECT_EQ(
      SqlText("SELECT content FROM vorssee_task_log WHERE task_id = ?", {db::V(task.task_id)}),
      "上传脚本");
  // The message carries the project's name, which is why this test sets project_name before
  // creating the task.
  const auto message =
      Sql("SELECT message_id, message_type, project_name, is_readed, is_deleted "
          "FROM vorssee_message_info WHERE talent_id = ?",
          {db::V(caller.talent_id)});
  ASSERT_EQ(message.size(), 1u);
  EXPECT_EQ(db::AsInt(message[0].at(0)), 10);
  EXPECT_EQ(db::AsInt(message[0].at(1)), 2);
  EXPECT_EQ(db::AsString(message[0].at(2)), "脚本项目");
  // The sum is zero when neither flag is set, so a new message counts as unread and not deleted.
  EXPECT_EQ(db::AsInt(message[0].at(3)) + db::AsInt(message[0].at(4)), 0);

  // Nothing left to submit: a second submit changes nothing.
  SqlExec("UPDATE vorsee_task_info SET task_stage = 7 WHERE task_id = ?", {db::V(task.task_id)});
  // The stage was put back to 7 by hand, so a submit that wrongly advanced it would show as 8. The
  // log still holds the one line from the first submit.
  EXPECT_EQ(Body(caller.Get("/vorsee/c/t/g/submit-task-script?task_id=" + task.task_id)), kSuccess);
  EXPECT_EQ(TaskInt(task.task_id, "task_stage"), 7);
  EXPECT_EQ(Count("vorssee_task_log", task.task_id), 1);
}

TEST(Deliverables, EachSubmitMovesItsStageWithItsLogAndMessage) {
  const auto caller = Env::Get().Login(Env::UniqueCode("dv"));
  // The name does double duty: it labels the trace and completes the submit URL, so it must match
  // the endpoint's spelling.
  struct Case {
    const char* name;
    const char* save_url;
    OJson save;
    const char* table;
    const char* status;
    int stage;
    const char* log;
    int message_id;
  };
  // The like_number is given as a string on purpose of coverage: numbers must be accepted in
  // either JSON form.
  const std::vector<Case> cases = {
      {"sketch",
       kAddSketch,
       {{"title", "s"}, {"type", 2}, {"content", "c"}, {"photo_url", "a"}},
       "vorssee_sketch_info",
       "sketch_status",
       10,
       "上传初稿",
       11},
      {"link",
       kAddLink,
       {{"link_url", "https://post/1"}, {"photo_url", "shot.png"}},
       "vorssee_link_info",
       "link_status",
       12,
       "上传链接",
       12},
      {"data",
       kAddData,
       {{"play_number", 10},
        {"like_number", "2"},
        {"comment_number", 3},
        {"collect_number", 4},
        {"photo_url", "d.png"}},
       "vorssee_data_info",
       "data_status",
       14,
       "上传数据",
       13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRow task;
    // Starting all four statuses at 3 shows the other branch of a save: the status becomes 4 here,
    // whereas the script test above ends at 2.
    task.script_status = task.sketch_status = task.link_status = task.data_status = 3;
    task = PutProjectAndTask(caller.talent_id, task);
    // The task exists only from this point, so its id is added to a copy of the table's payload.
    OJson save = c.save;
    save["task_id"] = task.task_id;
    EXPECT_EQ(Body(caller.PostJson(c.save_url, save)), kSuccess);
    EXPECT_EQ(TaskInt(task.task_id, c.status), 4);
    const std::string submit =
        std::string("/vorsee/c/t/g/submit-task-") + c.name + "?task_id=" + task.task_id;
    EXPECT_EQ(Body(caller.Get(submit)), kSuccess);
    // The tasks all start at the same default stage, yet end at 10, 12 or 14. A submit sets the
    // stage of its own deliverable and does not count up from the current one.
    EXPECT_EQ(TaskInt(task.task_id, "task_stage"), c.stage);
    EXPECT_EQ(Count(c.table, task.task_id, " AND is_submit = 1"), 1);
    EXPECT_EQ(
        SqlText("SELECT content FROM vorssee_task_log WHERE task_id = ?", {db::V(task.task_id)}),
        c.log);
    // The three cases share one talent, so the message_id is needed to tell their messages apart.
    EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM vorssee_message_info WHERE talent_id = ? AND "
                     "message_id = ?",
                     {db::V(caller.talent_id), db::V(c.message_id)}),
              1);
  }
  const auto data =
      Sql("SELECT play_number, like_number, comment_number, collect_number, photo_url "
          "FROM vorssee_data_info d JOIN vorsee_task_info t ON t.task_id = d.task_id "
          "WHERE t.talent_id = ?",
          {db::V(caller.talent_id)});
  // Three tasks belong to this talent, but the join leaves one row because only the last case
  // saved data.
  ASSERT_EQ(data.size(), 1u);
  // Packs four columns into one number so that a swap shows: 10, 2, 3 and 4 give 10000 + 200 + 30
  // + 4 = 10234.
  EXPECT_EQ(db::AsInt(data[0].at(0)) * 1000 + db::AsInt(data[0].at(1)) * 100 +
                db::AsInt(data[0].at(2)) * 10 + db::AsInt(data[0].at(3)),
            10234);
  EXPECT_EQ(db::AsString(data[0].at(4)), "d.png");
}

// Saving a link again replaces the row instead of updating it: one row remains, but under a new
// link_id. An id read before the second save is therefore stale.
TEST(Deliverables, LinkSavedTwiceGetsANewRow) {
  const auto caller = Env::Get().Login(Env::UniqueCode("dv"));
  const TaskRow task = PutProjectAndTask(caller.talent_id);
  // Queries afresh at each call, so the same lambda gives the ids before and after the second
  // save.
  const auto link_ids = [&] {
    std::vector<int64_t> ids;
    for (const auto& row :
         Sql("SELECT link_id FROM vorssee_link_info WHERE task_id = ?", {db::V(task.task_id)}))
      ids.push_back(db::AsInt(row.at(0)));
    return ids;
  };
  EXPECT_EQ(Body(caller.PostJson(kAddLink, {{"task_id", task.task_id}, {"link_url", "u1"}})),
            kSuccess);
  const auto first = link_ids();
  EXPECT_EQ(Body(caller.PostJson(kAddLink, {{"task_id", task.task_id}, {"link_url", "u2"}})),
            kSuccess);
  const auto second = link_ids();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0], second[0]);
  OJson under_way =
      Body(caller.Get("/vorsee/c/t/g/get-unsubmit-task-link?task_id=" + task.task_id));
  EXPECT_EQ(under_way["data"]["link_url"], "u2");
  // The read endpoint must return the id of the replacement row, not the one that was removed.
  EXPECT_EQ(under_way["data"]["link_id"], second[0]);
}

TEST(Deliverables, SketchPicturesAreReplacedAndCarryTheType) {
  const auto caller = Env::Get().Login(Env::UniqueCode("dv"));
  const TaskRow task = PutProjectAndTask(caller.talent_id);
  // Ordering by p.id gives the pictures in the order they were inserted, which the index checks
  // below rely on.
  const auto pictures = [&] {
    return Sql(
        "SELECT p.photo_url, p.symbol FROM vorssee_sketch_photo p JOIN vorssee_sketch_info s "
        "ON s.sketch_id = p.sketch_id WHERE s.task_id = ? ORDER BY p.id",
        {db::V(task.task_id)});
  };
  EXPECT_EQ(Body(caller.PostJson(kAddSketch, {{"task_id", task.task_id},
                                              {"title", "s1"},
                                              {"type", 1},
                                              {"content", "c"},
                                              {"photo_url", "a.png,b.png"}})),
            kSuccess);
  // The photo_url "a.png,b.png" is split at the comma into two rows, and both carry the sketch's
  // type, 1, as their symbol.
  auto first = pictures();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(db::AsString(first[1].at(0)), "b.png");
  EXPECT_EQ(db::AsInt(first[0].at(1)), 1);
  EXPECT_EQ(db::AsInt(first[1].at(1)), 1);

  EXPECT_EQ(Body(caller.PostForm(kAddSketch, "task_id=" + task.task_id +
                                                 "&title=s2&type=2&content=c&photo_url=c.png")),
            kSuccess);
  // The new save replaces the whole set of pictures rather than adding to it, and the symbol
  // follows the new type, 2.
  auto second = pictures();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(db::AsString(second[0].at(0)), "c.png");
  EXPECT_EQ(db::AsInt(second[0].at(1)), 2);
  EXPECT_EQ(Count("vorssee_sketch_info", task.task_id), 1);
  // Looks for pictures whose sketch no longer exists. It covers the whole table, so a test that
  // leaves an orphaned picture behind would make this one fail too.
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM vorssee_sketch_photo WHERE sketch_id NOT IN "
                   "(SELECT sketch_id FROM vorssee_sketch_info)",
                   {}),
            0);

  OJson under_way =
      Body(caller.Get("/vorsee/c/t/g/get-unsubmit-task-sketch?task_id=" + task.task_id));
  ExpectAnswer(under_way, 0, "success");
  // Unlike the script answer, these keys are not alphabetical: they start with sketch_id and end
  // with the nested Photo list.
  EXPECT_EQ(Keys(under_way["data"]),
            (std::vector<std::string>{
                "sketch_id", "task_id", "title", "type", "content", "revise_opinion", "is_submit",
                "is_review", "is_ok", "create_at", "agree_at", "reject_at", "submit_at",
                "auto_agree_at", "auto_link_break_at", "auto_sketch_break_at", "Photo"}));
  ASSERT_EQ(under_way["data"]["Photo"].size(), 1u);
  EXPECT_EQ(Keys(under_way["data"]["Photo"][0]),
            (std::vector<std::string>{"id", "sketch_id", "photo_url", "photo_uid", "symbol",
                                      "create_at"}));
  EXPECT_EQ(under_way["data"]["Photo"][0]["symbol"], 2);
}

TEST(Deliverables, ReviewedVersionsInSubmissionOrder) {
  const auto caller = Env::Get().Login(Env::UniqueCode("dv"));
  const TaskRow task = PutProjectAndTask(caller.talent_id);
  // Takes the submit and review flags separately, so that a version can be submitted and still
  // await review.
  const auto put_script = [&](const char* title, int submit, int review, const char* submit_at) {
    SqlExec(
        "INSERT INTO vorssee_script_info (task_id, title, is_submit, is_review, submit_at) "
        "VALUES (?, ?, ?, ?, ?)",
        {db::V(task.task_id), db::V(title), db::V(submit), db::V(review), db::V(At(submit_at))});
  };
  // The later version is inserted first, so sorting by row id would give the wrong order;
  // submit_at must decide. The third version is submitted but not reviewed and must be left out,
  // which makes two results.
  put_script("later", 1, 1, "2023-05-03 10:00:00");
  put_script("earlier", 1, 1, "2023-05-01 10:00:00");
  put_script("waiting", 1, 0, "2023-05-04 10:00:00");
  OJson scripts = Body(caller.Get("/vorsee/c/t/g/get-task-script?task_id=" + task.task_id));
  ExpectAnswer(scripts, 0, "success");
  ASSERT_EQ(scripts["data"].size(), 2u);
  EXPECT_EQ(scripts["data"][0]["title"], "earlier");
  EXPECT_EQ(scripts["data"][1]["title"], "later");
  EXPECT_EQ(scripts["data"][0]["submit_at"], "2023-05-01 10:00:00");
  EXPECT_EQ(Keys(scripts["data"][0]).front(), "agree_at");

  SqlExec(
      "INSERT INTO vorssee_sketch_info (task_id, title, is_submit, is_review, submit_at) "
      "VALUES (?, 'a', 1, 1, '2023-05-01 10:00:00'), (?, 'b', 1, 1, '2023-05-02 10:00:00')",
      {db::V(task.task_id), db::V(task.task_id)});
  // The lowest id is taken as sketch 'a', which was inserted first and also has the earlier
  // submit_at. Both pictures go to it, so it must be the first entry in the answer.
  const auto sketch_ids =
      Sql("SELECT sketch_id FROM vorssee_sketch_info WHERE task_id = ? "
          "ORDER BY sketch_id",
          {db::V(task.task_id)});
  SqlExec(
      "INSERT INTO vorssee_sketch_photo (sketch_id, photo_url, symbol) VALUES (?, 'p1', 1), "
      "(?, 'p2', 1)",
      {sketch_ids[0].at(0), sketch_ids[0].at(0)});
  OJson sketches = Body(caller.Get("/vorsee/c/t/g/get-task-sketch?task_id=" + task.task_id));
  ExpectAnswer(sketches, 0, "success");
  ASSERT_EQ(sketches["data"].size(), 2u);
  EXPECT_EQ(sketches["data"][0]["Photo"].size(), 2u);
  // A sketch without pictures answers null, not an empty list.
  EXPECT_EQ(sketches["data"][1]["Photo"], nullptr);

  // Nothing was saved for these two kinds, so both reads give success with null data. The loop
  // variable is a std::string so that the URL can be joined with +.
  for (const std::string kind : {"link", "data"}) {
    EXPECT_EQ(Body(caller.Get("/vorsee/c/t/g/get-task-" + kind + "?task_id=" + task.task_id)),
              kSuccess);
    EXPECT_EQ(
        Body(caller.Get("/vorsee/c/t/g/get-unsubmit-task-" + kind + "?task_id=" + task.task_id)),
        kSuccess);
  }
}

// A submit with no draft still has an effect: it may lift a default recorded on the task. Sketch
// lifts types 3 and 9 and data lifts 7, while script leaves 3 and link leaves 7.
TEST(Deliverables, SubmitWithNothingSavedClearsOnlyItsFamilysDefault) {
  const auto caller = Env::Get().Login(Env::UniqueCode("dv"));
  struct Case {
    const char* name;
    const char* submit;
    int default_type;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"sketch clears 9", "submit-task-sketch", 9, true},
      {"sketch clears 3", "submit-task-sketch", 3, true},
      {"script leaves 3", "submit-task-script", 3, false},
      {"data clears 7", "submit-task-data", 7, true},
      {"link leaves 7", "submit-task-link", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRow task;
    task.task_stage = 9;
    task.cur_default_type = c.default_type;
    task.all_payment = 300.5;
    task.real_payment = 150;
    task.err_break_rate = 50;
    task = PutProjectAndTask(caller.talent_id, task);
    // The four contracts cover the statuses that change and the one that must not: a clear turns
    // 1, 3 and 4 into 2 and leaves 5 alone.
    SqlExec(
        "INSERT INTO vorsee_contract_info (task_id, default_status) VALUES (?, 1), (?, 3), "
        "(?, 4), (?, 5)",
        {db::V(task.task_id), db::V(task.task_id), db::V(task.task_id), db::V(task.task_id)});

    EXPECT_EQ(
        Body(caller.Get(std::string("/vorsee/c/t/g/") + c.submit + "?task_id=" + task.task_id)),
        kSuccess);
    const auto row = Sql(
        "SELECT cur_default_type, real_payment, err_break_rate, task_stage FROM vorsee_task_info "
        "WHERE task_id = ?",
        {db::V(task.task_id)});
    EXPECT_EQ(db::AsInt(row[0].at(0)), c.cleared ? 0 : c.default_type);
    // Clearing restores the full payment, so 150 becomes the 300.5 of all_payment; otherwise the
    // reduced amount stays. Both values are exact in binary, so comparing them with == holds.
    EXPECT_EQ(db::AsDouble(row[0].at(1)), c.cleared ? 300.5 : 150);
    EXPECT_EQ(db::AsInt(row[0].at(2)), c.cleared ? 0 : 50);
    // With no version to submit, the stage stays at 9 and no log line is written, even when the
    // default is cleared.
    EXPECT_EQ(db::AsInt(row[0].at(3)), 9);
    EXPECT_EQ(Count("vorsee_contract_info", task.task_id, " AND default_status = 2"),
              c.cleared ? 3 : 0);
    EXPECT_EQ(Count("vorsee_contract_info", task.task_id, " AND default_status = 5"), 1);
    EXPECT_EQ(Count("vorssee_task_log", task.task_id), 0);
  }
}

TEST(Deliverables, AnotherTalentsTaskIsAnsweredAsNoTask) {
  const auto caller = Env::Get().Login(Env::UniqueCode("dv"));
  const auto owner = Env::Get().Login(Env::UniqueCode("dv"));
  // The foreign task is given something for each endpoint to spoil: a draft to submit, reviewed
  // rows to read and a default of 9, which a sketch submit would clear for its owner.
  TaskRow foreign;
  foreign.script_status = foreign.sketch_status = foreign.link_status = foreign.data_status = 2;
  foreign.cur_default_type = 9;
  foreign = PutProjectAndTask(owner.talent_id, foreign);
  SqlExec(
      "INSERT INTO vorssee_script_info (task_id, title, is_submit, is_review) VALUES "
      "(?, 'draft', 0, 0), (?, 'seen', 1, 1)",
      {db::V(foreign.task_id), db::V(foreign.task_id)});
  SqlExec(
      "INSERT INTO vorssee_link_info (task_id, link_url, is_submit, is_review) VALUES "
      "(?, 'seen', 1, 1)",
      {db::V(foreign.task_id)});
  const std::string missing = UniqueNumber();

  // A foreign task and an unused id run through the same checks, so the answers must not reveal
  // which of the two exists.
  for (const std::string& task_id : {foreign.task_id, missing}) {
    SCOPED_TRACE(task_id);
    const OJson no_task = {{"code", -5}, {"msg", "Get task info failed"}, {"data", nullptr}};
    EXPECT_EQ(Body(caller.PostJson(kAddScript, {{"task_id", task_id}, {"title", "x"}})), no_task);
    EXPECT_EQ(Body(caller.PostJson(kAddSketch, {{"task_id", task_id}, {"photo_url", "p"}})),
              no_task);
    EXPECT_EQ(Body(caller.PostJson(kAddLink, {{"task_id", task_id}})), no_task);
    EXPECT_EQ(Body(caller.PostJson(kAddData, {{"task_id", task_id}})), no_task);
    for (const std::string kind : {"script", "sketch", "link", "data"}) {
      SCOPED_TRACE(kind);
      // The refusal differs by endpoint: saves answer -5, submits answer -1, and reads give plain
      // success with null data.
      EXPECT_EQ(Body(caller.Get("/vorsee/c/t/g/submit-task-" + kind + "?task_id=" + task_id)),
                (OJson{{"code", -1}, {"msg", "VorseeTaskInfo find failed"}, {"data", nullptr}}));
      EXPECT_EQ(Body(caller.Get("/vorsee/c/t/g/get-task-" + kind + "?task_id=" + task_id)),
                kSuccess);
      EXPECT_EQ(Body(caller.Get("/vorsee/c/t/g/get-unsubmit-task-" + kind + "?task_id=" + task_id)),
                kSuccess);
    }
  }
  // The draft and the reviewed script are both still there, and one of them is submitted, so the
  // draft was neither replaced nor sent.
  EXPECT_EQ(Count("vorssee_script_info", foreign.task_id), 2);
  EXPECT_EQ(Count("vorssee_script_info", missing), 0);
  EXPECT_EQ(Count("vorssee_sketch_info", foreign.task_id) + Count("vorssee_data_info", missing), 0);
  EXPECT_EQ(Count("vorssee_script_info", foreign.task_id, " AND is_submit = 1"), 1);
  EXPECT_EQ(TaskInt(foreign.task_id, "cur_default_type"), 9);
  EXPECT_EQ(TaskInt(foreign.task_id, "task_stage"), 1);
  // The owner sees what the caller could not.
  EXPECT_EQ(
      Body(owner.Get("/vorsee/c/t/g/get-task-link?task_id=" + foreign.task_id))["data"].size(), 1u);
}

}  // namespace
}  // namespace talent::testing
