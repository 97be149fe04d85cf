/*
 * Plays talents against the running server over HTTP, then reads the database directly to see what
 * each request really stored. A test takes a fresh login from NewCaller, posts through the account
 * or payout routes, checks the reply with Answer or ExpectAnswer, and compares rows through
 * AccountsOf, BankRowsOf and TalentFlag. The direct reads matter because a reply can say success
 * when nothing was written. Tests share one server and one database, so they stay apart by giving
 * each talent its own login code and by filtering rows on that talent's id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/value.h"
#include "harness.h"

// Social-platform accounts and payout details: what each write stores, the
// talent flags they set, and that another talent's rows stay out of reach.
namespace talent::testing {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr const char* kAddAccount = "/vorsee/c/t/p/add-talent-account";
constexpr const char* kUpdateAccount = "/vorsee/c/t/p/update-talent-account";
constexpr const char* kListAccounts = "/vorsee/c/t/g/get-talent-account";
constexpr const char* kSaveBank = "/vorsee/c/t/p/add-talent-bank";
constexpr const char* kReadBank = "/vorsee/c/t/g/get-talent-bank-info";

// The tests count on a talent with no accounts, no payout row and both flags at 0, so each call
// logs in with a new unique code instead of reusing a caller.
Caller NewCaller() { return Env::Get().Login(Env::UniqueCode("acct")); }

// Reads one integer column of the talent's row. A placeholder can bind a value but not a column
// name, so the column is joined into the statement text while the id is bound.
int64_t TalentFlag(const std::string& talent_id, const std::string& column) {
  // The column name comes from this file's own constants, never from a reply.
  const auto rows =
      Sql("SELECT " + column + " FROM vorsee_talent_info WHERE id = ?", {db::V(talent_id)});
  // Returning 0 here would make a missing talent look like one whose flag is unset, and the checks
  // that expect 0 would pass. The exception fails the test instead.
  if (rows.empty()) throw std::runtime_error("no talent row " + talent_id);
  return db::AsInt(rows[0].at(0));
}

// Members stand in the same order as the columns selected in AccountsOf, which fills them by
// position. Swapping two text members would still compile and would put values in the wrong place.
struct Account {
  int64_t account_id = 0;
  int64_t platform_id = 0;
  std::string platform_nickname;
  std::string home_page_url;
  int64_t fans_count = 0;
  std::string home_page_capture_url;
};

// Rows come back in ascending key order, so at(0) is the talent's lowest key and back() the
// highest. As new keys grow, that means the oldest and the latest account.
std::vector<Account> AccountsOf(const std::string& talent_id) {
  std::vector<Account> out;
  for (const auto& r : Sql("SELECT account_id, platform_id, platform_nickname, home_page_url, "
                           "fans_count, home_page_capture_url FROM vorsee_platform_account_info "
                           "WHERE talent_id = ? ORDER BY account_id",
                           {db::V(talent_id)})) {
    out.push_back({db::AsInt(r.at(0)), db::AsInt(r.at(1)), db::AsString(r.at(2)),
                   db::AsString(r.at(3)), db::AsInt(r.at(4)), db::AsString(r.at(5))});
  }
  return out;
}

// The payout rows of a talent, each as column -> text, in key order.
std::vector<std::map<std::string, std::string>> BankRowsOf(const std::string& talent_id) {
  // Selects every column and keys each value by its column name, so a test can look at any column
  // without a struct to maintain. Numbers arrive as text too: an address code sent as 440100 is
  // compared with "440100".
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& r : Sql("SELECT * FROM vorssee_talent_bank WHERE talent_id = ? ORDER BY id",
                           {db::V(talent_id)})) {
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < r.size(); ++i) row[r.names()[i]] = db::AsString(r.at(i));
    out.push_back(std::move(row));
  }
  return out;
}

// The service reports its own errors inside the body, so HTTP 200 is expected even when the
// envelope code is negative. A different status is recorded as a failure but parsing still goes
// on. The ordered JSON type keeps the keys as they were sent, which the column order checks need.
ojson Answer(const HttpReply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return ojson::parse(r.body);
}

// Compares the message exactly, so it suits fixed texts such as "success". Tests whose message
// comes from a parser or the database call Answer and check it more loosely.
void ExpectAnswer(const HttpReply& r, int code, const std::string& msg) {
  const ojson j = Answer(r);
  EXPECT_EQ(j["code"], code) << r.body;
  EXPECT_EQ(j["msg"], msg) << r.body;
}

// An empty account list is answered as code -3 with null data, not as an empty array. The payout
// read differs: without a row it answers code 0 with null data.
TEST(PlatformAccountTest, NoAccountIsAnError) {
  const Caller c = NewCaller();
  const ojson j = Answer(c.Get(kListAccounts));
  EXPECT_EQ(j["code"], -3);
  EXPECT_EQ(j["msg"], "未绑定任何平台");
  EXPECT_TRUE(j["data"].is_null());
}

TEST(PlatformAccountTest, AccountsOnOnePlatformAreAllKept) {
  const Caller c = NewCaller();
  // Fixes the starting value, so that the 1 found after the adds can only come from them.
  EXPECT_EQ(TalentFlag(c.talent_id, "is_bind_account"), 0);

  // The request's talent_id and platform_uid are accepted and ignored.
  const std::vector<json> bodies = {
      {{"talent_id", "999999999"},
       {"platform_id", 2},
       {"platform_uid", 77},
       {"platform_nickname", "红薯一号"},
       {"home_page_url", "https://x.example/1"},
       {"fans_count", 1200},
       {"home_page_capture_url", "https://img.example/1.png"}},
      {{"platform_id", "2"}, {"platform_nickname", "second"}},
  };
  // The two bodies differ on purpose. The first sends platform_id as a number and the second as
  // the text "2", and both must be stored as 2. The second also leaves out the page address and
  // fan count, which must become empty text and 0.
  for (const json& body : bodies) ExpectAnswer(c.PostJson(kAddAccount, body), 0, "success");

  const auto stored = AccountsOf(c.talent_id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[0].account_id, stored[1].account_id);
  EXPECT_EQ(stored[0].platform_id, 2);
  EXPECT_EQ(stored[0].platform_nickname, "红薯一号");
  EXPECT_EQ(stored[0].home_page_url, "https://x.example/1");
  EXPECT_EQ(stored[0].fans_count, 1200);
  EXPECT_EQ(stored[0].home_page_capture_url, "https://img.example/1.png");
  EXPECT_EQ(stored[1].platform_id, 2);
  EXPECT_EQ(stored[1].fans_count, 0);
  EXPECT_EQ(stored[1].home_page_url, "");
  EXPECT_EQ(TalentFlag(c.talent_id, "is_bind_account"), 1);

  const ojson j = Answer(c.Get(kListAccounts));
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["msg"], "success");
  ASSERT_TRUE(j["data"].is_array()) << j.dump();
  ASSERT_EQ(j["data"].size(), 2u);
  const std::vector<std::string> columns = {
      "account_id",      "talent_id",     "platform_id", "platform_nickname",
      "platform_type",   "home_page_url", "fans_count",  "home_page_capture_url",
      "bind_date",       "deleted",       "updated_at",  "updated_person",
      "updated_admin_id"};
  for (const auto& row : j["data"]) {
    // Compares names and order together, so moving a column in the reply fails here as much as
    // dropping one does.
    EXPECT_EQ(Keys(row), columns);
    EXPECT_EQ(row["talent_id"], c.talent_id);
  }
  std::vector<std::string> names;
  for (const auto& row : j["data"]) names.push_back(row["platform_nickname"]);
  // The order of the listing is not part of what is checked, so the names are sorted first. The
  // comparison goes by bytes, which puts the ASCII name before the Chinese one.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"second", "红薯一号"}));

  // The diagnostic line on the console carries the rows read.
  const std::string out = Env::Get().server().StdoutText();
  EXPECT_NE(out.find("该账号社媒平台绑定结果为__________：["), std::string::npos);
  EXPECT_NE(out.find("红薯一号"), std::string::npos);
}

TEST(PlatformAccountTest, UpdateReachesOwnAccountsOnly) {
  const Caller me = NewCaller();
  const Caller other = NewCaller();
  ExpectAnswer(me.PostJson(kAddAccount, {{"platform_id", 1},
                                         {"platform_nickname", "mine"},
                                         {"home_page_url", "https://me"},
                                         {"fans_count", 5}}),
               0, "success");
  ExpectAnswer(other.PostJson(kAddAccount, {{"platform_id", 1},
                                            {"platform_nickname", "theirs"},
                                            {"home_page_url", "https://them"},
                                            {"fans_count", 9}}),
               0, "success");
  // The add reply is not used to learn the new key, so both keys are read from the database. Each
  // talent has exactly one account at this point.
  const Account mine = AccountsOf(me.talent_id).at(0);
  const Account theirs = AccountsOf(other.talent_id).at(0);

  // Keys left out are written as 0 and empty text.
  ExpectAnswer(me.PostJson(kUpdateAccount, {{"account_id", mine.account_id},
                                            {"platform_id", 3},
                                            {"platform_nickname", "renamed"}}),
               0, "success");
  const Account updated = AccountsOf(me.talent_id).at(0);
  EXPECT_EQ(updated.account_id, mine.account_id);
  EXPECT_EQ(updated.platform_id, 3);
  EXPECT_EQ(updated.platform_nickname, "renamed");
  EXPECT_EQ(updated.home_page_url, "");
  EXPECT_EQ(updated.fans_count, 0);

  // Aims at the other talent's account while naming the caller's own talent_id. The reply is still
  // success, so only the stored rows can show that nothing changed.
  ExpectAnswer(me.PostJson(kUpdateAccount, {{"account_id", theirs.account_id},
                                            {"platform_id", 3},
                                            {"platform_nickname", "stolen"},
                                            {"talent_id", me.talent_id}}),
               0, "success");
  const auto after = AccountsOf(other.talent_id);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].platform_nickname, "theirs");
  EXPECT_EQ(after[0].platform_id, 1);
  EXPECT_EQ(after[0].home_page_url, "https://them");
  EXPECT_EQ(after[0].fans_count, 9);
  // Still one row: the update that matched nothing must not have added an account for the caller
  // instead.
  EXPECT_EQ(AccountsOf(me.talent_id).size(), 1u);

  // fans_count is sent as the object {"n": 1}, which cannot become a number. The request must fail
  // with -2 before any write, so the nickname stays "renamed" and does not become "bad".
  const ojson bad = Answer(me.PostJson(
      kUpdateAccount,
      {{"account_id", mine.account_id}, {"fans_count", {{"n", 1}}}, {"platform_nickname", "bad"}}));
  EXPECT_EQ(bad["code"], -2);
  EXPECT_FALSE(bad["msg"].get<std::string>().empty());
  EXPECT_EQ(AccountsOf(me.talent_id).at(0).platform_nickname, "renamed");
}

// A client may send account_id in an add, but the stored key must be the database's own. Otherwise
// a chosen key could collide with another talent's row, or use up the key range for everyone.
TEST(PlatformAccountTest, AddLeavesTheKeyToTheDatabase) {
  const Caller me = NewCaller();
  const Caller other = NewCaller();
  ExpectAnswer(other.PostJson(kAddAccount, {{"platform_id", 1}, {"platform_nickname", "theirs"}}),
               0, "success");
  const Account theirs = AccountsOf(other.talent_id).at(0);
  constexpr int64_t kMaxKey = std::numeric_limits<int64_t>::max();

  struct Case {
    std::string name;
    int64_t account_id;
  };
  const std::vector<Case> cases = {
      {"the largest key", kMaxKey},
      {"another talent's key", theirs.account_id},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExpectAnswer(me.PostJson(kAddAccount, {{"account_id", tc.account_id},
                                           {"platform_id", 4},
                                           {"platform_nickname", tc.name}}),
                 0, "success");
    // back() is the highest key the talent owns. If the sent maximum had been stored, it would
    // show up here and fail the check against kMaxKey.
    const Account added = AccountsOf(me.talent_id).back();
    EXPECT_EQ(added.platform_nickname, tc.name);
    EXPECT_NE(added.account_id, kMaxKey);
    EXPECT_NE(added.account_id, theirs.account_id);
    EXPECT_GT(added.account_id, theirs.account_id);  // assigned after the earlier row
  }
  const auto others = AccountsOf(other.talent_id);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].platform_nickname, "theirs");

  // Later adds, by either talent, still get keys.
  ExpectAnswer(me.PostJson(kAddAccount, {{"platform_id", 4}, {"platform_nickname", "later"}}), 0,
               "success");
  ExpectAnswer(other.PostJson(kAddAccount, {{"platform_id", 4}, {"platform_nickname", "later"}}), 0,
               "success");
  // Two adds in the loop and one later make 3 for the caller; the first add and one later make 2
  // for the other talent. Had the maximum key been taken, no higher key would be left for these
  // later adds.
  EXPECT_EQ(AccountsOf(me.talent_id).size(), 3u);
  EXPECT_EQ(AccountsOf(other.talent_id).size(), 2u);
  // Searches the whole table, not just these two talents, for the maximum key.
  EXPECT_TRUE(Sql("SELECT account_id FROM vorsee_platform_account_info WHERE account_id = ?",
                  {db::V(kMaxKey)})
                  .empty());
}

TEST(PlatformAccountTest, ListingLogsOnlyTheFirstRows) {
  const Caller c = NewCaller();
  constexpr int kAccounts = 10;
  for (int i = 0; i < kAccounts; ++i) {
    // Inserts straight into the table, which is quicker than ten requests and leaves
    // is_bind_account at 0. The listing must return the rows all the same.
    SqlExec(
        "INSERT INTO vorsee_platform_account_info (talent_id, platform_id, platform_nickname) "
        "VALUES (?, 1, ?)",
        {db::V(c.talent_id), db::V("many-" + std::to_string(i))});
  }
  const ojson j = Answer(c.Get(kListAccounts));
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["data"].size(), static_cast<size_t>(kAccounts));

  // The caller's line: the only one naming this talent's id.
  const std::string out = Env::Get().server().StdoutText();
  const std::string id_text = "\"talent_id\":\"" + c.talent_id + "\"";
  const size_t at = out.find(id_text);
  ASSERT_NE(at, std::string::npos);
  // Widens the match to its whole line. When no newline comes before it, rfind gives npos and
  // adding 1 wraps to 0, the start of the text. When none follows, substr stops at the end of the
  // text.
  const size_t begin = out.rfind('\n', at) + 1;
  const std::string line = out.substr(begin, out.find('\n', at) - begin);
  EXPECT_EQ(line.rfind("该账号社媒平台绑定结果为__________：[", 0), 0u) << line;
  size_t rows = 0;
  // Each logged row carries the talent's id once, so counting the id counts the rows. With 10
  // accounts, 3 are printed and the line ends by naming the other 7.
  for (size_t p = line.find(id_text); p != std::string::npos; p = line.find(id_text, p + 1)) ++rows;
  EXPECT_EQ(rows, 3u) << line;
  EXPECT_TRUE(line.ends_with("] ... and 7 more")) << line;
}

// A payout body with every field filled. It also carries is_bind_bank 0 and a foreign talent_id,
// and neither may take effect: the row belongs to the caller and the flag becomes 1.
const json kFullBank = {{"name", "张三"},
                        {"phone", "13600000000"},
                        {"bank", "Some Bank"},
                        {"bank_card_number", "6222000011112222"},
                        {"bank_open_address", 440100},
                        {"alipay_number", "zs@example.com"},
                        {"alipay_real_name", "张三"},
                        {"is_bind_bank", 0},
                        {"alipay_card_id", "A1"},
                        {"bank_card_id", "B1"},
                        {"talent_id", "999999999"}};

TEST(PlatformAccountTest, PayoutSaveInsertsThenUpdatesTheSameRow) {
  const Caller c = NewCaller();
  const ojson none = Answer(c.Get(kReadBank));
  EXPECT_EQ(none["code"], 0);
  EXPECT_TRUE(none["data"].is_null()) << none.dump();

  ExpectAnswer(c.PostJson(kSaveBank, kFullBank), 0, "success");
  auto rows = BankRowsOf(c.talent_id);
  ASSERT_EQ(rows.size(), 1u);
  // Kept for the second save. An equal id afterwards proves an update in place, where a delete
  // followed by an insert would also leave one row but under a new key.
  const std::string id = rows[0]["id"];
  EXPECT_EQ(rows[0]["name"], "张三");
  EXPECT_EQ(rows[0]["bank_card_number"], "6222000011112222");
  EXPECT_EQ(rows[0]["bank_open_address"], "440100");
  EXPECT_EQ(rows[0]["alipay_card_id"], "A1");
  EXPECT_EQ(rows[0]["bank_card_id"], "B1");
  EXPECT_EQ(TalentFlag(c.talent_id, "is_bind_bank"), 1);

  const ojson read = Answer(c.Get(kReadBank));
  EXPECT_EQ(read["code"], 0);
  EXPECT_EQ(Keys(read["data"]), (std::vector<std::string>{
                                    "id", "talent_id", "name", "phone", "bank", "bank_card_number",
                                    "bank_open_address", "alipay_number", "alipay_real_name",
                                    "alipay_card_id", "bank_card_id", "create_at", "update_at"}));
  EXPECT_EQ(read["data"]["talent_id"], c.talent_id);
  // The reply gives this field back as a JSON number, while the row helper above shows the same
  // value as text.
  EXPECT_EQ(read["data"]["bank_open_address"], 440100);

  // The second save updates the same row; keys left out are emptied.
  ExpectAnswer(c.PostJson(kSaveBank, {{"alipay_number", "new@example.com"}}), 0, "success");
  rows = BankRowsOf(c.talent_id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], id);
  EXPECT_EQ(rows[0]["alipay_number"], "new@example.com");
  for (const char* col : {"name", "phone", "bank", "bank_card_number", "alipay_real_name",
                          "alipay_card_id", "bank_card_id"}) {
    EXPECT_EQ(rows[0][col], "") << col;
  }
  EXPECT_EQ(rows[0]["bank_open_address"], "0");
}

// The save chooses between insert and update by is_bind_bank and does not look for an existing
// row. The cases set the flag and the row at odds by SQL, a state that saving through the route
// does not produce in these tests.
TEST(PlatformAccountTest, PayoutSaveTrustsTheFlagAlone) {
  struct Case {
    std::string name;
    int flag;
    bool row_exists;
    int code;
    size_t rows_after;
  };
  const std::vector<Case> cases = {
      // The insert meets the unique talent_id and everything rolls back.
      {"flag 0 with a row", 0, true, -3, 1},
      // The update matches nothing: nothing is stored, yet it succeeds.
      {"flag 1 without a row", 1, false, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Caller c = NewCaller();
    SqlExec("UPDATE vorsee_talent_info SET is_bind_bank = ? WHERE id = ?",
            {db::V(tc.flag), db::V(c.talent_id)});
    if (tc.row_exists) {
      SqlExec("INSERT INTO vorssee_talent_bank (talent_id, name) VALUES (?, 'before')",
              {db::V(c.talent_id)});
    }
    const ojson j = Answer(c.PostJson(kSaveBank, kFullBank));
    EXPECT_EQ(j["code"], tc.code) << j.dump();
    if (tc.code == 0) {
      EXPECT_EQ(j["msg"], "success");
    } else {
      // The database's own error text reaches the message, so only its stable part is matched; the
      // rest names the value and the key.
      EXPECT_NE(j["msg"].get<std::string>().find("Duplicate entry"), std::string::npos) << j.dump();
    }
    const auto rows = BankRowsOf(c.talent_id);
    ASSERT_EQ(rows.size(), tc.rows_after);
    if (tc.row_exists) {
      // The name is still "before" and not the one in the posted body, so the refused insert did
      // not turn into an overwrite.
      EXPECT_EQ(rows[0].at("name"), "before");
    }
    // The flag stays as the case set it. With flag 0 and a row present, a 1 here would mean the
    // flag was saved although the insert failed.
    EXPECT_EQ(TalentFlag(c.talent_id, "is_bind_bank"), tc.flag);
  }
}

TEST(PlatformAccountTest, UnparsablePayoutWritesNothing) {
  const Caller c = NewCaller();
  json body = kFullBank;
  // One bad field in an otherwise full body must stop the whole save. The code is -2, as for the
  // unreadable fans_count, and not the -3 given when the insert itself fails.
  body["bank_open_address"] = "not a number";
  const ojson j = Answer(c.PostJson(kSaveBank, body));
  EXPECT_EQ(j["code"], -2);
  EXPECT_FALSE(j["msg"].get<std::string>().empty());
  EXPECT_TRUE(BankRowsOf(c.talent_id).empty());
  EXPECT_EQ(TalentFlag(c.talent_id, "is_bind_bank"), 0);
}

}  // namespace
}  // namespace talent::testing
