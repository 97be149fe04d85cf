/*
 * Checks how ids are assembled from a clock or other ids plus random digits, and how digit strings
 * turn into integers. Variants that take the draw as an argument are compared with exact strings;
 * those that draw for themselves are checked for length, alphabet, the fixed leading part and
 * variety. Inputs too short or out of range must throw std::invalid_argument instead of giving an
 * id of another length.
 */
#include "frame/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talent::frame {
namespace {

// True for an empty string as well, so callers check the length separately. The parameter is
// unsigned char because std::isdigit is undefined for negative values other than EOF.
bool AllDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Local time as four digits, for example "0905", the same form that stands behind the leading "2"
// of a talent id.
std::string HourMinuteNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d%02d", local.tm_hour, local.tm_min);
  return buf;
}

TEST(GetUuid, TalentIdLayout) {
  struct Case {
    int hour, minute;
    uint32_t draw;
    const char* want;
  };
  // Hour and minute take two digits and the draw four, all padded with zeros: 9, 5 and 7 give "2"
  // + "09" + "05" + "0007".
  const Case cases[] = {
      {9, 5, 7, "209050007"},
      {14, 7, 42, "214070042"},
      {0, 0, 0, "200000000"},
      {23, 59, 9999, "223599999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetUuid::GetTalentIdAt(c.hour, c.minute, c.draw), c.want);
  }
  // Each call is one past a limit: 9999 for the draw, 23 for the hour, 59 for the minute.
  EXPECT_THROW(GetUuid::GetTalentIdAt(9, 5, 10000), std::invalid_argument);
  EXPECT_THROW(GetUuid::GetTalentIdAt(24, 0, 1), std::invalid_argument);
  EXPECT_THROW(GetUuid::GetTalentIdAt(0, 60, 1), std::invalid_argument);
}

TEST(GetUuid, RealTalentIdUsesLocalClock) {
  // The minute may change while the id is being made, so the clock is read on both sides and
  // either reading is accepted.
  const std::string before = HourMinuteNow();
  const std::string id = GetUuid::GetTalentId();
  const std::string after = HourMinuteNow();
  ASSERT_EQ(id.size(), 9u);
  EXPECT_TRUE(AllDigits(id)) << id;
  EXPECT_EQ(id[0], '2');
  const std::string hm = id.substr(1, 4);
  EXPECT_TRUE(hm == before || hm == after) << id << " at " << before;
}

TEST(GetUuid, TaskIdLayout) {
  // The last two characters of the first id, the last one of the second, the last two of the
  // third, then the draw padded to five digits: "31" + "5" + "88" + "00907".
  EXPECT_EQ(GetUuid::GetTaskIdWith("1031", "5", "200088", 907), "3158800907");
  EXPECT_EQ(GetUuid::GetTaskIdWith("31", "5", "88", 42), "3158800042");
  EXPECT_EQ(GetUuid::GetTaskIdWith("9999931", "12345", "77", 99999), "3157799999");
  EXPECT_THROW(GetUuid::GetTaskIdWith("31", "5", "88", 100000), std::invalid_argument);

  const std::string id = GetUuid::GetTaskId("p1031", "e5", "200088");
  ASSERT_EQ(id.size(), 10u);
  EXPECT_EQ(id.substr(0, 5), "31588");
  EXPECT_TRUE(AllDigits(id.substr(5))) << id;
}

TEST(GetUuid, TeamIdLayout) {
  // The last three characters of the project and selection ids joined, the last two of the talent
  // id, then five digits of draw: "345" + "88" + "00042".
  EXPECT_EQ(GetUuid::GetTeamIdWith("12345", "", "200088", 42), "3458800042");
  // Without a project id the first three characters come from the selection id.
  EXPECT_EQ(GetUuid::GetTeamIdWith("", "7654321", "200088", 1), "3218800001");
  // The tail may span the join: project id first.
  EXPECT_EQ(GetUuid::GetTeamIdWith("7", "12", "x99", 0), "7129900000");
  // The characters taken over need not be digits; only the drawn tail is sure to be numeric.
  EXPECT_EQ(GetUuid::GetTeamIdWith("ab", "c", "99", 99999), "abc9999999");

  const std::string id = GetUuid::GetTeamId("", "sel100456", "200012");
  ASSERT_EQ(id.size(), 10u);
  EXPECT_EQ(id.substr(0, 5), "45612");
  EXPECT_TRUE(AllDigits(id.substr(5))) << id;
}

TEST(GetUuid, ShortInputsAreRefused) {
  // These helpers return a closure instead of calling at once, so that the exception is raised
  // inside EXPECT_THROW. Capturing by value matters, because the parameters are gone by the time
  // the closure runs.
  const auto task = [](const char* campaign, const char* enterprise, const char* talent) {
    return [=] { (void)GetUuid::GetTaskId(campaign, enterprise, talent); };
  };
  const auto team = [](const char* project, const char* selection, const char* talent) {
    return [=] { (void)GetUuid::GetTeamId(project, selection, talent); };
  };
  // A task needs two, one and two characters from its three ids. A team needs three from project
  // and selection together and two from the talent, so "1" with "2" fails although neither is
  // empty.
  const std::vector<std::function<void()>> refused = {
      task("1", "5", "88"), task("", "5", "88"),  task("31", "", "88"),
      task("31", "5", "8"), team("", "", "88"),   team("1", "2", "88"),
      team("", "12", "88"), team("123", "", "8"), team("12", "3", ""),
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_THROW(refused[i](), std::invalid_argument) << "case " << i;
  }
  // Exactly the minimum passes.
  EXPECT_EQ(GetUuid::GetTaskId("31", "5", "88").size(), 10u);
  EXPECT_EQ(GetUuid::GetTeamId("1", "23", "88").size(), 10u);
}

TEST(GetUuid, DrawsVary) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.insert(GetUuid::GetTaskId("31", "5", "88"));
  // 200 draws from 100,000 values: a handful of repeats at most.
  EXPECT_GT(ids.size(), 190u);
}

