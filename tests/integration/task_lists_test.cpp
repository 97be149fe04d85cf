/*
 * Tests the task endpoints through HTTP: brief lists, counts, task detail, logistics and the
 * change of a delivery address. The tests log in with a code from UniqueCode, seed rows directly
 * in the database, call an endpoint as that caller and compare the JSON answer, or the stored row
 * where the answer does not show the effect. Where ownership matters, a second login supplies rows
 * that the caller must not see or change. The exact counts rely on each caller starting without
 * tasks.
 */
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "task_rows.h"

namespace talent::testing {
namespace {

const char* kBriefList = "/vorsee/c/t/g/get-task-brief-list";
const char* kExeList = "/vorsee/c/t/g/get-task-exe-list";
const char* kTaskNum = "/vorsee/c/t/g/get-task-num";
const char* kExeNum = "/vorsee/c/t/g/get-task-exe-num";
const char* kDetail = "/vorsee/c/t/g/get-task-detail";
const char* kLogistics = "/vorsee/c/t/g/get-task-logistics-info";
const char* kChangeAddress = "/vorsee/c/t/p/update-logistics-address";

// Compared as a vector, so the order of the keys is checked along with their names. The grouped
// lists and the list by taskStage share this entry shape.
const std::vector<std::string> kBriefKeys = {
    "task_id",       "platform_icon_url",  "platform_name", "platform_nick_name",
    "project_name",  "product_photo_snap", "task_status",   "task_stage",
    "script_status", "sketch_status",      "link_status",   "data_status",
    "task_reward",   "break_rate",         "cur_break_at",  "fee_form"};

// A list without tasks is answered as null, not as an empty array, so null gives no ids here.
// Order and duplicates are kept, which lets a test check the exact sequence or the number of
// entries.
std::vector<std::string> TaskIds(const OJson& list) {
  std::vector<std::string> ids;
  if (list.is_null()) return ids;
  for (const auto& b : list) ids.push_back(b["task_id"].get<std::string>());
  return ids;
}

void PutAccount(const std::string& talent_id, int platform, const std::string& nickname) {
  SqlExec(
      "INSERT INTO vorsee_platform_account_info (talent_id, platform_id, platform_nickname) "
      "VALUES (?, ?, ?)",
      {db::V(talent_id), db::V(platform), db::V(nickname)});
}

TEST(TaskLists, TalentWithoutTasks) {
  const auto caller = Env::Get().Login(Env::UniqueCode("tl"));
  OJson lists = Body(caller.Get(kBriefList));
  ExpectAnswer(lists, 0, "success");
  // Lists without entries are null, while the counts further down are 0. The spelling sgin_up is
  // part of the answer, although the counts use sign_up_num; changing it here breaks the
  // comparison.
  EXPECT_EQ(lists["data"], (OJson{{"all_Task_info_list", nullptr},
                                  {"sgin_up_Task_info_list", nullptr},
                                  {"going_on_Task_info_list", nullptr},
                                  {"completed_Task_info_list", nullptr}}));
  EXPECT_EQ(Keys(lists["data"]),
            (std::vector<std::string>{"all_Task_info_list", "sgin_up_Task_info_list",
                                      "going_on_Task_info_list", "completed_Task_info_list"}));
  OJson nums = Body(caller.Get(kTaskNum));
  EXPECT_EQ(nums["data"],
            (OJson{{"all_num", 0}, {"sign_up_num", 0}, {"going_on_num", 0}, {"completed_num", 0}}));
  EXPECT_EQ(Keys(nums["data"]),
            (std::vector<std::string>{"all_num", "sign_up_num", "going_on_num", "completed_num"}));
  EXPECT_EQ(Body(caller.Get(kExeNum)), (OJson{{"code", 0}, {"msg", "success"}, {"data", nullptr}}));
  EXPECT_EQ(Body(caller.Get(std::string(kExeList) + "?taskStage=1"))["data"], nullptr);
}

TEST(TaskLists, GroupsCountsAndBriefs) {
  const auto caller = Env::Get().Login(Env::UniqueCode("tl"));
  const auto other = Env::Get().Login(Env::UniqueCode("tl"));
  ProjectRow on_platform;
  on_platform.project_name = "小红书 <种草> & more";
  on_platform.product_photo_snap = R"([{"photo_url":"https://p/1.png"}])";
  PutProject(on_platform);
  ProjectRow no_platform_row;
  no_platform_row.project_platform = 99;
  PutProject(no_platform_row);
  // Two accounts on platform 1: the first one names the talent.
  PutAccount(caller.talent_id, 1, "first-nick");
  PutAccount(caller.talent_id, 1, "second-nick");

  std::map<int64_t, std::string> by_stage;
  // The stages sit on the phase borders: 0 and 2 are sign-up, 4, 7 and 14 going on, 3, 15 and 16
  // completed. Stage 3 counts as completed although it lies between the other two ranges.
  for (const int64_t stage : {0, 2, 3, 4, 7, 14, 15, 16}) {
    TaskRow t;
    t.project_id = on_platform.project_id;
    t.talent_id = caller.talent_id;
    t.task_stage = stage;
    PutTask(t);
    by_stage[stage] = t.task_id;
  }
  // The break rates 1, 2, 3 and 4 add up to the single break_rate of 10 expected below. As they
  // all differ, leaving one out or taking one twice in place of another changes the sum.
  TaskRow rich;
  rich.project_id = on_platform.project_id;
  rich.talent_id = caller.talent_id;
  rich.task_stage = 9;
  rich.task_status = 2;
  rich.script_status = 5;
  rich.sketch_status = 2;
  rich.task_reward = 199.5;
  rich.fee_form = 2;
  rich.script_break_rate = 1;
  rich.sketch_break_rate = 2;
  rich.link_break_rate = 3;
  rich.data_break_rate = 4;
  rich.cur_break_at = "2023-05-01 09:30:00";
  PutTask(rich);
  // The copies share stage 9 with rich, so each needs a task_id of its own to be a separate row.
  // Clearing cur_break_at in this one must show as null in the answer.
  TaskRow odd_platform = rich;
  odd_platform.task_id = UniqueNumber();
  odd_platform.project_id = no_platform_row.project_id;
  odd_platform.cur_break_at.reset();
  PutTask(odd_platform);
  // No project row has this id. The task must still be listed, with empty names, rather than
  // vanish as it would with an inner join.
  TaskRow lost_project = rich;
  lost_project.task_id = UniqueNumber();
  lost_project.project_id = UniqueNumber();
  PutTask(lost_project);
  PutProjectAndTask(other.talent_id);  // never listed for the caller

  OJson lists = Body(caller.Get(kBriefList));
  ExpectAnswer(lists, 0, "success");
  const OJson& data = lists["data"];
  // Eight tasks from the loop plus rich, odd_platform and lost_project make 11. The vector is
  // counted because a set would hide an entry listed twice.
  EXPECT_EQ(TaskIds(data["all_Task_info_list"]).size(), 11u);
  const auto as_set = [](const OJson& list) {
    const auto ids = TaskIds(list);
    return std::set<std::string>(ids.begin(), ids.end());
  };
  EXPECT_EQ(as_set(data["sgin_up_Task_info_list"]),
            (std::set<std::string>{by_stage[0], by_stage[2]}));
  EXPECT_EQ(as_set(data["going_on_Task_info_list"]),
            (std::set<std::string>{by_stage[4], by_stage[7], by_stage[14], rich.task_id,
                                   odd_platform.task_id, lost_project.task_id}));
  EXPECT_EQ(as_set(data["completed_Task_info_list"]),
            (std::set<std::string>{by_stage[3], by_stage[15], by_stage[16]}));

  std::map<std::string, OJson> briefs;
  for (const auto& b : data["all_Task_info_list"]) briefs[b["task_id"]] = b;
  EXPECT_EQ(Keys(briefs[rich.task_id]), kBriefKeys);
  EXPECT_EQ(briefs[rich.task_id],
            (OJson{{"task_id", rich.task_id},
                   {"platform_icon_url", "https://static.example.com/platform/xiaohongshu.png"},
                   {"platform_name", "小红书"},
                   {"platform_nick_name", "first-nick"},
                   {"project_name", on_platform.project_name},
                   {"product_photo_snap", on_platform.product_photo_snap},
                   {"task_status", 2},
                   {"task_stage", 9},
                   {"script_status", 5},
                   {"sketch_status", 2},
                   {"link_status", 1},
                   {"data_status", 1},
                   {"task_reward", 199.5},
                   {"break_rate", 10},
                   {"cur_break_at", "2023-05-01 09:30:00"},
                   {"fee_form", 2}}));
  // No reference row for the platform, no account on it: empty texts.
  const OJson& odd = briefs[odd_platform.task_id];
  EXPECT_EQ(odd["platform_icon_url"], "");
  EXPECT_EQ(odd["platform_name"], "");
  EXPECT_EQ(odd["platform_nick_name"], "");
  EXPECT_EQ(odd["project_name"], no_platform_row.project_name);
  EXPECT_EQ(odd["cur_break_at"], nullptr);
  EXPECT_EQ(briefs[lost_project.task_id]["project_name"], "");
  EXPECT_EQ(briefs[lost_project.task_id]["platform_name"], "");
  // The answer escapes what a page could take for markup.
  const std::string raw = caller.Get(kBriefList).body;
  // Checked on the raw body, since parsing turns the escapes back into plain characters and would
  // hide how they were sent.
  EXPECT_NE(raw.find("\\u003c种草\\u003e \\u0026 more"), std::string::npos);

  OJson nums = Body(caller.Get(kTaskNum));
  // The counts must agree with the lists above: 2 + 6 + 3 gives 11, so each task belongs to one
  // phase and the other talent's task to none.
  EXPECT_EQ(
      nums["data"],
      (OJson{{"all_num", 11}, {"sign_up_num", 2}, {"going_on_num", 6}, {"completed_num", 3}}));

  OJson exe = Body(caller.Get(kExeNum));
  ExpectAnswer(exe, 0, "success");
  std::map<int64_t, int64_t> counted;
  for (const auto& item : exe["data"]) {
    EXPECT_EQ(Keys(item), (std::vector<std::string>{"COUNT(*)", "task_stage"}));
    counted[item["task_stage"].get<int64_t>()] = item["COUNT(*)"].get<int64_t>();
  }
  // Stage 9 counts 3 because odd_platform and lost_project are copies of rich; the other stages
  // have one task each.
  EXPECT_EQ(counted,
            (std::map<int64_t, int64_t>{
                {0, 1}, {2, 1}, {3, 1}, {4, 1}, {7, 1}, {9, 3}, {14, 1}, {15, 1}, {16, 1}}));
}

// The phase lists hold the very entries of the list of all tasks, in its
// order, whatever the order the phases come in; one project named by many
// tasks gives each the same fields.
TEST(TaskLists, PhaseListsRepeatTheEntriesOfAllInOrder) {
  const auto caller = Env::Get().Login(Env::UniqueCode("tl"));
  ProjectRow project;
  project.project_name = "种草 \"quoted\" <b>";
  PutProject(project);
  PutAccount(caller.talent_id, 1, "nick");
  // Holds 3 sign-up, 5 going-on and 4 completed stages in mixed order. Each phase needs at least
  // one, because an empty phase is answered as null and would not equal the empty array built
  // below.
  const int64_t stages[] = {15, 0, 7, 3, 2, 9, 16, 4, 1, 14, 3, 8};
  for (size_t i = 0; i < std::size(stages); ++i) {
    TaskRow t;
    t.project_id = project.project_id;
    t.talent_id = caller.talent_id;
    t.task_stage = stages[i];
    // Reward and break rate follow i, so entries of equal stage still differ: the two tasks at
    // stage 3 have rewards 1.5 and 5.0.
    t.task_reward = 0.5 * static_cast<double>(i);
    t.script_break_rate = static_cast<int64_t>(i);
    // Only even i set a time. The remainder keeps the day to one digit: i = 8 gives day 9 and i =
    // 10 gives day 2.
    if (i % 2 == 0) t.cur_break_at = "2024-01-0" + std::to_string(i % 9 + 1) + " 08:00:00";
    PutTask(t);
  }
  const OJson data = Body(caller.Get(kBriefList))["data"];
  const OJson& all = data["all_Task_info_list"];
  ASSERT_EQ(all.size(), std::size(stages));
  OJson sign_up = OJson::array(), going_on = OJson::array(), completed = OJson::array();
  for (const auto& b : all) {
    EXPECT_EQ(b["project_name"], project.project_name);
    EXPECT_EQ(b["platform_nick_name"], "nick");
    // The expected lists are filled in the order of the list of all tasks, so comparing them
    // checks content and sequence at once. Sign-up is tested first, which leaves only 3 for the
    // part below 4; 14 is still going on and 15 is completed.
    const int64_t stage = b["task_stage"];
    (stage <= 2 ? sign_up : (stage < 4 || stage > 14) ? completed : going_on).push_back(b);
  }
  EXPECT_EQ(data["sgin_up_Task_info_list"], sign_up);
  EXPECT_EQ(data["going_on_Task_info_list"], going_on);
  EXPECT_EQ(data["completed_Task_info_list"], completed);
}

TEST(TaskLists, ExecutionListByTaskStage) {
  const auto caller = Env::Get().Login(Env::UniqueCode("tl"));
  ProjectRow project;
  PutProject(project);
  std::map<int64_t, std::string> by_stage;
  // The four accepted taskStage values select stages 7, 9, 11 and 13, that is 2 * taskStage + 5.
  // Stages 6 and 8 are there to show that neighbouring tasks stay out of the answer.
  for (const int64_t stage : {6, 7, 8, 9, 11, 13}) {
    TaskRow t;
    t.project_id = project.project_id;
    t.talent_id = caller.talent_id;
    t.task_stage = stage;
    PutTask(t);
    by_stage[stage] = t.task_id;
  }
  struct Case {
    std::string query;
    int code;
    std::vector<std::string> ids;
  };
  // Values just outside 1 to 4, a missing parameter and text that is not a number are refused
  // alike with -2, not answered with an empty list.
  const std::vector<Case> cases = {
      {"?taskStage=1", 0, {by_stage[7]}},
      {"?taskStage=2", 0, {by_stage[9]}},
      {"?taskStage=3", 0, {by_stage[11]}},
      {"?taskStage=4", 0, {by_stage[13]}},
      {"?taskStage=5", -2, {}},
      {"?taskStage=0", -2, {}},
      {"", -2, {}},
      {"?taskStage=abc", -2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    OJson body = Body(caller.Get(kExeList + c.query));
    if (c.code == 0) {
      ExpectAnswer(body, 0, "success");
      EXPECT_EQ(TaskIds(body["data"]), c.ids);
      EXPECT_EQ(Keys(body["data"][0]), kBriefKeys);
    } else {
      EXPECT_EQ(body, (OJson{{"code", -2}, {"msg", "parse param error"}, {"data", nullptr}}));
    }
  }
}

TEST(TaskDetail, ProjectStrategyPhotoAndWithdrawStatus) {
  const auto caller = Env::Get().Login(Env::UniqueCode("td"));
  const auto other = Env::Get().Login(Env::UniqueCode("td"));
  // A number, so that product_id + 1 can name a second photo. The side photo has the lower id and
  // is inserted first, so taking the first row instead of the one with symbol 1 would fail the
  // test.
  const int64_t product_id = std::stoll(UniqueNumber());
  SqlExec(
      "INSERT INTO vorssee_product_photo (product_photo_id, product_id, symbol, photo_url, "
      "photo_uid, created_at) VALUES (?, ?, 2, 'side.png', 'u0', NULL), "
      "(?, ?, 1, 'main.png', 'u1', '2023-05-01 09:30:00')",
      {db::V(product_id), db::V(product_id), db::V(product_id + 1), db::V(product_id)});

  ProjectRow full;
  full.product_id = product_id;
  TaskRow priced;
  // Matches the second tier below by its strategy_id, not by recruit_strategy_id, so the answer
  // must carry 199.9 and 9.5 rather than 50 and 5.
  priced.strategy_id = 2;
  priced = PutProjectAndTask(caller.talent_id, priced, full);
  const int64_t tier_id = std::stoll(UniqueNumber());
  SqlExec(
      "INSERT INTO recruit_strategy (recruit_strategy_id, fee_form, strategy_id, followers_low, "
      "followers_up, offer, project_id, service_charge) "
      "VALUES (?, 2, 1, 0, 10, 50, ?, 5), (?, 2, 2, 10, 100, 199.9, ?, 9.5)",
      {db::V(tier_id), db::V(full.project_id), db::V(tier_id + 1), db::V(full.project_id)});
  // Two income rows for one task, of type 2 and type 1. The expected withdraw_status of 3 equals
  // neither stored value, 7 or 2, so the answer is not a plain copy of the column.
  SqlExec(
      "INSERT INTO vorssee_talent_income (talent_id, task_id, income_type, withdraw_status) "
      "VALUES (?, ?, 2, 7), (?, ?, 1, 2)",
      {db::V(caller.talent_id), db::V(priced.task_id), db::V(caller.talent_id),
       db::V(priced.task_id)});

  OJson body = Body(caller.Get(std::string(kDetail) + "?task_id=" + priced.task_id));
  ExpectAnswer(body, 0, "success");
  const OJson& d = body["data"];
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"task_info", "project_detail", "product_photo",
                                               "strategy", "withdraw_status"}));
  EXPECT_EQ(d["task_info"]["task_id"], priced.task_id);
  EXPECT_EQ(d["task_info"].size(), 42u);
  // Together with the size of 42, the first and last key pin the extent of the object without
  // spelling out its fields.
  EXPECT_EQ(Keys(d["task_info"]).front(), "task_id");
  EXPECT_EQ(Keys(d["task_info"]).back(), "cur_break_at");
  EXPECT_EQ(d["project_detail"]["project_id"], full.project_id);
  EXPECT_EQ(d["project_detail"]["RecruitStrategy"].size(), 2u);
  EXPECT_EQ(d["project_detail"]["PlatformInfo"]["platform_name"], "小红书");
  EXPECT_EQ(d["product_photo"], (OJson{{"product_photo_id", product_id + 1},
                                       {"product_id", product_id},
                                       {"symbol", 1},
                                       {"photo_url", "main.png"},
                                       {"photo_uid", "u1"},
                                       {"created_at", "2023-05-01 09:30:00"}}));
  EXPECT_EQ(d["strategy"].size(), 23u);
  EXPECT_EQ(d["strategy"]["strategy_id"], 2);
  EXPECT_EQ(d["strategy"]["offer"], 199.9);
  EXPECT_EQ(d["strategy"]["service_charge"], 9.5);
  EXPECT_EQ(d["withdraw_status"], 3);

