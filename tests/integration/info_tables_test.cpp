/*
 * Checks that one HTTP call returns the reference tables as the database holds them. Tables()
 * pairs each JSON name with a SELECT; FetchTables asks the shared server, and
 * ExpectMatchesDatabase runs the SELECTs through Expected and compares values and key order. The
 * server may answer from memory, so a test that changes a table calls AwaitReferenceCache between
 * the change and the fetch, and again after putting the rows back. The last test starts servers of
 * its own to control how long that memory lasts.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace talent::testing {
namespace {

using OJson = nlohmann::ordered_json;

// Served without login, so no token and no session cookie are sent.
OJson FetchTables() {
  const HttpReply r =
      Http(Env::Get().port(), "GET", "/vorsee/c/g/get-info-tables?_r=" + Env::UniqueSuffix());
  // EXPECT is used because ASSERT cannot leave a function that returns a value. If the body is not
  // JSON, parse throws and the test fails there.
  EXPECT_EQ(r.status, 200) << r.body;
  return OJson::parse(r.body);
}

// The expected list: the given SELECT's rows as entries named by `keys`, or
// null when it returns none.
OJson Expected(const std::string& select, const std::vector<std::string>& keys) {
  const db::Rows rows = Sql(select);
  if (rows.empty()) return nullptr;
  OJson list = OJson::array();
  for (const auto& row : rows) {
    OJson entry = OJson::object();
    // Columns and keys are paired by position, so a table's `select` and `entry_keys` must stay in
    // step. For ThirdPlatform, column 0 is platform_id and is expected under the name `id`.
    for (size_t i = 0; i < keys.size(); ++i) entry[keys[i]] = db::ToJson(row.at(i));
    list.push_back(entry);
  }
  return list;
}

struct Table {
  const char* key;
  std::string select;  // columns in entry order, rows in answer order
  std::vector<std::string> entry_keys;
};

// The order of this list is checked too: the answer's members must come in the same sequence, so
// moving an entry changes what the tests demand.
const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = {
      {"ProductType",
       "SELECT product_type_id, product_type FROM info_product_type",
       {"product_type_id", "product_type"}},
      {"AgeBracket",
       "SELECT age_aid, age_bracket_discribe FROM info_talent_age_bracket",
       {"age_aid", "age_bracket_discribe"}},
      {"SkilledArea",
       "SELECT skilled_id, skilled_areas FROM info_talent_skilled_area",
       {"skilled_id", "skilled_areas"}},
      {"ThirdPlatform",
       "SELECT platform_id, platform_icon, platform_name FROM info_third_platform ORDER BY "
       "platform_id",
       {"id", "platform_icon", "platform_name"}},
      {"TaskStage",
       "SELECT task_stage_id, task_stage FROM info_task_stage ORDER BY task_stage_id",
       {"task_stage_id", "task_stage"}},
      {"SecTaskStage",
       "SELECT task_stage_id, task_stage FROM info_sectask_stage ORDER BY task_stage_id",
       {"task_stage_id", "task_stage"}},
      {"Bank", "SELECT id, name FROM info_bank", {"id", "name"}},
      {"MessageInfo", "SELECT id, text FROM info_message", {"id", "text"}},
  };
  return tables;
}

// Taken by value because operator[] is used on a non-const object. A failed ASSERT leaves just
// this helper, and the calling test carries on.
void ExpectMatchesDatabase(OJson body) {
  ASSERT_EQ(body["code"], 0) << body.dump();
  ASSERT_EQ(body["msg"], "success");
  OJson& data = body["data"];
  std::vector<std::string> expected_keys;
  for (const Table& t : Tables()) expected_keys.push_back(t.key);
  // Has to run before the loop: data[t.key] adds a null member when the key is absent, so a
  // missing Bank would then look like an empty one.
  EXPECT_EQ(Keys(data), expected_keys);
  for (const Table& t : Tables()) {
    SCOPED_TRACE(t.key);
    OJson expected = Expected(t.select, t.entry_keys);
    EXPECT_EQ(data[t.key], expected);
    // Equality of ordered objects ignores member order; the client does not.
    if (expected.is_array() && data[t.key].is_array() && !data[t.key].empty()) {
      EXPECT_EQ(Keys(data[t.key][0]), t.entry_keys);
    }
  }
}

// Extra rows in the ordered tables, added with descending ids so that the
// answer's order has to come from sorting; removed again at the end.
class ScopedExtraRows {
 public:
  ScopedExtraRows() {
    for (const int id : {900002, 900001}) {
      SqlExec("INSERT INTO info_task_stage (task_stage_id, task_stage) VALUES (?, ?)",
              {db::V(id), db::V("stage-" + std::to_string(id))});
      SqlExec("INSERT INTO info_sectask_stage (task_stage_id, task_stage) VALUES (?, ?)",
              {db::V(id), db::V("sec-stage-" + std::to_string(id))});
      SqlExec(
          "INSERT INTO info_third_platform (platform_id, platform_name, platform_icon, "
          "platform_table_name) "
          "VALUES (?, ?, ?, 'unused')",
          {db::V(id), db::V("platform-" + std::to_string(id)),
           db::V("https://icon.example/" + std::to_string(id))});
    }
    // Waits after the inserts, since a table loaded into memory before them would lack the new
    // rows.
    AwaitReferenceCache();
  }
  ~ScopedExtraRows() {
    SqlExec("DELETE FROM info_task_stage WHERE task_stage_id IN (900001, 900002)");
    SqlExec("DELETE FROM info_sectask_stage WHERE task_stage_id IN (900001, 900002)");
    SqlExec("DELETE FROM info_third_platform WHERE platform_id IN (900001, 900002)");
    AwaitReferenceCache();
  }
};

TEST(InfoTables, AnswersAllTablesWithoutLoginInFixedOrder) {
  // Must live until the test ends, because the expected rows are read from the database after the
  // answer has been fetched.
  const ScopedExtraRows extra;
  OJson body = FetchTables();
  ExpectMatchesDatabase(body);

  // Beyond agreeing with the database: ids strictly ascend where ordering is promised.
  for (const auto& [key, id_key] :
       std::vector<std::pair<std::string, std::string>>{{"TaskStage", "task_stage_id"},
                                                        {"SecTaskStage", "task_stage_id"},
                                                        {"ThirdPlatform", "id"}}) {
    SCOPED_TRACE(key);
    OJson& list = body["data"][key];
    ASSERT_TRUE(list.is_array());
    // With fewer than two entries the loop below would compare nothing and pass.
    ASSERT_GE(list.size(), 2u);
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1][id_key], list[i][id_key]);
    // 900002 was inserted before 900001, so an answer in insertion order would end with 900001.
    // This also relies on the loaded reference ids being lower.
    EXPECT_EQ(list.back()[id_key], 900002);
  }
  EXPECT_EQ(body["data"]["ThirdPlatform"].back(),
            (OJson{{"id", 900002},
                   {"platform_icon", "https://icon.example/900002"},
                   {"platform_name", "platform-900002"}}));
}

// Bank names are read only here; the table is emptied for one call and its rows
// put back afterwards, also when a check fails.
TEST(InfoTables, EmptyTableGivesNull) {
  // Copies the rows on construction, so it must be created before the DELETE. Its destructor also
  // runs when an ASSERT returns early, and INSERT IGNORE skips rows whose key is still present.
  class RestoreBanks {
   public:
    RestoreBanks() : rows_(Sql("SELECT id, name FROM info_bank")) {}
    ~RestoreBanks() {
      for (const auto& row : rows_) {
        SqlExec("INSERT IGNORE INTO info_bank (id, name) VALUES (?, ?)", {row.at(0), row.at(1)});
      }
      AwaitReferenceCache();
    }
    size_t size() const { return rows_.size(); }

   private:
    db::Rows rows_;
  };
  const RestoreBanks saved;
  ASSERT_GT(saved.size(), 0u) << "reference data not loaded";
  SqlExec("DELETE FROM info_bank");
  AwaitReferenceCache();

  OJson body = FetchTables();
  ExpectMatchesDatabase(body);
  // Tested before the null check, since reading an absent member through operator[] would create a
  // null one.
  EXPECT_TRUE(body["data"].contains("Bank"));
  EXPECT_TRUE(body["data"]["Bank"].is_null());
  EXPECT_TRUE(body["data"]["MessageInfo"].is_array());
}

// Reference tables are answered from memory for the configured time, then
// read again; with 0 every call reads them.
TEST(InfoTables, ReadAgainOnceTheirTimeInMemoryIsOver) {
  constexpr int kBank = 900100;
  auto banks_of = [](int port) {
    const HttpReply r = Http(port, "GET", "/vorsee/c/g/get-info-tables");
    EXPECT_EQ(r.status, 200) << r.body;
    const OJson body = OJson::parse(r.body);
    std::vector<int64_t> ids;
    for (const auto& b : body["data"]["Bank"]) ids.push_back(b["id"].get<int64_t>());
    return ids;
  };
  auto has = [](const std::vector<int64_t>& ids, int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  for (const int ms : {0, 1500}) {
    SCOPED_TRACE(ms);
    // A new process for each duration starts with nothing in memory from the round before.
    ServerProcess server;
    ServerOptions options;
    options.reference_cache_ms = ms;
    server.Start(Env::Get().standin().base_url(), "", options);
    // This call also loads the table into memory. Without it the next call would be the first read
    // and would find the new row even with 1500 ms.
    EXPECT_FALSE(has(banks_of(server.port()), kBank));
    SqlExec("INSERT INTO info_bank (id, name) VALUES (?, 'kept-bank')", {db::V(kBank)});
    const bool seen_at_once = has(banks_of(server.port()), kBank);
    // Sleeps 100 ms past the limit: 100 ms in the first round, 1600 ms in the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms + 100));
    const bool seen_later = has(banks_of(server.port()), kBank);
    // Removed before the next round, which begins by expecting the row to be absent and then
    // inserts the same id.
    SqlExec("DELETE FROM info_bank WHERE id = ?", {db::V(kBank)});
    EXPECT_EQ(seen_at_once, ms == 0);
    EXPECT_TRUE(seen_later);
  }
  AwaitReferenceCache();
}

}  // namespace
}  // namespace talent::testing
