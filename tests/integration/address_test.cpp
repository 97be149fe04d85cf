/*
 * Drives the address endpoints over HTTP as freshly logged-in talents and compares the answers
 * with the rows that end up in the database. Tests seed rows through AddAddress, call an endpoint,
 * then read the state back with AddressesOf and FlagsOf. Two tables are watched together: the
 * address rows, where default_tag 1 is the default mark, and the talent row, which holds a binding
 * flag and a copy of a phone number. Address snapshots come in key order, so list[0] is the
 * address added first, and many checks rest on that.
 */
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <mysqld_error.h>
#include <nlohmann/json.hpp>

#include "db/value.h"
#include "harness.h"

// Delivery addresses: the default-address bookkeeping, the talent flags that
// follow it, and that one talent can never reach another talent's addresses.
namespace talent::testing {
namespace {

using nlohmann::json;

// Paths with /p/ are posted to and those with /g/ are fetched with GET throughout these tests.
constexpr const char* kAdd = "/vorsee/c/t/p/add-talent-address";
constexpr const char* kUpdate = "/vorsee/c/t/p/update-talent-address";
constexpr const char* kDelete = "/vorsee/c/t/p/delete-talent-address";
constexpr const char* kChooseDefault = "/vorsee/c/t/p/change-default-delivery-addr";
constexpr const char* kList = "/vorsee/c/t/g/get-talent-address";
constexpr const char* kDefault = "/vorsee/c/t/g/get-talent-default-address";
constexpr const char* kSingle = "/vorsee/c/t/g/get-single-address";

// One stored address row. AddressesOf fills it by position, so the fields must stay in the order
// of its SELECT columns.
struct Address {
  int64_t address_id = 0;
  int64_t region_code = 0;
  std::string detail_addr;
  std::string phone_number;
  std::string receiver_name;
  // 1 marks the default address and 0 any other. After adding or choosing, the tests expect one
  // marked row per talent; a delete may leave none.
  int64_t default_tag = 0;
};

// The two columns of the talent row that address changes are expected to touch.
struct TalentFlags {
  int64_t is_bind_location = 0;
  // A copy taken when an address gets the mark by being added or chosen. It is not a live view:
  // the tests below expect it to stay the same when the default is edited or deleted.
  std::string phone;
};

// Tests count rows exactly and expect unset flags at the start, so each caller has to be a talent
// with no addresses yet. A shared login would let one test's rows leak into another's counts.
Caller NewCaller() { return Env::Get().Login(Env::UniqueCode("addr")); }

// The talent's addresses in key order.
std::vector<Address> AddressesOf(const std::string& talent_id) {
  std::vector<Address> out;
  // The ordering is part of the contract: AddAddress takes the last row as the newest, and tests
  // index the result as first added, second added.
  for (const auto& r : Sql("SELECT address_id, region_code, detail_addr, phone_number, "
                           "receiver_name, default_tag FROM vorsee_talent_delivery_address "
                           "WHERE talent_id = ? ORDER BY address_id",
                           {db::V(talent_id)})) {
    out.push_back({db::AsInt(r.at(0)), db::AsInt(r.at(1)), db::AsString(r.at(2)),
                   db::AsString(r.at(3)), db::AsString(r.at(4)), db::AsInt(r.at(5))});
  }
  return out;
}

TalentFlags FlagsOf(const std::string& talent_id) {
  const auto rows =
      Sql("SELECT is_bind_location, talent_phone_number FROM vorsee_talent_info WHERE id = ?",
          {db::V(talent_id)});
  // Throws because gtest's ASSERT macros only work in functions returning void, and an index into
  // an empty result would be undefined.
  if (rows.empty()) throw std::runtime_error("no talent row " + talent_id);
  return {db::AsInt(rows[0].at(0)), db::AsString(rows[0].at(1))};
}

// Counts only rows whose tag is exactly 1, so tags {1, 0, 0} give 1 and {0, 0} give 0.
int DefaultCount(const std::vector<Address>& list) {
  int n = 0;
  for (const auto& a : list) n += a.default_tag == 1 ? 1 : 0;
  return n;
}

// Refusals also arrive with HTTP 200; the outcome is in the body's code and msg, 0 and "success"
// when the call went through.
void ExpectAnswer(const HttpReply& r, int code, const std::string& msg) {
  // Stops here before a body that may not be JSON is parsed. The ASSERT leaves this helper only,
  // so the calling test still runs on after a failure.
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = r.Json();
  EXPECT_EQ(j["code"], code) << r.body;
  EXPECT_EQ(j["msg"], msg) << r.body;
}

// Adds an address and returns the new row (the answer carries no id).
Address AddAddress(const Caller& c, const std::string& phone, int default_tag) {
  // The count taken beforehand is what later shows whether exactly one row was added.
  const size_t before = AddressesOf(c.talent_id).size();
  // The texts are built from the phone, so each row can be told apart: phone 13800000001 is stored
  // with "Street 13800000001" and "Receiver 13800000001".
  ExpectAnswer(c.PostJson(kAdd, {{"region_code", 110101},
                                 {"detail_addr", "Street " + phone},
                                 {"phone_number", phone},
                                 {"receiver_name", "Receiver " + phone},
                                 {"default_tag", default_tag}}),
               0, "success");
  const auto list = AddressesOf(c.talent_id);
  // A failed ExpectAnswer does not end the test, so this throw keeps it from carrying on with a
  // wrong or absent row.
  if (list.size() != before + 1) throw std::runtime_error("address was not stored");
  // The highest address_id is taken to be the new row. This holds while ids grow and nothing else
  // adds addresses for the same talent meanwhile.
  return list.back();
}

TEST(AddressTest, FirstAddressBecomesDefaultAndBindsTalent) {
  const Caller c = NewCaller();
  EXPECT_EQ(FlagsOf(c.talent_id).is_bind_location, 0);

  // Asks for tag 0 on purpose: the first address must get the mark anyway.
  const Address first = AddAddress(c, "13800000001", 0);
  EXPECT_EQ(first.default_tag, 1);
  EXPECT_EQ(first.region_code, 110101);
  EXPECT_EQ(first.detail_addr, "Street 13800000001");
  EXPECT_EQ(first.receiver_name, "Receiver 13800000001");
  const TalentFlags flags = FlagsOf(c.talent_id);
  EXPECT_EQ(flags.is_bind_location, 1);
  EXPECT_EQ(flags.phone, "13800000001");
}

// With tag 1 the two rows end as 0, 1 and the talent's phone is 13800000012; with tag 0 they stay
// 1, 0 and the phone stays 13800000011. Either way a single mark remains.
TEST(AddressTest, SecondAddressTakesTheMarkOnlyWhenAskedTo) {
  struct Case {
    int second_tag;
    bool second_is_default;
  };
  for (const Case& tc : {Case{1, true}, Case{0, false}}) {
    SCOPED_TRACE("second default_tag " + std::to_string(tc.second_tag));
    const Caller c = NewCaller();
    const Address first = AddAddress(c, "13800000011", 0);
    const Address second = AddAddress(c, "13800000012", tc.second_tag);

    const auto list = AddressesOf(c.talent_id);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(DefaultCount(list), 1);
    EXPECT_EQ(list[0].default_tag, tc.second_is_default ? 0 : 1);
    EXPECT_EQ(list[1].default_tag, tc.second_is_default ? 1 : 0);
    EXPECT_EQ(FlagsOf(c.talent_id).phone,
              tc.second_is_default ? second.phone_number : first.phone_number);
  }
}

// In a delete request default_tag does not describe the row; it says whether a remaining address
// should take over the mark. With three addresses and the default deleted, tag 1 leaves one marked
// row out of two and tag 0 leaves none. Which row is promoted is not pinned down.
TEST(AddressTest, DeletingTheDefaultPromotesOneOnlyWhenTold) {
  struct Case {
    int request_tag;
    int defaults_left;
  };
  for (const Case& tc : {Case{1, 1}, Case{0, 0}}) {
    SCOPED_TRACE("delete with default_tag " + std::to_string(tc.request_tag));
    const Caller c = NewCaller();
    const Address def = AddAddress(c, "13800000021", 1);
    AddAddress(c, "13800000022", 0);
    AddAddress(c, "13800000023", 0);

    ExpectAnswer(
        c.PostJson(kDelete, {{"address_id", def.address_id}, {"default_tag", tc.request_tag}}), 0,
        "success");
    const auto list = AddressesOf(c.talent_id);
    ASSERT_EQ(list.size(), 2u);
    for (const auto& a : list) EXPECT_NE(a.address_id, def.address_id);
    EXPECT_EQ(DefaultCount(list), tc.defaults_left);
    const TalentFlags flags = FlagsOf(c.talent_id);
    // The binding depends on having any address, not on having a default, so it stays 1 even in
    // the case that leaves no mark.
    EXPECT_EQ(flags.is_bind_location, 1);
    // Promotion does not copy the phone: it still is the deleted default's.
    EXPECT_EQ(flags.phone, def.phone_number);
  }
}

// Asks for a promotion although no row is left to promote, which must still succeed. It also sends
// the fields as a form, where the other deletes send JSON.
TEST(AddressTest, DeletingTheLastAddressClearsTheBinding) {
  const Caller c = NewCaller();
  const Address only = AddAddress(c, "13800000031", 0);
  ExpectAnswer(
      c.PostForm(kDelete, "address_id=" + std::to_string(only.address_id) + "&default_tag=1"), 0,
      "success");
  EXPECT_TRUE(AddressesOf(c.talent_id).empty());
  EXPECT_EQ(FlagsOf(c.talent_id).is_bind_location, 0);
}

TEST(AddressTest, ChoosingADefaultMovesTheMarkAndThePhone) {
  const Caller c = NewCaller();
  const Address first = AddAddress(c, "13800000041", 0);
  const Address second = AddAddress(c, "13800000042", 0);

  // address_id is read from any source: the query string here, the body below.
  ExpectAnswer(
      c.PostJson(std::string(kChooseDefault) + "?address_id=" + std::to_string(second.address_id),
                 json::object()),
      0, "success");
  // Key order makes list[0] the first address and list[1] the second, so the mark must have moved
  // from index 0 to index 1.
  auto list = AddressesOf(c.talent_id);
  EXPECT_EQ(list[0].default_tag, 0);
  EXPECT_EQ(list[1].default_tag, 1);
  EXPECT_EQ(FlagsOf(c.talent_id).phone, second.phone_number);

  // Choosing the current default keeps it.
  ExpectAnswer(c.PostJson(kChooseDefault, {{"address_id", second.address_id}}), 0, "success");
  list = AddressesOf(c.talent_id);
  EXPECT_EQ(list[1].default_tag, 1);
  EXPECT_EQ(DefaultCount(list), 1);

  // Without any default the chosen address simply gets the mark.
  SqlExec("UPDATE vorsee_talent_delivery_address SET default_tag = 0 WHERE talent_id = ?",
          {db::V(c.talent_id)});
  // The SQL above cleared the marks but left the talent's phone at the second address's number.
  // This call must therefore both set the mark and bring the phone back to 13800000041.
  ExpectAnswer(c.PostJson(kChooseDefault, {{"address_id", first.address_id}}), 0, "success");
  list = AddressesOf(c.talent_id);
  EXPECT_EQ(list[0].default_tag, 1);
  EXPECT_EQ(list[1].default_tag, 0);
  EXPECT_EQ(FlagsOf(c.talent_id).phone, first.phone_number);
}

// Both talents hold a marked and an unmarked address, so a refused call that had already cleared
// or moved a mark would show up on either side.
TEST(AddressTest, ChoosingADefaultRefusesMissingOrForeignIds) {
  const Caller me = NewCaller();
  const Caller other = NewCaller();
  AddAddress(me, "13800000051", 0);
  AddAddress(me, "13800000052", 0);
  const Address foreign = AddAddress(other, "13800000053", 0);
  AddAddress(other, "13800000054", 0);
  const auto mine_before = AddressesOf(me.talent_id);
  const auto theirs_before = AddressesOf(other.talent_id);

  struct Case {
    std::string name;
    json body;
    int code;
    std::string msg;
  };
  // An id of 0 is treated like a missing one and gets -1. Another talent's id and an unknown id
  // share the same code and text, so the answer does not tell a caller whether the id exists. The
  // large offset is there to reach an id that no row has.
  const std::vector<Case> cases = {
      {"missing", json::object(), -1, "Get address id error"},
      {"zero", {{"address_id", 0}}, -1, "Get address id error"},
      {"another talent's address", {{"address_id", foreign.address_id}}, -4, "address id error"},
      {"unknown id", {{"address_id", foreign.address_id + 1000000}}, -4, "address id error"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExpectAnswer(me.PostJson(kChooseDefault, tc.body), tc.code, tc.msg);
    const auto mine = AddressesOf(me.talent_id);
    const auto theirs = AddressesOf(other.talent_id);
    // The sizes must match before the loops below compare the snapshots index by index.
    ASSERT_EQ(mine.size(), mine_before.size());
    ASSERT_EQ(theirs.size(), theirs_before.size());
    for (size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ(mine[i].default_tag, mine_before[i].default_tag);
    }
    for (size_t i = 0; i < theirs.size(); ++i) {
      EXPECT_EQ(theirs[i].default_tag, theirs_before[i].default_tag);
    }
    EXPECT_EQ(FlagsOf(me.talent_id).phone, "13800000051");
    EXPECT_EQ(FlagsOf(other.talent_id).phone, "13800000053");
  }
}

// Runs 20 rounds of 20 simultaneous choices, ten for each address, against one talent. Every call
// must succeed, and after each round the mark and the copied phone must agree.
TEST(AddressTest, ConcurrentChoicesLeaveExactlyOneDefault) {
  const Caller c = NewCaller();
  const Address first = AddAddress(c, "13800000101", 0);
  const Address second = AddAddress(c, "13800000102", 0);
  constexpr int kRounds = 20;
  constexpr int kCalls = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Starts at 1, which is not a success code, so a slot that was never written fails the check
    // after the join. Each thread writes only its own element, so no lock is needed.
    std::vector<int> codes(kCalls, 1);
    std::latch start(kCalls);
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i) {
      // i is captured by value because the loop goes on changing it. The rest is captured by
      // reference, which is sound because all threads are joined before the round's variables go
      // away.
      calls.emplace_back([&, i] {
        const int64_t id = i % 2 == 0 ? first.address_id : second.address_id;
        // Holds each thread until all 20 have arrived, so the requests overlap instead of running
        // in the order the threads were started.
        start.arrive_and_wait();
        // A throw on this thread would end the whole test run: record it instead.
        try {
          const HttpReply r = c.PostJson(kChooseDefault, {{"address_id", id}});
          // An HTTP failure is kept as its negated status, for example 500 as -500, so it cannot
          // pass for code 0 and remains readable in the failure output.
          codes[i] = r.status == 200 ? r.Json()["code"].get<int>() : -r.status;
        } catch (const std::exception&) {
          codes[i] = -1;
        }
      });
    }
    for (auto& t : calls) t.join();
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(codes[i], 0) << "call " << i;

    const auto list = AddressesOf(c.talent_id);
    // Must hold before the default is picked below: with one mark among two rows, an unmarked
    // list[0] means that list[1] carries it.
    ASSERT_EQ(DefaultCount(list), 1);
    // The talent's phone follows whichever choice came last.
    const Address& def = list[0].default_tag == 1 ? list[0] : list[1];
    EXPECT_EQ(FlagsOf(c.talent_id).phone, def.phone_number);
  }
}

// A choice whose first run loses a deadlock at the phone copy runs again, and
// that second run fails at the mark itself: the answer is the second run's
// failure, not the first run's.
TEST(AddressTest, RunAfterADeadlockAnswersItsOwnFailure) {
  const Caller c = NewCaller();
  // Both addresses are added before the write refusals are set up, so the seeding itself does not
  // run into them.
  const Address first = AddAddress(c, "13800000111", 0);
  const Address second = AddAddress(c, "13800000112", 0);
  // Matches only an update that really changes this talent's phone, here from 13800000111 to
  // 13800000112, and refuses it the first time with a deadlock error, the kind of failure that
  // leads to another run.
  const RefusedWrites phone(
      "vorsee_talent_info",
      "NEW.id = '" + c.talent_id + "' AND NEW.talent_phone_number <> OLD.talent_phone_number", 0, 1,
      ER_LOCK_DEADLOCK);
  // The mark has to go through once, in the first run, and be refused in the second; hence 1, 1
  // here against 0, 1 above. The error is not a deadlock, so it is answered as a database error
  // and not run again.
  const RefusedWrites mark(
      "vorsee_talent_delivery_address",
      "NEW.address_id = " + std::to_string(second.address_id) + " AND NEW.default_tag = 1", 1, 1,
      ER_SIGNAL_EXCEPTION);

  ExpectAnswer(c.PostJson(kChooseDefault, {{"address_id", second.address_id}}), -3,
               "database error");
  EXPECT_EQ(phone.FailuresLeft(), 0) << "the first run did not reach the phone copy";
  EXPECT_EQ(mark.FailuresLeft(), 0) << "the second run did not reach the mark";
  const auto list = AddressesOf(c.talent_id);
  ASSERT_EQ(list.size(), 2u);
  // The first run had already moved the mark before its phone copy failed. Finding the mark and
  // the phone still on the first address shows that neither run left a partial change behind.
  EXPECT_EQ(list[0].default_tag, 1);
  EXPECT_EQ(list[1].default_tag, 0);
  EXPECT_EQ(FlagsOf(c.talent_id).phone, first.phone_number);
}

// The list endpoint too answers null rather than an empty array when the talent has no addresses.
TEST(AddressTest, ReadsWithoutAddressesAnswerNull) {
  const Caller c = NewCaller();
  for (const std::string& target :
       {std::string(kDefault), std::string(kList), std::string(kSingle) + "?address_id=1"}) {
    SCOPED_TRACE(target);
    const auto r = c.Get(target);
    ExpectAnswer(r, 0, "success");
    EXPECT_TRUE(r.Json()["data"].is_null()) << r.body;
  }
}

TEST(AddressTest, ReadsAnswerOwnRowsInColumnOrder) {
  const Caller me = NewCaller();
  const Caller other = NewCaller();
  const Address def = AddAddress(me, "13800000061", 0);
  // Added with tag 0 after the default, so the single-address read is tested on an unmarked row
  // and cannot pass by returning the default.
  const Address extra = AddAddress(me, "13800000062", 0);
  const Address foreign = AddAddress(other, "13800000063", 0);

  // Parsed with an ordered reader so the server's key order stays visible.
  const auto data = [](const HttpReply& r) {
    // EXPECT rather than ASSERT, since this lambda returns a value.
    EXPECT_EQ(r.status, 200);
    const auto j = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(j["code"], 0) << r.body;
    return j["data"];
  };
  const std::vector<std::string> columns = {"address_id",  "talent_id",    "region_code",
                                            "detail_addr", "phone_number", "receiver_name",
                                            "default_tag"};
  // Compares the key sequence as well as the values, so a reordered, missing or additional column
  // fails.
  const auto check_row = [&](const nlohmann::ordered_json& row, const Address& want) {
    ASSERT_TRUE(row.is_object()) << row.dump();
    std::vector<std::string> keys;
    for (const auto& item : row.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, columns);
    EXPECT_EQ(row["address_id"], want.address_id);
    EXPECT_EQ(row["talent_id"], me.talent_id);
    EXPECT_EQ(row["region_code"], want.region_code);
    EXPECT_EQ(row["detail_addr"], want.detail_addr);
    EXPECT_EQ(row["phone_number"], want.phone_number);
    EXPECT_EQ(row["receiver_name"], want.receiver_name);
    EXPECT_EQ(row["default_tag"], want.default_tag);
  };

  check_row(data(me.Get(kDefault)), def);
  check_row(data(me.Get(std::string(kSingle) + "?address_id=" + std::to_string(extra.address_id))),
            extra);
  const auto list = data(me.Get(kList));
  ASSERT_TRUE(list.is_array()) << list.dump();
  // The caller owns two rows; the other talent's address in the list would make it three.
  ASSERT_EQ(list.size(), 2u);
  // No order is promised for the list: match rows by id.
  for (const auto& row : list) check_row(row, row["address_id"] == def.address_id ? def : extra);

  // Another talent's address is not found.
  EXPECT_TRUE(
      data(me.Get(std::string(kSingle) + "?address_id=" + std::to_string(foreign.address_id)))
          .is_null());
}

TEST(AddressTest, UpdateChangesOwnFieldsOnly) {
  const Caller me = NewCaller();
  const Caller other = NewCaller();
  const Address def = AddAddress(me, "13800000071", 0);
  const Address foreign = AddAddress(other, "13800000072", 0);

  // A full update of the caller's default: fields change, the mark and the
  // talent's phone do not.
  ExpectAnswer(me.PostJson(kUpdate, {{"address_id", def.address_id},
                                     {"region_code", 310000},
                                     {"detail_addr", "New street"},
                                     {"phone_number", "13900000071"},
                                     {"receiver_name", "New receiver"}}),
               0, "success");
  auto mine = AddressesOf(me.talent_id);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].region_code, 310000);
  EXPECT_EQ(mine[0].detail_addr, "New street");
  EXPECT_EQ(mine[0].phone_number, "13900000071");
  EXPECT_EQ(mine[0].receiver_name, "New receiver");
  EXPECT_EQ(mine[0].default_tag, 1);
  // Still the number the address had when it became the default: editing its phone does not
  // refresh the talent's copy.
  EXPECT_EQ(FlagsOf(me.talent_id).phone, "13800000071");

  // Keys left out are written as 0 and empty text.
  ExpectAnswer(me.PostJson(kUpdate, {{"address_id", def.address_id}, {"detail_addr", "Only"}}), 0,
               "success");
  mine = AddressesOf(me.talent_id);
  // An update replaces the whole set of editable fields, so a client must send all of them to keep
  // them. Only the mark survives being left out.
  EXPECT_EQ(mine[0].region_code, 0);
  EXPECT_EQ(mine[0].detail_addr, "Only");
  EXPECT_EQ(mine[0].phone_number, "");
  EXPECT_EQ(mine[0].receiver_name, "");
  EXPECT_EQ(mine[0].default_tag, 1);

  // Another talent's address matches nothing: success, and it stays as it was.
  ExpectAnswer(me.PostJson(kUpdate, {{"address_id", foreign.address_id},
                                     {"detail_addr", "Hijacked"},
                                     {"phone_number", "1"}}),
               0, "success");
  const auto theirs = AddressesOf(other.talent_id);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].detail_addr, foreign.detail_addr);
  EXPECT_EQ(theirs[0].phone_number, foreign.phone_number);
  EXPECT_EQ(theirs[0].region_code, foreign.region_code);

  // A wrongly typed field is refused with the fixed text.
  ExpectAnswer(me.PostJson(kUpdate, {{"address_id", def.address_id}, {"region_code", {1, 2}}}), -2,
               "params error");
  // "Only" comes from the previous accepted update, so the refused request wrote nothing.
  EXPECT_EQ(AddressesOf(me.talent_id)[0].detail_addr, "Only");
}