  // A special project gives no strategy even with a tier id; no income row
  // reads as 1; no product photo gives null.
  ProjectRow special;
  special.project_type = 2;
  TaskRow plain;
  plain.strategy_id = 1;
  plain = PutProjectAndTask(caller.talent_id, plain, special);
  OJson second = Body(caller.Get(std::string(kDetail) + "?task_id=" + plain.task_id));
  ExpectAnswer(second, 0, "success");
  EXPECT_EQ(second["data"]["strategy"], nullptr);
  EXPECT_EQ(second["data"]["withdraw_status"], 1);
  EXPECT_EQ(second["data"]["product_photo"], nullptr);

  // This task belongs to the caller but names a project without a row, which gives -3. A foreign
  // task gets the same -1 as an unknown id, so the answer does not reveal that it exists.
  TaskRow orphan;
  orphan.project_id = UniqueNumber();
  orphan.talent_id = caller.talent_id;
  PutTask(orphan);
  const TaskRow foreign = PutProjectAndTask(other.talent_id);
  struct Case {
    std::string query;
    int code;
    const char* msg;
  };
  const std::vector<Case> refusals = {
      {"", -1, "Get task info failed"},
      {"?task_id=" + UniqueNumber(), -1, "Get task info failed"},
      {"?task_id=" + foreign.task_id, -1, "Get task info failed"},
      {"?task_id=" + orphan.task_id, -3, "data query failed"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Body(caller.Get(kDetail + c.query)),
              (OJson{{"code", c.code}, {"msg", c.msg}, {"data", nullptr}}));
  }
  EXPECT_NE(Env::Get().server().StdoutText().find("获取种草任务详情"), std::string::npos);
}

