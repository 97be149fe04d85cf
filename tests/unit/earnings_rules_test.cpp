/*
 * Checks earnings and team rules by calling them directly with fixed inputs and comparing exact
 * ids, cents, flags and parsed fields. Money moves between doubles and whole cents, which is why
 * the amount cases lean on sums that binary fractions cannot hold. The tables stream the failing
 * input into the message, so a broken row can be told from its neighbours.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "earnings/earnings_service.h"
#include "teams/team_service.h"

namespace talent {
namespace {

TEST(EarningsRules, WithdrawIdLayout) {
  // "6", the talent id after its seventh character, the day of the year
  // without leading zeros, two digits of draw.
  EXPECT_EQ(earnings::WithdrawId("214301242", 45, 7), "6424507");
  EXPECT_EQ(earnings::WithdrawId("214301242", 366, 99), "64236699");
  EXPECT_EQ(earnings::WithdrawId("214301242", 1, 0), "642100");
  // An id shorter than seven characters contributes nothing, so day 9 and draw 5 leave "6" + "9" +
  // "05".
  EXPECT_EQ(earnings::WithdrawId("2143", 9, 5), "6905");
}

TEST(EarningsRules, IncomeIdPieces) {
  // Each piece between commas keeps its place, and one that is not a number becomes 0. Empty text
  // counts as a single empty piece, and a leading space is enough to spoil a number.
  const std::vector<std::pair<std::string, std::vector<int64_t>>> cases = {
      {"12,13", {12, 13}}, {"", {0}},           {"7,7", {7, 7}},
      {"5,x", {5, 0}},     {"3,,4", {3, 0, 4}}, {" 8", {0}},
  };
  for (const auto& [text, ids] : cases) EXPECT_EQ(earnings::IncomeIds(text), ids) << text;
}

TEST(EarningsRules, AmountsMustAddUpToTheCent) {
  struct Case {
    double total, real;
    std::vector<double> incomes;
    bool ok;
  };
  // The second amount may be 0 or below the total, but neither negative nor above it. 1e300 is
  // refused although both sides agree, since its cents do not fit an int64_t.
  const std::vector<Case> cases = {
      {30.3, 30.3, {10.1, 20.2}, true},  // 10.1 + 20.2 is not 30.3 in binary
      {30.3, 0, {10.1, 20.2}, true},
      {30.3, 25, {10.1, 20.2}, true},
      {30.31, 30.31, {10.1, 20.2}, false},
      {30.3, 30.4, {10.1, 20.2}, false},
      {30.3, -1, {10.1, 20.2}, false},
      {1e300, 1, {1e300}, false},
      // Whole cents only, in both amounts; the incomes may hold less than a cent.
      {10.004, 10, {10}, false},
      {10, 9.995, {10}, false},
      {10, 10, {10.004}, true},
      {0.01, 0.01, {0.01}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(earnings::AmountsAddUp(c.total, c.real, c.incomes), c.ok) << c.total << " " << c.real;
  }
}

TEST(EarningsRules, IncomesAddUpToWholeCents) {
  struct Case {
    std::vector<double> incomes;
    std::optional<int64_t> cents;
  };
  // For the pair of 10.004 the sum 20.008 rounds to 2001 cents; rounding each income first would
  // give 1000 + 1000.
  const std::vector<Case> cases = {
      {{0.1, 0.2}, 30},  // 0.30000000000000004 in binary
      {{0.7, 0.1}, 80},  // 0.7999999999999999
      {{10.1, 20.2}, 3030},
      {{10.004}, 1000},
      {{10.004, 10.004}, 2001},  // the sum is rounded, not each income
      {{}, 0},
      {{1e300}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(earnings::IncomeCents(c.incomes), c.cents) << ::testing::PrintToString(c.incomes);
  }
  EXPECT_EQ(earnings::CentsAmount(30), 0.3);
  EXPECT_EQ(earnings::CentsAmount(3030), 30.3);
}

TEST(EarningsRules, WithdrawMessages) {
  EXPECT_EQ(earnings::WithdrawMessageId(1), 25);
  EXPECT_EQ(earnings::WithdrawMessageId(4), 28);
  // The values just outside the range get 0, not 24 or 29.
  EXPECT_EQ(earnings::WithdrawMessageId(0), 0);
  EXPECT_EQ(earnings::WithdrawMessageId(5), 0);
}

TEST(TeamRules, MainPhotoIsTheLastWithSymbolOne) {
  const std::vector<std::pair<std::string, std::string>> readable = {
      {R"([{"symbol":1,"photo_url":"a"},{"symbol":2,"photo_url":"b"},{"symbol":1,"photo_url":"c"}])",
       "c"},
      {R"([{"symbol":2,"photo_url":"b"}])", ""},
      {"[]", ""},
      {"null", ""},
  };
  for (const auto& [snap, url] : readable) {
    const auto photo = teams::MainPhoto(snap);
    ASSERT_TRUE(photo.ok()) << snap;
    EXPECT_EQ(photo->photo_url, url) << snap;
  }
  // A symbol held as the string "1" is refused rather than converted, whereas "null" above reads
  // like an empty list.
  for (const std::string snap : {"", "{", "{}", "[1]", R"([{"symbol":"1","photo_url":"a"}])"}) {
    const auto photo = teams::MainPhoto(snap);
    ASSERT_FALSE(photo.ok()) << snap;
    EXPECT_EQ(photo.error().text, "json Unmarshal failed");
  }
}

TEST(TeamRules, MemberFromPersonalSnapshot) {
  const auto m =
      teams::MemberOf(R"({"id":"2","avatar":"https://a/1.png","talent_wx_nickname":"小明"})");
  EXPECT_EQ(m.avatar, "https://a/1.png");
  EXPECT_EQ(m.nickname, "小明");
  // Unlike MainPhoto, unreadable text is no error here: it yields a member with empty fields, as
  // does an avatar of the wrong type.
  for (const std::string snap : {"", "null", "{", "[]", R"({"avatar":5})"}) {
    const auto empty = teams::MemberOf(snap);
    EXPECT_EQ(empty.avatar, "") << snap;
    EXPECT_EQ(empty.nickname, "") << snap;
  }
}

}  // namespace
}  // namespace talent