// The delete is limited to the caller's own rows: a foreign id matches none of them and still
// answers success, so only the row counts show that nothing was removed.
TEST(AddressTest, DeletingAForeignAddressRemovesNothing) {
  const Caller me = NewCaller();
  const Caller other = NewCaller();
  AddAddress(me, "13800000081", 0);
  const Address foreign = AddAddress(other, "13800000082", 0);

  ExpectAnswer(me.PostJson(kDelete, {{"address_id", foreign.address_id}, {"default_tag", 0}}), 0,
               "success");
  EXPECT_EQ(AddressesOf(other.talent_id).size(), 1u);
  EXPECT_EQ(AddressesOf(me.talent_id).size(), 1u);
  EXPECT_EQ(FlagsOf(other.talent_id).is_bind_location, 1);

  // Text that is not a number is refused as a parameter error, and the caller's address must still
  // be there afterwards.
  ExpectAnswer(me.PostJson(kDelete, {{"address_id", "abc"}}), -2, "params error");
  EXPECT_EQ(AddressesOf(me.talent_id).size(), 1u);
}

TEST(AddressTest, MalformedAddBodyWritesNothing) {
  const Caller c = NewCaller();
  // region_code is sent as the object {"x": 1}, which cannot be read as a number.
  const auto r = c.PostJson(kAdd, {{"region_code", {{"x", 1}}}, {"phone_number", "13800000091"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["code"], -2) << r.body;
  // Only some text is required here; its wording is not fixed, unlike the "params error" of update
  // and delete.
  EXPECT_FALSE(r.Json()["msg"].get<std::string>().empty());
  EXPECT_TRUE(AddressesOf(c.talent_id).empty());
  // The talent row must be untouched too: a refused first address may neither set the binding nor
  // copy its phone.
  const TalentFlags flags = FlagsOf(c.talent_id);
  EXPECT_EQ(flags.is_bind_location, 0);
  EXPECT_EQ(flags.phone, "");
}

}  // namespace
}  // namespace talent::testing