// The task is found by its key, not by reading each of the caller's tasks.
TEST(TaskDetail, ReadsTheTaskByItsKey) {
  const auto caller = Env::Get().Login(Env::UniqueCode("td"));
  const TaskRow task = PutProjectAndTask(caller.talent_id);
  const std::string prefix = UniqueNumber();
  // Gives the caller 3000 more tasks in one statement, from MariaDB's sequence table. The padded
  // number keeps the ids distinct: the prefix followed by 00001 up to 03000.
  SqlExec(
      "INSERT INTO vorsee_task_info (task_id, project_id, talent_id) "
      "SELECT CONCAT(?, LPAD(seq, 5, '0')), ?, ? FROM seq_1_to_3000",
      {db::V(prefix), db::V(task.project_id), db::V(caller.talent_id)});
  // Rows the server stepped through, by index or by scan.
  auto rows_read = [] {
    int64_t n = 0;
    for (const auto& row : Sql("SHOW GLOBAL STATUS WHERE Variable_name IN "
                               "('Handler_read_next', 'Handler_read_rnd_next')")) {
      n += db::AsInt(row.at(1));
    }
    return n;
  };
  // The counters are global because the server queries on connections other than the test's, so
  // reads by other clients in between count too. A lookup by unique key hardly moves them, while
  // stepping through the caller's tasks or scanning the table would add 3000 or more.
  const int64_t before = rows_read();
  ExpectAnswer(Body(caller.Get(std::string(kDetail) + "?task_id=" + task.task_id)), 0, "success");
  EXPECT_LT(rows_read() - before, 3000);
}

