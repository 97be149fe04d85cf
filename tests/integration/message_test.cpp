/*
 * Tests the message box and the task log from both sides: rows are written directly or through the
 * system:: functions, then read and changed through the HTTP calls of logged-in callers.
 * PutMessage and PutLog arrange rows with chosen times, Body and ExpectSuccess check the answers,
 * and Flag looks at columns the list does not reveal. Each test logs in with fresh codes and
 * mostly uses fresh task ids, as rows stay behind in the shared database. Much of the checking
 * concerns whose rows a caller may see or change.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dao/tables.h"
#include "harness.h"
#include "system/message_service.h"

namespace talent::testing {
namespace {

using OJson = nlohmann::ordered_json;

// The member order of a list entry, compared as a sequence, so a reordered answer fails even when
// its values are right.
const std::vector<std::string> kMessageKeys = {"id",        "message_id",   "message_type",
                                               "talent_id", "project_name", "created_at",
                                               "is_readed", "is_deleted"};
const std::vector<std::string> kLogKeys = {"log_id", "task_id", "content", "log_at"};

// Key order matters to the client, so answers are parsed keeping it.
OJson Body(const HttpReply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return OJson::parse(r.body);
}

// `text` must be a valid date and time, because the parsed result is dereferenced at once.
db::DateTime At(const std::string& text) { return *db::DateTime::Parse(text); }

// A message row arranged directly; returns its row id.
int64_t PutMessage(const std::string& talent_id, int message_id, const std::string& created_at,
                   int is_readed = 0, int is_deleted = 0) {
  // Message type 2 is fixed and the project name follows from message_id, so 12 gives
  // "project-12", which the list test expects.
  const auto& c = dao::VorsseeMessageInfo.C;
  const auto r = Await(dao::VorsseeMessageInfo.Ctx(Env::Get().db())
                           .Insert({{c.MessageId, db::V(message_id)},
                                    {c.MessageType, db::V(2)},
                                    {c.TalentId, db::V(talent_id)},
                                    {c.ProjectName, db::V("project-" + std::to_string(message_id))},
                                    {c.CreatedAt, db::V(At(created_at))},
                                    {c.IsReaded, db::V(is_readed)},
                                    {c.IsDeleted, db::V(is_deleted)}}));
  // Throwing ends the test at once; going on would use a row id that does not exist.
  if (!r) throw std::runtime_error(r.error().text);
  // The generated row id, not the message_id passed in. The delete call and Flag both work with
  // this one.
  return static_cast<int64_t>(r->insert_id);
}

// The column name is joined into the statement because SQL placeholders stand for values only.
// Callers pass literals.
int64_t Flag(int64_t row_id, const char* column) {
  const auto rows = Sql(std::string("SELECT ") + column + " FROM vorssee_message_info WHERE id = ?",
                        {db::V(row_id)});
  // A row that is gone throws, so the tests also show that deleting a message sets a flag and
  // keeps the row.
  if (rows.size() != 1) throw std::runtime_error("message row missing");
  return db::AsInt(rows[0].at(0));
}

// Task ids are numbers sent as text; unique per run so that tests never share.
std::string UniqueTaskId() {
  // Atomic and static, so calls from the same process share one counter.
  static std::atomic<int64_t> n{0};
  const int64_t base =
      std::chrono::system_clock::now().time_since_epoch().count() / 1000 % 100000000000;
  // The time part is below 10^11, so the product stays below 10^13 and fits easily. With base
  // 12345678901 and counter 7 the id is 1234567890107. The last two digits keep ids apart that are
  // made at the same clock reading.
  return std::to_string(base * 100 + (++n % 100));
}

void PutLog(const std::string& task_id, const std::string& content, const std::string& at) {
  SqlExec("INSERT INTO vorssee_task_log (task_id, content, log_at) VALUES (?, ?, ?)",
          {db::V(task_id), db::V(content), db::V(At(at))});
}

const char* kGetMessage = "/vorsee/c/t/g/get-message";
const char* kHasUnread = "/vorsee/c/t/g/has-un-read-message";
const char* kSetRead = "/vorsee/c/t/p/set-message-read";
const char* kDelete = "/vorsee/c/t/p/delete-message";

// Takes copies so that operator[] can be used and callers can pass nullptr, a number or a list for
// `data`.
void ExpectSuccess(OJson body, OJson data) {
  EXPECT_EQ(body["code"], 0) << body.dump();
  EXPECT_EQ(body["msg"], "success") << body.dump();
  EXPECT_EQ(body["data"], data) << body.dump();
}

// An empty box is not an error: the list is null and not an empty array, the unread count is the
// number 0, and marking as read succeeds with nothing to change.
TEST(Message, TalentWithoutMessagesGetsNullAndZero) {
  const auto caller = Env::Get().Login(Env::UniqueCode("msg"));
  ExpectSuccess(Body(caller.Get(kGetMessage)), nullptr);
  ExpectSuccess(Body(caller.Get(kHasUnread)), 0);
  ExpectSuccess(Body(caller.PostJson(kSetRead, OJson::object())), nullptr);
}

TEST(Message, ListDeleteAndReadLifecycle) {
  const auto caller = Env::Get().Login(Env::UniqueCode("msg"));
  const auto other = Env::Get().Login(Env::UniqueCode("msg"));
  // Stored out of time order; one already deleted, one already read.
  const int64_t middle = PutMessage(caller.talent_id, 11, "2023-05-02 10:00:00");
  // Inserted after the middle one, so sorting by row id in either direction cannot give the
  // expected newest, middle, oldest.
  const int64_t oldest = PutMessage(caller.talent_id, 10, "2023-05-01 10:00:00");
  const int64_t newest = PutMessage(caller.talent_id, 12, "2023-05-03 10:00:00", 1);
  const int64_t hidden = PutMessage(caller.talent_id, 13, "2023-05-04 10:00:00", 0, 1);
  const int64_t foreign = PutMessage(other.talent_id, 25, "2023-05-05 10:00:00");

  // Fetches the list again on each call, so it shows the state after the latest change. A null
  // list gives an empty vector.
  const auto listed_ids = [&] {
    std::vector<int64_t> ids;
    OJson body = Body(caller.Get(kGetMessage));
    EXPECT_EQ(body["code"], 0);
    if (body["data"].is_null()) return ids;
    for (const auto& m : body["data"]) ids.push_back(m["id"].get<int64_t>());
    return ids;
  };

  OJson first = Body(caller.Get(kGetMessage));
  ASSERT_EQ(first["code"], 0) << first.dump();
  // Of the five rows stored, the deleted one and the other talent's one must be missing.
  ASSERT_EQ(first["data"].size(), 3u) << first.dump();
  OJson& top = first["data"][0];
  EXPECT_EQ(Keys(top), kMessageKeys);
  EXPECT_EQ(top, (OJson{{"id", newest},
                        {"message_id", 12},
                        {"message_type", 2},
                        {"talent_id", caller.talent_id},
                        {"project_name", "project-12"},
                        {"created_at", "2023-05-03 10:00:00"},
                        {"is_readed", 1},
                        {"is_deleted", 0}}));
  // Newest first by created_at. Being read does not remove a message from the list: `newest` was
  // stored as read.
  EXPECT_EQ(listed_ids(), (std::vector<int64_t>{newest, middle, oldest}));
  // The hidden one is deleted but unread: still counted.
  ExpectSuccess(Body(caller.Get(kHasUnread)), 3);

  // Deleting names the row id, not the message_id column.
  ExpectSuccess(Body(caller.PostJson(kDelete, {{"message_id", middle}})), nullptr);
  EXPECT_EQ(Flag(middle, "is_deleted"), 1);
  // Row `oldest` has another id and stays, so the delete affected the named row and not the whole
  // box.
  EXPECT_EQ(Flag(oldest, "is_deleted"), 0);
  EXPECT_EQ(listed_ids(), (std::vector<int64_t>{newest, oldest}));
  // Still 3, from middle, oldest and hidden: deleting does not mark a message as read.
  ExpectSuccess(Body(caller.Get(kHasUnread)), 3);

  // An empty form is enough; the talent comes from the login and no message is named.
  ExpectSuccess(Body(caller.PostForm(kSetRead, "")), nullptr);
  ExpectSuccess(Body(caller.Get(kHasUnread)), 0);
  for (const int64_t id : {middle, oldest, newest, hidden})
    EXPECT_EQ(Flag(id, "is_readed"), 1) << id;
  // Marking as read covers deleted messages too, but must not bring them back.
  EXPECT_EQ(Flag(hidden, "is_deleted"), 1);
  // Another talent's box is untouched.
  EXPECT_EQ(Flag(foreign, "is_readed"), 0);
  ExpectSuccess(Body(other.Get(kHasUnread)), 1);
}

TEST(Message, DeleteReadsTheRowIdFromFormOrJson) {
  const auto caller = Env::Get().Login(Env::UniqueCode("msg"));
  const auto owner = Env::Get().Login(Env::UniqueCode("msg"));
  struct Case {
    // Describes one request and its effect. `code` and `deleted_after` are separate because a
    // request can succeed and still delete nothing.
    const char* name;
    bool json;         // JSON body, else form body
    std::string body;  // "ID" stands for the row id
    bool own_row;      // the row belongs to the caller
    int code;
    const char* msg;
    int deleted_after;
  };
  // Naming another talent's row or no row at all is answered with success, and the flag stays 0.
  // An id that cannot be read as a number gives -1.
  const std::vector<Case> cases = {
      {"json number", true, R"({"message_id": ID})", true, 0, "success", 1},
      {"json text", true, R"({"message_id": "ID"})", true, 0, "success", 1},
      {"form field", false, "message_id=ID", true, 0, "success", 1},
      {"another talent's row", true, R"({"message_id": ID})", false, 0, "success", 0},
      {"missing id", true, R"({})", true, 0, "success", 0},
      {"malformed json", true, R"({"message_id": ID)", true, -1, "params error", 0},
      {"not a number", true, R"({"message_id": "x1"})", true, -1, "params error", 0},
      {"object", true, R"({"message_id": {"id": ID}})", true, -1, "params error", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& talent = c.own_row ? caller.talent_id : owner.talent_id;
    // A new row for each case, so that `deleted_after` cannot be met by an earlier delete.
    const int64_t row = PutMessage(talent, 10, "2023-06-01 08:00:00");
    std::string body = c.body;
    // Replaces the first "ID" only, which is enough because no body has two. The search is
    // case-sensitive, so "message_id" is not touched, and bodies without "ID" are sent as they
    // are.
    if (const auto at = body.find("ID"); at != std::string::npos)
      body.replace(at, 2, std::to_string(row));
    // JSON cases send their text as it stands with the caller's token and session cookie, since
    // the malformed body could not be built from a JSON value.
    const HttpReply reply = c.json ? Http(Env::Get().port(), "POST",
                                          std::string(kDelete) + "?_r=" + Env::UniqueSuffix(), body,
                                          {{"Token", caller.token},
                                           {"Cookie", "session=" + caller.session_id},
                                           {"Content-Type", "application/json"}})
                                   : caller.PostForm(kDelete, body);
    OJson answer = Body(reply);
    EXPECT_EQ(answer["code"], c.code) << answer.dump();
    EXPECT_EQ(answer["msg"], c.msg) << answer.dump();
    EXPECT_TRUE(answer["data"].is_null()) << answer.dump();
    EXPECT_EQ(Flag(row, "is_deleted"), c.deleted_after);
  }
}

TEST(Message, TaskLogOnlyForTheCallersTasks) {
  const auto owner = Env::Get().Login(Env::UniqueCode("log"));
  const auto stranger = Env::Get().Login(Env::UniqueCode("log"));
  const std::string seeding = UniqueTaskId();
  const std::string sectask = UniqueTaskId();
  const std::string unowned = UniqueTaskId();
  // A task can belong to a talent through either of two tables, so one id is put into each and the
  // third into neither.
  SqlExec("INSERT INTO vorsee_task_info (task_id, talent_id) VALUES (?, ?)",
          {db::V(seeding), db::V(owner.talent_id)});
  SqlExec("INSERT INTO vorssee_sec_task_info (task_id, talent_id) VALUES (?, ?)",
          {db::V(sectask), db::V(owner.talent_id)});
  // The three lines are stored as second, first and third in time, so insertion order would not
  // pass the check below.
  PutLog(seeding, "上传初稿", "2023-05-02 09:00:00");
  PutLog(seeding, "上传脚本", "2023-05-01 09:00:00");
  PutLog(seeding, "上传链接", "2023-05-03 09:00:00");
  PutLog(sectask, "上传作业", "2023-05-04 09:00:00");
  // Gives the unowned task a line too, so a null answer for it comes from the ownership check and
  // not from an empty log.
  PutLog(unowned, "上传数据", "2023-05-04 09:00:00");

  const auto contents = [](OJson data) {
    std::vector<std::string> out;
    for (const auto& line : data) out.push_back(line["content"]);
    return out;
  };

  OJson lines = Body(owner.Get("/vorsee/c/t/g/get-task-log?task_id=" + seeding));
  ASSERT_EQ(lines["code"], 0) << lines.dump();
  ASSERT_TRUE(lines["data"].is_array()) << lines.dump();
  // Oldest first, the opposite of the message list.
  EXPECT_EQ(contents(lines["data"]),
            (std::vector<std::string>{"上传脚本", "上传初稿", "上传链接"}));
  EXPECT_EQ(Keys(lines["data"][0]), kLogKeys);
  EXPECT_EQ(lines["data"][0]["task_id"], seeding);
  EXPECT_EQ(lines["data"][0]["log_at"], "2023-05-01 09:00:00");

  OJson sec = Body(owner.Get("/vorsee/c/t/g/get-task-log?task_id=" + sectask));
  ASSERT_EQ(sec["code"], 0) << sec.dump();
  EXPECT_EQ(contents(sec["data"]), (std::vector<std::string>{"上传作业"}));

  struct Case {
    const char* name;
    // Points to one of the callers above, which outlive the table.
    const Caller* caller;
    std::string target;
  };
  // Asking for a foreign, unowned, missing or unreadable task id gives success with null, so the
  // answer does not tell whether such a task exists.
  const std::vector<Case> empty_cases = {
      {"another talent's seeding task", &stranger, "/vorsee/c/t/g/get-task-log?task_id=" + seeding},
      {"another talent's sectask", &stranger, "/vorsee/c/t/g/get-task-log?task_id=" + sectask},
      {"a task nobody owns", &owner, "/vorsee/c/t/g/get-task-log?task_id=" + unowned},
      {"no task id", &owner, "/vorsee/c/t/g/get-task-log"},
      {"task id not a number", &owner, "/vorsee/c/t/g/get-task-log?task_id=abc"},
  };
  for (const Case& c : empty_cases) {
    SCOPED_TRACE(c.name);
    ExpectSuccess(Body(c.caller->Get(c.target)), nullptr);
  }
}

// Without a task id the operation looks at task -1: proven by giving the
// caller a task of that id for the length of this test.
TEST(Message, TaskLogWithoutTaskIdReadsTaskMinusOne) {
  const auto owner = Env::Get().Login(Env::UniqueCode("log"));
  SqlExec("INSERT INTO vorssee_sec_task_info (task_id, talent_id) VALUES ('-1', ?)",
          {db::V(owner.talent_id)});
  PutLog("-1", "上传作业", "2023-05-04 09:00:00");
  OJson body = Body(owner.Get("/vorsee/c/t/g/get-task-log"));
  // Cleans up before the checks, because a failed ASSERT would return early and leave rows under
  // the fixed id -1.
  SqlExec("DELETE FROM vorssee_task_log WHERE task_id = '-1'");
  SqlExec("DELETE FROM vorssee_sec_task_info WHERE task_id = '-1' AND talent_id = ?",
          {db::V(owner.talent_id)});
  ASSERT_EQ(body["code"], 0) << body.dump();
  ASSERT_TRUE(body["data"].is_array()) << body.dump();
  EXPECT_EQ(body["data"][0]["content"], "上传作业");
}

// Calls the writers in this process, without HTTP, and then reads the result back through the
// message list or the table itself.
TEST(Message, InternalWritersStoreWhatTheyAreGiven) {
  const auto caller = Env::Get().Login(Env::UniqueCode("msg"));
  system::AddMessageReq message;
  message.message_id = 29;
  message.message_type = 2;
  message.talent_id = caller.talent_id;
  message.project_name = "选品-" + Env::UniqueSuffix();
  message.created_at = At("2023-07-08 09:10:11");
  message.is_readed = 0;
  message.is_deleted = 0;
  ASSERT_TRUE(Await(system::AddMessage(Env::Get().db(), message)).ok());

  OJson listed = Body(caller.Get(kGetMessage));
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  OJson entry = listed["data"][0];
  // The row id is generated by the database and cannot be predicted; the other members must match
  // exactly.
  entry.erase("id");
  EXPECT_EQ(entry, (OJson{{"message_id", 29},
                          {"message_type", 2},
                          {"talent_id", caller.talent_id},
                          {"project_name", message.project_name},
                          {"created_at", "2023-07-08 09:10:11"},
                          {"is_readed", 0},
                          {"is_deleted", 0}}));

  // Inside a transaction a failed later step takes the line back with it.
  const std::string task_id = UniqueTaskId();
  // The lambda's result decides the outcome: an error status rolls the transaction back and is
  // handed on to the caller.
  const Status rolled_back = Await(Env::Get().db().Transaction([&](db::Tx& tx) -> Task<Status> {
    // Built first: g++ 12 rejects a braced list inside a co_await expression.
    const system::AddSecTaskLogReq log{task_id, "上传作业", At("2023-07-08 09:10:12")};
    const Status added = co_await system::AddTaskLog(tx, log);
    if (!added.ok()) co_return added;
    // Reached after the line was added successfully, so the empty SELECT below shows that the
    // insert was undone.
    co_return Error{"later step failed"};
  }));
  EXPECT_FALSE(rolled_back.ok());
  EXPECT_TRUE(
      Sql("SELECT log_id FROM vorssee_task_log WHERE task_id = ?", {db::V(task_id)}).empty());

  ASSERT_TRUE(
      Await(system::AddTaskLog(Env::Get().db(), {task_id, "上传作业", At("2023-07-08 09:10:12")}))
          .ok());
  // Without a time the column must hold NULL; the writer must not fill in the current time.
  ASSERT_TRUE(Await(system::AddTaskLog(Env::Get().db(), {task_id, "上传数据", std::nullopt})).ok());
  // Sorted by log_id to get the order of writing, as the second line has no time to sort by.
  const auto rows =
      Sql("SELECT task_id, content, log_at FROM vorssee_task_log WHERE task_id = ? ORDER BY log_id",
          {db::V(task_id)});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(db::AsString(rows[0].at(1)), "上传作业");
  EXPECT_EQ(db::AsDateTime(rows[0].at(2)), At("2023-07-08 09:10:12"));
  EXPECT_EQ(db::AsString(rows[1].at(1)), "上传数据");
  EXPECT_TRUE(db::IsNull(rows[1].at(2)));
}

// Task ids are text and some start with 0, while the request's task_id is a
// number: the stored id is matched by its value.
TEST(Message, TaskLogMatchesATaskIdWithLeadingZeros) {
  const auto owner = Env::Get().Login(Env::UniqueCode("log"));
  const auto stranger = Env::Get().Login(Env::UniqueCode("log"));
  const std::string seeding_number = UniqueTaskId();
  const std::string sectask_number = UniqueTaskId();
  // One zero for one table and two for the other. A number such as 1234567890107 is stored as
  // "01234567890107", so comparing the texts would find nothing.
  const std::string seeding = "0" + seeding_number;
  const std::string sectask = "00" + sectask_number;
  SqlExec("INSERT INTO vorsee_task_info (task_id, talent_id) VALUES (?, ?)",
          {db::V(seeding), db::V(owner.talent_id)});
  SqlExec("INSERT INTO vorssee_sec_task_info (task_id, talent_id) VALUES (?, ?)",
          {db::V(sectask), db::V(owner.talent_id)});
  PutLog(seeding, "上传脚本", "2023-05-01 09:00:00");
  PutLog(sectask, "上传作业", "2023-05-02 09:00:00");

  struct Case {
    const char* name;
    const Caller* caller;
    // Sent as the plain number or with its zeros; both forms must lead to the same task.
    std::string task_id;  // as sent
    std::string stored;   // the task whose line is answered; empty: data null
    const char* content;
  };
  // The last two cases make sure that matching by value does not weaken the ownership check.
  const std::vector<Case> cases = {
      {"seeding task, number", &owner, seeding_number, seeding, "上传脚本"},
      {"seeding task, as stored", &owner, seeding, seeding, "上传脚本"},
      {"sectask, number", &owner, sectask_number, sectask, "上传作业"},
      {"another talent's seeding task", &stranger, seeding_number, "", ""},
      {"another talent's sectask", &stranger, sectask_number, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OJson body = Body(c.caller->Get("/vorsee/c/t/g/get-task-log?task_id=" + c.task_id));
    // An empty `stored` marks a case that must be answered with null, and the checks on the line
    // do not apply to it.
    if (c.stored.empty()) {
      ExpectSuccess(body, nullptr);
      continue;
    }
    ASSERT_EQ(body["code"], 0) << body.dump();
    ASSERT_TRUE(body["data"].is_array()) << body.dump();
    ASSERT_EQ(body["data"].size(), 1u) << body.dump();
    // The answer carries the id as stored, zeros included, even when the request sent it without
    // them.
    EXPECT_EQ(body["data"][0]["task_id"], c.stored);
    EXPECT_EQ(body["data"][0]["content"], c.content);
  }
}

}  // namespace
}  // namespace talent::testing
