/*
 * Drives the team endpoints over HTTP and compares the replies with rows in the database. Each
 * test logs in new callers, so its teams are found by talent id without clearing tables.
 * Campaigns, tasks and finished teams are inserted by SQL, since the tests need states and incomes
 * that the creation request does not set. Several replies are compared as whole JSON texts, which
 * also fixes key order, number format and the difference between null and an empty list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/value.h"
#include "harness.h"
#include "task_rows.h"

// Teams: one per talent and campaign with its main photo, the list with the
// income of ended teams, and the tasks of a team by stage group, shown to its
// leader and members only.
namespace talent::testing {
namespace {

using nlohmann::json;

constexpr const char* kAddTeam = "/vorsee/c/t/p/add-vors-team";
constexpr const char* kLeadTeam = "/vorsee/c/t/g/get-lead-vors-team-id";
constexpr const char* kTeamList = "/vorsee/c/t/g/get-vorssee-team-list";
constexpr const char* kTeamDetail = "/vorsee/c/t/g/get-vorssee-team-detail";

// Photos 1 and 3 both carry symbol 1 and photo 2 carries symbol 2, so a test can tell the last
// main photo from the first one and from the last photo of all.
constexpr const char* kTwoMainPhotos =
    R"([{"product_photo_id":1,"product_id":2,"symbol":1,"photo_url":"https://p/first.png",)"
    R"("photo_uid":"u1","created_at":"2026-01-01 00:00:00"},)"
    R"({"product_photo_id":2,"product_id":2,"symbol":2,"photo_url":"https://p/side.png"},)"
    R"({"product_photo_id":3,"product_id":2,"symbol":1,"photo_url":"https://p/second.png"}])";

// Returns full rows, so a test can check both how many teams exist and what each column holds.
db::Rows TeamsOf(const std::string& talent_id) {
  return Sql("SELECT * FROM vorssee_talent_team WHERE talent_id = ? ORDER BY id",
             {db::V(talent_id)});
}

// Writes the team straight into the table, which lets a test choose a status and income. The
// project 'p' is only a text here; no project row is made for it. The new team id is returned for
// use in requests.
std::string PutTeam(const std::string& talent_id, int64_t status, int64_t points, double money) {
  const std::string team_id = UniqueNumber();
  SqlExec(
      "INSERT INTO vorssee_talent_team (team_id, talent_id, project_id, project_type, "
      "project_name, team_status, point_income, money_income, create_at) "
      "VALUES (?, ?, 'p', 1, 'team', ?, ?, ?, '2026-01-01 00:00:00')",
      {db::V(team_id), db::V(talent_id), db::V(status), db::V(points), db::V(money)});
  return team_id;
}

// The nickname also ends the avatar address, so a test that passes a talent id can work out both
// expected values from it.
std::string PersonalSnap(const std::string& nickname) {
  return json{{"id", "2"}, {"avatar", "https://a/" + nickname}, {"talent_wx_nickname", nickname}}
      .dump();
}

// The project supplies the name, platform and photo that are copied into the team row, so each is
// given a value the test can recognize.
TEST(Teams, CreatedOncePerProjectWithTheLastMainPhoto) {
  const Caller c = Env::Get().Login(Env::UniqueCode("team"));
  ProjectRow project;
  project.project_name = "种草团";
  project.project_platform = 3;
  project.product_photo_snap = kTwoMainPhotos;
  PutProject(project);

  const json request = {{"project_type", 1}, {"project_id", project.project_id}};
  const OJson first = Body(c.PostJson(kAddTeam, request));
  ExpectAnswer(first, 0, "success");
  const std::string team_id = first["data"];
  // The id is the project id's last three characters, the talent id from its eighth character on,
  // and five digits. A project id ending in 107 therefore gives a team id starting with 107.
  EXPECT_TRUE(std::regex_match(team_id,
                               std::regex(project.project_id.substr(project.project_id.size() - 3) +
                                          c.talent_id.substr(7) + "[0-9]{5}")))
      << team_id;
  // Repeating the request is not an error: it answers the team that already exists.
  EXPECT_EQ(Body(c.PostJson(kAddTeam, request))["data"], team_id);

  const auto teams = TeamsOf(c.talent_id);
  ASSERT_EQ(teams.size(), 1u);
  const db::Row& t = teams[0];
  EXPECT_EQ(db::AsString(t.at("project_id")), project.project_id);
  EXPECT_EQ(db::AsString(t.at("selection_id")), "");
  EXPECT_EQ(db::AsInt(t.at("project_type")), 1);
  EXPECT_EQ(db::AsString(t.at("project_name")), "种草团");
  // This is photo 3, the later of the two with symbol 1.
  EXPECT_EQ(db::AsString(t.at("project_photo")), "https://p/second.png");
  EXPECT_EQ(db::AsInt(t.at("platform")), 3);
  EXPECT_EQ(db::AsInt(t.at("team_status")), 1);
  EXPECT_FALSE(db::IsNull(t.at("create_at")));
  EXPECT_TRUE(db::IsNull(t.at("end_at")));

  const OJson lead =
      Body(c.Get(std::string(kLeadTeam) + "?project_type=1&project_id=" + project.project_id));
  EXPECT_EQ(lead["data"].dump(), R"({"team_id":")" + team_id + R"(","num":1})");
}

// Type 3 is used to create and type 2 to look up. Both lead to the selection, and the row keeps
// the type that was sent.
TEST(Teams, AnyOtherProjectTypeIsASelection) {
  const Caller c = Env::Get().Login(Env::UniqueCode("team"));
  const std::string selection = UniqueNumber();
  // The snapshot is the JSON text null, which parses but holds no photos, so the team is made with
  // an empty photo address.
  SqlExec(
      "INSERT INTO vorssee_selection_info (selection_id, selection_name, platform, "
      "product_photo_snap) VALUES (?, '带货团', 4, 'null')",
      {db::V(selection)});
  const OJson made = Body(c.PostJson(kAddTeam, {{"project_type", 3}, {"selection_id", selection}}));
  ExpectAnswer(made, 0, "success");
  const auto teams = TeamsOf(c.talent_id);
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(db::AsInt(teams[0].at("project_type")), 3);
  EXPECT_EQ(db::AsString(teams[0].at("project_id")), "");
  EXPECT_EQ(db::AsString(teams[0].at("selection_id")), selection);
  EXPECT_EQ(db::AsString(teams[0].at("project_name")), "带货团");
  EXPECT_EQ(db::AsString(teams[0].at("project_photo")), "");
  // The snapshot is also expected in the text the server wrote to its standard output.
  EXPECT_NE(Env::Get().server().StdoutText().find("ProductPhotoSnap: null"), std::string::npos);

  const std::string lead = std::string(kLeadTeam) + "?project_type=2&selection_id=";
  EXPECT_EQ(Body(c.Get(lead + selection))["data"]["team_id"], made["data"]);
  // An unknown selection is answered with an empty id and num 0, not with an error code.
  EXPECT_EQ(Body(c.Get(lead + "none"))["data"].dump(), R"({"team_id":"","num":0})");
}

// Creations racing for one campaign leave one team, and every answer names it.
TEST(Teams, ConcurrentCreationsMakeOneTeam) {
  const Caller c = Env::Get().Login(Env::UniqueCode("team"));
  const std::string selection = UniqueNumber();
  SqlExec(
      "INSERT INTO vorssee_selection_info (selection_id, selection_name, platform, "
      "product_photo_snap) VALUES (?, 'race', 1, '[]')",
      {db::V(selection)});
  constexpr int kRequests = 20;
  // The vector has its full size before the threads start, so each thread writes only its own
  // element and no lock is needed.
  std::vector<OJson> answers(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      // Exceptions are turned off in this parse because one leaving a thread would end the whole
      // process. A bad body becomes a discarded value, which fails the comparison below.
      answers[i] = OJson::parse(
          c.PostJson(kAddTeam, {{"project_type", 2}, {"selection_id", selection}}).body, nullptr,
          false);
    });
  }
  // The answers may be read only after every thread has been joined.
  for (auto& t : threads) t.join();

  const auto teams = TeamsOf(c.talent_id);
  ASSERT_EQ(teams.size(), 1u);
  const std::string team_id = db::AsString(teams[0].at("team_id"));
  for (const auto& a : answers) {
    EXPECT_EQ(a.dump(), R"({"code":0,"msg":"success","data":")" + team_id + R"("})");
  }
}

// Each case must answer code -3 and leave no row behind. The message separates a snapshot that
// cannot be parsed from the other two failures.
TEST(Teams, CampaignsThatCannotHaveATeam) {
  const Caller c = Env::Get().Login(Env::UniqueCode("team"));
  ProjectRow empty_snap;
  // Empty text is not valid JSON, unlike the "[]" and null snapshots that still allow a team.
  empty_snap.product_photo_snap = "";
  PutProject(empty_snap);
  ProjectRow short_id;
  short_id.project_id = "x9";  // two characters; a team id takes three
  short_id.product_photo_snap = "[]";
  // This id is fixed, not unique per run, so a row from an earlier run is removed before the
  // insert.
  SqlExec("DELETE FROM project_info WHERE project_id = ?", {db::V(short_id.project_id)});
  PutProject(short_id);

  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"empty photo snapshot", empty_snap.project_id, "json Unmarshal failed"},
      {"no such project", "no-such-project", "data query failed"},
      {"id too short for a team id", short_id.project_id, "data query failed"},
  };
  for (const auto& [name, project_id, msg] : cases) {
    ExpectAnswer(Body(c.PostJson(kAddTeam, {{"project_type", 1}, {"project_id", project_id}})), -3,
                 msg);
  }
  EXPECT_TRUE(TeamsOf(c.talent_id).empty());
}

// Both teams have status 3, so one status filter matches nothing and the other matches everything.
TEST(Teams, ListWithTheIncomeOfEndedTeams) {
  const Caller c = Env::Get().Login(Env::UniqueCode("team"));
  PutTeam(c.talent_id, 3, 5, 1.5);
  PutTeam(c.talent_id, 3, 7, 2.25);

  const OJson created = Body(c.Get(std::string(kTeamList) + "?status=1"));
  ExpectAnswer(created, 0, "success");
  // The filter limits the list and num but not the income: 5 + 7 = 12 points and 1.5 + 2.25 = 3.75
  // in money, though no team with status 1 exists. An empty list is sent as null.
  EXPECT_EQ(created["data"].dump(),
            R"({"vors_team_list":null,"num":0,"point_income":12,"money_income":3.75})");

  const OJson ended = Body(c.Get(std::string(kTeamList) + "?status=3"));
  EXPECT_EQ(ended["data"]["num"], 2);
  ASSERT_EQ(ended["data"]["vors_team_list"].size(), 2u);
  // The keys are compared as an ordered list, so a moved key fails as well as a missing one.
  EXPECT_EQ(Keys(ended["data"]["vors_team_list"][0]),
            (std::vector<std::string>{"id", "team_id", "talent_id", "project_id", "selection_id",
                                      "project_type", "project_name", "project_photo", "platform",
                                      "team_status", "num_apply", "num_apply_success", "num_end",
                                      "point_income", "money_income", "create_at", "end_at"}));

  // The status parameter is required; leaving it out does not mean all teams.
  ExpectAnswer(Body(c.Get(kTeamList)), -2, "parse param error");
}

// Three callers ask about one team: its leader, a member with a task in it, and someone whose task
// belongs elsewhere.
TEST(Teams, DetailByStageGroupForLeaderAndMembersOnly) {
  const Caller leader = Env::Get().Login(Env::UniqueCode("lead"));
  const Caller member = Env::Get().Login(Env::UniqueCode("memb"));
  const Caller outsider = Env::Get().Login(Env::UniqueCode("out"));
  const std::string team = PutTeam(leader.talent_id, 2, 0, 0);
  ProjectRow project;
  PutProject(project);
  // A task is tied to a team through lead_team_id for the leader and through team_id for a member.
  // The unused column stays empty.
  auto put_task = [&](const Caller& who, const std::string& lead_team, const std::string& team_id,
                      int64_t stage) {
    SqlExec(
        "INSERT INTO vorsee_task_info (task_id, project_id, talent_id, lead_team_id, team_id, "
        "task_stage, talent_personal_info_snap, team_point, team_income, cur_default_type) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 3, 12.5, 2)",
        {db::V(UniqueNumber()), db::V(project.project_id), db::V(who.talent_id), db::V(lead_team),
         db::V(team_id), db::V(stage), db::V(PersonalSnap(who.talent_id))});
  };
  put_task(leader, team, "", 5);
  put_task(member, "", team, 15);
  put_task(outsider, "", "another-team", 5);

  const std::string q = std::string(kTeamDetail) + "?id=" + team + "&type=1&stage=";
  // Stage group 1 returns both tasks, at stages 5 and 15. Group 3 below returns only the one at
  // stage 15.
  const OJson all = Body(leader.Get(q + "1"));
  ExpectAnswer(all, 0, "success");
  ASSERT_EQ(all["data"].size(), 2u) << all.dump();
  std::vector<std::string> names;
  for (const auto& item : all["data"]) names.push_back(item["talent_wx_nickname"]);
  // Both lists are sorted, so the test does not depend on the order in which the server returns
  // the tasks.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{leader.talent_id, member.talent_id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  const OJson ended = Body(member.Get(q + "3"));
  ASSERT_EQ(ended["data"].size(), 1u) << ended.dump();
  // The avatar and nickname come from the stored snapshot, and cur_default_status shows the 2
  // seeded as cur_default_type.
  EXPECT_EQ(ended["data"][0].dump(), R"({"avatar":"https://a/)" + member.talent_id +
                                         R"(","talent_wx_nickname":")" + member.talent_id +
                                         R"(","point_income":3,"money_income":12.5,)"
                                         R"("task_stage":15,"cur_default_status":2})");
  // Group 4 is accepted for type 1 and is simply empty here, which is sent as null.
  EXPECT_EQ(Body(leader.Get(q + "4"))["data"], nullptr);

  // An outsider gets success with null data, the same as for an empty group, so the answer does
  // not tell the two apart.
  EXPECT_EQ(Body(outsider.Get(q + "1")).dump(), R"({"code":0,"msg":"success","data":null})");

  // In order: group 4 with type 2, no id, an unknown type, and no stage. Group 4 is thus valid for
  // type 1 only.
  const std::vector<std::string> refused = {"?id=" + team + "&type=2&stage=4", "?type=1&stage=1",
                                            "?id=" + team + "&type=3&stage=1",
                                            "?id=" + team + "&type=1"};
  for (const std::string& bad : refused) {
    ExpectAnswer(Body(leader.Get(std::string(kTeamDetail) + bad)), -2, "parse param error");
  }
}

// For a selection task the income is worked out from the reward: with task_reward 50 and
// team_income 10 the answer is 5, which is 50 * 10 / 100. The points are passed on as stored.
TEST(Teams, SelectionTaskEarnsItsShareOfTheReward) {
  const Caller leader = Env::Get().Login(Env::UniqueCode("lead"));
  const std::string team = PutTeam(leader.talent_id, 2, 0, 0);
  SqlExec(
      "INSERT INTO vorssee_sec_task_info (task_id, selection_id, talent_id, team_id, task_stage, "
      "task_reward, team_income, team_point, talent_personal_info_snap) "
      "VALUES (?, 's', ?, ?, 6, 50, 10, 4, 'null')",
      {db::V(UniqueNumber()), db::V(leader.talent_id), db::V(team)});
  const std::string q = std::string(kTeamDetail) + "?id=" + team + "&type=2&stage=";
  const OJson executing = Body(leader.Get(q + "2"));
  ASSERT_EQ(executing["data"].size(), 1u) << executing.dump();
  // The snapshot is the JSON text null, so avatar and nickname come out as empty strings and the
  // task is still listed.
  EXPECT_EQ(executing["data"][0].dump(),
            R"({"avatar":"","talent_wx_nickname":"","point_income":4,"money_income":5,)"
            R"("task_stage":6,"cur_default_status":0})");
  // Stage 6 belongs to group 2, so group 3 has nothing to show.
  EXPECT_EQ(Body(leader.Get(q + "3"))["data"], nullptr);
}

}  // namespace
}  // namespace talent::testing
