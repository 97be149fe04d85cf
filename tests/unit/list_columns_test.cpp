#include "tasks/list_columns.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/query.h"
#include "db/value.h"
#include "frame/json_writer.h"

namespace talent::tasks {
namespace {

// Entries written from rows take the forms the row records give the same
// values: NULL as 0, "" or null, integers shown as numbers with fraction
// without ".0", date-times as text.
TEST(ListColumns, MembersTakeTheRecordForms) {
  struct Case {
    db::Value value;
    As as;
    const char* want;
  };
  const std::vector<Case> cases = {
      {db::V("a<b>"), As::kText, R"("a\u003cb\u003e")"},
      {db::Null{}, As::kText, R"("")"},
      {db::V(int64_t{42}), As::kText, R"("42")"},
      {db::V("-7"), As::kInt, "-7"},
      {db::Null{}, As::kInt, "0"},
      {db::V(int64_t{-3}), As::kUint, "0"},
      {db::V(uint64_t{18446744073709551615ULL}), As::kUint, "18446744073709551615"},
      {db::V("79.90"), As::kDouble, "79.9"},
      {db::V(int64_t{50}), As::kDouble, "50"},
      {db::V(int64_t{5}), As::kIntAsDouble, "5"},
      {db::V("5.00"), As::kIntAsDouble, "5"},
      {db::V(db::DateTime{2024, 4, 1, 10, 0, 0}), As::kDateTime, R"("2024-04-01 10:00:00")"},
      {db::V("2023-05-01 09:30:00"), As::kDateTime, R"("2023-05-01 09:30:00")"},
      {db::V(db::DateTime{}), As::kDateTime, R"("")"},
      {db::Null{}, As::kDateTime, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    frame::JsonObjectWriter w(out);
    AppendMember(w, "k", c.value, c.as);
    w.End();
    EXPECT_EQ(out, std::string(R"({"k":)") + c.want + "}") << c.want;
  }
}

TEST(ListColumns, MembersFollowTheirColumnsFromAPosition) {
  const auto names = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"skipped", "task_stage", "task_reward"});
  const db::Row row(names, {db::V("x"), db::V(int64_t{9}), db::V(199.5)});
  const ListColumn columns[] = {{"task_stage", As::kInt}, {"task_reward", As::kDouble}};
  std::string out;
  frame::JsonObjectWriter w(out);
  w.Member("task_id", "1").RawMembers(CampaignMembers("project_name", "i", "p", "n", "<x>", "[]"));
  AppendMembers(w, row, 1, columns);
  w.End();
  EXPECT_EQ(out,
            R"({"task_id":"1","platform_icon_url":"i","platform_name":"p",)"
            R"("platform_nick_name":"n","project_name":"\u003cx\u003e","product_photo_snap":"[]",)"
            R"("task_stage":9,"task_reward":199.5})");
}

// Long texts repeated from row to row reuse their escape; each row still
// shows its own values, whatever came before.
TEST(ListColumns, RepeatedTextsShowEachRowsOwnValues) {
  const std::string snap_a = R"({"platform_nickname":"a<b>","fans_count":52000,"note":"x"})";
  const std::string snap_b = R"({"platform_nickname":"c&d","fans_count":52001,"note":"y"})";
  const std::string addr = R"({"region_code":310104,"detail_addr":"上海市徐汇区 1 号"})";
  const auto names = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"platform", "address", "short"});
  const ListColumn columns[] = {
      {"platform", As::kText}, {"address", As::kText}, {"short", As::kText}};
  // Rows in list order: repeats, a change, a return to an earlier value,
  // the other column's text in this column, NULL and a short text.
  const std::vector<std::vector<db::Value>> rows = {
      {db::V(snap_a), db::V(addr), db::V("s<1")}, {db::V(snap_a), db::V(addr), db::V("s<1")},
      {db::V(snap_b), db::V(addr), db::V("s2")},  {db::V(snap_a), db::V(snap_a), db::V("s2")},
      {db::Null{}, db::V(addr), db::Null{}},      {db::V(snap_a), db::V(addr), db::V("s<1")},
  };
  RepeatedTexts repeated;
  for (size_t i = 0; i < rows.size(); ++i) {
    const db::Row row(names, rows[i]);
    std::string got;
    std::string want;
    frame::JsonObjectWriter g(got);
    AppendMembers(g, row, 0, columns, &repeated);
    g.End();
    frame::JsonObjectWriter w(want);
    AppendMembers(w, row, 0, columns);
    w.End();
    EXPECT_EQ(got, want) << "row " << i;
  }
}

TEST(ListColumns, ConsumedRowsAreVisitedInOrderAndFreed) {
  const auto names =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"v"});
  db::Rows rows;
  for (int64_t i = 0; i < 3; ++i) rows.emplace_back(names, std::vector<db::Value>{db::V(i)});
  std::vector<int64_t> seen;
  std::vector<size_t> left_before;  // rows of the result still holding values
  const db::Rows* source = &rows;
  db::ConsumeRows(std::move(rows), [&](const db::Row& row) {
    seen.push_back(db::AsInt(row.at(0)));
    size_t holding = 0;
    for (const auto& r : *source) holding += r.size() > 0 ? 1 : 0;
    left_before.push_back(holding);
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2}));
  // Each row is freed once visited: the next visit sees one fewer.
  EXPECT_EQ(left_before, (std::vector<size_t>{3, 2, 1}));
  EXPECT_TRUE(source->empty());
}

}  // namespace
}  // namespace talent::tasks