TEST(Logistics, ReadOwnRowOnly) {
  const auto caller = Env::Get().Login(Env::UniqueCode("lg"));
  const auto other = Env::Get().Login(Env::UniqueCode("lg"));
  const TaskRow mine = PutProjectAndTask(caller.talent_id);
  const TaskRow bare = PutProjectAndTask(caller.talent_id);
  const TaskRow foreign = PutProjectAndTask(other.talent_id);
  // Only mine and foreign get a logistics row. The null expected for foreign therefore shows that
  // ownership is checked, and the one for bare that no row was found.
  for (const auto* task : {&mine, &foreign}) {
    SqlExec(
        "INSERT INTO vorsee_task_logistics (company_name, logistics_number, task_id, "
        "things_type, signed_time) VALUES ('SF', 'SF123', ?, 1, '2023-05-01 09:30:00')",
        {db::V(task->task_id)});
  }
  OJson body = Body(caller.Get(std::string(kLogistics) + "?task_id=" + mine.task_id));
  ExpectAnswer(body, 0, "success");
  EXPECT_EQ(Keys(body["data"]),
            (std::vector<std::string>{"logistics_id", "company_name", "logistics_number",
                                      "explorestore_starttime", "explorestore_endtime",
                                      "explorestore_period", "coupon_code_information", "task_id",
                                      "delivery_time", "things_type", "signed_time", "auto_sign_at",
                                      "auto_script_break_at", "auto_sketch_break_at", "status"}));
  EXPECT_EQ(body["data"]["task_id"], mine.task_id);
  EXPECT_EQ(body["data"]["signed_time"], "2023-05-01 09:30:00");
  EXPECT_EQ(body["data"]["delivery_time"], nullptr);

  // A missing id, a missing row and another talent's row all give success with null, unlike the
  // detail endpoint, which refuses such requests with -1.
  for (const std::string& query :
       std::vector<std::string>{"", "?task_id=" + bare.task_id, "?task_id=" + foreign.task_id}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(Body(caller.Get(kLogistics + query)),
              (OJson{{"code", 0}, {"msg", "success"}, {"data", nullptr}}));
  }
}

