/*
 * Runs sign-ups over HTTP against the test server and then reads the database directly, so that an
 * answer and what it wrote are checked separately. A test logs in a talent, stores an account, a
 * selection, a reward rule and teams through the Put helpers, and posts a body built by SignBody.
 * TeamOf, TasksOf and RemainOf then show the three places a sign-up writes to: team credit, task
 * rows and remaining samples. A refusal has to leave all three as they were. The rule must be
 * stored before the sign-up that is to earn its credit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/value.h"
#include "harness.h"
#include "selection_rows.h"
#include "task_rows.h"

// Selection sign-up: the row and its snapshots, the team rewards credited in
// the database, the samples (never below zero, also under concurrent
// sign-ups), the refusals that write nothing and task id collisions. Each test
// gives its selections a content type of its own, so only its reward rules
// apply.
namespace talent::testing {
namespace {

using nlohmann::json;

constexpr const char* kSignUp = "/vorsee/c/t/p/sign-up-sec-task";
constexpr const char* kIsSignUp = "/vorsee/c/t/g/is-sign-up-sec-task";

int64_t RandomIn(int64_t low, int64_t high) {
  // One engine, seeded once, serves all calls. It has no lock, and the tests here draw from it on
  // their main thread only. Both ends of the range are included.
  static std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(low, high)(gen);
}

// A selection on platform 1 whose content type no other test uses.
SelectionRow NewSelection(double task_reward = 200) {
  SelectionRow s;
  s.content_type = RandomIn(100000, 999999);
  s.task_reward = task_reward;
  return s;
}

// The reward rule of a selection's task mode and content type, for talents of user type 0.
void PutRule(const SelectionRow& s, int64_t point, int64_t money) {
  SqlExec(
      "INSERT INTO vorssee_team_reward_config (project_type, platform, task_form, content_form, "
      "reward_reason, point, money) VALUES (2, 1, ?, ?, 0, ?, ?)",
      {db::V(s.task_mode + 3), db::V(s.content_type), db::V(point), db::V(money)});
}

// A team of a selection, led by `leader`.
std::string PutTeam(int64_t status, const std::string& leader, const std::string& selection_id) {
  const std::string id = UniqueNumber();
  // A team starts with 1 point and 0.5 money instead of zeros, so a credit that overwrites the
  // stored values shows up as different from one that adds to them. The tests use status 1 for a
  // team just formed, 2 for rewarded and 3 for ended.
  SqlExec(
      "INSERT INTO vorssee_talent_team (team_id, talent_id, selection_id, project_type, "
      "team_status, point_income, money_income) VALUES (?, ?, ?, 2, ?, 1, 0.5)",
      {db::V(id), db::V(leader), db::V(selection_id), db::V(status)});
  return id;
}

// point_income, money_income and team_status of a team.
struct Team {
  int64_t point = 0;
  double money = 0;
  int64_t status = 0;
  // Compares money exactly. That works because the expected amounts, such as 0.5, 10.5 and 30.5,
  // have exact binary forms; a rule that yields something like 0.1 would need a tolerance.
  bool operator==(const Team&) const = default;
};
// Lets a failed EXPECT_EQ print the three values. It has to be in the namespace of Team for gtest
// to find it.
std::ostream& operator<<(std::ostream& os, const Team& t) {
  return os << "{" << t.point << ", " << t.money << ", " << t.status << "}";
}

Team TeamOf(const std::string& id) {
  const auto rows = Sql(
      "SELECT point_income, money_income, team_status FROM vorssee_talent_team WHERE team_id = ?",
      {db::V(id)});
  return {db::AsInt(rows.at(0).at(0)), db::AsDouble(rows.at(0).at(1)), db::AsInt(rows.at(0).at(2))};
}

// Ordered by id, so that tasks[0] is the earlier sign-up when a test makes two.
db::Rows TasksOf(const std::string& selection_id) {
  return Sql("SELECT * FROM vorssee_sec_task_info WHERE selection_id = ? ORDER BY id",
             {db::V(selection_id)});
}

int64_t RemainOf(const std::string& selection_id) {
  return SqlInt("SELECT remain_num FROM vorssee_selection_info WHERE selection_id = ?",
                {db::V(selection_id)});
}

// The defaults stand for no address and no teams; a sign-up with all of them is valid. The keys
// are sent even then, with 0 or an empty string.
json SignBody(const std::string& selection_id, int64_t address_id = 0, const std::string& lead = "",
              const std::string& team = "") {
  return {{"selection_id", selection_id},
          {"address_id", address_id},
          {"lead_team_id", lead},
          {"team_id", team}};
}

// Returns the new row's key, which a sign-up sends as address_id and the address snapshot repeats.
int64_t PutAddress(const std::string& talent_id) {
  return SqlInsert(
      "INSERT INTO vorsee_talent_delivery_address (talent_id, region_code, detail_addr, "
      "phone_number, receiver_name, default_tag) VALUES (?, 310104, '路 <1>', '138', '王', 1)",
      {db::V(talent_id)});
}

TEST(SecTaskSignUp, RewardRuleCreditsEachNamedTeamInTheDatabase) {
  const Caller c = Env::Get().Login(Env::UniqueCode("ss"));
  const int64_t account_id = PutAccount(c.talent_id, 1, "nick <1>");
  const int64_t own_address = PutAddress(c.talent_id);
  const int64_t other_address = PutAddress("someone-else");
  const SelectionRow s = NewSelection(200);
  PutSelection(s);
  PutRule(s, 10, 5);
  PutRule(s, 99, 99);  // a later rule of the same kind is not the first
  // The lead team has to be led by the caller, while the joined one may be led by someone else.
  // `both` starts as already rewarded, so its status must stay at 2.
  const std::string lead = PutTeam(1, c.talent_id, s.selection_id),
                    joined = PutTeam(1, "leader", s.selection_id),
                    both = PutTeam(2, c.talent_id, s.selection_id);

  const OJson before = Body(c.Get(std::string(kIsSignUp) + "?selection_id=" + s.selection_id));
  // Compares the whole body, so sec_task_info must be present as null before any sign-up and not
  // left out.
  EXPECT_EQ(before, OJson::parse(R"({"code":0,"msg":"success",)"
                                 R"("data":{"is_sign":0,"sec_task_info":null}})"));

  const OJson first =
      Body(c.PostJson(kSignUp, SignBody(s.selection_id, own_address, lead, joined)));
  ASSERT_EQ(first["code"], 0) << first.dump();
  EXPECT_EQ(Keys(first["data"]), std::vector<std::string>{"task_id"});
  const std::string task_id = first["data"]["task_id"];
  EXPECT_EQ(task_id.size(), 10u);
  // A task id has ten characters: the last two of the selection id, a 7, the last two of the
  // talent id, and five that are drawn. Only the first five can be predicted.
  EXPECT_EQ(task_id.substr(0, 5), s.selection_id.substr(s.selection_id.size() - 2) + "7" +
                                      c.talent_id.substr(c.talent_id.size() - 2));
  // 5 per cent of 200 is 10, added to the stored 0.5; 10 points to the stored 1.
  EXPECT_EQ(TeamOf(lead), (Team{11, 10.5, 2}));
  EXPECT_EQ(TeamOf(joined), (Team{11, 10.5, 2}));

  // The same team named twice is credited twice; an address of another
  // talent freezes as null.
  const OJson second =
      Body(c.PostJson(kSignUp, SignBody(s.selection_id, other_address, both, both)));
  ASSERT_EQ(second["code"], 0) << second.dump();
  // Two credits on one row: 1 + 10 + 10 points and 0.5 + 10 + 10 money. A sign-up that removed
  // duplicate team ids would give 11 and 10.5.
  EXPECT_EQ(TeamOf(both), (Team{21, 20.5, 2}));

  const db::Rows tasks = TasksOf(s.selection_id);
  ASSERT_EQ(tasks.size(), 2u);
  const db::Row& t = tasks[0];
  EXPECT_EQ(db::AsString(t.at("task_id")), task_id);
  EXPECT_EQ(db::AsString(t.at("talent_id")), c.talent_id);
  EXPECT_EQ(db::AsInt(t.at("account_id")), account_id);
  EXPECT_EQ(db::AsInt(t.at("team_point")), 10);
  // The task keeps the rule's percentage, 5, and not the amount of 10 that was credited to the
  // teams.
  EXPECT_EQ(db::AsInt(t.at("team_income")), 5);
  EXPECT_EQ(db::AsDouble(t.at("task_reward")), 200);
  EXPECT_EQ(db::AsDouble(t.at("talent_payment")), 79.9);
  // Stage 3 goes with sample mode 1. A sign-up that takes a sample, in mode 2, starts at stage 6,
  // as the next but one test checks.
  EXPECT_EQ(db::AsInt(t.at("task_stage")), 3);
  EXPECT_EQ(db::AsString(t.at("lead_team_id")), lead);
  EXPECT_EQ(db::AsString(t.at("team_id")), joined);
  for (const char* one : {"task_status", "complete_status", "logistics_status", "assignment_status",
                          "withdraw_status", "task_mode", "sample_mode"}) {
    EXPECT_EQ(db::AsInt(t.at(one)), 1) << one;
  }
  for (const char* zero : {"is_pay_payment", "is_pay_reward"}) {
    EXPECT_EQ(db::AsInt(t.at(zero)), 0) << zero;
  }
  EXPECT_FALSE(db::IsNull(t.at("create_date")));
  EXPECT_FALSE(db::IsNull(t.at("update_at")));
  EXPECT_TRUE(db::IsNull(t.at("select_date")));
  const OJson platform_snap = OJson::parse(db::AsString(t.at("talent_platform_info_snap")));
  EXPECT_EQ(platform_snap["account_id"], account_id);
  EXPECT_EQ(platform_snap["PlatformInfo"]["platform_id"], 1);
  // Looks at the stored text, since parsing would turn the escapes back into angle brackets and
  // hide whether they were written. In the raw string the backslashes are literal.
  EXPECT_NE(db::AsString(t.at("talent_platform_info_snap")).find(R"("nick \u003c1\u003e")"),
            std::string::npos);
  EXPECT_EQ(OJson::parse(db::AsString(t.at("talent_personal_info_snap")))["id"], c.talent_id);
  EXPECT_EQ(OJson::parse(db::AsString(t.at("talent_post_addr_snap")))["address_id"], own_address);
  // The column holds the JSON text null, not an SQL NULL.
  EXPECT_EQ(db::AsString(tasks[1].at("talent_post_addr_snap")), "null");

  // Two tasks now; the first is reported, whole, keyed by its columns.
  const OJson after = Body(c.Get(std::string(kIsSignUp) + "?selection_id=" + s.selection_id));
  ASSERT_EQ(after["code"], 0);
  EXPECT_EQ(after["data"]["is_sign"], 1);
  const OJson& info = after["data"]["sec_task_info"];
  EXPECT_EQ(info["task_id"], task_id);
  // Compares names and their order, so a column added to the table must show up in the answer at
  // the same position.
  EXPECT_EQ(Keys(info), t.names());
}

TEST(SecTaskSignUp, WithoutRuleTeamsAreUntouched) {
  const Caller c = Env::Get().Login(Env::UniqueCode("ss"));
  PutAccount(c.talent_id, 1, "n");
  const SelectionRow s = NewSelection();
  PutSelection(s);
  const std::string team = PutTeam(1, c.talent_id, s.selection_id);
  const OJson j = Body(c.PostJson(kSignUp, SignBody(s.selection_id, 0, team, team)));
  ASSERT_EQ(j["code"], 0) << j.dump();
  // The status stays at 1 too: without a matching rule the sign-up succeeds but does not move the
  // team to rewarded.
  EXPECT_EQ(TeamOf(team), (Team{1, 0.5, 1}));
  const db::Rows tasks = TasksOf(s.selection_id);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(db::AsInt(tasks[0].at("team_point")), 0);
  EXPECT_EQ(db::AsInt(tasks[0].at("team_income")), 0);
}

TEST(SecTaskSignUp, LastSampleThenNoSampleLeftRollsEverythingBack) {
  const Caller c = Env::Get().Login(Env::UniqueCode("ss"));
  PutAccount(c.talent_id, 1, "n");
  SelectionRow s = NewSelection(100);
  s.sample_mode = 2;
  s.remain_num = 1;
  PutSelection(s);
  PutRule(s, 3, 10);
  const std::string team = PutTeam(1, c.talent_id, s.selection_id);

  const OJson first = Body(c.PostJson(kSignUp, SignBody(s.selection_id, 0, team)));
  ASSERT_EQ(first["code"], 0) << first.dump();
  EXPECT_EQ(RemainOf(s.selection_id), 0);
  ASSERT_EQ(TasksOf(s.selection_id).size(), 1u);
  EXPECT_EQ(db::AsInt(TasksOf(s.selection_id)[0].at("task_stage")), 6);
  // 1 + 3 points, and 0.5 plus 10 per cent of 100.
  EXPECT_EQ(TeamOf(team), (Team{4, 10.5, 2}));

  const OJson second = Body(c.PostJson(kSignUp, SignBody(s.selection_id, 0, team)));
  ExpectAnswer(second, -19, "no sample left");
  EXPECT_EQ(RemainOf(s.selection_id), 0);
  EXPECT_EQ(TasksOf(s.selection_id).size(), 1u);
  // Same values as after the first sign-up. A credit kept from the refused one would show as 7
  // points and 20.5 money.
  EXPECT_EQ(TeamOf(team), (Team{4, 10.5, 2}));
}

// Sign-ups naming two teams in opposite orders race for the last samples:
// each sample goes once, and only the sign-ups that got one credit the teams.
TEST(SecTaskSignUp, ConcurrentSignUpsTakeEachSampleOnce) {
  const Caller c = Env::Get().Login(Env::UniqueCode("ss"));
  PutAccount(c.talent_id, 1, "n");
  SelectionRow s = NewSelection(100);
  s.sample_mode = 2;
  s.remain_num = 3;
  PutSelection(s);
  PutRule(s, 1, 10);
  const std::string a = PutTeam(1, c.talent_id, s.selection_id),
                    b = PutTeam(1, c.talent_id, s.selection_id);

  constexpr int kSignUps = 8;
  // Each thread writes its own element, so no lock is needed. The start value 1, also used when an
  // answer has no code, counts neither as a success nor as a -19.
  std::vector<int> codes(kSignUps, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSignUps; ++i) {
    threads.emplace_back([&, i] {
      // Even threads name the teams as a, b and odd ones as b, a. Locking the rows in the order
      // given could deadlock, and a sign-up lost that way would upset the counts of 3 and 5 below.
      const HttpReply r = c.PostJson(kSignUp, i % 2 == 0 ? SignBody(s.selection_id, 0, a, b)
                                                         : SignBody(s.selection_id, 0, b, a));
      codes[i] = r.status == 200 ? json::parse(r.body).value("code", 1) : r.status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 3);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), -19), kSignUps - 3);
  EXPECT_EQ(RemainOf(s.selection_id), 0);
  EXPECT_EQ(TasksOf(s.selection_id).size(), 3u);
  // Three successful sign-ups credit each team once: 1 + 3 × 1 points and 0.5 + 3 × 10 money.
  EXPECT_EQ(TeamOf(a), (Team{4, 30.5, 2}));
  EXPECT_EQ(TeamOf(b), (Team{4, 30.5, 2}));
}

// A team handed to another leader, or moved to another campaign, by another
// system after the sign-up has checked it and before its credit: the
// sign-up waits for the team's row at the credit, then finds that no team
// meets the conditions any more, and is refused with nothing written.
TEST(SecTaskSignUp, TeamChangedBeforeItsCreditIsRefused) {
  const Caller c = Env::Get().Login(Env::UniqueCode("ss"));
  PutAccount(c.talent_id, 1, "n");
  SelectionRow s = NewSelection(100);
  s.sample_mode = 2;
  s.remain_num = 5;
  PutSelection(s);
  PutRule(s, 3, 10);
  const std::string elsewhere = UniqueNumber();
  struct Case {
    const char* name;
    const char* change;  // SET clause of the other system's update
    std::string value;
    bool as_lead;
  };
  const std::vector<Case> cases = {
      {"leader handed over", "talent_id = ?", "leader", true},
      {"lead team moved to another selection", "selection_id = ?", elsewhere, true},
      {"joined team moved to another selection", "selection_id = ?", elsewhere, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case needs a new team, because the previous one now has another leader or selection.
    const std::string team = PutTeam(1, c.talent_id, s.selection_id);
    const json body =
        tc.as_lead ? SignBody(s.selection_id, 0, team, "") : SignBody(s.selection_id, 0, "", team);
    // The update is made but not committed before the sign-up starts, so the sign-up's check still
    // reads the old row and passes.
    HeldWrite changed(
        std::string("UPDATE vorssee_talent_team SET ") + tc.change + " WHERE team_id = ?",
        {db::V(tc.value), db::V(team)});
    OJson answer;
    std::thread sign_up([&] { answer = Body(c.PostJson(kSignUp, body)); });
    // The commit must not come before the sign-up is waiting on the team table. Committed earlier,
    // the change would be seen by the first check, and the refusal would come from there instead
    // of from the credit.
    changed.WaitForWaiterOn("vorssee_talent_team");
    changed.Commit();
    // The thread writes `answer`, so it may be read only after the join.
    sign_up.join();
    ExpectAnswer(answer, -10, "team not found");
    EXPECT_TRUE(TasksOf(s.selection_id).empty());
    // Still 5 in each round: a sample taken before the refused credit has been given back.
    EXPECT_EQ(RemainOf(s.selection_id), 5);
    EXPECT_EQ(TeamOf(team), (Team{1, 0.5, 1}));
  }
}

// A team that has ended still takes the credit of a sign-up through it, and
// stays ended: only a team just formed moves to rewarded.
TEST(SecTaskSignUp, EndedTeamIsCreditedAndStaysEnded) {
  const Caller c = Env::Get().Login(Env::UniqueCode("ss"));
  PutAccount(c.talent_id, 1, "n");
  const SelectionRow s = NewSelection(200);
  PutSelection(s);
  PutRule(s, 10, 5);
  const std::string led = PutTeam(3, c.talent_id, s.selection_id);
  const std::string joined = PutTeam(3, "leader", s.selection_id);
  const OJson j = Body(c.PostJson(kSignUp, SignBody(s.selection_id, 0, led, joined)));
  ASSERT_EQ(j["code"], 0) << j.dump();
  // Points and money grow as for a formed team, 1 + 10 and 0.5 + 10, while the status stays at 3.
  EXPECT_EQ(TeamOf(led), (Team{11, 10.5, 3}));
  EXPECT_EQ(TeamOf(joined), (Team{11, 10.5, 3}));
  ASSERT_EQ(TasksOf(s.selection_id).size(), 1u);
}

TEST(SecTaskSignUp, RefusalsWriteNothing) {
  const Caller c = Env::Get().Login(Env::UniqueCode("ss"));
  PutAccount(c.talent_id, 1, "n");
  // Every selection gets samples and a matching kind of rule, so a refusal that wrote something
  // would be seen as a count below 5 or a credited team.
  const auto sample_selection = [](const std::string& snap, int64_t platform) {
    SelectionRow s = NewSelection();
    s.sample_mode = 2;
    s.remain_num = 5;
    s.product_snap = snap;
    s.platform = platform;
    PutSelection(s);
    PutRule(s, 10, 5);
    return s.selection_id;
  };
  const std::string empty_snap = sample_selection("", 1);
  const std::string bad_price = sample_selection(R"({"product_price":"cheap"})", 1);
  // The caller's one account is on platform 1, so a selection on platform 98 finds none.
  const std::string no_account = sample_selection(R"({"product_price":1})", 98);
  const std::string fine = sample_selection(R"({"product_price":1})", 1);
  const std::string elsewhere = sample_selection(R"({"product_price":1})", 1);
  const std::string team = PutTeam(1, c.talent_id, fine);
  // Teams a sign-up to `fine` may not name: as lead, another talent's team or
  // the caller's team of another selection; as team, one of another selection.
  const std::string theirs = PutTeam(1, "leader", fine);
  const std::string own_elsewhere = PutTeam(1, c.talent_id, elsewhere);
  const std::string their_elsewhere = PutTeam(1, "leader", elsewhere);

  struct Case {
    const char* what;
    std::string selection;
    json body;
    int code;
    std::string msg;
  };
  // The rows for the other selections also name a team of `fine`, which would be refused with -10.
  // Their expected codes therefore also require that selection, snapshot and account faults are
  // reported ahead of a wrong team.
  const std::vector<Case> cases = {
      {"unknown selection", "", SignBody("9" + UniqueNumber(), 0, team), -3, "selection not found"},
      {"empty product snapshot", empty_snap, SignBody(empty_snap, 0, team), -3,
       "json Unmarshal failed"},
      {"price not a number", bad_price, SignBody(bad_price, 0, team), -3, "json Unmarshal failed"},
      {"no account on the platform", no_account, SignBody(no_account, 0, team), -5,
       "platform account not found"},
      {"unreadable address",
       fine,
       {{"selection_id", fine}, {"address_id", "abc"}, {"team_id", team}},
       -2,
       "parse param error"},
      {"another talent's team as lead", fine, SignBody(fine, 0, theirs), -10, "team not found"},
      {"own team of another selection as lead", fine, SignBody(fine, 0, own_elsewhere), -10,
       "team not found"},
      {"team of another selection", fine, SignBody(fine, 0, "", their_elsewhere), -10,
       "team not found"},
      {"good lead with a team of another selection", fine, SignBody(fine, 0, team, their_elsewhere),
       -10, "team not found"},
      {"unknown team", fine, SignBody(fine, 0, "", "9" + UniqueNumber()), -10, "team not found"},
  };
  for (const auto& k : cases) {
    const OJson j = Body(c.PostJson(kSignUp, k.body));
    EXPECT_EQ(j["code"], k.code) << k.what << " " << j.dump();
    EXPECT_EQ(j["msg"], k.msg) << k.what;
    EXPECT_TRUE(j["data"].is_null()) << k.what;
    // The unknown selection has no row to count samples in, so its case leaves this field empty.
    if (!k.selection.empty()) {
      EXPECT_TRUE(TasksOf(k.selection).empty()) << k.what;
      EXPECT_EQ(RemainOf(k.selection), 5) << k.what;
    }
  }
  for (const std::string& id : {team, theirs, own_elsewhere, their_elsewhere}) {
    // Checked once after all cases; one credit from any of them would change the result. The case
    // with a good lead and a wrong second team requires that the lead is not credited either.
    EXPECT_EQ(TeamOf(id), (Team{1, 0.5, 1})) << id;
  }
  EXPECT_TRUE(TasksOf(elsewhere).empty());
}

// The sign-up reads what it needs at once; when several of those reads miss
// or fail, the refusal is the one of the read that comes first in the order
// selection, talent, account, address, teams.
TEST(SecTaskSignUp, FirstRefusalWinsWhenSeveralReadsMissOrFail) {
  SelectionRow s = NewSelection();
  s.sample_mode = 2;
  s.remain_num = 5;
  PutSelection(s);
  const std::string unknown_team = "9" + UniqueNumber();
  // Every request names an unknown team, so the last read in the order misses each time. The steps
  // below remove the earlier causes one by one until that miss is the one reported.
  const auto sign = [&](const Caller& c) {
    return Body(c.PostJson(kSignUp, SignBody(s.selection_id, 0, "", unknown_team)));
  };

  const Caller without_talent = Env::Get().Login(Env::UniqueCode("ss"));
  // The talent is deleted after the login, so the session still stands and the sign-up gets as far
  // as the talent read. This caller has no account either, yet -4 must win over -5.
  SqlExec("DELETE FROM vorsee_talent_info WHERE id = ?", {db::V(without_talent.talent_id)});
  ExpectAnswer(sign(without_talent), -4, "Get talent info failed");

  const Caller without_account = Env::Get().Login(Env::UniqueCode("ss"));
  const Caller with_account = Env::Get().Login(Env::UniqueCode("ss"));
  PutAccount(with_account.talent_id, 1, "n");
  {
    // The address table is gone until the end of this block. Without an account the answer is
    // still -5; with one the failed read shows as -6, even though the request names no address.
    const TableAway addresses("vorsee_talent_delivery_address");
    ExpectAnswer(sign(without_account), -5, "platform account not found");
    const OJson failed = sign(with_account);
    EXPECT_EQ(failed["code"], -6) << failed.dump();
    EXPECT_NE(failed["msg"].get<std::string>().find("vorsee_talent_delivery_address"),
              std::string::npos)
        << failed.dump();
  }
  // Outside the block the table is back, which leaves the unknown team as the only cause.
  ExpectAnswer(sign(with_account), -10, "team not found");
  EXPECT_TRUE(TasksOf(s.selection_id).empty());
  EXPECT_EQ(RemainOf(s.selection_id), 5);
}

TEST(SecTaskSignUp, TakenTaskIdsAreDrawnAgainThenRefused) {
  const Caller c = Env::Get().Login(Env::UniqueCode("ss"));
  PutAccount(c.talent_id, 1, "n");
  SelectionRow s = NewSelection();
  s.sample_mode = 2;
  s.remain_num = 5;
  PutSelection(s);
  // Every id this talent can draw for this selection is taken.
  const std::string prefix = s.selection_id.substr(s.selection_id.size() - 2) + "7" +
                             c.talent_id.substr(c.talent_id.size() - 2);
  // LPAD pads each number to five digits, 7 to 00007, so the 100,000 rows cover every ending after
  // the prefix. IGNORE skips ids that already exist. The sequence table comes from MariaDB's
  // sequence engine.
  SqlExec(
      "INSERT IGNORE INTO vorssee_sec_task_info (task_id, selection_id, talent_id) "
      "SELECT CONCAT(?, LPAD(seq, 5, '0')), 'taken', 'taken' FROM seq_0_to_99999",
      {db::V(prefix)});
  const OJson refused = Body(c.PostJson(kSignUp, SignBody(s.selection_id)));
  // Runs before the checks, so a failing one does not leave the ids taken. The marker selection
  // 'taken' limits the delete to the filler rows and keeps them out of TasksOf.
  SqlExec("DELETE FROM vorssee_sec_task_info WHERE selection_id = 'taken' AND task_id LIKE ?",
          {db::V(prefix + "%")});
  ExpectAnswer(refused, -18, "add Task data failed");
  // The refused sign-up must give back its sample; the successful one below then brings the count
  // to 4.
  EXPECT_EQ(RemainOf(s.selection_id), 5);
  EXPECT_TRUE(TasksOf(s.selection_id).empty());

  // With the ids free again the same sign-up goes through.
  ExpectAnswer(Body(c.PostJson(kSignUp, SignBody(s.selection_id))), 0, "success");
  EXPECT_EQ(RemainOf(s.selection_id), 4);
}

}  // namespace
}  // namespace talent::testing
