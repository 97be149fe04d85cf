/*
 * Inserts rows straight into the database: a test takes a struct with working defaults, changes
 * the fields it cares about, and a Put function binds them into one INSERT whose other columns are
 * literals in the SQL. Ids come from UniqueNumber() in member initializers, so a test can read the
 * id back from the struct after inserting it. A SecTaskRow points at its selection only through
 * selection_id, which the test fills in itself.
 */
#pragma once

#include <cstdint>
#include <string>

#include "db/value.h"
#include "harness.h"
#include "task_rows.h"

// Selections, accounts and selection tasks arranged directly in the database,
// for the selection square, sign-up and workspace tests.
namespace talent::testing {

struct SelectionRow {
  std::string selection_id = UniqueNumber();
  std::string selection_name = "选品";
  std::string enterprise_id = "100007";
  int64_t content_type = 1;
  int64_t selection_status = 6;
  int64_t task_mode = 1;
  int64_t platform = 1;
  int64_t sample_mode = 1;
  int64_t remain_num = 0;
  double commission_rate = 10;
  double task_reward = 100;
  std::string task_ddl = "2027-01-01 00:00:00";
  int64_t product_category = 1;
  std::string product_snap = R"({"product_id":1,"product_price":79.9})";
  std::string product_photo_snap = R"([{"photo_url":"https://p/s.png"}])";
};

// Bound values follow the column list, but product_id, sample_num, estimated_cost,
// reward_condition, detail and created_at are literals between the placeholders. A new column
// needs its place in the columns, in VALUES and, if bound, in the list, all in the same order.
inline void PutSelection(const SelectionRow& s) {
  SqlExec(
      "INSERT INTO vorssee_selection_info (selection_id, selection_name, enterprise_id, "
      "product_id, content_type, selection_status, task_mode, platform, sample_mode, sample_num, "
      "remain_num, commission_rate, estimated_cost, task_reward, reward_condition, task_ddl, "
      "detail, product_snap, product_photo_snap, created_at, product_category) VALUES (?, ?, ?, "
      "601, ?, ?, ?, ?, ?, 30, ?, ?, 5000, ?, '成交5单', ?, '详情 <b>', ?, ?, "
      "'2024-03-10 10:00:00', ?)",
      {db::V(s.selection_id), db::V(s.selection_name), db::V(s.enterprise_id),
       db::V(s.content_type), db::V(s.selection_status), db::V(s.task_mode), db::V(s.platform),
       db::V(s.sample_mode), db::V(s.remain_num), db::V(s.commission_rate), db::V(s.task_reward),
       db::V(s.task_ddl), db::V(s.product_snap), db::V(s.product_photo_snap),
       db::V(s.product_category)});
}

inline int64_t PutAccount(const std::string& talent_id, int64_t platform,
                          const std::string& nickname) {
  return SqlInsert(
      "INSERT INTO vorsee_platform_account_info (talent_id, platform_id, platform_nickname) "
      "VALUES (?, ?, ?)",
      {db::V(talent_id), db::V(platform), db::V(nickname)});
}

struct SecTaskRow {
  std::string task_id = UniqueNumber();
  // No default here or for talent_id: left alone, both are inserted as empty strings.
  std::string selection_id;
  std::string talent_id;
  int64_t task_stage = 3;
  int64_t task_mode = 1;
  int64_t sample_mode = 1;
};

inline void PutSecTask(const SecTaskRow& t) {
  SqlExec(
      "INSERT INTO vorssee_sec_task_info (task_id, selection_id, talent_id, task_stage, task_mode, "
      "sample_mode, task_status, assignment_status, task_reward, talent_payment, team_income, "
      "create_date) VALUES (?, ?, ?, ?, ?, ?, 1, 1, 50, 79.9, 5, '2024-04-01 10:00:00')",
      {db::V(t.task_id), db::V(t.selection_id), db::V(t.talent_id), db::V(t.task_stage),
       db::V(t.task_mode), db::V(t.sample_mode)});
}

}  // namespace talent::testing
