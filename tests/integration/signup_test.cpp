/*
 * Arranges projects, tiers, price entries and accounts by SQL, signs a logged-in caller up over
 * HTTP, and compares both the answer and the stored task row. A priced sign-up needs a project, an
 * account of the caller on the project's platform, a tier of that project, and a price entry for
 * the same platform and fee form whose follower range fits the tier. The refusal cases each take
 * away or spoil one of these or the request itself. The counter apply_num in project_info is read
 * before and after, to show whether a sign-up took effect.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/value.h"
#include "harness.h"

// Sign-up: the money of each fee form from the tier and the price list, the
// snapshots frozen into the task, the refusals that write nothing, task id
// collisions, and apply_num under concurrent sign-ups. Each test prices on a
// platform number of its own, so the reference price list stays out of reach.
namespace talent::testing {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr const char* kSignUp = "/vorsee/c/t/p/sign-up-task";
constexpr const char* kIsSignUp = "/vorsee/c/t/g/is-sign-up-task";

// Both bounds are included. The generator is shared and has no lock, so draw numbers before
// starting threads, as the concurrent test does.
int64_t RandomIn(int64_t low, int64_t high) {
  static std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(low, high)(gen);
}

// Random draws instead of a counter make it unlikely that a run meets rows left by an earlier one.
// Six digits stay well away from the platform number 1 used with the reference table.
int64_t NewPlatform() { return RandomIn(100000, 999999); }
int64_t NewRowId() { return RandomIn(100000000, 999999999); }

// The ids have ten digits, and the last two go into the task ids of the project. Type 1 is priced,
// while type 2 is the special project that skips pricing. The counter apply_num starts at 5, so
// tests compare with a value read beforehand and not with 0.
std::string NewProject(int64_t platform, int64_t type = 1) {
  const std::string id = std::to_string(RandomIn(7000000000, 7999999999));
  SqlExec(
      "INSERT INTO project_info (project_id, project_name, project_status, project_type, "
      "project_platform, project_form, recruit_ddl, apply_num, recruit_num, enterprise_id, "
      "fee_form) VALUES (?, '报名项目', 4, ?, ?, 1, '2027-01-01 00:00:00', 5, 10, '100007', "
      "'1,2,3')",
      {db::V(id), db::V(type), db::V(platform)});
  return id;
}

// A sign-up names the tier by strategy_id, which need only be unique within its project; the row's
// own id is random. Which amount counts depends on the fee form: service_charge for form 1, offer
// for form 2, and for form 3 neither, since the talent's own offer comes with the request.
void Tier(const std::string& project_id, int64_t strategy_id, int64_t fee_form, int64_t low,
          int64_t up, double offer, double service_charge) {
  SqlExec(
      "INSERT INTO recruit_strategy (recruit_strategy_id, fee_form, strategy_id, followers_low, "
      "followers_up, recruit_number, offer, project_id, service_charge) "
      "VALUES (?, ?, ?, ?, ?, 5, ?, ?, ?)",
      {db::V(NewRowId()), db::V(fee_form), db::V(strategy_id), db::V(low), db::V(up), db::V(offer),
       db::V(project_id), db::V(service_charge)});
}

// The rate is per mille, so 100 means a tenth of the payment. The entry is tied to a platform and
// not to a project, which is why each test needs its own platform number.
void PriceEntry(int64_t platform, int64_t fee_form, int64_t low, int64_t up, int64_t rate) {
  SqlExec(
      "INSERT INTO info_pricing_strategy (id, project_type, strategyId, fee_form, platform, "
      "fans_low, fans_up, service_rate, status) VALUES (?, 1, 'T', ?, ?, ?, ?, ?, 1)",
      {db::V(NewRowId()), db::V(fee_form), db::V(platform), db::V(low), db::V(up), db::V(rate)});
}

// The "&" in the page address is there for the snapshot test, which expects it escaped. The
// account's 1200 fans lie outside several tiers that are signed up for successfully below: the
// tier is taken by its number, not by the fan count.
int64_t AddAccount(const Caller& c, int64_t platform, const std::string& nickname = "acct") {
  SqlExec(
      "INSERT INTO vorsee_platform_account_info (talent_id, platform_id, platform_nickname, "
      "home_page_url, fans_count, home_page_capture_url) VALUES (?, ?, ?, 'https://h/?a=1&b=2', "
      "1200, 'https://img.example/cap.png')",
      {db::V(c.talent_id), db::V(platform), db::V(nickname)});
  // Reads the new id back as the highest one this talent has on the platform.
  return db::AsInt(Sql("SELECT MAX(account_id) FROM vorsee_platform_account_info WHERE talent_id "
                       "= ? AND platform_id = ?",
                       {db::V(c.talent_id), db::V(platform)})[0]
                       .at(0));
}

// The project must exist, because the first row is taken without a check.
int64_t ApplyNum(const std::string& project_id) {
  return db::AsInt(
      Sql("SELECT apply_num FROM project_info WHERE project_id = ?", {db::V(project_id)})[0].at(0));
}

db::Rows TasksOf(const std::string& project_id) {
  return Sql("SELECT * FROM vorsee_task_info WHERE project_id = ? ORDER BY create_date, task_id",
             {db::V(project_id)});
}

// Throws unless exactly one row has the id, so a test stops with a clear message before it looks
// up any column.
db::Row TaskRow(const std::string& task_id) {
  const auto rows = Sql("SELECT * FROM vorsee_task_info WHERE task_id = ?", {db::V(task_id)});
  if (rows.size() != 1) throw std::runtime_error("no task " + task_id);
  return rows[0];
}

// Parses into ordered JSON, so that dump() and Keys() show the members in the order the service
// wrote them. A status other than 200 is recorded as a failure, but parsing goes on, and a body
// that isn't JSON throws.
ojson Answer(const HttpReply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return ojson::parse(r.body);
}

// The offer matters only for the self-quoted form; with the other forms the tests leave it at 0
// and the price comes from the tier.
json SignBody(const std::string& project_id, int64_t strategy_id, int64_t offer = 0,
              int64_t address_id = 0) {
  return {{"project_id", project_id},
          {"strategy_id", strategy_id},
          {"offer", offer},
          {"address_id", address_id}};
}

TEST(SignUpTest, FeeFormsPriceTheTask) {
  const Caller c = Env::Get().Login(Env::UniqueCode("sign"));
  const int64_t platform = NewPlatform();
  const int64_t account_id = AddAccount(c, platform);
  const std::string project = NewProject(platform);

  // The charge of 80.5 is expected as 80 in the task, so its fraction is dropped. The entry at
  // rate 0 is still needed: without any entry the same fee form is refused.
  Tier(project, 1, 1, 0, 10000, 0, 80.5);
  PriceEntry(platform, 1, 0, 10000, 0);
  // Only the entry covering 10000-50000 applies; those touching its ends don't.
  Tier(project, 2, 2, 10000, 50000, 500, 0);
  PriceEntry(platform, 2, 0, 10000, 300);
  PriceEntry(platform, 2, 10000, 50000, 100);
  PriceEntry(platform, 2, 50000, 100000, 200);
  // Two entries fit this tier, one with the same range and one inside it. Both carry the rate 100,
  // so the result doesn't depend on which of them is used.
  Tier(project, 3, 3, 100000, 200000, 0, 0);
  PriceEntry(platform, 3, 100000, 200000, 100);
  PriceEntry(platform, 3, 120000, 150000, 100);
  // The entry overlaps the tier only from 200000 to 250000, and that is enough. The offer of
  // 199.90 is counted as 199.
  Tier(project, 4, 2, 200000, 300000, 199.90, 0);
  PriceEntry(platform, 2, 150000, 250000, 120);

  struct Case {
    const char* what;
    int64_t strategy_id, offer;
    int64_t fee_form, rate;
    double charge, all, reward;
  };
  // The talent receives the quoted 300 in full and the fee is added on top: 300 / 0.9 is about
  // 333.33, which leaves a charge of about 33.33.
  const double quoted_all = 300 / (static_cast<double>(1000 - 100) / 1000);
  // With a fixed fee the charge comes out of the offer: 500 at 100 per mille gives 50 and leaves
  // 450. The fraction case gives 120 * 199 / 1000 = 23.88 and leaves 175.12. In the product
  // exchange the payment is the charge alone, and the reward is 0.
  const std::vector<Case> cases = {
      {"product exchange", 1, 0, 1, 0, 80, 80, 0},
      {"fixed fee", 2, 0, 2, 100, 50, 500, 450},
      {"self-quoted", 3, 300, 3, 100, quoted_all - 300, quoted_all, 300},
      {"fixed fee with a fraction", 4, 0, 2, 120, 120.0 * 199 / 1000, 199,
       199 - 120.0 * 199 / 1000},
  };
  const int64_t before = ApplyNum(project);
  for (const auto& k : cases) {
    const ojson j = Answer(c.PostJson(kSignUp, SignBody(project, k.strategy_id, k.offer)));
    ASSERT_EQ(j["code"], 0) << k.what << " " << j.dump();
    EXPECT_EQ(j["msg"], "success");
    const std::string task_id = j["data"];
    ASSERT_EQ(task_id.size(), 10u) << task_id;
    // The first five characters are fixed by project and talent: a project ending in 42 and a
    // talent ending in 17 give 42717. Only the five after them vary, which the test on taken ids
    // builds on.
    EXPECT_EQ(task_id.substr(0, 5), project.substr(project.size() - 2) + "7" +
                                        c.talent_id.substr(c.talent_id.size() - 2));

    const db::Row t = TaskRow(task_id);
    EXPECT_EQ(db::AsString(t.at("talent_id")), c.talent_id);
    EXPECT_EQ(db::AsInt(t.at("account_id")), account_id);
    EXPECT_EQ(db::AsInt(t.at("strategy_id")), k.strategy_id) << k.what;
    EXPECT_EQ(db::AsInt(t.at("fee_form")), k.fee_form) << k.what;
    EXPECT_EQ(db::AsInt(t.at("service_rate")), k.rate) << k.what;
    EXPECT_DOUBLE_EQ(db::AsDouble(t.at("service_charge")), k.charge) << k.what;
    EXPECT_DOUBLE_EQ(db::AsDouble(t.at("all_payment")), k.all) << k.what;
    EXPECT_DOUBLE_EQ(db::AsDouble(t.at("real_payment")), k.all) << k.what;
    EXPECT_DOUBLE_EQ(db::AsDouble(t.at("task_reward")), k.reward) << k.what;
    EXPECT_DOUBLE_EQ(db::AsDouble(t.at("settle_amount")), k.reward) << k.what;
    // Priced tasks start with settle_status 1, while a task of a special project starts with 0.
    EXPECT_EQ(db::AsInt(t.at("settle_status")), 1);
    for (const char* one :
         {"task_stage", "task_status", "logistics_status", "script_status", "sketch_status",
          "link_status", "data_status", "complete_status", "withdraw_status"}) {
      EXPECT_EQ(db::AsInt(t.at(one)), 1) << one;
    }
    EXPECT_FALSE(db::IsNull(t.at("create_date")));
    EXPECT_TRUE(db::IsNull(t.at("complete_date")));
    EXPECT_EQ(db::AsInt(t.at("cur_default_type")), 0);
  }
  // Each case signs up once, so four cases take the counter from 5 to 9.
  EXPECT_EQ(ApplyNum(project), before + static_cast<int64_t>(cases.size()));
}

TEST(SignUpTest, SpecialProjectIsNotPricedAndSnapshotsAreFrozen) {
  // The nickname holds the characters that the JSON writer escapes, as does the account name
  // below, so both snapshots show the escaping.
  const Caller c = Env::Get().Login(Env::UniqueCode("snap"), "<me>&", "https://a/b.png");
  // A special project on a platform of the reference table: no pricing, so
  // the reference price list is not involved.
  const std::string project = NewProject(1, 2);
  const int64_t account_id = AddAccount(c, 1, "<b>&co");
  // The address goes in through the service. The request sends no default_tag, yet the snapshot
  // below expects 1 for it.
  ASSERT_EQ(
      Answer(c.PostJson("/vorsee/c/t/p/add-talent-address", {{"region_code", 310104},
                                                             {"detail_addr", "示例路 8 号 <B&C>"},
                                                             {"phone_number", "13800000000"},
                                                             {"receiver_name", "王"}}))["code"],
      0);
  const int64_t address_id =
      db::AsInt(Sql("SELECT address_id FROM vorsee_talent_delivery_address WHERE talent_id = ?",
                    {db::V(c.talent_id)})[0]
                    .at(0));

  // Compared as text, so the order of the members counts too, and task_info has to be present as
  // null before the first sign-up.
  const ojson before = Answer(c.Get(std::string(kIsSignUp) + "?project_id=" + project));
  EXPECT_EQ(before["code"], 0);
  EXPECT_EQ(before["data"].dump(), R"({"is_sign":0,"is_agree":0,"task_info":null})");

  // The project has no tier 9. The sign-up succeeds all the same, since a special project looks up
  // no tier, and the task stores strategy_id 0 in place of the 9 sent.
  const ojson j = Answer(c.PostJson(kSignUp, SignBody(project, 9, 0, address_id)));
  ASSERT_EQ(j["code"], 0) << j.dump();
  const std::string task_id = j["data"];
  const db::Row t = TaskRow(task_id);
  for (const char* zero : {"strategy_id", "fee_form", "service_rate", "settle_status"}) {
    EXPECT_EQ(db::AsInt(t.at(zero)), 0) << zero;
  }
  for (const char* zero :
       {"service_charge", "all_payment", "real_payment", "task_reward", "settle_amount"}) {
    EXPECT_EQ(db::AsDouble(t.at(zero)), 0) << zero;
  }
  EXPECT_EQ(db::AsInt(t.at("task_stage")), 1);

  // Name and icon are read from the reference table, so the expected snapshot follows whatever
  // that table holds.
  const auto platform =
      Sql("SELECT platform_name, platform_icon FROM info_third_platform WHERE platform_id = 1")[0];
  EXPECT_EQ(db::AsString(t.at("talent_platform_info_snap")),
            R"({"account_id":)" + std::to_string(account_id) + R"(,"talent_id":")" + c.talent_id +
                R"(","platform_id":1,"platform_uid":0,"platform_nickname":"\u003cb\u003e\u0026co",)"
                R"("home_page_url":"https://h/?a=1\u0026b=2","fans_count":1200,)"
                R"("home_page_capture_url":"https://img.example/cap.png","PlatformInfo":)"
                R"({"platform_id":1,"platform_name":")" +
                db::AsString(platform.at(0)) + R"(","platform_icon":")" +
                db::AsString(platform.at(1)) + R"("}})");
  EXPECT_EQ(db::AsString(t.at("talent_post_addr_snap")),
            R"({"address_id":)" + std::to_string(address_id) +
                R"(,"default_tag":1,"detail_addr":"示例路 8 号 \u003cB\u0026C\u003e",)"
                R"("phone_number":"13800000000","receiver_name":"王","region_code":310104,)"
                R"("talent_id":")" +
                c.talent_id + R"("})");
  // The nickname is searched for in the raw text, because parsing would turn the escapes back into
  // plain characters. The parsed copy serves for the key order and for single values.
  const std::string personal = db::AsString(t.at("talent_personal_info_snap"));
  EXPECT_NE(personal.find(R"("talent_wx_nickname":"\u003cme\u003e\u0026")"), std::string::npos)
      << personal;
  const ojson person = ojson::parse(personal);
  EXPECT_EQ(Keys(person), (std::vector<std::string>{"id",
                                                    "talent_wx_openid",
                                                    "avatar",
                                                    "talent_wx_nickname",
                                                    "income",
                                                    "withdrawing",
                                                    "canwithdraw",
                                                    "withdrawed",
                                                    "point",
                                                    "talent_phone_number",
                                                    "talent_age_bracket",
                                                    "talent_nationality",
                                                    "visit_store_region",
                                                    "is_bind_info",
                                                    "is_bind_account",
                                                    "is_bind_location",
                                                    "is_bind_bank",
                                                    "in_blacklist",
                                                    "task_all",
                                                    "task_apply",
                                                    "task_execute",
                                                    "task_end",
                                                    "create_date",
                                                    "last_login_date",
                                                    "apply_num",
                                                    "user_type"}));
  EXPECT_EQ(person["id"], c.talent_id);
  EXPECT_EQ(person["is_bind_location"], 1);

  // An address that is not the caller's freezes as the text null.
  const ojson other = Answer(c.PostJson(kSignUp, SignBody(project, 0, 0, address_id + 1000000)));
  ASSERT_EQ(other["code"], 0) << other.dump();
  EXPECT_EQ(db::AsString(TaskRow(other["data"]).at("talent_post_addr_snap")), "null");

  const ojson after = Answer(c.Get(std::string(kIsSignUp) + "?project_id=" + project));
  ASSERT_EQ(after["code"], 0);
  EXPECT_EQ(Keys(after["data"]), (std::vector<std::string>{"is_sign", "is_agree", "task_info"}));
  EXPECT_EQ(after["data"]["is_sign"], 1);
  EXPECT_EQ(after["data"]["is_agree"], 1);
  const auto& info = after["data"]["task_info"];
  // The keys of task_info must equal the columns of the table, in table order. A column added to
  // vorsee_task_info therefore has to appear in this answer as well.
  std::vector<std::string> columns;
  for (const auto& name : t.names()) columns.push_back(name);
  EXPECT_EQ(Keys(info), columns);
  // The caller has two tasks in the project by now, and the check accepts either one.
  EXPECT_TRUE(info["task_id"] == task_id || info["task_id"] == other["data"]) << info.dump();
}

TEST(SignUpTest, RefusalsWriteNothing) {
  const Caller c = Env::Get().Login(Env::UniqueCode("refuse"));
  const int64_t platform = NewPlatform();
  AddAccount(c, platform);
  const std::string project = NewProject(platform);
  // Tier 1 is complete and priced, so the refusals that use it come from the offer or the body.
  // The other tiers each fail at the price.
  Tier(project, 1, 3, 0, 10000, 0, 0);
  PriceEntry(platform, 3, 0, 10000, 100);
  Tier(project, 2, 2, 5000000, 6000000, 500, 0);  // no price entry for this range
  Tier(project, 3, 3, 20000, 30000, 0, 0);
  // At 1000 per mille the divisor of the self-quoted formula, (1000 - 1000) / 1000, is 0, so no
  // total exists.
  PriceEntry(platform, 3, 20000, 30000, 1000);
  Tier(project, 4, 2, 40000, 50000, 500, 0);
  // A fixed fee at 1500 per mille would charge 750 on an offer of 500 and leave the talent -250.
  PriceEntry(platform, 2, 40000, 50000, 1500);
  // The account and the tier exist here, so that only the price entry is lacking. The next project
  // has a tier but no account on its platform.
  const int64_t unpriced_platform = NewPlatform();
  AddAccount(c, unpriced_platform);
  const std::string unpriced = NewProject(unpriced_platform);
  Tier(unpriced, 1, 1, 0, 10000, 0, 80);
  const std::string no_account = NewProject(NewPlatform());
  Tier(no_account, 1, 1, 0, 10000, 0, 80);

  struct Case {
    const char* what;
    // Left empty when the project doesn't exist; the checks on written data are then skipped, as
    // there is no row to read apply_num from.
    std::string project;
    json body;
    int code;
    std::string msg;
  };
  // The unknown project id has 13 digits, while NewProject draws ten, so it can't match by chance.
  // Rates that can't be applied share code -12 with a missing price entry, and an offer of 0 or
  // less shares -2 with a body that can't be read.
  const std::vector<Case> cases = {
      {"unknown project", "", SignBody("7999999999999", 1, 300), -3, "project not found"},
      {"no account on the platform", no_account, SignBody(no_account, 1), -5,
       "platform account not found"},
      {"unknown tier", project, SignBody(project, 99, 300), -10, "recruit strategy not found"},
      {"self-quoted without an offer", project, SignBody(project, 1, 0), -2, "data query failed"},
      {"self-quoted below zero", project, SignBody(project, 1, -5), -2, "data query failed"},
      {"unreadable body",
       project,
       {{"project_id", project}, {"strategy_id", "abc"}},
       -2,
       "data query failed"},
      {"no entry for the tier's range", project, SignBody(project, 2), -12, "无相关定价策略"},
      {"no entry for the platform", unpriced, SignBody(unpriced, 1), -12, "无相关定价策略"},
      {"self-quoted at 1000 per mille", project, SignBody(project, 3, 300), -12, "无相关定价策略"},
      {"fixed fee at 1500 per mille", project, SignBody(project, 4), -12, "无相关定价策略"},
  };
  for (const auto& k : cases) {
    const int64_t before = k.project.empty() ? 0 : ApplyNum(k.project);
    const ojson j = Answer(c.PostJson(kSignUp, k.body));
    EXPECT_EQ(j["code"], k.code) << k.what << " " << j.dump();
    EXPECT_EQ(j["msg"], k.msg) << k.what;
    EXPECT_TRUE(j["data"].is_null()) << k.what;
    if (!k.project.empty()) {
      EXPECT_EQ(ApplyNum(k.project), before) << k.what;
      // The table must stay empty through the whole loop, so a task written by an earlier case
      // would show here too.
      EXPECT_TRUE(TasksOf(k.project).empty()) << k.what;
    }
  }
  const ojson none = Answer(c.Get(std::string(kIsSignUp) + "?project_id=" + project));
  EXPECT_EQ(none["data"].dump(), R"({"is_sign":0,"is_agree":0,"task_info":null})");
}

// Five of the ten characters of a task id are fixed for one talent in one project, which leaves
// 100000 ids. The test occupies all of them, so any draw collides.
TEST(SignUpTest, TakenTaskIdsAreDrawnAgainThenRefused) {
  const Caller c = Env::Get().Login(Env::UniqueCode("clash"));
  const int64_t platform = NewPlatform();
  AddAccount(c, platform);
  const std::string project = NewProject(platform);
  Tier(project, 1, 1, 0, 10000, 0, 80);
  PriceEntry(platform, 1, 0, 10000, 0);
  // Every id this talent can draw in this project is taken.
  const std::string prefix =
      project.substr(project.size() - 2) + "7" + c.talent_id.substr(c.talent_id.size() - 2);
  // Relies on MariaDB's sequence tables to produce the numbers from 0 to 99999 in one statement.
  // LPAD gives each five digits, 7 becoming 00007. The talent_id 'taken' marks the filler rows, so
  // they can be counted and later deleted.
  SqlExec(
      "INSERT INTO vorsee_task_info (task_id, project_id, talent_id) "
      "SELECT CONCAT(?, LPAD(seq, 5, '0')), ?, 'taken' FROM seq_0_to_99999",
      {db::V(prefix), db::V(project)});
  const int64_t before = ApplyNum(project);

  // The service has to give up with a refusal instead of drawing forever, and the counter must not
  // keep a raise for a task that was never stored.
  const ojson j = Answer(c.PostJson(kSignUp, SignBody(project, 1)));
  EXPECT_EQ(j["code"], -18) << j.dump();
  EXPECT_EQ(j["msg"], "add Task data failed");
  EXPECT_EQ(ApplyNum(project), before);
  // The SUM counts the rows still marked. Both numbers at 100000 mean that no row was added and
  // none was overwritten.
  const auto taken =
      Sql("SELECT COUNT(*), SUM(talent_id = 'taken') FROM vorsee_task_info WHERE project_id = ?",
          {db::V(project)});
  EXPECT_EQ(db::AsInt(taken[0].at(0)), 100000);
  EXPECT_EQ(db::AsInt(taken[0].at(1)), 100000);

  // With the ids free again the same sign-up goes through.
  SqlExec("DELETE FROM vorsee_task_info WHERE project_id = ? AND talent_id = 'taken'",
          {db::V(project)});
  const ojson ok = Answer(c.PostJson(kSignUp, SignBody(project, 1)));
  EXPECT_EQ(ok["code"], 0) << ok.dump();
  // The counter rises by one only, so the refused attempt left nothing behind.
  EXPECT_EQ(ApplyNum(project), before + 1);
}

// One talent signs up eight times at once for the same project. Repeated sign-ups are accepted, so
// all eight must succeed.
TEST(SignUpTest, ConcurrentSignUpsEachRaiseApplyNumByOne) {
  const Caller c = Env::Get().Login(Env::UniqueCode("many"));
  const int64_t platform = NewPlatform();
  AddAccount(c, platform);
  const std::string project = NewProject(platform);
  Tier(project, 1, 2, 0, 10000, 500, 0);
  PriceEntry(platform, 2, 0, 10000, 100);
  const int64_t before = ApplyNum(project);

  constexpr int kSignUps = 8;
  // Starts at 1, so a thread that stored nothing counts as failed. The vector has its full size
  // before the threads start, and each writes only its own element, so no lock is needed.
  std::vector<int> codes(kSignUps, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSignUps; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] {
      const HttpReply r = c.PostJson(kSignUp, SignBody(project, 1));
      // Stores the answer's code, or the HTTP status when that isn't 200; an answer without a code
      // counts as 1. A single comparison with zeros then covers all of these.
      codes[i] = r.status == 200 ? json::parse(r.body).value("code", 1) : r.status;
    });
  }
  // All threads must be joined before codes is read and the database is checked.
  for (auto& t : threads) t.join();
  EXPECT_EQ(codes, std::vector<int>(kSignUps, 0));
  // If two sign-ups read the same old value and both wrote it back plus one, the counter would end
  // below before + 8. The row count next to it shows that every raise belongs to a stored task.
  EXPECT_EQ(ApplyNum(project), before + kSignUps);
  EXPECT_EQ(TasksOf(project).size(), static_cast<size_t>(kSignUps));
}

}  // namespace
}  // namespace talent::testing
