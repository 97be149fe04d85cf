/*
 * Sends HTTP requests to the server under test and checks both the JSON answers and the rows left
 * in the database. A test logs in callers with unique codes, puts selections, accounts and tasks
 * into the tables through row helpers or plain SQL, and then asks an endpoint as one of those
 * callers. Rows belonging to a second caller serve as bait that must stay out of the first one's
 * answers. Rows have to be in place before the request that reads them, and the exact counts hold
 * because lookups go by the talent or task a test made itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/value.h"
#include "harness.h"
#include "selection_rows.h"
#include "task_rows.h"

// The selection-task workspace: the talent's stage lists, the detail with its
// derived withdrawal status, the system list and its stage groups at both
// paths, and the assignment upload and list of the system API.
namespace talent::testing {
namespace {

// Two answer envelopes are in play. The /c/t/g/ paths report success as code 0 with "msg", while
// the /c/api/ paths report it as code 1 with "message" and use code 0 for failure. A refusal by
// the guards on the guarded list is code 403 with "msg", so a check written for one family does
// not carry over to another.
constexpr const char* kExeList = "/vorsee/c/t/g/get-exe-sec-task-list";
constexpr const char* kDetail = "/vorsee/c/t/g/get-sec-task-detail";
constexpr const char* kOpenList = "/vorsee/c/api/selection/list";
constexpr const char* kGuardedList = "/vorsee/c/api/t/secTask/list";
constexpr const char* kAssignmentAdd = "/vorsee/c/api/t/assignment/add";
constexpr const char* kAssignmentList = "/vorsee/c/api/t/assignment/list";

// Reduces a list answer to its task ids in the order received, so comparing the result checks
// order as well as membership. A null list gives an empty vector, because these endpoints send
// null when nothing matches. The entries are const, so "task_id" must be present in them.
std::vector<std::string> TaskIds(const OJson& list) {
  std::vector<std::string> ids;
  if (list.is_null()) return ids;
  for (const auto& e : list) ids.push_back(e["task_id"]);
  return ids;
}

// Stores a task for the caller at the given stage and returns the row, whose task_id the tests
// need for later lookups. Fields not set here keep the defaults of SecTaskRow. The selection does
// not have to exist; one test passes an id without a row on purpose.
SecTaskRow PutTaskOf(const Caller& c, const std::string& selection_id, int64_t stage) {
  SecTaskRow t;
  t.selection_id = selection_id;
  t.talent_id = c.talent_id;
  t.task_stage = stage;
  PutSecTask(t);
  return t;
}

// The taskStage parameter is a tab number, not a stored stage: tab 3 lists tasks at stage 0 and
// tab 4 lists tasks at stage 8.
TEST(SecTaskWorkspace, ExeListMapsTabsToStages) {
  const Caller c = Env::Get().Login(Env::UniqueCode("sw"));
  const Caller other = Env::Get().Login(Env::UniqueCode("sw"));
  // Asked before the caller has tasks, the list must be null and still count as a success.
  EXPECT_EQ(Body(c.Get(std::string(kExeList) + "?taskStage=4")),
            (OJson{{"code", 0}, {"msg", "success"}, {"data", nullptr}}));

  SelectionRow s;
  // Non-ASCII text and angle brackets show that the name survives storage and JSON escaping
  // unchanged.
  s.selection_name = "选品 <a>";
  PutSelection(s);
  // Two accounts on the same platform make the nickname ambiguous; the entry is expected to show
  // the one put first.
  PutAccount(c.talent_id, 1, "first");
  PutAccount(c.talent_id, 1, "second");
  const auto at0 = PutTaskOf(c, s.selection_id, 0);
  const auto at8 = PutTaskOf(c, s.selection_id, 8);
  const auto gone = PutTaskOf(c, "no-such-selection", 8);
  // A task stored at stage 3 would turn up under taskStage=3 if the tab number were used as the
  // stage itself. The other talent's task at stage 8 would likewise turn up under tab 4 if the
  // list were not limited to the caller.
  PutTaskOf(c, s.selection_id, 3);
  PutTaskOf(other, s.selection_id, 8);

  EXPECT_EQ(TaskIds(Body(c.Get(std::string(kExeList) + "?taskStage=3"))["data"]),
            std::vector<std::string>{at0.task_id});
  const OJson eight = Body(c.Get(std::string(kExeList) + "?taskStage=4"));
  // Stops the test on a failed answer, since the code below indexes into the data and needs both
  // entries.
  ASSERT_EQ(eight["code"], 0) << eight.dump();
  EXPECT_EQ(TaskIds(eight["data"]), (std::vector<std::string>{at8.task_id, gone.task_id}));
  const OJson& b = eight["data"][0];
  // Keys are compared as an ordered vector, so a field that is added, missing or moved fails the
  // test.
  EXPECT_EQ(Keys(b),
            (std::vector<std::string>{"task_id", "platform_icon_url", "platform_name",
                                      "platform_nick_name", "selection_name", "product_photo_snap",
                                      "task_status", "task_stage", "assignment_status", "task_mode",
                                      "task_reward", "talent_payment", "sample_mode"}));
  // The expected name and icon are read from the platform table instead of being written out here,
  // so the test needs a row for platform 1 but does not depend on its wording.
  const auto platform =
      Sql("SELECT platform_name, platform_icon FROM info_third_platform WHERE platform_id = 1")[0];
  EXPECT_EQ(b["platform_name"], db::AsString(platform.at(0)));
  EXPECT_EQ(b["platform_icon_url"], db::AsString(platform.at(1)));
  EXPECT_EQ(b["platform_nick_name"], "first");
  EXPECT_EQ(b["selection_name"], "选品 <a>");
  EXPECT_EQ(b["product_photo_snap"], s.product_photo_snap);
  EXPECT_EQ(b["task_stage"], 8);
  EXPECT_EQ(b["talent_payment"], 79.9);
  // A task whose selection is gone keeps its own fields only.
  const OJson& g = eight["data"][1];
  EXPECT_EQ(g["selection_name"], "");
  EXPECT_EQ(g["platform_name"], "");
  EXPECT_EQ(g["platform_nick_name"], "");

  // Only a known tab is accepted. The value 8 is refused although it is a valid stored stage, and
  // a missing or non-numeric value gets the same error instead of an empty list.
  for (const char* q : {"", "?taskStage=0", "?taskStage=1", "?taskStage=8", "?taskStage=x"}) {
    ExpectAnswer(Body(c.Get(std::string(kExeList) + q)), -2, "parse param error");
  }
}

// Each column of the system list's entry in the form the row gives it:
// snapshots as stored text, absent date-times null, the team income a number.
TEST(SecTaskWorkspace, SystemListEntryShowsEachColumnOfItsRow) {
  const Caller c = Env::Get().Login(Env::UniqueCode("sw"));
  SelectionRow s;
  PutSelection(s);
  PutAccount(c.talent_id, 1, "nick");
  const auto t = PutTaskOf(c, s.selection_id, 6);
  // The column name does double duty as the SQL column to update and the JSON key to read back.
  struct Case {
    const char* column;
    db::Value stored;
    OJson shown;
  };
  // Values are picked to expose lossy conversions: 4000000000 is above 2147483647 and would not
  // fit a signed 32-bit integer, team_point is negative, the rewards have fractions, and one date
  // is null while others are set.
  const std::vector<Case> cases = {
      {"account_id", db::V(int64_t{77}), 77},
      {"talent_platform_info_snap", db::V(R"({"fans":"1<2"})"), R"({"fans":"1<2"})"},
      {"talent_personal_info_snap", db::V("个人"), "个人"},
      {"talent_post_addr_snap", db::V(""), ""},
      {"task_reward", db::V(12.25), 12.25},
      {"talent_payment", db::V(0.1), 0.1},
      {"is_pay_payment", db::V(1), 1},
      {"is_pay_reward", db::V(2), 2},
      {"task_mode", db::V(2), 2},
      {"sample_mode", db::V(2), 2},
      {"task_status", db::V(3), 3},
      {"create_date", db::V("2024-04-01 10:00:00"), "2024-04-01 10:00:00"},
      {"select_date", db::Null{}, nullptr},
      {"delivery_date", db::V("2024-04-03 08:09:10"), "2024-04-03 08:09:10"},
      {"complete_status", db::V(4), 4},
      {"logistics_status", db::V(5), 5},
      {"assignment_status", db::V(uint64_t{4000000000}), uint64_t{4000000000}},
      {"withdraw_status", db::V(2), 2},
      {"lead_team_id", db::V("lead-1"), "lead-1"},
      {"team_id", db::V("team-1"), "team-1"},
      {"team_income", db::V(int64_t{9}), 9},
      {"team_point", db::V(int64_t{-3}), -3},
  };
  for (const auto& k : cases) {
    // A placeholder can bind a value but not an identifier, so the column name is joined into the
    // statement and must come from the literals in the table above. The updates run after the
    // insert and replace its defaults.
    SqlExec(
        std::string("UPDATE vorssee_sec_task_info SET `") + k.column + "` = ? WHERE task_id = ?",
        {k.stored, db::V(t.task_id)});
  }
  // The body is kept as text because parsing undoes escapes and hides how a number was written.
  // Group 3 covers stages 6 to 8, so it contains this task at stage 6.
  const std::string raw = c.Get(std::string(kGuardedList) + "?task_stage=3").body;
  const OJson j = OJson::parse(raw);
  ASSERT_EQ(j["data"]["count"], 1) << raw;
  const OJson& e = j["data"]["sec_task"][0];
  // The task's own fields come first; the last five are looked up from the platform, the account
  // and the selection.
  EXPECT_EQ(Keys(e), (std::vector<std::string>{"task_id",
                                               "selection_id",
                                               "talent_id",
                                               "account_id",
                                               "talent_platform_info_snap",
                                               "talent_personal_info_snap",
                                               "talent_post_addr_snap",
                                               "task_reward",
                                               "talent_payment",
                                               "is_pay_payment",
                                               "is_pay_reward",
                                               "task_mode",
                                               "sample_mode",
                                               "task_status",
                                               "task_stage",
                                               "create_date",
                                               "select_date",
                                               "delivery_date",
                                               "complete_date",
                                               "withdraw_date",
                                               "complete_status",
                                               "logistics_status",
                                               "assignment_status",
                                               "update_at",
                                               "withdraw_status",
                                               "lead_team_id",
                                               "team_id",
                                               "team_income",
                                               "team_point",
                                               "platform_icon_url",
                                               "platform_name",
                                               "platform_nick_name",
                                               "selection_name",
                                               "product_photo_snap"}));
  // The JSON library compares integers and floats by value, so 9 and 9.0 would both pass here. The
  // search in the raw text below is what tells them apart.
  for (const auto& k : cases) EXPECT_EQ(e[k.column], k.shown) << k.column;
  EXPECT_EQ(e["task_id"], t.task_id);
  EXPECT_EQ(e["selection_id"], s.selection_id);
  EXPECT_EQ(e["talent_id"], c.talent_id);
  EXPECT_EQ(e["task_stage"], 6);
  EXPECT_EQ(e["platform_nick_name"], "nick");
  EXPECT_EQ(e["product_photo_snap"], s.product_photo_snap);
  // A whole team income is written without a fraction, and the snapshot's
  // text is escaped like any other.
  EXPECT_NE(raw.find(R"("team_income":9,)"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("fans\":\"1\u003c2\")"), std::string::npos) << raw;
}

TEST(SecTaskWorkspace, DetailDerivesWithdrawStatusAndHidesOthersTasks) {
  const Caller c = Env::Get().Login(Env::UniqueCode("sw"));
  const Caller other = Env::Get().Login(Env::UniqueCode("sw"));
  SelectionRow s;
  PutSelection(s);

  // The expected values follow two steps starting from 1. With sample_mode 2, a return income at
  // status 2 gives 3 and one at status 3 gives 4. With task_mode 1, a reward income at status 1
  // then sets 2 whatever came before, while status 2 leaves the result alone. So return 3 with
  // reward 1 goes 1, 4, 2, and return 3 with reward 2 goes 1, 4 and stays there.
  struct Case {
    const char* what;
    int64_t sample_mode, task_mode;
    // An empty optional means that no income row of that kind is inserted, which differs from a
    // row with some status.
    std::optional<int64_t> return_income, reward_income;  // their withdraw_status
    int64_t shown;
  };
  const std::vector<Case> cases = {
      {"no income", 2, 2, std::nullopt, std::nullopt, 1},
      {"return income 2", 2, 2, 2, std::nullopt, 3},
      {"return income ignored without samples", 1, 2, 2, std::nullopt, 1},
      {"reward income 1", 1, 1, std::nullopt, 1, 2},
      {"reward income 2", 1, 1, std::nullopt, 2, 1},
      {"reward step overrides", 2, 1, 3, 1, 2},
      {"return kept when reward withdrawn", 2, 1, 3, 2, 4},
  };
  // Every case gets a task of its own under the same talent, so incomes from earlier cases pile up
  // for the talent. The results hold only if incomes are looked up by task.
  for (const auto& k : cases) {
    SecTaskRow t;
    t.selection_id = s.selection_id;
    t.talent_id = c.talent_id;
    t.sample_mode = k.sample_mode;
    t.task_mode = k.task_mode;
    PutSecTask(t);
    // Income type 3 is the return income and type 4 the reward income. The row points at
    // t.task_id, so the task is stored first.
    const auto income = [&](int64_t type, int64_t status) {
      SqlExec(
          "INSERT INTO vorssee_talent_income (talent_id, sectask_id, income_type, "
          "withdraw_status) VALUES (?, ?, ?, ?)",
          {db::V(c.talent_id), db::V(t.task_id), db::V(type), db::V(status)});
    };
    if (k.return_income) income(3, *k.return_income);
    if (k.reward_income) income(4, *k.reward_income);
    const OJson j = Body(c.Get(std::string(kDetail) + "?task_id=" + t.task_id));
    ASSERT_EQ(j["code"], 0) << k.what << " " << j.dump();
    EXPECT_EQ(j["data"]["withdraw_status"], k.shown) << k.what;
  }

  SecTaskRow mine;
  mine.selection_id = s.selection_id;
  mine.talent_id = c.talent_id;
  PutSecTask(mine);
  const OJson j = Body(c.Get(std::string(kDetail) + "?task_id=" + mine.task_id));
  ASSERT_EQ(j["code"], 0) << j.dump();
  EXPECT_EQ(Keys(j["data"]),
            (std::vector<std::string>{"sec_task_info", "selection_detail", "withdraw_status"}));
  EXPECT_EQ(j["data"]["sec_task_info"]["task_id"], mine.task_id);
  EXPECT_EQ(j["data"]["selection_detail"]["selection_id"], s.selection_id);
  // Indexing a const object requires the key to exist, so this expects SelectionBrief to be
  // present and hold null, not to be left out.
  EXPECT_EQ(j["data"]["selection_detail"]["SelectionBrief"], nullptr);

  // Another talent's task is answered as one that does not exist.
  for (const std::string& q : std::vector<std::string>{"?task_id=" + mine.task_id, "?task_id=1"}) {
    ExpectAnswer(Body(other.Get(std::string(kDetail) + q)), -2, "Task Miss");
  }
}

// The selection and the task's incomes are read together: a task whose
// selection is gone still shows the withdrawal status of its incomes.
TEST(SecTaskWorkspace, DetailOfATaskWhoseSelectionIsGone) {
  const Caller c = Env::Get().Login(Env::UniqueCode("sw"));
  SecTaskRow t;
  t.selection_id = "9" + UniqueNumber();
  t.talent_id = c.talent_id;
  t.sample_mode = 2;
  t.task_mode = 1;
  PutSecTask(t);
  // A return income at status 3 with sample_mode 2 gives 4. Although task_mode 1 brings in the
  // reward step, there is no type 4 row, so 4 stands.
  SqlExec(
      "INSERT INTO vorssee_talent_income (talent_id, sectask_id, income_type, withdraw_status) "
      "VALUES (?, ?, 3, 3)",
      {db::V(c.talent_id), db::V(t.task_id)});
  const OJson j = Body(c.Get(std::string(kDetail) + "?task_id=" + t.task_id));
  ASSERT_EQ(j["code"], 0) << j.dump();
  // The lost selection turns into null here, whereas the talent's stage list keeps such a task and
  // shows empty strings.
  EXPECT_EQ(j["data"]["selection_detail"], nullptr);
  EXPECT_EQ(j["data"]["withdraw_status"], 4);
}

TEST(SecTaskWorkspace, SystemListGroupsAtBothPaths) {
  const Caller c = Env::Get().Login(Env::UniqueCode("sw"));
  const Caller other = Env::Get().Login(Env::UniqueCode("sw"));
  SelectionRow s;
  PutSelection(s);
  PutAccount(c.talent_id, 1, "nick");
  // Eleven slots let the stage number serve as the index; slot 0 stays empty.
  std::vector<std::string> by_stage(11);
  for (int64_t stage = 1; stage <= 10; ++stage) {
    by_stage[stage] = PutTaskOf(c, s.selection_id, stage).task_id;
  }
  // Stage 0 belongs to none of the groups, not even group 1, which lists stages 1 to 10. The other
  // talent's task at stage 2 would show up in groups 1 and 2 if ownership were ignored.
  PutTaskOf(c, s.selection_id, 0);
  PutTaskOf(other, s.selection_id, 2);

  // The open path finds the caller through the session and Token it is sent.
  const auto open = [&](const std::string& q) {
    return Body(Http(Env::Get().port(), "GET", std::string(kOpenList) + q, "",
                     {{"Token", c.token}, {"Cookie", "session=" + c.session_id}}));
  };
  // Reads by_stage when called, so the stages must be filled in before the case table is built.
  const auto ids = [&](std::vector<int> stages) {
    std::vector<std::string> out;
    for (const int st : stages) out.push_back(by_stage[st]);
    return out;
  };
  struct Case {
    std::string query;
    std::vector<std::string> listed;
  };
  // Group 1 holds stages 1 to 10, and groups 2, 3 and 4 split stages 2 to 10 among them, leaving
  // stage 1 to group 1 alone. An unknown, unreadable or missing group is a success with nothing
  // listed, unlike the talent's stage list, which answers with an error.
  const std::vector<Case> cases = {
      {"?task_stage=1", ids({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
      {"?task_stage=2", ids({2, 3})},
      {"?task_stage=3", ids({6, 7, 8})},
      {"?task_stage=4", ids({5, 9, 10})},
      {"?task_stage=7", {}},
      {"?task_stage=x", {}},
      {"", {}},
  };
  for (const auto& k : cases) {
    // The same expectations run against the open and the guarded path, which ties the two to
    // identical answers.
    for (const OJson& j : {open(k.query), Body(c.Get(std::string(kGuardedList) + k.query))}) {
      ASSERT_EQ(j["code"], 1) << k.query << " " << j.dump();
      EXPECT_EQ(j["message"], "ok");
      EXPECT_EQ(Keys(j), (std::vector<std::string>{"code", "message", "data"}));
      EXPECT_EQ(j["data"]["count"], k.listed.size()) << k.query;
      EXPECT_EQ(TaskIds(j["data"]["sec_task"]), k.listed) << k.query;
      // TaskIds treats null and an empty array alike, so the null has to be checked separately.
      if (k.listed.empty()) {
        EXPECT_TRUE(j["data"]["sec_task"].is_null());
      }
    }
  }
  // Copied by value because the parsed answer is a temporary; a reference into it would dangle
  // after this statement.
  const OJson one = open("?task_stage=3")["data"]["sec_task"][0];
  EXPECT_EQ(Keys(one).size(), 34u);
  EXPECT_EQ(Keys(one).back(), "product_photo_snap");
  EXPECT_EQ(one["team_income"], 5);
  EXPECT_EQ(one["platform_nick_name"], "nick");
  EXPECT_EQ(one["selection_name"], s.selection_name);

  // Only the /t/ path runs the guards; the open one answers the failed
  // lookup in the system envelope.
  const HttpReply guarded =
      Http(Env::Get().port(), "GET", std::string(kGuardedList) + "?task_stage=1");
  EXPECT_EQ(OJson::parse(guarded.body), (OJson{{"code", 403}, {"msg", "请重新登录"}}));
  const OJson anonymous =
      Body(Http(Env::Get().port(), "GET", std::string(kOpenList) + "?task_stage=1"));
  EXPECT_EQ(anonymous, (OJson{{"code", 0}, {"message", "not found info by token"}}));
}

// The refused uploads come first and the one accepted upload last. The later checks for exactly
// one log entry and one message therefore also show that the caller's refused attempts left none
// behind.
TEST(SecTaskWorkspace, AssignmentUploadMovesTheTaskOn) {
  const Caller c = Env::Get().Login(Env::UniqueCode("sw"));
  const Caller other = Env::Get().Login(Env::UniqueCode("sw"));
  SelectionRow s;
  s.selection_name = "带货 " + Env::UniqueSuffix();
  PutSelection(s);
  const auto task = PutTaskOf(c, s.selection_id, 6);
  // Columns are read back by position below, so their order here matters. The creation time
  // depends on the clock, so only its presence is tested.
  const auto messages = [](const std::string& talent_id) {
    return Sql(
        "SELECT message_id, message_type, project_name, is_readed, is_deleted, "
        "created_at IS NOT NULL FROM vorssee_message_info WHERE talent_id = ?",
        {db::V(talent_id)});
  };
  // Runs the query anew on each call, which lets it be used both before and after the accepted
  // upload.
  const auto assignments = [&] {
    return Sql("SELECT * FROM vorssee_assignment_info WHERE task_id = ?", {db::V(task.task_id)});
  };

  // Another talent's task, an unknown task and an unreadable request write nothing.
  const OJson foreign = Body(other.PostJson(
      kAssignmentAdd, {{"task_id", task.task_id}, {"link_url", "l"}, {"photo_url", "p"}}));
  EXPECT_EQ(foreign, (OJson{{"code", 0}, {"message", "selection task not found"}}));
  const OJson unknown = Body(c.PostJson(kAssignmentAdd, {{"task_id", "1"}}));
  EXPECT_EQ(unknown, (OJson{{"code", 0}, {"message", "selection task not found"}}));
  // The task is the caller's own, so the text in is_submit is what makes the request fail. Only
  // the shape of the answer is checked, not the wording of its message.
  const OJson unreadable =
      Body(c.PostJson(kAssignmentAdd, {{"task_id", task.task_id}, {"is_submit", "yes"}}));
  EXPECT_EQ(unreadable["code"], 0);
  EXPECT_EQ(Keys(unreadable), (std::vector<std::string>{"code", "message"}));
  EXPECT_TRUE(assignments().empty());
  EXPECT_EQ(SqlInt("SELECT task_stage FROM vorssee_sec_task_info WHERE task_id = ?",
                   {db::V(task.task_id)}),
            6);
  EXPECT_TRUE(messages(other.talent_id).empty());

  // The endpoint takes a form body as well as JSON. The link is sent percent-encoded and must be
  // stored decoded, with %3A as a colon and %2F as a slash.
  const OJson ok = Body(c.PostForm(
      kAssignmentAdd, "task_id=" + task.task_id + "&link_url=https%3A%2F%2Fl%2F1&photo_url=p.png"));
  EXPECT_EQ(ok, (OJson{{"code", 1}, {"message", "ok"}, {"data", OJson::object()}}));
  const db::Rows stored = assignments();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(db::AsString(stored[0].at("link_url")), "https://l/1");
  EXPECT_EQ(db::AsString(stored[0].at("photo_url")), "p.png");
  // The request carried no is_submit; the upload itself marks the row as submitted.
  EXPECT_EQ(db::AsInt(stored[0].at("is_submit")), 1);
  EXPECT_EQ(db::AsInt(stored[0].at("is_review")), 0);
  EXPECT_EQ(db::AsInt(stored[0].at("is_ok")), 0);
  // Times that the request leaves out stay null; the server does not fill in the current time.
  for (const char* time : {"create_at", "submit_at", "agree_at", "reject_at"}) {
    EXPECT_TRUE(db::IsNull(stored[0].at(time))) << time;
  }
  const auto row =
      Sql("SELECT task_stage, assignment_status FROM vorssee_sec_task_info WHERE "
          "task_id = ?",
          {db::V(task.task_id)})[0];
  // The stage goes from 6 to 9, which moves the task from group 3 to group 4 of the system list,
  // and the assignment status becomes 2.
  EXPECT_EQ(db::AsInt(row.at(0)), 9);
  EXPECT_EQ(db::AsInt(row.at(1)), 2);
  const auto log = Sql("SELECT content, log_at IS NOT NULL FROM vorssee_task_log WHERE task_id = ?",
                       {db::V(task.task_id)});
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(db::AsString(log[0].at(0)), "上传作业");
  EXPECT_EQ(db::AsInt(log[0].at(1)), 1);
  const auto sent = messages(c.talent_id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(db::AsInt(sent[0].at(0)), 29);
  EXPECT_EQ(db::AsInt(sent[0].at(1)), 2);
  // The message names the selection rather than the task.
  EXPECT_EQ(db::AsString(sent[0].at(2)), s.selection_name);
  EXPECT_EQ(db::AsInt(sent[0].at(3)), 0);
  EXPECT_EQ(db::AsInt(sent[0].at(4)), 0);
  EXPECT_EQ(db::AsInt(sent[0].at(5)), 1);
}

// Review belongs to the platform: an upload claiming a review is stored as
// submitted and unreviewed, and so stays out of the reviewed list.
TEST(SecTaskWorkspace, AssignmentUploadIsStoredUnreviewed) {
  const Caller c = Env::Get().Login(Env::UniqueCode("sw"));
  SelectionRow s;
  PutSelection(s);
  const auto task = PutTaskOf(c, s.selection_id, 6);
  // Sends a value for the review fields as well as the submission ones. The flags is_submit 0,
  // is_review 1 and is_ok 1 must come out as 1, 0 and 0, the opinion as empty text, and the agree
  // and reject times as null. The create and submit times are kept as sent.
  const OJson ok = Body(c.PostJson(kAssignmentAdd, {{"task_id", task.task_id},
                                                    {"link_url", "https://l/2"},
                                                    {"photo_url", "p.png"},
                                                    {"revise_opinion", "looks fine"},
                                                    {"is_submit", 0},
                                                    {"is_review", 1},
                                                    {"is_ok", 1},
                                                    {"create_at", "2024-05-01 10:00:00"},
                                                    {"submit_at", "2024-05-01 11:00:00"},
                                                    {"agree_at", "2024-05-02 10:00:00"},
                                                    {"reject_at", "2024-05-03 10:00:00"}}));
  ASSERT_EQ(ok["code"], 1) << ok.dump();
  const auto stored =
      Sql("SELECT is_submit, is_review, is_ok, revise_opinion, create_at, submit_at, agree_at, "
          "reject_at FROM vorssee_assignment_info WHERE task_id = ?",
          {db::V(task.task_id)});
  ASSERT_EQ(stored.size(), 1u);
  // Comparing the dumped text checks values, nulls and number forms in one go; the keys follow the
  // order of the SELECT.
  EXPECT_EQ(stored[0].ToJsonOrdered().dump(),
            R"({"is_submit":1,"is_review":0,"is_ok":0,"revise_opinion":"",)"
            R"("create_at":"2024-05-01 10:00:00","submit_at":"2024-05-01 11:00:00",)"
            R"("agree_at":null,"reject_at":null})");
  EXPECT_EQ(Body(c.Get(kAssignmentList))["data"]["assignment_list"], nullptr);
}

TEST(SecTaskWorkspace, AssignmentListShowsReviewedOwnInSubmitOrder) {
  const Caller c = Env::Get().Login(Env::UniqueCode("sw"));
  const Caller other = Env::Get().Login(Env::UniqueCode("sw"));
  EXPECT_EQ(Body(c.Get(kAssignmentList)),
            OJson::parse(R"({"code":1,"message":"ok","data":{"assignment_list":null}})"));

  SelectionRow s;
  PutSelection(s);
  const auto mine = PutTaskOf(c, s.selection_id, 9);
  const auto theirs = PutTaskOf(other, s.selection_id, 9);
  // Inserts straight into the table because an upload is stored unreviewed and so could not
  // produce the reviewed rows this list needs.
  const auto put = [](const std::string& task_id, int64_t reviewed, const std::string& submit_at,
                      const std::string& link) {
    SqlExec(
        "INSERT INTO vorssee_assignment_info (task_id, link_url, is_submit, is_review, submit_at) "
        "VALUES (?, ?, 1, ?, ?)",
        {db::V(task_id), db::V(link), db::V(reviewed), db::V(At(submit_at))});
  };
  // The later submission goes in first, so insertion order would give the wrong result. The
  // unreviewed row and the other talent's row carry the oldest dates and would lead the list if
  // either filter failed.
  put(mine.task_id, 1, "2024-05-03 10:00:00", "later");
  put(mine.task_id, 1, "2024-05-01 10:00:00", "earlier");
  put(mine.task_id, 0, "2024-04-01 10:00:00", "unreviewed");
  put(theirs.task_id, 1, "2024-04-01 10:00:00", "theirs");

  const OJson j = Body(c.Get(kAssignmentList));
  ASSERT_EQ(j["code"], 1) << j.dump();
  const OJson& list = j["data"]["assignment_list"];
  // Must stop the test on a mismatch, since indexing a const array past its end is undefined.
  ASSERT_EQ(list.size(), 2u) << j.dump();
  EXPECT_EQ(list[0]["link_url"], "earlier");
  EXPECT_EQ(list[1]["link_url"], "later");
  EXPECT_EQ(Keys(list[0]),
            (std::vector<std::string>{"task_id", "link_url", "photo_url", "revise_opinion",
                                      "is_submit", "is_review", "is_ok", "create_at", "submit_at",
                                      "agree_at", "reject_at"}));
  EXPECT_EQ(list[0]["submit_at"], "2024-05-01 10:00:00");
  // The insert leaves create_at out, and the entry still has the key, holding null.
  EXPECT_EQ(list[0]["create_at"], nullptr);
}

}  // namespace
}  // namespace talent::testing