TEST(GetUuid, ThreadsDoNotRepeatEachOther) {
  constexpr int kThreads = 4;
  std::array<std::string, kThreads> drawn;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own slot, which needs no lock; t is copied because the loop goes
    // on changing it. The slots are read only after every join.
    threads.emplace_back([&drawn, t] { drawn[t] = GetUuid::GetRandomString(32); });
  }
  for (std::thread& th : threads) th.join();
  const std::set<std::string> distinct(drawn.begin(), drawn.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

TEST(GetUuid, RandomString) {
  EXPECT_EQ(GetUuid::GetRandomString(0), "");
  EXPECT_THROW(GetUuid::GetRandomString(-1), std::invalid_argument);

  const std::string s = GetUuid::GetRandomString(32);
  EXPECT_EQ(s.size(), 32u);
  EXPECT_TRUE(AllDigits(s)) << s;

  // Every digit 0..9 can come out.
  const std::string many = GetUuid::GetRandomString(5000);
  // With 5000 even draws, the chance of any digit staying out is negligible.
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 10u);

  uint32_t next = 0;
  // The counter yields 0 to 9 in turn, so the result shows one call per character, in order.
  EXPECT_EQ(GetUuid::GetRandomStringWith(10, [&] { return next++ % 10; }), "0123456789");
  // A draw of 10 would take two characters and is refused.
  EXPECT_THROW(GetUuid::GetRandomStringWith(3, [] { return 10u; }), std::invalid_argument);
}

TEST(TypeTran, String2Int) {
  // Matched by position with the list below. Text that is not entirely a number becomes 0 and
  // keeps its place, one leading sign is allowed, and a value beyond int64_t also gives 0 rather
  // than the nearest limit.
  const std::vector<std::string> in = {"12",
                                       "x",
                                       "-3",
                                       "",
                                       " 1",
                                       "99999999999999999999",
                                       "+5",
                                       "1 ",
                                       "+-5",
                                       "-",
                                       "+",
                                       "0x10",
                                       "1.5",
                                       "007",
                                       "-9223372036854775808",
                                       "9223372036854775807",
                                       "9223372036854775808"};
  const std::vector<int64_t> want = {12,
                                     0,
                                     -3,
                                     0,
                                     0,
                                     0,
                                     5,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     7,
                                     std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max(),
                                     0};
  EXPECT_EQ(TypeTran::String2Int(in), want);
  EXPECT_TRUE(TypeTran::String2Int({}).empty());
}

TEST(RandomHex, LengthAlphabetAndVariety) {
  EXPECT_EQ(RandomHex(0), "");
  const std::string a = RandomHex(16);
  const std::string b = RandomHex(16);
  // The argument counts bytes, and each byte takes two hex digits.
  ASSERT_EQ(a.size(), 32u);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace talent::frame
