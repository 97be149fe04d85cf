/*
 * Tests the public project list and the project detail, which needs a login, against rows inserted
 * directly by SQL. A test builds Project values, adjusts the fields that matter, inserts them and
 * then queries by their platform number; List sends the request, Answer parses it with key order
 * kept, and PageIds pulls out the ids to compare. Fee tiers and photos are separate rows tied to a
 * project by its id. Random ids and platform numbers keep the tests apart, as nothing here deletes
 * rows afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/http_client.h"
#include "db/value.h"
#include "harness.h"

// The project square: filter and paging answers, ordering, the fee-form rule,
// the search text as a bound pattern, and the shapes of the list and detail.
// Each test puts its projects on a platform number of its own, so the filters
// see only them.
namespace talent::testing {
namespace {

using ojson = nlohmann::ordered_json;

// The list is called without token or session, while the detail goes through a logged-in Caller
// and answers 403 otherwise.
constexpr const char* kList = "/vorsee/c/g/get-project-list";
constexpr const char* kDetail = "/vorsee/c/t/g/get-project-detail";

// Both bounds are included. The generator is static, so it is seeded once and later calls continue
// one sequence.
int64_t RandomIn(int64_t low, int64_t high) {
  static std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(low, high)(gen);
}

// These ids do not fit in 32 bits, hence stoll and int64_t wherever they are compared. They all
// have ten digits, so sorting them as text gives the same order as sorting them as numbers, which
// the paging test relies on.
std::string NewProjectId() { return std::to_string(RandomIn(8000000000, 8999999999)); }
// The range stays clear of platform 1, which the detail test uses as a known platform.
int64_t NewPlatform() { return RandomIn(100000, 999999); }
int64_t NewRowId() { return RandomIn(100000000, 999999999); }

// The defaults describe a project that the list shows: status 4, type 1, no fail reason. A test
// then changes just the field it is about. The id is drawn on construction, so a copy keeps the id
// of its source.
struct Project {
  std::string id = NewProjectId();
  std::string name = "项目";
  int64_t status = 4;
  int64_t type = 1;
  int64_t platform = 0;
  int64_t form = 1;
  std::string ddl = "2027-01-01 00:00:00";
  // Holds one or more fee forms as comma-separated text, such as "1,3".
  std::string fee_form = "1";
  int64_t fail_reason = 0;
  std::string enterprise_id = "100009";
};

// Columns not in the struct get fixed values that later checks depend on: product 77 in the
// snapshot, and the tag in 'detail <b>' for the escaping check of the detail answer.
void Insert(const Project& p) {
  SqlExec(
      "INSERT INTO project_info (project_id, project_name, project_status, project_type, "
      "project_platform, project_form, talent_type, recruit_ddl, content_type, project_detail, "
      "apply_num, recruit_num, enterprise_id, product_id, fee_form, fail_reason, product_snap, "
      "product_photo_snap) VALUES (?, ?, ?, ?, ?, ?, '美妆达人', ?, 2, 'detail <b>', 3, 10, ?, 77, "
      "?, ?, '{\"product_id\":77}', '[]')",
      {db::V(p.id), db::V(p.name), db::V(p.status), db::V(p.type), db::V(p.platform), db::V(p.form),
       db::V(p.ddl), db::V(p.enterprise_id), db::V(p.fee_form), db::V(p.fail_reason)});
}

// Adds one fee tier to a project. The amounts are passed with decimals on purpose, since the
// answers are expected to give whole numbers.
void InsertTier(const std::string& project_id, int64_t fee_form, int64_t strategy_id, double offer,
                double t_offer, double service_charge) {
  SqlExec(
      "INSERT INTO recruit_strategy (recruit_strategy_id, fee_form, strategy_id, followers_low, "
      "followers_up, recruit_number, offer, t_offer, project_id, service_charge) "
      "VALUES (?, ?, ?, 1000, 20000, 5, ?, ?, ?, ?)",
      {db::V(NewRowId()), db::V(fee_form), db::V(strategy_id), db::V(offer), db::V(t_offer),
       db::V(project_id), db::V(service_charge)});
}

// The query is used as it is, so callers must encode special characters themselves. Filters can
// also travel as a JSON body on the GET, and the content type is sent only when there is one.
HttpReply List(const std::string& query, const std::string& body = "") {
  HeaderList headers;
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return Http(Env::Get().port(), "GET", std::string(kList) + "?" + query, body, headers);
}

// A wrong status is recorded but parsing goes on; a body that is not JSON then throws and ends the
// test.
ojson Answer(const HttpReply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return ojson::parse(r.body);
}

// The brackets are required: the first test shows that a plain platform=1 is refused.
std::string PlatformQuery(int64_t platform) { return "platform[]=" + std::to_string(platform); }

// The project ids of one page, as the list gives them (numbers).
std::vector<int64_t> PageIds(const ojson& answer) {
  // A list that is null or no array gives an empty result. Reading the ids as int64_t also checks
  // their type, since an id sent as text would throw.
  std::vector<int64_t> ids;
  if (!answer["data"]["ProjectInfos"].is_array()) return ids;
  for (const auto& p : answer["data"]["ProjectInfos"])
    ids.push_back(p["project_id"].get<int64_t>());
  return ids;
}

TEST(ProjectSquareTest, ParameterAndFilterRefusals) {
  const int64_t platform = NewPlatform();
  Project p;
  p.platform = platform;
  p.fee_form = "1,3";
  Insert(p);
  const int64_t empty_platform = NewPlatform();

  struct Case {
    std::string query;
    std::string body;
    int code;
    std::string msg;
  };
  // With several malformed filters one message wins: platform=1 together with feeform=1 reports
  // the fee form. A platform given as the number 1 in JSON is refused as well. The one project
  // makes a single page of five, so idx=1 is past the end (-5), whereas a filter that matches
  // nothing gives -4.
  const std::vector<Case> cases = {
      {"", "", -1, "参数错误"},
      {"idx=0&cnt=0", "", -1, "参数错误"},
      {"idx=0", "", -1, "参数错误"},
      {"cnt=5", "", -1, "参数错误"},
      {"idx=0&cnt=5&platform=1", "", -2, "搜索条件平台类型错误"},
      {"idx=0&cnt=5&platform=1&feeform=1", "", -2, "搜索条件稿费形式错误"},
      {"idx=0&cnt=5&platform=1&projectform=1", "", -2, "搜索条件任务形式错误"},
      {"idx=0&cnt=5", R"({"platform":[1]})", -2, "搜索条件平台类型错误"},
      {"idx=0&cnt=5&" + PlatformQuery(platform) + "&feeform[]=2", "", -4, "has no fullproject"},
      {"idx=0&cnt=5&" + PlatformQuery(empty_platform), "", -4, "has no fullproject"},
      {"idx=1&cnt=5&" + PlatformQuery(platform), "", -5, "over max page"},
  };
  for (const auto& c : cases) {
    const ojson j = Answer(List(c.query, c.body));
    EXPECT_EQ(j["code"], c.code) << c.query << " " << c.body;
    EXPECT_EQ(j["msg"], c.msg) << c.query << " " << c.body;
    EXPECT_TRUE(j["data"].is_null()) << c.query;
  }
  // The same filters as JSON arrays of texts are accepted.
  const ojson j = Answer(List(
      "idx=0&cnt=5", R"({"platform":[")" + std::to_string(platform) + R"("],"feeform":["3"]})"));
  EXPECT_EQ(j["code"], 0) << j.dump();
  // The project's fee form is "1,3", so asking for "3" finds it by its second entry.
  EXPECT_EQ(PageIds(j), std::vector<int64_t>{std::stoll(p.id)});
}

// The count and the page are read together; a page so far out that its
// offset is past any number of rows is refused like any page past the end.
TEST(ProjectSquareTest, PagesPastAnyOffsetAreOverMaxPage) {
  const int64_t platform = NewPlatform();
  Project p;
  p.platform = platform;
  Insert(p);
  const int64_t empty_platform = NewPlatform();
  // The index is 2 to the power 62, and times 4 that is 2 to the power 64, which wraps to 0 in 64
  // bits. A wrapped offset would wrongly answer with the first page.
  const std::string far = "idx=4611686018427387904&cnt=4&";
  // The second case has an offset of exactly the largest signed 64-bit value. The third shows that
  // having no match is reported ahead of a page that is too far out.
  for (const auto& [query, code, msg] : std::vector<std::tuple<std::string, int, std::string>>{
           {far + PlatformQuery(platform), -5, "over max page"},
           {"idx=1&cnt=9223372036854775807&" + PlatformQuery(platform), -5, "over max page"},
           {far + PlatformQuery(empty_platform), -4, "has no fullproject"},
       }) {
    const ojson j = Answer(List(query, ""));
    EXPECT_EQ(j["code"], code) << query << " " << j.dump();
    EXPECT_EQ(j["msg"], msg) << query;
  }
}

TEST(ProjectSquareTest, ElevenProjectsInPagesOfFiveInSquareOrder) {
  const int64_t platform = NewPlatform();
  std::vector<Project> listed;
  // Three rows share status 4 and the same deadline, so only the id can order them. Status 9 has
  // the earliest deadline and must still come last, which shows that status outranks the deadline.
  const std::vector<std::tuple<int64_t, std::string>> order_keys = {
      {6, "2027-01-01 00:00:00"}, {4, "2027-03-01 00:00:00"}, {5, "2027-01-01 00:00:00"},
      {4, "2027-01-01 00:00:00"}, {4, "2027-01-01 00:00:00"}, {9, "2026-01-01 00:00:00"},
      {4, "2027-02-01 00:00:00"}, {5, "2026-12-01 00:00:00"}, {4, "2027-01-01 00:00:00"},
      {7, "2027-01-01 00:00:00"}, {4, "2026-06-01 00:00:00"},
  };
  for (const auto& [status, ddl] : order_keys) {
    Project p;
    p.platform = platform;
    p.status = status;
    p.ddl = ddl;
    Insert(p);
    listed.push_back(p);
  }
  // Never listed: status below 4, failed with reason 2, a special project.
  for (const auto& [status, type, fail_reason] :
       std::vector<std::tuple<int64_t, int64_t, int64_t>>{{3, 1, 0}, {5, 1, 2}, {5, 2, 0}}) {
    // Each of these rows breaks one rule and meets the other two, so a dropped condition shows up.
    // One extra row would make 12, and the last page would hold 2 projects instead of 1.
    Project hidden;
    hidden.platform = platform;
    hidden.status = status;
    hidden.type = type;
    hidden.fail_reason = fail_reason;
    Insert(hidden);
  }
  // Rebuilds the expected order of status, deadline and id. Comparing deadlines as text works
  // because their fixed-width form sorts by time.
  std::sort(listed.begin(), listed.end(), [](const Project& a, const Project& b) {
    return std::tie(a.status, a.ddl, a.id) < std::tie(b.status, b.ddl, b.id);
  });
  std::vector<int64_t> expected;
  for (const auto& p : listed) expected.push_back(std::stoll(p.id));

  // The pages are joined in order and compared as a whole, so a project that is repeated or
  // skipped at a page border is noticed.
  std::vector<int64_t> seen;
  for (int idx = 0; idx < 3; ++idx) {
    const ojson j =
        Answer(List("idx=" + std::to_string(idx) + "&cnt=5&" + PlatformQuery(platform)));
    ASSERT_EQ(j["code"], 0) << j.dump();
    EXPECT_EQ(j["msg"], "success");
    EXPECT_EQ(Keys(j["data"]), (std::vector<std::string>{"max_page", "ProjectInfos"}));
    EXPECT_EQ(j["data"]["max_page"], 3);
    const auto ids = PageIds(j);
    // Eleven projects at five a page give 5, 5 and 1, hence a max_page of 3 and idx=3 as the first
    // page refused.
    EXPECT_EQ(ids.size(), idx < 2 ? 5u : 1u);
    seen.insert(seen.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(seen, expected);
  const ojson over = Answer(List("idx=3&cnt=5&" + PlatformQuery(platform)));
  EXPECT_EQ(over["code"], -5);
  EXPECT_EQ(over["msg"], "over max page");
}

TEST(ProjectSquareTest, FeeFormAndProjectFormFilters) {
  const int64_t platform = NewPlatform();
  Project both, spaced, fixed;
  both.fee_form = "1,3";
  both.form = 1;
  // The space belongs to the entry: "1, 3" is found by fee form 1 but not by 3, as the second case
  // expects.
  spaced.fee_form = "1, 3";
  spaced.form = 2;
  fixed.fee_form = "2";
  fixed.form = 3;
  for (Project* p : {&both, &spaced, &fixed}) {
    p->platform = platform;
    Insert(*p);
  }
  const auto id = [](const Project& p) { return std::stoll(p.id); };
  // Sorts both sides, because these cases are about which projects match and the random ids would
  // otherwise decide the order.
  auto sorted = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  struct Case {
    std::string filter;
    std::vector<int64_t> ids;
  };
  // Several fee forms must all be present, so 1 and 3 together leave just the project with "1,3".
  // Several project forms are alternatives, so 2 and 3 find two projects. Different filters must
  // all hold.
  const std::vector<Case> cases = {
      {"feeform[]=1", sorted({id(both), id(spaced)})},
      {"feeform[]=3", {id(both)}},
      {"feeform[]=1&feeform[]=3", {id(both)}},
      {"feeform[]=2", {id(fixed)}},
      {"projectform[]=2&projectform[]=3", sorted({id(spaced), id(fixed)})},
      {"projectform[]=2&feeform[]=1", {id(spaced)}},
  };
  for (const auto& c : cases) {
    const ojson j = Answer(List("idx=0&cnt=10&" + PlatformQuery(platform) + "&" + c.filter));
    ASSERT_EQ(j["code"], 0) << c.filter << " " << j.dump();
    EXPECT_EQ(sorted(PageIds(j)), c.ids) << c.filter;
  }
  // Fee forms 2 and 3 both occur, but in different projects. If one match were enough, this would
  // find two projects instead of none.
  const ojson none =
      Answer(List("idx=0&cnt=10&" + PlatformQuery(platform) + "&feeform[]=2&feeform[]=3"));
  EXPECT_EQ(none["code"], -4);
  EXPECT_EQ(none["msg"], "has no fullproject");
}

TEST(ProjectSquareTest, SearchTextIsABoundPattern) {
  const int64_t platform = NewPlatform();
  const std::string token = "tok" + std::to_string(RandomIn(100000, 999999));
  Project quoted, plain;
  quoted.name = token + " it's 100% \"fine\"";
  plain.name = token + " plain";
  for (Project* p : {&quoted, &plain}) {
    p->platform = platform;
    Insert(*p);
  }
  struct Case {
    std::string search;
    std::vector<int64_t> ids;  // empty: none matches
  };
  // In the third case the wildcard spans the text between the token and the word fine. The fourth
  // would match both projects if the text were pasted into the SQL; as a bound value it is just a
  // name that nobody has.
  const std::vector<Case> cases = {
      {"it's", {std::stoll(quoted.id)}},
      {"\"fine\"", {std::stoll(quoted.id)}},
      {token + "%fine", {std::stoll(quoted.id)}},  // the percent sign stays a wildcard
      {"' OR '1'='1", {}},
      {"\"; DELETE FROM project_info; --", {}},
      {token + " plain", {std::stoll(plain.id)}},
  };
  // Encoding is needed here because a bare percent sign or quote would not survive in the query
  // string.
  for (const auto& c : cases) {
    const ojson j = Answer(List("idx=0&cnt=10&" + PlatformQuery(platform) +
                                "&searchvalue=" + clients::UrlEncode(c.search)));
    if (c.ids.empty()) {
      EXPECT_EQ(j["code"], -4) << c.search << " " << j.dump();
    } else {
      ASSERT_EQ(j["code"], 0) << c.search << " " << j.dump();
      EXPECT_EQ(PageIds(j), c.ids) << c.search;
    }
  }
  // Both rows must still be there after the search text containing a DELETE statement.
  EXPECT_EQ(Sql("SELECT project_id FROM project_info WHERE project_platform = ?", {db::V(platform)})
                .size(),
            2u);
}

TEST(ProjectSquareTest, ListedProjectShape) {
  const int64_t platform = NewPlatform();
  Project with_tiers, without_tiers;
  // The earlier deadline puts this project first in the list, which makes projects[0] and
  // projects[1] below predictable.
  with_tiers.ddl = "2026-01-01 00:00:00";
  for (Project* p : {&with_tiers, &without_tiers}) {
    p->platform = platform;
    Insert(*p);
  }
  InsertTier(with_tiers.id, 2, 1, 199.90, 179.91, 0);
  InsertTier(with_tiers.id, 1, 2, 0, 0, 80.5);

  const ojson j = Answer(List("idx=0&cnt=5&" + PlatformQuery(platform)));
  ASSERT_EQ(j["code"], 0) << j.dump();
  const auto& projects = j["data"]["ProjectInfos"];
  ASSERT_EQ(projects.size(), 2u);
  const auto& p = projects[0];
  EXPECT_EQ(Keys(p), (std::vector<std::string>{
                         "project_id", "project_name", "project_status", "project_platform",
                         "project_form", "recruit_ddl", "project_type", "content_type",
                         "project_detail", "recruit_num", "apply_num", "enterprise_id",
                         "product_id", "RecruitStrategys", "product_snap", "product_photo_snap"}));
  // The list gives project and enterprise ids as numbers although they were inserted as text, but
  // the project_id inside a tier stays text.
  EXPECT_EQ(p["project_id"], std::stoll(with_tiers.id));
  EXPECT_EQ(p["enterprise_id"], 100009);
  EXPECT_EQ(p["recruit_ddl"], "2026-01-01 00:00:00");
  EXPECT_EQ(p["product_snap"], "{\"product_id\":77}");
  ASSERT_EQ(p["RecruitStrategys"].size(), 2u);
  // The order of the tiers is not assumed, so the one with fee form 2 is picked by its value.
  ojson fixed = p["RecruitStrategys"][0]["fee_form"] == 2 ? p["RecruitStrategys"][0]
                                                          : p["RecruitStrategys"][1];
  EXPECT_EQ(Keys(fixed),
            (std::vector<std::string>{"recruit_strategy_id", "fee_form", "strategy_id",
                                      "followers_low", "followers_up", "recruit_number", "offer",
                                      "t_offer", "project_id", "service_charge"}));
  // Amounts are cut, not rounded: 199.90 becomes 199 and 80.5 becomes 80. Comparing the dumped
  // text also rules out a value written as 199.0.
  EXPECT_EQ(fixed["offer"].dump(), "199");
  EXPECT_EQ(fixed["t_offer"].dump(), "179");
  EXPECT_EQ(fixed["project_id"], with_tiers.id);
  for (const auto& tier : p["RecruitStrategys"]) {
    if (tier["fee_form"] == 1) {
      EXPECT_EQ(tier["service_charge"].dump(), "80");
    }
  }
  // A project without tiers has null here, not an empty array.
  EXPECT_TRUE(projects[1]["RecruitStrategys"].is_null());
  EXPECT_NE(Env::Get().server().StdoutText().find(
                "我进入了talent_get_api中的GetProjectList（展示所有种草）"),
            std::string::npos);
}

TEST(ProjectSquareTest, ProjectDetail) {
  const Caller c = Env::Get().Login(Env::UniqueCode("square"));
  Project shown;
  shown.platform = 1;  // a platform of the reference table
  Insert(shown);
  SqlExec(
      "INSERT INTO project_photo (project_photo_id, photo_url, photo_uid, project_id, created_at, "
      "file_name) VALUES (?, 'https://img.example/p1.jpg', 'u1', ?, '2024-01-01 00:00:00', "
      "'主图.jpg')",
      {db::V(NewRowId()), db::V(shown.id)});
  InsertTier(shown.id, 2, 1, 500.75, 450, 0);
  // Has no photo, no tier and a platform number outside the reference table, so all three nested
  // parts of its detail must be null.
  Project bare;
  bare.platform = NewPlatform();
  Insert(bare);

  const ojson j = Answer(c.Get(std::string(kDetail) + "?projectid=" + shown.id));
  ASSERT_EQ(j["code"], 0) << j.dump();
  EXPECT_EQ(j["msg"], "success");
  const auto& d = j["data"];
  EXPECT_EQ(Keys(d),
            (std::vector<std::string>{
                "project_id", "project_name", "project_type", "project_status", "project_platform",
                "project_form", "talent_type", "recruit_ddl", "content_type", "project_detail",
                "apply_num", "product_id", "enterprise_id", "ProjectPhoto", "RecruitStrategy",
                "PlatformInfo", "product_snap", "product_photo_snap"}));
  // The detail answers with text ids, where the list gives numbers.
  EXPECT_EQ(d["project_id"], shown.id);
  EXPECT_EQ(d["enterprise_id"], "100009");
  ASSERT_EQ(d["ProjectPhoto"].size(), 1u);
  // The inserted created_at is not among the expected keys, so the answer must leave it out.
  EXPECT_EQ(Keys(d["ProjectPhoto"][0]),
            (std::vector<std::string>{"project_photo_id", "photo_url", "photo_uid", "project_id",
                                      "file_name"}));
  EXPECT_EQ(d["ProjectPhoto"][0]["file_name"], "主图.jpg");
  ASSERT_EQ(d["RecruitStrategy"].size(), 1u);
  EXPECT_EQ(d["RecruitStrategy"][0]["offer"].dump(), "500");
  EXPECT_EQ(Keys(d["PlatformInfo"]),
            (std::vector<std::string>{"platform_id", "platform_icon", "platform_name"}));
  EXPECT_EQ(d["PlatformInfo"]["platform_name"], "小红书");
  // The raw text keeps <, > and & escaped.
  EXPECT_NE(
      c.Get(std::string(kDetail) + "?projectid=" + shown.id).body.find("detail \\u003cb\\u003e"),
      std::string::npos);

  const ojson b = Answer(c.Get(std::string(kDetail) + "?projectid=" + bare.id));
  ASSERT_EQ(b["code"], 0);
  EXPECT_TRUE(b["data"]["ProjectPhoto"].is_null());
  EXPECT_TRUE(b["data"]["RecruitStrategy"].is_null());
  EXPECT_TRUE(b["data"]["PlatformInfo"].is_null());

  struct Case {
    std::string query;
    int code;
    std::string msg;
  };
  // An id that is well formed but unknown counts as success with null data, while a missing, zero
  // or non-numeric id is a parameter error.
  for (const Case& k : std::vector<Case>{{"?projectid=" + NewProjectId(), 0, "success"},
                                         {"", -2, "parse param error"},
                                         {"?projectid=0", -2, "parse param error"},
                                         {"?projectid=abc", -2, "parse param error"}}) {
    const ojson r = Answer(c.Get(std::string(kDetail) + k.query));
    EXPECT_EQ(r["code"], k.code) << k.query;
    EXPECT_EQ(r["msg"], k.msg) << k.query;
    EXPECT_TRUE(r["data"].is_null()) << k.query;
  }
  // Without token and session the answer must equal this object exactly, so it has no data key,
  // unlike the other refusals.
  EXPECT_EQ(Http(Env::Get().port(), "GET", std::string(kDetail) + "?projectid=" + shown.id).Json(),
            (nlohmann::json{{"code", 403}, {"msg", "请重新登录"}}));
}

}  // namespace
}  // namespace talent::testing
