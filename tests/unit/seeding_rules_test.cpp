/*
 * Checks the arithmetic and text rules behind seeding tasks: which price entries apply to a fan
 * tier and which one wins, whether an offer covers the wanted fee forms, how a fee splits into
 * payment, service charge and reward, and how records become JSON snapshots. In pricing,
 * MatchingPriceEntries filters first and ChoosePriceEntry picks from what is left. Full snapshots
 * are compared as exact strings, so key order, escaping and the absence of spaces count as much as
 * the values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "seeding/pricing.h"
#include "tasks/snapshot.h"

namespace talent::seeding {

using tasks::ChangedAddressSnap;
using tasks::PersonalInfoSnap;
using tasks::PlatformInfoSnap;
using tasks::SignUpAddressSnap;
namespace {

TEST(SeedingRulesTest, FanRangeConditions) {
  struct Case {
    int64_t fans_low, fans_up, tier_low, tier_up;
    bool matches;
    const char* why;
  };
  // The expected results agree with fans_low < tier_up and fans_up > tier_low. Both comparisons
  // are strict, so ranges that share just an end do not match: 0 to 10000 fails on 10000 > 10000,
  // while 10000 to 10001 passes.
  const std::vector<Case> cases = {
      {0, 10000, 10000, 50000, false, "touches the tier's lower end only"},
      {10000, 50000, 10000, 50000, true, "the same range"},
      {50000, 100000, 10000, 50000, false, "touches the tier's upper end only"},
      {5000, 20000, 10000, 50000, true, "holds the lower end"},
      {10000, 10001, 10000, 50000, true, "holds the lower end, upper end excluded"},
      {20000, 60000, 10000, 50000, true, "holds the upper end"},
      {49999, 50000, 10000, 50000, true, "holds the upper end, lower end excluded"},
      {20000, 30000, 10000, 50000, true, "lies inside"},
      {0, 1000000, 10000, 50000, true, "covers the tier"},
      {60000, 70000, 10000, 50000, false, "above the tier"},
      {0, 5000, 10000, 50000, false, "below the tier"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PriceEntryMatchesTier(c.fans_low, c.fans_up, c.tier_low, c.tier_up), c.matches)
        << c.why;
  }
}

model::InfoPricingStrategy Entry(int64_t id, int64_t low, int64_t up, int64_t rate) {
  model::InfoPricingStrategy e;
  e.id = id;
  e.fans_low = low;
  e.fans_up = up;
  e.service_rate = rate;
  return e;
}

TEST(SeedingRulesTest, MatchingEntriesKeepOrderAndChoiceTakesLastHighestRate) {
  // Entry 4 has the highest rate, 900, but only touches the tier at 50000 and must be gone before
  // the choice. Entries 3 and 5 tie at 150, and the later one wins.
  const std::vector<model::InfoPricingStrategy> read = {
      Entry(1, 0, 10000, 300),      Entry(2, 10000, 50000, 100), Entry(3, 20000, 30000, 150),
      Entry(4, 50000, 100000, 900), Entry(5, 0, 60000, 150),     Entry(6, 15000, 25000, 120),
  };
  const auto matching = MatchingPriceEntries(read, 10000, 50000);
  std::vector<int64_t> ids;
  for (const auto& e : matching) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 5, 6}));
  EXPECT_EQ(ChoosePriceEntry(matching).id, 5);
  // The choice is given no tier and cannot filter by range, so callers have to pass entries that
  // already match.
  EXPECT_EQ(ChoosePriceEntry({Entry(7, 0, 1, 100), Entry(8, 0, 1, 100)}).id, 8);
}

TEST(SeedingRulesTest, FeeFormListIsSplitAtCommasWithoutTrimming) {
  struct Case {
    const char* offered;
    std::vector<std::string> wanted;
    bool qualifies;
  };
  // Pieces are compared whole and with their spaces: "1, 3" splits into "1" and " 3", so "3" is
  // not found, and "12" does not offer "1". An empty wanted list does not qualify.
  const std::vector<Case> cases = {
      {"1,3", {"1"}, true},  {"1,3", {"3"}, true},       {"1,3", {"1", "3"}, true},
      {"1,3", {"2"}, false}, {"1,3", {"1", "2"}, false}, {"1, 3", {"3"}, false},
      {"1, 3", {"1"}, true}, {"1,3", {}, false},         {"2", {"2"}, true},
      {"12", {"1"}, false},  {"", {"1"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OffersEveryFeeForm(c.offered, c.wanted), c.qualifies)
        << c.offered << " / " << nlohmann::json(c.wanted).dump();
  }
}

TEST(SeedingRulesTest, TierAmountsDropTheFraction) {
  EXPECT_EQ(WholeAmount(199.90), 199);
  EXPECT_EQ(WholeAmount(80.5), 80);
  EXPECT_EQ(WholeAmount(500), 500);
  EXPECT_EQ(WholeAmount(0.99), 0);
}

TEST(SeedingRulesTest, MoneyTableAndWorkedExamples) {
  struct Case {
    const char* what;
    int64_t fee_form, tier_offer, tier_charge, quoted, rate;
    TaskMoney want;
  };
  // The charge is a share of the total, not of the quote: 300 / 0.9 is 333.33, of which 10 percent
  // is 33.33, leaving the 300 asked for. The cast is needed because 900 / 1000 in integers is 0.
  const double quoted_all = 300 / (static_cast<double>(1000 - 100) / 1000);
  // Amounts arrive here already whole, so 199.90 is passed as 199; its charge is 120 * 199 / 1000
  // = 23.88, leaving 175.12. An unknown fee form gives zero in every field, the rate included,
  // even with all inputs set.
  const std::vector<Case> cases = {
      {"product exchange, tier charge 80.5 read as 80", 1, 0, 80, 0, 0, {0, 80, 80, 80, 0, 0}},
      {"fixed fee 500 at 100 per mille", 2, 500, 0, 0, 100, {100, 50, 500, 500, 450, 450}},
      {"fixed fee 199.90 read as 199 at 120 per mille",
       2,
       199,
       0,
       0,
       120,
       {120, 120.0 * 199 / 1000, 199, 199, 199 - 120.0 * 199 / 1000, 199 - 120.0 * 199 / 1000}},
      {"self-quoted 300 at 100 per mille",
       3,
       0,
       0,
       300,
       100,
       {100, quoted_all - 300, quoted_all, quoted_all, 300, 300}},
      {"unknown fee form", 4, 500, 80, 300, 100, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const TaskMoney m = ComputeTaskMoney(c.fee_form, c.tier_offer, c.tier_charge, c.quoted, c.rate);
    EXPECT_EQ(m.service_rate, c.want.service_rate) << c.what;
    EXPECT_DOUBLE_EQ(m.service_charge, c.want.service_charge) << c.what;
    EXPECT_DOUBLE_EQ(m.all_payment, c.want.all_payment) << c.what;
    EXPECT_DOUBLE_EQ(m.real_payment, c.want.real_payment) << c.what;
    EXPECT_DOUBLE_EQ(m.task_reward, c.want.task_reward) << c.what;
    EXPECT_DOUBLE_EQ(m.settle_amount, c.want.settle_amount) << c.what;
  }
  // The worked example in plain figures.
  const TaskMoney m = ComputeTaskMoney(3, 0, 0, 300, 100);
  EXPECT_NEAR(m.all_payment, 333.3333333, 1e-6);
  EXPECT_NEAR(m.service_charge, 33.3333333, 1e-6);
}

TEST(SeedingRulesTest, PlatformSnapshotOrderEscapingAndMissingPlatform) {
  model::VorseePlatformAccountInfo a;
  a.account_id = 12;
  a.talent_id = "212340001";
  a.platform_id = 1;
  a.platform_nickname = "<b>&co";
  a.platform_type = "not in the snapshot";
  a.home_page_url = "https://x.example/?a=1&b=2";
  a.fans_count = 1200;
  a.home_page_capture_url = "https://img.example/c.png";
  model::InfoThirdPlatform p;
  p.platform_id = 1;
  p.platform_name = "小红书";
  p.platform_icon = "https://img.example/x.png";
  p.platform_table_name = "not in the snapshot";

  EXPECT_EQ(PlatformInfoSnap(a, p),
            R"({"account_id":12,"talent_id":"212340001","platform_id":1,"platform_uid":0,)"
            R"("platform_nickname":"\u003cb\u003e\u0026co",)"
            R"("home_page_url":"https://x.example/?a=1\u0026b=2","fans_count":1200,)"
            R"("home_page_capture_url":"https://img.example/c.png",)"
            R"("PlatformInfo":{"platform_id":1,"platform_name":"小红书",)"
            R"("platform_icon":"https://img.example/x.png"}})");
  // Without a platform the account part is still written and the PlatformInfo key stays, holding
  // null. Without an account the whole snapshot is null, even when a platform is given.
  EXPECT_EQ(PlatformInfoSnap(a, std::nullopt).substr(0, 13), R"({"account_id")");
  EXPECT_NE(PlatformInfoSnap(a, std::nullopt).find(R"("PlatformInfo":null})"), std::string::npos);
  EXPECT_EQ(PlatformInfoSnap(std::nullopt, p), "null");
}

TEST(SeedingRulesTest, PersonalSnapshotKeysInRecordOrder) {
  model::VorseeTalentInfo t;
  t.id = "212340001";
  t.talent_wx_openid = "openid";
  t.avatar = "https://a/b.png";
  t.talent_wx_nickname = "a>b";
  t.income = 12.5;
  t.point = 3;
  t.create_date = db::DateTime{2023, 5, 1, 9, 30, 0};
  t.apply_num = 2;
  t.user_type = 1;
  // Fields left unset keep their keys, as 0 or an empty string, but an unset last_login_date
  // becomes null. Date parts are padded to two digits, so month 5 reads 05 and hour 9 reads 09.
  const std::string snap = PersonalInfoSnap(t);
  EXPECT_EQ(snap,
            R"({"id":"212340001","talent_wx_openid":"openid","avatar":"https://a/b.png",)"
            R"("talent_wx_nickname":"a\u003eb","income":12.5,"withdrawing":0,"canwithdraw":0,)"
            R"("withdrawed":0,"point":3,"talent_phone_number":"","talent_age_bracket":0,)"
            R"("talent_nationality":0,"visit_store_region":0,"is_bind_info":0,)"
            R"("is_bind_account":0,"is_bind_location":0,"is_bind_bank":0,"in_blacklist":0,)"
            R"("task_all":0,"task_apply":0,"task_execute":0,"task_end":0,)"
            R"("create_date":"2023-05-01 09:30:00","last_login_date":null,"apply_num":2,)"
            R"("user_type":1})");
  EXPECT_EQ(PersonalInfoSnap(std::nullopt), "null");
}

TEST(SeedingRulesTest, AddressSnapshotsInTheirTwoOrders) {
  model::VorseeTalentDeliveryAddress a;
  a.address_id = 7;
  a.talent_id = "212340001";
  a.region_code = 310104;
  a.detail_addr = "示例路 8 号 <B&C>";
  a.phone_number = "13800000000";
  a.receiver_name = "王";
  a.default_tag = 1;
  // These keys are in alphabetical order, unlike those of ChangedAddressSnap below, so the two
  // texts differ even for equal values.
  EXPECT_EQ(SignUpAddressSnap(a),
            R"({"address_id":7,"default_tag":1,"detail_addr":"示例路 8 号 \u003cB\u0026C\u003e",)"
            R"("phone_number":"13800000000","receiver_name":"王","region_code":310104,)"
            R"("talent_id":"212340001"})");
  EXPECT_EQ(SignUpAddressSnap(std::nullopt), "null");
  // address_id and default_tag have no parameter here and are written as 0.
  EXPECT_EQ(ChangedAddressSnap("212340001", 310104, "路 <1>", "138", "王"),
            R"({"address_id":0,"talent_id":"212340001","region_code":310104,)"
            R"("detail_addr":"路 \u003c1\u003e","phone_number":"138","receiver_name":"王",)"
            R"("default_tag":0})");
}

}  // namespace
}  // namespace talent::seeding
