/*
 * Drives the talent endpoints over HTTP and checks both the JSON answer and the database row
 * behind it. The save, rename and refusal tests share one round trip: log in, put known values in
 * the row through SQL, send the request, then read the same columns back and compare. The login
 * has to come first, because seeding updates an existing row and creates none. The read test
 * compares the answer with the seeded row, and the counts test inserts task and team rows around
 * two calls to the same endpoint.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/value.h"
#include "harness.h"

// The talent's own record: reading it, the profile save, the nickname and
// avatar update, and the overview counts.
namespace talent::testing {
namespace {

using nlohmann::json;

constexpr const char* kSave = "/vorsee/c/t/p/talent-info";
constexpr const char* kRename = "/vorsee/c/t/p/update-talent-info";
constexpr const char* kRead = "/vorsee/c/t/g/get-talent-info";
constexpr const char* kCounts = "/vorsee/c/t/g/get-my-info-num";

// Logs in with a new code on each call, so that a case starts from a talent record of its own and
// leftovers of an earlier case cannot make it pass.
Caller NewCaller() {
  return Env::Get().Login(Env::UniqueCode("prof"), "nick", "https://img/a.png");
}

// The field order matters: ProfileOf and the test tables fill this struct by position, so a new or
// moved field must change in the SELECT list and in the tables too. The defaulted comparison
// covers all seven fields, so one stray column write fails a test.
struct Profile {
  std::string avatar;
  std::string nickname;
  std::string phone;
  int64_t age_bracket = 0;
  int64_t nationality = 0;
  int64_t store_region = 0;
  int64_t is_bind_info = 0;
  bool operator==(const Profile&) const = default;
};

// Reads the row straight from the table, not through the API, so a write is checked independently
// of the read endpoint.
Profile ProfileOf(const std::string& talent_id) {
  const auto rows = Sql(
      "SELECT avatar, talent_wx_nickname, talent_phone_number, talent_age_bracket, "
      "talent_nationality, visit_store_region, is_bind_info FROM vorsee_talent_info WHERE id = ?",
      {db::V(talent_id)});
  // A missing row throws instead of giving an empty Profile, which could pass for a record whose
  // columns were all emptied.
  if (rows.empty()) throw std::runtime_error("no talent row " + talent_id);
  const auto& r = rows[0];
  return {db::AsString(r.at(0)), db::AsString(r.at(1)), db::AsString(r.at(2)), db::AsInt(r.at(3)),
          db::AsInt(r.at(4)),    db::AsInt(r.at(5)),    db::AsInt(r.at(6))};
}

// Overwrites the seven columns of an existing row. The bound values follow the order of the
// question marks, with the id last for the WHERE clause. An id without a row changes nothing here
// and shows up only when ProfileOf throws.
void SetProfile(const std::string& talent_id, const Profile& p) {
  SqlExec(
      "UPDATE vorsee_talent_info SET avatar = ?, talent_wx_nickname = ?, talent_phone_number = ?, "
      "talent_age_bracket = ?, talent_nationality = ?, visit_store_region = ?, is_bind_info = ? "
      "WHERE id = ?",
      {db::V(p.avatar), db::V(p.nickname), db::V(p.phone), db::V(p.age_bracket),
       db::V(p.nationality), db::V(p.store_region), db::V(p.is_bind_info), db::V(talent_id)});
}

// The first six values are neither empty nor zero, so a column that gets emptied is told apart
// from one left alone. The flag starts at 0, so that the save's change to 1 can be seen.
const Profile kFilled{"https://img/old.png", "old nick", "13700000000", 3, 86, 4401, 0};

// Checks an answer that carries no data. The ASSERT leaves only this helper, so after a wrong HTTP
// status the calling test still goes on to its own row check.
void ExpectAnswer(const HttpReply& r, int code, const std::string& msg) {
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = r.Json();
  EXPECT_EQ(j["code"], code) << r.body;
  EXPECT_EQ(j["msg"], msg) << r.body;
  EXPECT_TRUE(j["data"].is_null()) << r.body;
}

// The save replaces the whole profile and does not merge: a field absent from the body ends up as
// empty text or 0, and the flag ends up as 1 whatever was sent.
TEST(ProfileTest, SaveWritesEveryProfileColumn) {
  struct Case {
    std::string name;
    bool form;
    json body;  // for a form body: the already encoded text as a JSON string
    Profile want;
  };
  // In the second case the nationality arrives as the text "1" and is stored as the number 1,
  // while the sent flag 7 is stored as 1. In the form case the plus sign decodes to a space, so
  // form+nick becomes "form nick".
  const std::vector<Case> cases = {
      {"only the phone: the rest is emptied, the flag set",
       false,
       {{"talent_phone_number", "13900000001"}},
       {"", "", "13900000001", 0, 0, 0, 1}},
      {"full JSON record; the sent flag is overridden",
       false,
       {{"avatar", "https://img/new.png"},
        {"talent_wx_nickname", "新昵称"},
        {"talent_phone_number", "13900000002"},
        {"talent_age_bracket", 2},
        {"talent_nationality", "1"},
        {"visit_store_region", 3101},
        {"is_bind_info", 7}},
       {"https://img/new.png", "新昵称", "13900000002", 2, 1, 3101, 1}},
      {"form fields",
       true,
       "talent_wx_nickname=form+nick&talent_age_bracket=5&visit_store_region=12",
       {"", "form nick", "", 5, 0, 12, 1}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Caller c = NewCaller();
    // Without this seeding, the emptied columns could not be told from columns that were blank all
    // along.
    SetProfile(c.talent_id, kFilled);
    // A form body is unwrapped with get, which gives the bare text; dumping the JSON string would
    // send its quotes along.
    const auto r =
        tc.form ? c.PostForm(kSave, tc.body.get<std::string>()) : c.PostJson(kSave, tc.body);
    ExpectAnswer(r, 0, "success");
    EXPECT_EQ(ProfileOf(c.talent_id), tc.want);
  }
}

// Unlike the save, the rename touches two columns. Both are always written, so an empty object
// clears the nickname and the avatar.
TEST(ProfileTest, RenameWritesNicknameAndAvatarOnly) {
  struct Case {
    std::string name;
    json body;
    std::string avatar;
    std::string nickname;
  };
  const std::vector<Case> cases = {
      {"empty body empties both", json::object(), "", ""},
      {"both sent",
       {{"talent_wx_nickname", "renamed"},
        {"avatar", "https://img/r.png"},
        {"talent_phone_number", "ignored"},
        {"talent_age_bracket", 9}},
       "https://img/r.png",
       "renamed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Caller c = NewCaller();
    SetProfile(c.talent_id, kFilled);
    ExpectAnswer(c.PostJson(kRename, tc.body), 0, "success");
    // Starting from kFilled states the rule for the other columns: the sent phone "ignored" and
    // bracket 9 must leave 13700000000 and 3 in place, and the flag stays 0.
    Profile want = kFilled;
    want.avatar = tc.avatar;
    want.nickname = tc.nickname;
    EXPECT_EQ(ProfileOf(c.talent_id), want);
  }
}

// One caller serves all the cases, which works because each refusal must leave the row at kFilled.
// A write that slips through therefore also fails the cases after it.
TEST(ProfileTest, UnparsableBodiesAreRefusedAndWriteNothing) {
  const Caller c = NewCaller();
  SetProfile(c.talent_id, kFilled);
  struct Case {
    std::string name;
    std::string target;
    std::string body;
  };
  // Apart from the broken JSON, each body pairs one field of the wrong type with a valid one set
  // to "changed", so a handler that stored fields as it parsed them would be caught. The second
  // case shows that rename refuses a bad age bracket even though it never stores that column.
  const std::vector<Case> cases = {
      {"object for a number, save", kSave,
       R"({"talent_age_bracket":{"x":1},"talent_wx_nickname":"changed"})"},
      {"object for a number, rename", kRename,
       R"({"talent_age_bracket":{"x":1},"talent_wx_nickname":"changed"})"},
      {"text for a number", kSave, R"({"talent_nationality":"abc","avatar":"changed"})"},
      {"list for a text", kRename, R"({"avatar":["a"],"talent_wx_nickname":"changed"})"},
      {"broken JSON", kSave, R"({"talent_wx_nickname":"changed")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The request is built by hand because the body must go out as raw text; the broken JSON could
    // not be held in a json value. The token and session cookie are therefore added here.
    const auto r =
        Http(Env::Get().port(), "POST", tc.target + "?_r=" + Env::UniqueSuffix(), tc.body,
             {{"Token", c.token},
              {"Cookie", "session=" + c.session_id},
              {"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json j = r.Json();
    EXPECT_EQ(j["code"], -2) << r.body;
    // The wording of the parse error is left open: the message must have text and must not read
    // "success".
    EXPECT_FALSE(j["msg"].get<std::string>().empty()) << r.body;
    EXPECT_NE(j["msg"], "success") << r.body;
    EXPECT_EQ(ProfileOf(c.talent_id), kFilled);
  }
}

TEST(ProfileTest, ReadAnswersTheWholeRowInColumnOrder) {
  const Caller c = NewCaller();
  SetProfile(c.talent_id, kFilled);
  const auto r = c.Get(kRead);
  ASSERT_EQ(r.status, 200) << r.body;
  // The ordered type keeps the keys as they stand in the answer. The plain json type sorts them by
  // name, which would make the column order impossible to check.
  const auto j = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(j["code"], 0) << r.body;
  EXPECT_EQ(j["msg"], "success");
  const auto& data = j["data"];

  const std::vector<std::string> columns = {"id",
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
                                            "user_type"};
  std::vector<std::string> keys;
  for (const auto& item : data.items()) keys.push_back(item.key());
  // Comparing whole vectors catches a missing, extra or misplaced column alike.
  EXPECT_EQ(keys, columns);
  EXPECT_EQ(data["id"], c.talent_id);
  EXPECT_EQ(data["talent_wx_nickname"], kFilled.nickname);
  EXPECT_EQ(data["talent_phone_number"], kFilled.phone);
  EXPECT_EQ(data["visit_store_region"], kFilled.store_region);
  // Date-times are written as text with two-digit fields.
  ASSERT_TRUE(data["create_date"].is_string()) << data.dump();
  // A text such as "2027-01-01 00:00:00" has 10 characters for the date, one space and 8 for the
  // time, 19 in all. A month written as 1 instead of 01 would make it shorter.
  EXPECT_EQ(data["create_date"].get<std::string>().size(), 19u);

  // Once the row is gone the read fails.
  SqlExec("DELETE FROM vorsee_talent_info WHERE id = ?", {db::V(c.talent_id)});
  ExpectAnswer(c.Get(kRead), -2, "Get talent info failed");
}

TEST(ProfileTest, OverviewCountsGroupTheCallersRowsOnly) {
  const Caller c = NewCaller();
  // Uses EXPECT throughout, since a gtest ASSERT returns without a value and would not compile in
  // a lambda that returns one. Key order is kept, so it is compared along with the numbers.
  const auto counts = [&] {
    const auto r = c.Get(kCounts);
    EXPECT_EQ(r.status, 200) << r.body;
    const auto j = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(j["code"], 0) << r.body;
    EXPECT_EQ(j["msg"], "success") << r.body;
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& item : j["data"].items())
      out.emplace_back(item.key(), item.value().get<int64_t>());
    return out;
  };
  using Counts = std::vector<std::pair<std::string, int64_t>>;
  // Pairs the numbers with the ten keys by position. The vector must hold ten values, because n[i]
  // is not range checked.
  const auto named = [](std::vector<int64_t> n) {
    const std::vector<std::string> keys = {
        "all_task_num",     "apply_task_num",  "exe_task_num",     "end_task_num",
        "exe_team_num",     "end_team_num",    "all_sec_task_num", "apply_sec_task_num",
        "exe_sec_task_num", "end_sec_task_num"};
    Counts out;
    for (size_t i = 0; i < keys.size(); ++i) out.emplace_back(keys[i], n[i]);
    return out;
  };

  // A new talent gets all ten keys with 0, not an answer with keys left out.
  EXPECT_EQ(counts(), named({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  const std::string suffix = Env::UniqueSuffix();
  // Rows of another talent must not be counted.
  const std::string stranger = "stranger-" + suffix;
  // The first three characters of the talent go into the task id, so that the caller's and the
  // stranger's rows at the same stage, 1 and 8 here, get different ids.
  const auto add_task = [&](const std::string& talent, int stage) {
    SqlExec("INSERT INTO vorsee_task_info (task_id, talent_id, task_stage) VALUES (?, ?, ?)",
            {db::V("pt" + suffix + "-" + talent.substr(0, 3) + std::to_string(stage)),
             db::V(talent), db::V(stage)});
  };
  for (const int stage : {1, 2, 3, 5, 8, 16}) add_task(c.talent_id, stage);
  add_task(stranger, 1);
  add_task(stranger, 8);
  for (const auto& [talent, stage] : std::vector<std::pair<std::string, int>>{
           {c.talent_id, 2}, {c.talent_id, 6}, {c.talent_id, 9}, {stranger, 6}}) {
    SqlExec("INSERT INTO vorssee_sec_task_info (task_id, talent_id, task_stage) VALUES (?, ?, ?)",
            {db::V("ps" + suffix + "-" + talent.substr(0, 3) + std::to_string(stage)),
             db::V(talent), db::V(stage)});
  }
  // All four rows share one team id, so the count has to go by talent and status. Counting by team
  // would bring in the stranger's status 2 row and give 2 where 1 is expected.
  for (const auto& [talent, status] : std::vector<std::pair<std::string, int>>{
           {c.talent_id, 1}, {c.talent_id, 2}, {c.talent_id, 3}, {stranger, 2}}) {
    SqlExec("INSERT INTO vorssee_talent_team (team_id, talent_id, team_status) VALUES (?, ?, ?)",
            {db::V("pm" + suffix), db::V(talent), db::V(status)});
  }

  // Tasks: 6 in all, stage 1 applying, 5 and 8 executing (4..14), 3/5/16 ended
  // (stage 5 lies in both groups), stage 2 in the total only. Teams: status 1
  // in neither count. Selection tasks: 2 applying, 6 executing, 9 ended.
  EXPECT_EQ(counts(), named({6, 1, 2, 3, 1, 1, 3, 1, 1, 1}));
}

}  // namespace
}  // namespace talent::testing
