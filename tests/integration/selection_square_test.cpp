/*
 * Puts selections into the database, asks the list and detail endpoints for them over HTTP, and
 * compares codes, messages, ids and key order with the expected answers. For lists, a token is
 * encoded into the query, the request is sent without a login, and the answer is reduced to its
 * ids in the order received. Detail requests go through a logged-in caller. Rows must be put
 * before the request that should find them, and a row added later changes the counts of the
 * requests after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/http_client.h"
#include "db/value.h"
#include "harness.h"
#include "selection_rows.h"
#include "task_rows.h"

// The selection square: refusals, paging, the five-key ordering, the filters
// and the search text as a bound pattern, and the shapes of list and detail.
// Each test names its selections with a token of its own and searches for it,
// so only its rows match.
namespace talent::testing {
namespace {

constexpr const char* kList = "/vorsee/c/g/get-selection-list";
constexpr const char* kDetail = "/vorsee/c/t/g/get-selection-detail";

// Filters may travel as JSON in the body of a GET. The query is appended as it stands, so its
// values must already be URL-encoded. Content-Type is sent only along with a body.
OJson List(const std::string& query, const std::string& body = "") {
  HeaderList headers;
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return Body(Http(Env::Get().port(), "GET", std::string(kList) + "?" + query, body, headers));
}

// Tokens here hold spaces, quotes and Chinese characters, which would break the query string
// unless encoded.
std::string Search(const std::string& token) { return "searchvalue=" + clients::UrlEncode(token); }

// Keeps the order of the answer, which the ordering test relies on. A null list gives an empty
// vector, but data itself must be an object holding the key, because a const lookup in
// nlohmann::json does not create a missing one.
std::vector<std::string> Ids(const OJson& data) {
  std::vector<std::string> ids;
  if (data["SeletionInfos"].is_null()) return ids;
  for (const auto& s : data["SeletionInfos"]) ids.push_back(s["selection_id"]);
  return ids;
}

TEST(SelectionSquare, RefusalsAndNoMatch) {
  const std::string token = "tok" + Env::UniqueSuffix();
  SelectionRow s;
  s.selection_name = token;
  PutSelection(s);
  const std::string q = Search(token);
  struct Case {
    const char* what;
    std::string query, body;
    int code;
    std::string msg;
  };
  // Code -1 stands for missing or zero paging, -2 for a filter that is not a list of strings, -5
  // for a page with nothing on it. The case with both filters wrong expects the secform message,
  // which fixes the order of the checks. One row matches the token, so with cnt=10 idx 0 is the
  // only page and idx=1 is already beyond it. The row has task_mode 1, so the filter "9" leaves no
  // match, and that is answered like a page out of range even at idx 0.
  const std::vector<Case> cases = {
      {"cnt 0", "idx=0&cnt=0&" + q, "", -1, "参数错误"},
      {"no cnt", "idx=0&" + q, "", -1, "参数错误"},
      {"no idx", "cnt=10&" + q, "", -1, "参数错误"},
      {"secform single", "idx=0&cnt=10&secform=1&" + q, "", -2, "搜索条件领样形式错误"},
      {"taskform single", "idx=0&cnt=10&taskform=1&" + q, "", -2, "搜索条件任务形式错误"},
      {"categoryform single", "idx=0&cnt=10&" + q, R"({"categoryform":"1"})", -2,
       "搜索条件任务形式错误"},
      {"secform checked before taskform", "idx=0&cnt=10&taskform=x&secform=y", "", -2,
       "搜索条件领样形式错误"},
      {"list of numbers", "idx=0&cnt=10&" + q, R"({"taskform":[1]})", -2, "搜索条件任务形式错误"},
      {"no match at idx 0", "idx=0&cnt=10&" + q, R"({"taskform":["9"]})", -5, "over max page"},
      {"beyond the last page", "idx=1&cnt=10&" + q, "", -5, "over max page"},
  };
  for (const auto& k : cases) {
    const OJson j = List(k.query, k.body);
    EXPECT_EQ(j["code"], k.code) << k.what << " " << j.dump();
    EXPECT_EQ(j["msg"], k.msg) << k.what;
    EXPECT_TRUE(j["data"].is_null()) << k.what;
  }
  // The same token with valid paging finds the row, so the refusals above came from their
  // parameters and not from a missing selection.
  const OJson ok = List("idx=0&cnt=10&" + q);
  ExpectAnswer(ok, 0, "success");
  EXPECT_EQ(Ids(ok["data"]), std::vector<std::string>{s.selection_id});
}

TEST(SelectionSquare, PagesOrderFiltersAndShape) {
  const std::string token = "pg" + Env::UniqueSuffix();
  // 25 listed selections: status 7 ones come after every status 6 one, the
  // later deadline first, then the higher commission and reward, then the id.
  const std::string base = UniqueNumber();
  // Returns the id so that the caller can store it at the position where the list should show it.
  // All ids share one base, so among equal rows the suffix decides.
  const auto put = [&](int64_t status, const std::string& ddl, double commission, double reward,
                       const std::string& id_suffix) {
    SelectionRow s;
    s.selection_id = base + id_suffix;
    s.selection_name = "名 " + token;
    s.selection_status = status;
    s.task_ddl = ddl;
    s.commission_rate = commission;
    s.task_reward = reward;
    PutSelection(s);
    return s.selection_id;
  };
  // Inserted out of order on purpose; listed in this order.
  const std::string late = "2027-06-01 00:00:00", early = "2027-01-01 00:00:00";
  // The index is the expected position. Row 24 has the latest deadline and the highest commission
  // of the listed rows, yet comes last because of its status. Row 00 has the lowest reward of the
  // late group but leads with 12.9 against 12.5, so commission outranks reward and its fraction
  // counts in sorting. Rows 02 and 03 tie at 12 and are split by reward, 9 before 5.
  std::vector<std::string> order(25);
  order[24] = put(7, "2028-01-01 00:00:00", 90, 90, "24");
  order[1] = put(6, late, 12.5, 10, "01");
  order[3] = put(6, late, 12, 5, "03");
  order[2] = put(6, late, 12, 9, "02");
  order[0] = put(6, late, 12.9, 1, "00");
  order[4] = put(6, late, 12, 5, "04");  // ties with 03 on every key but the id
  // These 19 rows differ only in their id and run across both page boundaries. The leading zero
  // keeps text order equal to number order; without it "9" would sort after "10".
  for (int i = 5; i < 24; ++i) {
    order[i] = put(6, early, 1, 1, (i < 10 ? "0" : "") + std::to_string(i));
  }
  put(5, "2029-01-01 00:00:00", 99, 99, "50");  // status 5 is never listed

  const std::string q = Search(token);
  std::vector<std::string> seen;
  // 25 rows at 10 a page make pages of 10, 10 and 5. The ids are gathered over all pages and
  // compared at once, so a row repeated or skipped at a boundary shows up.
  for (int idx = 0; idx < 3; ++idx) {
    const OJson j = List("idx=" + std::to_string(idx) + "&cnt=10&" + q);
    ASSERT_EQ(j["code"], 0) << j.dump();
    EXPECT_EQ(j["data"]["count"], 25);
    EXPECT_EQ(j["data"]["max_page"], 3);
    EXPECT_EQ(Keys(j["data"]), (std::vector<std::string>{"count", "max_page", "SeletionInfos"}));
    const auto ids = Ids(j["data"]);
    EXPECT_EQ(ids.size(), idx < 2 ? 10u : 5u);
    seen.insert(seen.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(seen, order);
  const OJson over = List("idx=3&cnt=10&" + q);
  ExpectAnswer(over, -5, "over max page");

  // With cnt=1 the page holds just the first row in order, the one with commission 12.9 and the
  // late deadline.
  const OJson first = List("idx=0&cnt=1&" + q);
  const OJson& s = first["data"]["SeletionInfos"][0];
  EXPECT_EQ(Keys(s),
            (std::vector<std::string>{
                "selection_id",   "selection_name",   "enterprise_id",    "product_id",
                "content_type",   "selection_status", "task_mode",        "platform",
                "sample_mode",    "sample_num",       "remain_num",       "commission_rate",
                "estimated_cost", "task_reward",      "reward_condition", "settlement_amount",
                "task_ddl",       "detail",           "product_snap",     "product_photo_snap",
                "created_at",     "updated_at",       "fail_reason",      "pass_at",
                "finish_at",      "is_read",          "submit_at"}));
  EXPECT_EQ(s["commission_rate"], 12);  // 12.9 shown whole
  EXPECT_EQ(s["task_ddl"], late);
  EXPECT_EQ(s["updated_at"], nullptr);
  // The snapshot is handed out as the stored text, not as a nested object.
  EXPECT_EQ(s["product_snap"], R"({"product_id":1,"product_price":79.9})");

  // The filters, as repeated bracket keys and as JSON arrays.
  SelectionRow f;
  // Put only after the paging checks, since it raises the count to 26. The 25 rows before it keep
  // the defaults of 1 in these three fields, so each filter below can match nothing but this row.
  f.selection_name = "名 " + token;
  f.task_mode = 2;
  f.sample_mode = 2;
  f.product_category = 77;
  PutSelection(f);
  const std::vector<std::string> only_f{f.selection_id};
  // Several values of one filter are alternatives: no row has task_mode 3, yet the row with 2 is
  // found.
  EXPECT_EQ(Ids(List("idx=0&cnt=50&taskform[]=2&taskform[]=3&" + q)["data"]), only_f);
  EXPECT_EQ(Ids(List("idx=0&cnt=50&secform[]=2&" + q)["data"]), only_f);
  EXPECT_EQ(Ids(List("idx=0&cnt=50&" + q, R"({"categoryform":["77"]})")["data"]), only_f);
  // An empty array filters nothing, so all 25 rows and the new one are counted, still without the
  // status 5 row.
  EXPECT_EQ(List("idx=0&cnt=50&" + q, R"({"taskform":[]})")["data"]["count"], 26);
}

TEST(SelectionSquare, SearchWithQuotesIsATextPattern) {
  const std::string token = "qt" + Env::UniqueSuffix();
  SelectionRow quoted;
  quoted.selection_name = token + " it's \"ok\"";
  PutSelection(quoted);
  // Shares the token but not the quoted tail, so a search that used only the start of the text
  // would return both rows.
  SelectionRow plain;
  plain.selection_name = token + " plain";
  PutSelection(plain);
  const OJson found = List("idx=0&cnt=10&" + Search(token + " it's \"ok\""));
  ASSERT_EQ(found["code"], 0) << found.dump();
  EXPECT_EQ(Ids(found["data"]), std::vector<std::string>{quoted.selection_id});
  // Both rows are still there and unchanged.
  EXPECT_EQ(SqlInt("SELECT COUNT(*) FROM vorssee_selection_info WHERE selection_name LIKE ?",
                   {db::V(token + "%")}),
            2);
}

TEST(SelectionSquare, DetailWithAndWithoutFiles) {
  const auto caller = Env::Get().Login(Env::UniqueCode("sd"));
  SelectionRow with;
  with.commission_rate = 12.5;
  PutSelection(with);
  SelectionRow without;
  without.platform = 99;  // no reference row
  PutSelection(without);
  // Brief 2 is inserted before brief 1, yet the answer must list 1 first. Brief 1 also has no
  // created_at, which covers the null date.
  const std::string n = UniqueNumber();
  SqlExec(
      "INSERT INTO vorssee_sec_brief (section_brief_id, file_url, file_uid, selection_id, "
      "created_at, file_name) VALUES (?, 'https://f/b2.pdf', 'b2', ?, '2024-03-10 10:00:00', "
      "'b2.pdf'), (?, 'https://f/b1.pdf', 'b1', ?, NULL, 'b1.pdf')",
      {db::V(n + "2"), db::V(with.selection_id), db::V(n + "1"), db::V(with.selection_id)});
  SqlExec(
      "INSERT INTO vorssee_sec_example (example_id, file_url, file_uid, selection_id, created_at, "
      "file_name) VALUES (?, 'https://f/e.jpg', 'e1', ?, '2024-03-10 10:00:00', 'e.jpg')",
      {db::V(n), db::V(with.selection_id)});

  const OJson j = Body(caller.Get(std::string(kDetail) + "?selectionid=" + with.selection_id));
  ExpectAnswer(j, 0, "success");
  const OJson& d = j["data"];
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"selection_name",   "selection_id",
                                               "enterprise_id",    "product_id",
                                               "content_type",     "selection_status",
                                               "task_mode",        "platform",
                                               "sample_mode",      "product_url",
                                               "sample_num",       "remain_num",
                                               "task_ddl",         "detail",
                                               "task_reward",      "commission_rate",
                                               "estimated_cost",   "sample_condition",
                                               "reward_condition", "created_at",
                                               "updated_at",       "fail_reason",
                                               "pass_at",          "finish_at",
                                               "is_read",          "settlement_amount",
                                               "product_snap",     "product_photo_snap",
                                               "submit_at",        "SelectionBrief",
                                               "SelectionExample", "PlatformInfo"}));
  // The stored 12.5 is shown as 12, cut to a whole number as in the list.
  EXPECT_EQ(d["commission_rate"], 12);
  EXPECT_EQ(d["detail"], "详情 <b>");
  // The digit appended to n stands outside quotes, so section_brief_id is expected as a number: an
  // n of 123 would give 1231. The selection_id stays quoted text.
  EXPECT_EQ(d["SelectionBrief"],
            OJson::parse(R"([{"section_brief_id":)" + n +
                         R"(1,"file_url":"https://f/b1.pdf",)"
                         R"("file_uid":"b1","selection_id":")" +
                         with.selection_id +
                         R"(","created_at":null,"file_name":"b1.pdf"},{"section_brief_id":)" + n +
                         R"(2,"file_url":"https://f/b2.pdf","file_uid":"b2","selection_id":")" +
                         with.selection_id +
                         R"(","created_at":"2024-03-10 10:00:00","file_name":"b2.pdf"}])"));
  EXPECT_EQ(d["SelectionExample"].size(), 1u);
  EXPECT_EQ(Keys(d["SelectionExample"][0]),
            (std::vector<std::string>{"example_id", "file_url", "file_uid", "selection_id",
                                      "created_at", "file_name"}));
  EXPECT_EQ(Keys(d["PlatformInfo"]),
            (std::vector<std::string>{"platform_id", "platform_icon", "platform_name"}));
  EXPECT_EQ(d["PlatformInfo"]["platform_id"], 1);

  // Without files the answer holds null instead of empty arrays, and a platform without a
  // reference row gives a null PlatformInfo; neither turns the answer into an error.
  const OJson bare =
      Body(caller.Get(std::string(kDetail) + "?selectionid=" + without.selection_id));
  ExpectAnswer(bare, 0, "success");
  EXPECT_EQ(bare["data"]["SelectionBrief"], nullptr);
  EXPECT_EQ(bare["data"]["SelectionExample"], nullptr);
  EXPECT_EQ(bare["data"]["PlatformInfo"], nullptr);

  // A missing selectionid is answered as success with null data, while a present but empty one is
  // refused with -2.
  EXPECT_EQ(Body(caller.Get(kDetail)), (OJson{{"code", 0}, {"msg", "success"}, {"data", nullptr}}));
  const OJson empty = Body(caller.Get(std::string(kDetail) + "?selectionid="));
  ExpectAnswer(empty, -2, "data query failed");
}

}  // namespace
}  // namespace talent::testing
