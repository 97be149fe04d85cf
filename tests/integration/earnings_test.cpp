/*
 * Integration tests that send requests to a running server and check its answers against rows read
 * straight from the database. Tests log in under a fresh unique code, so their rows hang on a
 * talent of their own and do not mix with those of other tests. Small helpers insert the
 * platforms, selections, incomes and payout details a case needs; the request then goes out
 * through a logged-in Caller, and the JSON answer is compared by field or as whole text. Tests of
 * refused withdrawals also compare a text snapshot of the talent's money state from before and
 * after the request.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/value.h"
#include "harness.h"
#include "task_rows.h"

// Incomes, points, the withdraw-task lists and withdrawals: refusals that leave
// everything as it was, one complete withdrawal, and concurrent withdrawals of
// one income that move it exactly once.
namespace talent::testing {
namespace {

using nlohmann::json;

// The tests post JSON to the paths with /p/ and fetch those with /g/ by GET.
constexpr const char* kIncomes = "/vorsee/c/t/p/get-talent-income-info";
constexpr const char* kPoints = "/vorsee/c/t/g/get-talent-point-info";
constexpr const char* kWithdrawTasks = "/vorsee/c/t/g/get-withdraw-task-info";
constexpr const char* kWithdraw = "/vorsee/c/t/p/withdraw";

// Ids stay below the 900000s, which the reference-table test adds and expects
// to be the highest.
int64_t NewPlatform(const std::string& name) {
  // Seeded once per process and kept across calls, so successive platforms draw from one sequence.
  static std::mt19937_64 gen{std::random_device{}()};
  // Both bounds are inclusive: 899999 is the largest id that can come out.
  const int64_t id = std::uniform_int_distribution<int64_t>(100000, 899999)(gen);
  SqlExec(
      "INSERT INTO info_third_platform (platform_id, platform_name, platform_icon) VALUES (?, ?, "
      "?)",
      {db::V(id), db::V(name), db::V("https://icon/" + name)});
  // The wait stands between the insert and the return, so a caller can ask the server for the new
  // platform's icon straight away.
  AwaitReferenceCache();
  return id;
}

// Returns the id as text because incomes refer to a selection through a string field. The platform
// must be an id from NewPlatform if the test expects an icon for the selection's incomes.
std::string NewSelection(int64_t platform, const std::string& snap = "[]") {
  const std::string id = UniqueNumber();
  SqlExec(
      "INSERT INTO vorssee_selection_info (selection_id, selection_name, platform, "
      "product_photo_snap, enterprise_id) VALUES (?, '选品', ?, ?, '9')",
      {db::V(id), db::V(platform), db::V(snap)});
  return id;
}

// The defaults describe an income of 10 that can be withdrawn. A test sets talent_id and then
// changes just the fields its case is about, which keeps the reason for the expected answer
// visible.
struct IncomeRow {
  std::string talent_id;
  // Decides which reference the income list answers: 1 gives project_id and the fixed task id T1,
  // 2 gives selection_id and the fixed id S1. An income of type 3 is not listed.
  int64_t type = 1;
  std::string project_id;
  std::string selection_id;
  double income = 10;
  // Decides the message a withdrawal writes. In the tests below 1 leads to message 25 and 4 to
  // message 28, while 5 has no message and makes the withdrawal fail.
  int64_t income_type = 1;
  // 1 can be withdrawn, 2 is already part of a withdrawal.
  int64_t withdraw_status = 1;
  std::string income_at = "2026-01-02 03:04:05";
  std::string task_name = "任务";
};

// Returns the new row's id, which tests put into income_id_list. T1 and S1 differ on purpose of
// the check: the answer shows which of the two columns was read. The type is bound last because
// its column comes last, after the fixed photo address.
int64_t PutIncome(const IncomeRow& r) {
  return SqlInsert(
      "INSERT INTO vorssee_talent_income (talent_id, project_id, selection_id, task_id, "
      "sectask_id, brand_name, task_name, team_id, income, income_type, withdraw_status, "
      "income_at, photo_url, type) VALUES (?, ?, ?, 'T1', 'S1', 'brand', ?, 'team', ?, ?, ?, ?, "
      "'https://p/1.png', ?)",
      {db::V(r.talent_id), db::V(r.project_id), db::V(r.selection_id), db::V(r.task_name),
       db::V(r.income), db::V(r.income_type), db::V(r.withdraw_status), db::V(At(r.income_at)),
       db::V(r.type)});
}

// Everything a withdrawal could change for one talent, as comparable text.
std::string MoneyState(const std::string& talent_id) {
  std::string s;
  // Without the ORDER BY the database may return the same rows in another order, and two snapshots
  // could differ although nothing changed.
  for (const auto& row : Sql("SELECT id, withdraw_status, withdraw_at FROM vorssee_talent_income "
                             "WHERE talent_id = ? ORDER BY id",
                             {db::V(talent_id)})) {
    s += row.ToJsonOrdered().dump() + ";";
  }
  // Indexing with [0] needs the talent's row to exist, so the id has to come from a login.
  s += Sql("SELECT withdrawing, canwithdraw, point, income, withdrawed FROM vorsee_talent_info "
           "WHERE id = ?",
           {db::V(talent_id)})[0]
           .ToJsonOrdered()
           .dump();
  // Records and messages are counted, not dumped. That is enough to notice an added row, but an
  // edit to an existing one would not show here.
  s += ";records=" +
       std::to_string(SqlInt("SELECT COUNT(*) FROM vorssee_withdraw_record WHERE talent_id = ?",
                             {db::V(talent_id)}));
  s += ";messages=" +
       std::to_string(SqlInt("SELECT COUNT(*) FROM vorssee_message_info WHERE talent_id = ?",
                             {db::V(talent_id)}));
  return s;
}

// Sets withdrawing back to 0, so that after a withdrawal the column holds exactly the amount that
// was moved. This is an UPDATE: for a talent without a row it changes nothing and reports no
// error, so log in first.
void SetBalances(const std::string& talent_id, double canwithdraw, int64_t point) {
  SqlExec("UPDATE vorsee_talent_info SET canwithdraw = ?, withdrawing = 0, point = ? WHERE id = ?",
          {db::V(canwithdraw), db::V(point), db::V(talent_id)});
}

// The values are picked for how they look once copied into a withdraw record: the &, < and > of
// the bank name must come out escaped, the NULL create_at as null, and 310000 as a number beside
// the text '6222'. Changing one means changing the expected receive_info too.
void PutBank(const std::string& talent_id) {
  SqlExec(
      "INSERT INTO vorssee_talent_bank (talent_id, name, phone, bank, bank_card_number, "
      "bank_open_address, alipay_number, alipay_real_name, alipay_card_id, bank_card_id, "
      "create_at, update_at) VALUES (?, '张三', '13800000000', 'A&B <Bank>', '6222', 310000, '', "
      "'', '', '3101', NULL, '2026-03-04 05:06:07')",
      {db::V(talent_id)});
}

// tm_yday counts from 0, so 1 January gives 0 + 1 = 1 and 31 December of a common year 364 + 1 =
// 365. The day is taken in the test process's local time and has to agree with the server's when a
// withdraw id is compared.
int DayOfYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_yday + 1;
}

// Six incomes go in and three must come back. The other three each miss one condition: type 3,
// withdraw_status 2, and an owner who is another talent.
TEST(Incomes, ListedByStateWithPlatformIcons) {
  const Caller c = Env::Get().Login(Env::UniqueCode("inc"));
  const Caller other = Env::Get().Login(Env::UniqueCode("inc"));
  // The project and the selection sit on different platforms, so an icon looked up through the
  // wrong one would show.
  const int64_t douyin = NewPlatform("抖音");
  const int64_t xhs = NewPlatform("小红书");
  ProjectRow project;
  project.project_platform = douyin;
  PutProject(project);
  const std::string selection = NewSelection(xhs);

  IncomeRow base;
  base.talent_id = c.talent_id;
  IncomeRow from_project = base;
  from_project.project_id = project.project_id;
  const int64_t a = PutIncome(from_project);
  IncomeRow from_selection = base;
  from_selection.type = 2;
  from_selection.selection_id = selection;
  from_selection.income = 12.5;
  from_selection.income_type = 4;
  const int64_t b = PutIncome(from_selection);
  IncomeRow gone_project = base;
  // No project row has this id. The income must still be listed, with an empty icon, which a plain
  // inner join on projects would not give.
  gone_project.project_id = "no-such-project";
  const int64_t d = PutIncome(gone_project);
  IncomeRow other_kind = base;
  other_kind.type = 3;
  PutIncome(other_kind);
  IncomeRow withdrawing = from_project;
  withdrawing.withdraw_status = 2;
  PutIncome(withdrawing);
  IncomeRow someone_else = from_project;
  someone_else.talent_id = other.talent_id;
  PutIncome(someone_else);

  // The request's type means the withdraw state, not the income's own type: 1 brings back incomes
  // of types 1 and 2 alike. The search_input text occurs in none of the rows, so a server that
  // filtered by it would answer fewer than three.
  const OJson body = Body(c.PostJson(kIncomes, {{"type", 1}, {"search_input", "ignored"}}));
  ExpectAnswer(body, 0, "success");
  // Has to be an ASSERT, since the lines below index elements 0 to 2.
  ASSERT_EQ(body["data"].size(), 3u) << body.dump();
  const OJson& first = body["data"][0];
  // The keys are compared in sequence, so the order of the fields in the JSON is checked along
  // with their names. A selection's ids have no keys of their own; they travel in project_id and
  // task_id.
  EXPECT_EQ(Keys(first), (std::vector<std::string>{
                             "id", "project_id", "task_id", "brand_name", "task_name", "type",
                             "photo_url", "team_id", "income", "income_type", "withdraw_status",
                             "income_at", "withdraw_at", "platform_icon_url"}));
  EXPECT_EQ(first["id"], a);
  EXPECT_EQ(first["project_id"], project.project_id);
  EXPECT_EQ(first["task_id"], "T1");
  EXPECT_EQ(first["income_at"], "2026-01-02 03:04:05");
  EXPECT_EQ(first["withdraw_at"], nullptr);
  EXPECT_EQ(first["platform_icon_url"], "https://icon/抖音");
  const OJson& second = body["data"][1];
  EXPECT_EQ(second["id"], b);
  EXPECT_EQ(second["project_id"], selection);
  EXPECT_EQ(second["task_id"], "S1");
  EXPECT_EQ(second["income"], 12.5);
  EXPECT_EQ(second["platform_icon_url"], "https://icon/小红书");
  EXPECT_EQ(body["data"][2]["id"], d);
  EXPECT_EQ(body["data"][2]["platform_icon_url"], "");

  ExpectAnswer(Body(c.PostJson(kIncomes, {{"type", 3}})), 0, "success");
  // No match is answered with null, not with an empty array.
  EXPECT_EQ(Body(c.PostJson(kIncomes, {{"type", 3}}))["data"], nullptr);
  ExpectAnswer(Body(c.PostJson(kIncomes, {{"type", "x"}})), -2, "params error");
}

// The balance of 42 deliberately differs from the records' sum, 3 + 1 + 2 = 6, so the answer must
// come from the stored balance. The records are inserted out of date order to show that the answer
// sorts them.
TEST(Points, BalanceWithHistoryInCreditOrder) {
  const Caller c = Env::Get().Login(Env::UniqueCode("pt"));
  const OJson empty = Body(c.Get(kPoints));
  ExpectAnswer(empty, 0, "success");
  // A talent without history gets null for the records rather than an empty array.
  EXPECT_EQ(empty["data"].dump(), R"({"point":0,"talent_point_record":null})");

  SetBalances(c.talent_id, 0, 42);
  for (const auto& [points, at] : std::vector<std::pair<int, std::string>>{
           {3, "2026-02-01 00:00:00"}, {1, "2026-01-01 00:00:00"}, {2, "2026-01-15 00:00:00"}}) {
    SqlExec(
        "INSERT INTO vorssee_talent_point_record (talent_id, point_income, income_source, "
        "income_source_id, income_at) VALUES (?, ?, 'src', 7, ?)",
        {db::V(c.talent_id), db::V(points), db::V(At(at))});
  }
  const OJson body = Body(c.Get(kPoints));
  EXPECT_EQ(body["data"]["point"], 42);
  const OJson& records = body["data"]["talent_point_record"];
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(Keys(records[0]),
            (std::vector<std::string>{"id", "talent_id", "point_income", "income_source",
                                      "income_source_id", "income_at"}));
  // By date the points run 1 (1 January), 2 (15 January), 3 (1 February), so the value at position
  // i is i + 1. Insertion order would start with 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(records[i]["point_income"], i + 1);
}

// Tasks in states 2, 3 and 4 land in the withdrawable, withdrawing and withdrawn lists in that
// order.
TEST(WithdrawTasks, SortedByWithdrawState) {
  const Caller c = Env::Get().Login(Env::UniqueCode("wt"));
  const OJson none = Body(c.Get(kWithdrawTasks));
  ExpectAnswer(none, 0, "success");
  EXPECT_EQ(none["data"].dump(),
            R"({"can_withdraw_task_info_list":null,"withdrawing_task_info_list":null,)"
            R"("withdrawed_task_info_list":null})");

  const int64_t platform = NewPlatform("快手");
  ProjectRow project;
  project.project_platform = platform;
  project.project_name = "种草";
  project.product_photo_snap = R"([{"photo_url":"u"}])";
  PutProject(project);
  // Inserts a task for this talent and returns its id. Reward, amount and date are the same for
  // every task, which leaves the state and the project as the only differences.
  auto put = [&](const std::string& project_id, int64_t state) {
    const std::string id = UniqueNumber();
    SqlExec(
        "INSERT INTO vorsee_task_info (task_id, project_id, talent_id, withdraw_status, "
        "task_reward, settle_amount, complete_date) VALUES (?, ?, ?, ?, 100, 88.5, "
        "'2026-05-06 07:08:09')",
        {db::V(id), db::V(project_id), db::V(c.talent_id), db::V(state)});
    return id;
  };
  const std::string can = put(project.project_id, 2);
  const std::string going = put(project.project_id, 3);
  const std::string gone = put("no-such-project", 4);
  // State 1 belongs in none of the three lists. Its id is not kept, because the size checks of one
  // entry per list already fail if it turns up.
  put(project.project_id, 1);

  const OJson data = Body(c.Get(kWithdrawTasks))["data"];
  ASSERT_EQ(data["can_withdraw_task_info_list"].size(), 1u) << data.dump();
  ASSERT_EQ(data["withdrawing_task_info_list"].size(), 1u);
  ASSERT_EQ(data["withdrawed_task_info_list"].size(), 1u);
  // Comparing the whole text also fixes the field order, the number form (100, not 100.0) and that
  // product_photo is the stored snapshot as an escaped string, not as a nested array.
  EXPECT_EQ(
      data["can_withdraw_task_info_list"][0].dump(),
      R"({"task_id":")" + can +
          R"(","project_name":"种草","platform_icon_url":)"
          R"("https://icon/快手","platform_name":"快手","product_photo":"[{\"photo_url\":\"u\"}]",)"
          R"("task_reward":100,"settle_amount":88.5,"complete_date":"2026-05-06 07:08:09",)"
          R"("withdraw_date":null,"checked":false})");
  EXPECT_EQ(data["withdrawing_task_info_list"][0]["task_id"], going);
  // The task with a missing project keeps its place in the list; what would come from the project
  // is answered as empty strings.
  const OJson& orphan = data["withdrawed_task_info_list"][0];
  EXPECT_EQ(orphan["task_id"], gone);
  EXPECT_EQ(orphan["project_name"], "");
  EXPECT_EQ(orphan["platform_icon_url"], "");
  EXPECT_EQ(orphan["platform_name"], "");
}

// A talent with payout details, 100 withdrawable, 10 points and two incomes
// (10.1 of a seeding task, 20.2 of a selection reward).
struct Withdrawer {
  Caller caller;
  int64_t a = 0, b = 0;
};

Withdrawer NewWithdrawer() {
  // The login comes first because the balances are set by updating the talent's row.
  Withdrawer w{Env::Get().Login(Env::UniqueCode("wd"))};
  SetBalances(w.caller.talent_id, 100, 10);
  PutBank(w.caller.talent_id);
  // One row object serves both inserts: the second changes the amount, the types and the name and
  // keeps the talent.
  IncomeRow row;
  row.talent_id = w.caller.talent_id;
  row.income = 10.1;
  row.task_name = "种草任务";
  w.a = PutIncome(row);
  row.income = 20.2;
  row.income_type = 4;
  row.type = 2;
  row.task_name = "带货任务";
  w.b = PutIncome(row);
  return w;
}

// Runs the cases one after another on one talent. The extra incomes are inserted before the
// snapshot is taken, so they are part of the state that has to stay the same.
TEST(Withdraw, RefusalsLeaveEverythingAsItWas) {
  const Withdrawer w = NewWithdrawer();
  const Caller& c = w.caller;
  const Caller other = Env::Get().Login(Env::UniqueCode("wd"));
  // Apart from its owner this income could be withdrawn, so ownership is the one reason left for
  // the refusal.
  IncomeRow foreign;
  foreign.talent_id = other.talent_id;
  const int64_t theirs = PutIncome(foreign);
  IncomeRow taken;
  taken.talent_id = c.talent_id;
  taken.withdraw_status = 2;
  const int64_t in_withdrawal = PutIncome(taken);
  // Passes the checks on ids, amounts and points but has no message for its type, which makes the
  // withdrawal fail while it is being written.
  IncomeRow odd;
  odd.talent_id = c.talent_id;
  odd.income_type = 5;
  const int64_t no_message = PutIncome(odd);
  // An income of exactly 10, for the two cases about a third decimal.
  IncomeRow whole;
  whole.talent_id = c.talent_id;
  const std::string ten = std::to_string(PutIncome(whole));

  const std::string a = std::to_string(w.a), b = std::to_string(w.b);
  struct Case {
    const char* name;
    json body;
    int code;
    // Compared as a beginning, so an empty text accepts whatever message comes.
    std::string msg;
  };
  // Amounts are chosen so that one thing is wrong at a time. The repeated id states 10.1 + 10.1 =
  // 20.2, which would fit if both were counted. A total of 100 equals the balance but not the sum
  // of 30.3, and 30.31 is one cent above the total. 10.004 would round to the right 10, and 9.995
  // lies below the total, so both fail for their third decimal. The income without a message
  // states the correct 10.1 + 10 = 20.1 and so gets as far as the writes.
  const std::vector<Case> cases = {
      {"repeated id",
       {{"income_id_list", a + "," + a}, {"total_amount", 20.2}},
       -3,
       "Req IncomeIdList Error"},
      {"non-numeric piece",
       {{"income_id_list", a + ",x"}, {"total_amount", 10.1}},
       -3,
       "Req IncomeIdList Error"},
      {"another talent's income",
       {{"income_id_list", std::to_string(theirs)}, {"total_amount", 10}},
       -3,
       "Req IncomeIdList Error"},
      {"income already in a withdrawal",
       {{"income_id_list", std::to_string(in_withdrawal)}, {"total_amount", 10}},
       -3,
       "Req IncomeIdList Error"},
      {"empty list", {{"income_id_list", ""}}, -3, "Req IncomeIdList Error"},
      {"total not the sum",
       {{"income_id_list", a + "," + b}, {"total_amount", 100}, {"real_amount", 100}},
       -3,
       "Req Amount Error"},
      {"paid out above the total",
       {{"income_id_list", a + "," + b}, {"total_amount", 30.3}, {"real_amount", 30.31}},
       -3,
       "Req Amount Error"},
      {"total with a third decimal",
       {{"income_id_list", ten}, {"total_amount", 10.004}, {"real_amount", 10}},
       -3,
       "Req Amount Error"},
      {"paid out with a third decimal",
       {{"income_id_list", ten}, {"total_amount", 10}, {"real_amount", 9.995}},
       -3,
       "Req Amount Error"},
      {"points above the balance",
       {{"income_id_list", a}, {"total_amount", 10.1}, {"point", 11}},
       -3,
       "Req Point Error"},
      {"negative points",
       {{"income_id_list", a}, {"total_amount", 10.1}, {"point", -1}},
       -3,
       "Req Point Error"},
      {"unparsable amount", {{"income_id_list", a}, {"total_amount", "ten"}}, -2, ""},
      {"income without a message",
       {{"income_id_list", a + "," + std::to_string(no_message)}, {"total_amount", 20.1}},
       -8,
       "Add Withdraw Record failed: "},
  };
  const std::string before = MoneyState(c.talent_id);
  for (const auto& tc : cases) {
    const OJson answer = Body(c.PostJson(kWithdraw, tc.body));
    EXPECT_EQ(answer["code"], tc.code) << tc.name << ": " << answer.dump();
    // rfind with position 0 looks at the start of the text alone, so a result of 0 means the
    // message begins with tc.msg.
    EXPECT_EQ(answer["msg"].get<std::string>().rfind(tc.msg, 0), 0u) << tc.name << ": " << answer;
    // Checked after each case, so a change is reported under the case that made it.
    EXPECT_EQ(MoneyState(c.talent_id), before) << tc.name;
  }
  // The income without a message fails inside the transaction; the log line shows that the
  // unchanged state came from undone writes and not from an earlier refusal.
  EXPECT_NE(Env::Get().server().StdoutText().find("[Withdraw Transaction] Error:"),
            std::string::npos);

  // Without payout details nothing can be paid out.
  SqlExec("DELETE FROM vorssee_talent_bank WHERE talent_id = ?", {db::V(c.talent_id)});
  // Income a with its correct total of 10.1 is otherwise a valid request. The snapshot taken
  // earlier still applies, since MoneyState does not read the payout table.
  const OJson no_bank =
      Body(c.PostJson(kWithdraw, {{"income_id_list", a}, {"total_amount", 10.1}}));
  ExpectAnswer(no_bank, -6, "sql: no rows in result set");
  EXPECT_EQ(MoneyState(c.talent_id), before);
}

// The incomes, points and payout details are read at once; a failed payout
// read still answers after the refusals of the incomes and points.
TEST(Withdraw, IncomeAndPointRefusalsComeBeforeAFailedPayoutRead) {
  const Withdrawer w = NewWithdrawer();
  const std::string a = std::to_string(w.a);
  const std::string before = MoneyState(w.caller.talent_id);
  struct Case {
    const char* name;
    json body;
    int code;
    std::string msg;
  };
  // Each request has a single fault of its own, on top of the unreadable payout table, and must be
  // answered for that fault.
  const std::vector<Case> cases = {
      {"repeated id",
       {{"income_id_list", a + "," + a}, {"total_amount", 20.2}},
       -3,
       "Req IncomeIdList Error"},
      {"total not the sum", {{"income_id_list", a}, {"total_amount", 99}}, -3, "Req Amount Error"},
      {"points above the balance",
       {{"income_id_list", a}, {"total_amount", 10.1}, {"point", 11}},
       -3,
       "Req Point Error"},
  };
  {
    // The table is away for as long as this object lives. The inner braces end that before the
    // final check, so later tests find it in place.
    const TableAway banks("vorssee_talent_bank");
    for (const auto& tc : cases) {
      const OJson answer = Body(w.caller.PostJson(kWithdraw, tc.body));
      EXPECT_EQ(answer["code"], tc.code) << tc.name << ": " << answer.dump();
      EXPECT_EQ(answer["msg"], tc.msg) << tc.name;
    }
    // With nothing else wrong the failed read is answered.
    const OJson failed =
        Body(w.caller.PostJson(kWithdraw, {{"income_id_list", a}, {"total_amount", 10.1}}));
    EXPECT_EQ(failed["code"], -6) << failed.dump();
    // Missing payout details also give code -6, with "sql: no rows in result set". The table's
    // name in the message tells a failed read from an empty one.
    EXPECT_NE(failed["msg"].get<std::string>().find("vorssee_talent_bank"), std::string::npos)
        << failed.dump();
  }
  EXPECT_EQ(MoneyState(w.caller.talent_id), before);
}

TEST(Withdraw, RecordsIncomesBalancesAndMessagesTogether) {
  const Withdrawer w = NewWithdrawer();
  const Caller& c = w.caller;
  // Lists b before a, to show that the record keeps the caller's order.
  const std::string list = std::to_string(w.b) + "," + std::to_string(w.a);
  // Sits on the allowed edge: 10 points is the whole balance, and 30.3 is exactly 20.2 + 10.1. A
  // real_amount of 29, below the total, is accepted and recorded separately as amount_payable.
  const OJson answer = Body(c.PostJson(kWithdraw, {{"income_id_list", list},
                                                   {"point", 10},
                                                   {"total_amount", 30.3},
                                                   {"real_amount", 29},
                                                   {"bank_type", 1}}));
  EXPECT_EQ(answer.dump(), R"({"code":0,"msg":"success","data":null})");

  const auto records =
      Sql("SELECT * FROM vorssee_withdraw_record WHERE talent_id = ?", {db::V(c.talent_id)});
  ASSERT_EQ(records.size(), 1u);
  const db::Row& r = records[0];
  const std::string id = db::AsString(r.at("withdraw_id"));
  // The id is a 6, the talent id from its eighth character on, the day of the year without padding
  // and two more digits. On 4 March of a common year the day part is 31 + 28 + 4 = 63.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("6" + c.talent_id.substr(7) + std::to_string(DayOfYear()) + "[0-9]{2}")))
      << id;
  EXPECT_DOUBLE_EQ(db::AsDouble(r.at("withdraw_amount")), 30.3);
  EXPECT_DOUBLE_EQ(db::AsDouble(r.at("amount_payable")), 29);
  EXPECT_EQ(db::AsInt(r.at("pay_point")), 10);
  EXPECT_EQ(db::AsString(r.at("income_id_list")), list);
  EXPECT_EQ(db::AsInt(r.at("status")), 1);
  // The stored number is not the one sent: bank_type 1 in the request is 2 in the record.
  EXPECT_EQ(db::AsInt(r.at("bank_type")), 2);
  EXPECT_FALSE(db::IsNull(r.at("submit_at")));
  const int64_t bank_id =
      SqlInt("SELECT id FROM vorssee_talent_bank WHERE talent_id = ?", {db::V(c.talent_id)});
  // The record holds its own JSON copy of the payout row. The bank row's id is read back first
  // because the database assigns it.
  EXPECT_EQ(db::AsString(r.at("receive_info")),
            R"({"id":)" + std::to_string(bank_id) + R"(,"talent_id":")" + c.talent_id +
                R"(","name":"张三","phone":"13800000000","bank":"A\u0026B \u003cBank\u003e",)"
                R"("bank_card_number":"6222","bank_open_address":310000,"alipay_number":"",)"
                R"("alipay_real_name":"","alipay_card_id":"","bank_card_id":"3101",)"
                R"("create_at":null,"update_at":"2026-03-04 05:06:07"})");

  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM vorssee_talent_income WHERE talent_id = ? AND "
                   "withdraw_status = 2 AND withdraw_at IS NOT NULL",
                   {db::V(c.talent_id)}),
            2);
  const auto balances =
      Sql("SELECT withdrawing, canwithdraw, point FROM vorsee_talent_info "
          "WHERE id = ?",
          {db::V(c.talent_id)});
  EXPECT_DOUBLE_EQ(db::AsDouble(balances[0].at(0)), 30.3);
  // 100 - 30.3 has no exact binary form, so the comparison allows the few last-place units of
  // EXPECT_DOUBLE_EQ.
  EXPECT_DOUBLE_EQ(db::AsDouble(balances[0].at(1)), 100 - 30.3);
  EXPECT_EQ(db::AsInt(balances[0].at(2)), 10);  // points are not spent

  const auto messages =
      Sql("SELECT message_id, message_type, project_name, is_readed, is_deleted FROM "
          "vorssee_message_info WHERE talent_id = ? ORDER BY id",
          {db::V(c.talent_id)});
  ASSERT_EQ(messages.size(), 2u);
  // The messages come in the order a, b although the request listed b first, and their
  // project_name is the income's task_name.
  EXPECT_EQ(messages[0].ToJsonOrdered().dump(),
            R"({"message_id":25,"message_type":2,"project_name":"种草任务","is_readed":0,)"
            R"("is_deleted":0})");
  EXPECT_EQ(messages[1].ToJsonOrdered().dump(),
            R"({"message_id":28,"message_type":2,"project_name":"带货任务","is_readed":0,)"
            R"("is_deleted":0})");

  // The incomes are gone from the withdrawable list.
  EXPECT_EQ(Body(c.PostJson(kIncomes, {{"type", 1}}))["data"], nullptr);
}

// The incomes' sum is taken to the cent: the record and both balances carry
// that amount, whatever binary fraction the stored incomes add up to. A
// balance that covers it to the cent is enough.
TEST(Withdraw, TheIncomesSumInCentsIsRecordedAndMoved) {
  struct Case {
    const char* name;
    std::vector<double> incomes;
    double canwithdraw;
    double total;
  };
  // In doubles 0.1 + 0.2 is 0.30000000000000004, slightly more than the balance of 0.3, yet 0.3
  // must be moved. From 10.004 the 10 is moved and about 0.004 stays. 0.7 + 0.1 gives
  // 0.7999999999999999, just under the 0.8 asked for, and still covers it.
  const std::vector<Case> cases = {
      {"0.1 and 0.2 are 0.3", {0.1, 0.2}, 0.3, 0.3},
      {"less than a cent stays", {10.004}, 10.004, 10},
      {"a balance a little under the cents", {0.7, 0.1}, 0.7 + 0.1, 0.8},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Caller c = Env::Get().Login(Env::UniqueCode("wd"));
    SetBalances(c.talent_id, tc.canwithdraw, 0);
    PutBank(c.talent_id);
    std::string list;
    for (const double income : tc.incomes) {
      IncomeRow row;
      row.talent_id = c.talent_id;
      row.income = income;
      // The comma goes before each id but the first, giving a list such as 12,13.
      list += (list.empty() ? "" : ",") + std::to_string(PutIncome(row));
    }
    ExpectAnswer(Body(c.PostJson(kWithdraw, {{"income_id_list", list},
                                             {"total_amount", tc.total},
                                             {"real_amount", tc.total}})),
                 0, "success");
    const auto recorded =
        Sql("SELECT withdraw_amount FROM vorssee_withdraw_record WHERE talent_id = ?",
            {db::V(c.talent_id)});
    ASSERT_EQ(recorded.size(), 1u);
    // Exact comparison is needed here. EXPECT_DOUBLE_EQ would accept 0.30000000000000004 for 0.3
    // and miss the very difference this test is about.
    EXPECT_EQ(db::AsDouble(recorded[0].at(0)), tc.total);
    const auto balances =
        Sql("SELECT withdrawing, canwithdraw FROM vorsee_talent_info WHERE id = ?",
            {db::V(c.talent_id)});
    EXPECT_EQ(db::AsDouble(balances[0].at(0)), tc.total);
    // The expected rest is worked out with the same double subtraction, so it can be compared
    // exactly as well.
    EXPECT_EQ(db::AsDouble(balances[0].at(1)), tc.canwithdraw - tc.total);
  }
}

// Another system lowered the available balance below the incomes' sum: the
// withdrawal is refused and leaves everything as it was.
TEST(Withdraw, BalanceBelowTheSumIsRefused) {
  const Withdrawer w = NewWithdrawer();
  const Caller& c = w.caller;
  // 30.29 is one cent below 10.1 + 20.2 = 30.3. Ids, sum and stated total are all right, which
  // leaves the balance as the reason for the refusal.
  SetBalances(c.talent_id, 30.29, 10);
  // Taken after the balance was lowered, otherwise that change itself would count as a difference.
  const std::string before = MoneyState(c.talent_id);
  const std::string list = std::to_string(w.a) + "," + std::to_string(w.b);
  ExpectAnswer(
      Body(c.PostJson(kWithdraw,
                      {{"income_id_list", list}, {"total_amount", 30.3}, {"real_amount", 30.3}})),
      -3, "Req Amount Error");
  EXPECT_EQ(MoneyState(c.talent_id), before);
}

// Another system changes an income's amount while the withdrawal is on its
// way: the withdrawal has read the old amount and waits for the row at its
// move. What it moves is measured again: the new sum no longer matches the
// stated total, and nothing is written.
TEST(Withdraw, IncomeChangedBeforeItsMoveIsMeasuredAgain) {
  const Withdrawer w = NewWithdrawer();
  const Caller& c = w.caller;
  const std::string list = std::to_string(w.a) + "," + std::to_string(w.b);
  // Changes income a to 50 but holds the change uncommitted, and with it the lock on the row,
  // until Commit.
  HeldWrite raised("UPDATE vorssee_talent_income SET income = 50 WHERE id = ?", {db::V(w.a)});
  OJson answer;
  // Needs a thread of its own: the request blocks on the held row, and the Commit that frees it
  // comes from this thread. The answer is read after the join, so the two threads do not touch it
  // at once.
  std::thread withdrawal([&] {
    answer = Body(c.PostJson(
        kWithdraw, {{"income_id_list", list}, {"total_amount", 30.3}, {"real_amount", 30.3}}));
  });
  // Commit must not come before the withdrawal waits on the row. Otherwise it could read 50 from
  // the start, and the second measuring would go untested.
  raised.WaitForWaiterOn("vorssee_talent_income");
  raised.Commit();
  withdrawal.join();
  // The new sum is 50 + 20.2 = 70.2 against a stated 30.3.
  ExpectAnswer(answer, -3, "Req Amount Error");
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM vorssee_withdraw_record WHERE talent_id = ?",
                   {db::V(c.talent_id)}),
            0);
  // Both incomes must still be withdrawable, including b, which the other write did not touch.
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM vorssee_talent_income WHERE talent_id = ? AND "
                   "withdraw_status = 1",
                   {db::V(c.talent_id)}),
            2);
  const auto balances = Sql("SELECT withdrawing, canwithdraw FROM vorsee_talent_info WHERE id = ?",
                            {db::V(c.talent_id)});
  EXPECT_EQ(db::AsDouble(balances[0].at(0)), 0);
  EXPECT_EQ(db::AsDouble(balances[0].at(1)), 100);
}

// The balance of 100 would cover nine payments of 10.1 (90.9), so it cannot be what stops the
// repeats; the income's own state has to.
TEST(Withdraw, ConcurrentWithdrawalsOfOneIncomeMoveItOnce) {
  const Withdrawer w = NewWithdrawer();
  const Caller& c = w.caller;
  const json body = {
      {"income_id_list", std::to_string(w.a)}, {"total_amount", 10.1}, {"real_amount", 10.1}};
  constexpr int kRequests = 20;
  // Sized before the threads start, so each writes to its own element without a lock and the
  // vector does not move underneath them.
  std::vector<OJson> answers(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value because the loop goes on changing it. Parsing with exceptions
    // off keeps a malformed answer from throwing inside the thread, which would end the whole
    // process.
    threads.emplace_back(
        [&, i] { answers[i] = OJson::parse(c.PostJson(kWithdraw, body).body, nullptr, false); });
  }
  for (auto& t : threads) t.join();

  int succeeded = 0;
  for (const auto& a : answers) {
    if (a["code"] == 0) {
      ++succeeded;
    } else {
      // The losers get the same answer as for an income that is already in a withdrawal, not a
      // database error.
      EXPECT_EQ(a.dump(), R"({"code":-3,"msg":"Req IncomeIdList Error","data":null})");
    }
  }
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM vorssee_withdraw_record WHERE talent_id = ?",
                   {db::V(c.talent_id)}),
            1);
  EXPECT_EQ(
      SqlInt("SELECT COUNT(*) FROM vorssee_message_info WHERE talent_id = ?", {db::V(c.talent_id)}),
      1);
  const auto balances = Sql("SELECT withdrawing, canwithdraw FROM vorsee_talent_info WHERE id = ?",
                            {db::V(c.talent_id)});
  // One move of 10.1, however many requests were sent.
  EXPECT_DOUBLE_EQ(db::AsDouble(balances[0].at(0)), 10.1);
  EXPECT_DOUBLE_EQ(db::AsDouble(balances[0].at(1)), 100 - 10.1);
}

}  // namespace
}  // namespace talent::testing