TEST(Logistics, AddressChangeWritesTheTaskSnapshotOfTheCallersTaskOnly) {
  const auto caller = Env::Get().Login(Env::UniqueCode("lg"));
  const auto other = Env::Get().Login(Env::UniqueCode("lg"));
  const TaskRow mine = PutProjectAndTask(caller.talent_id);
  const TaskRow foreign = PutProjectAndTask(other.talent_id);
  // Reads the stored column, because the endpoint answers success for a foreign task too, so the
  // answer alone does not show whether anything was written.
  const auto snap = [](const std::string& task_id) {
    return SqlText("SELECT talent_post_addr_snap FROM vorsee_task_info WHERE task_id = ?",
                   {db::V(task_id)});
  };
  const auto address_rows = [&] {
    return SqlInt("SELECT COUNT(*) FROM vorsee_talent_delivery_address WHERE talent_id = ?",
                  {db::V(caller.talent_id)});
  };
  const int64_t addresses_before = address_rows();

  const OJson change = {{"task_id", std::stoll(mine.task_id)}, {"region_code", 110101},
                        {"detail_addr", "A<b>&c \"quoted\""},  {"phone_number", "13800000000"},
                        {"receiver_name", "收件人"},           {"default_tag", 1}};
  ExpectAnswer(Body(caller.PostJson(kChangeAddress, change)), 0, "success");
  // Compared as text, so key order and escapes count. default_tag is sent as 1 but stored as 0,
  // address_id is 0 without being sent, and talent_id is the caller's although the request does
  // not name it.
  EXPECT_EQ(snap(mine.task_id),
            R"({"address_id":0,"talent_id":")" + caller.talent_id +
                R"(","region_code":110101,"detail_addr":"A\u003cb\u003e\u0026c \"quoted\"",)"
                R"("phone_number":"13800000000","receiver_name":"收件人","default_tag":0})");
  // The change goes into the task's snapshot only and adds no row to the caller's own addresses.
  EXPECT_EQ(address_rows(), addresses_before);

  OJson foreign_change = change;
  foreign_change["task_id"] = std::stoll(foreign.task_id);
  ExpectAnswer(Body(caller.PostJson(kChangeAddress, foreign_change)), 0, "success");
  EXPECT_EQ(snap(foreign.task_id), "");

  // Sent as a form instead of JSON, with a region_code that is not a number; the expected answer
  // is -2.
  const std::string form = "task_id=" + mine.task_id + "&region_code=x";
  EXPECT_EQ(Body(caller.PostForm(kChangeAddress, form)),
            (OJson{{"code", -2}, {"msg", "params error"}, {"data", nullptr}}));
}

}  // namespace
}  // namespace talent::testing
