/*
 * Seeds the database for integration tests and reads back what the server left there. The row
 * structs hold column defaults, so a test sets the fields it cares about and passes the struct to
 * a Put function, which binds the fields to an INSERT. A project goes in before its task, because
 * the task carries the project's id. Replies are parsed into key-ordered JSON and checked for
 * status, code and message, while the query helpers turn a failed or unexpected result into an
 * exception that ends the test.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/value.h"
#include "harness.h"

// Seeding projects and tasks arranged directly in the database, for the tests
// of the task lists, the deliverables and the deadlines.
namespace talent::testing {

using OJson = nlohmann::ordered_json;

// Digit texts without a leading zero, unique per run: tasks and projects are
// named by number in some requests.
inline std::string UniqueNumber() {
  static std::atomic<int64_t> n{0};
  // The remainder is below 10000000000, so adding that same number gives an eleven-digit base that
  // starts with 1.
  const int64_t base =
      std::chrono::system_clock::now().time_since_epoch().count() / 1000 % 10000000000 +
      10000000000;
  // Two digits are left for the counter: base 12345678901 with counter 7 gives 1234567890107. The
  // counter part repeats after 100 calls, and the clock part has moved on by then.
  return std::to_string(base * 100 + (++n % 100));
}

// The text has to be one that DateTime::Parse accepts, because the result is dereferenced without
// a check.
inline db::DateTime At(const std::string& text) { return *db::DateTime::Parse(text); }

// An absent text is stored as SQL NULL, which is how a task without a current deadline is seeded.
inline db::Value TimeOrNull(const std::optional<std::string>& text) {
  return text ? db::V(At(*text)) : db::Value(db::Null{});
}

// The id initializer runs for each object, so two default rows do not collide.
struct ProjectRow {
  std::string project_id = UniqueNumber();
  std::string project_name = "project";
  int64_t project_type = 1;
  int64_t project_platform = 1;
  int64_t product_id = 0;
  int64_t auto_task_id = 1;
  std::string product_photo_snap = "[]";
};

// Status 4 and enterprise '7' are fixed in the statement. The bound values follow the column list
// by position, so a new column needs its placeholder and value at the same place.
inline void PutProject(const ProjectRow& p) {
  SqlExec(
      "INSERT INTO project_info (project_id, project_name, project_type, project_platform, "
      "product_id, auto_task_id, product_photo_snap, project_status, enterprise_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 4, '7')",
      {db::V(p.project_id), db::V(p.project_name), db::V(p.project_type), db::V(p.project_platform),
       db::V(p.product_id), db::V(p.auto_task_id), db::V(p.product_photo_snap)});
}

struct TaskRow {
  std::string task_id = UniqueNumber();
  std::string project_id;
  std::string talent_id;
  int64_t task_stage = 1;
  int64_t task_status = 1;
  int64_t strategy_id = 0;
  uint64_t script_status = 1, sketch_status = 1, link_status = 1, data_status = 1;
  int64_t cur_default_type = 0;
  double all_payment = 0, real_payment = 0;
  int64_t err_break_rate = 0;
  double task_reward = 0;
  int64_t fee_form = 1;
  int64_t script_break_rate = 0, sketch_break_rate = 0, link_break_rate = 0, data_break_rate = 0;
  std::optional<std::string> cur_break_at;
};

// The 21 values are matched to the columns by position alone; swapping two of the same type would
// go unnoticed by the database.
inline void PutTask(const TaskRow& t) {
  SqlExec(
      "INSERT INTO vorsee_task_info (task_id, project_id, talent_id, task_stage, task_status, "
      "strategy_id, script_status, sketch_status, link_status, data_status, cur_default_type, "
      "all_payment, real_payment, err_break_rate, task_reward, fee_form, script_break_rate, "
      "sketch_break_rate, link_break_rate, data_break_rate, cur_break_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {db::V(t.task_id),         db::V(t.project_id),        db::V(t.talent_id),
       db::V(t.task_stage),      db::V(t.task_status),       db::V(t.strategy_id),
       db::V(t.script_status),   db::V(t.sketch_status),     db::V(t.link_status),
       db::V(t.data_status),     db::V(t.cur_default_type),  db::V(t.all_payment),
       db::V(t.real_payment),    db::V(t.err_break_rate),    db::V(t.task_reward),
       db::V(t.fee_form),        db::V(t.script_break_rate), db::V(t.sketch_break_rate),
       db::V(t.link_break_rate), db::V(t.data_break_rate),   TimeOrNull(t.cur_break_at)});
}

// A project and one task of `talent_id` in it.
inline TaskRow PutProjectAndTask(const std::string& talent_id, TaskRow task = {},
                                 ProjectRow project = {}) {
  // Any project_id or talent_id the caller set in `task` is overwritten. The returned copy holds
  // the ids that were actually stored.
  PutProject(project);
  task.project_id = project.project_id;
  task.talent_id = talent_id;
  PutTask(task);
  return task;
}

// Key order matters to the client, so answers are parsed keeping it.
inline OJson Body(const HttpReply& r) {
  // A wrong status is recorded without stopping, so the parse still runs; a body that is not JSON
  // then throws.
  EXPECT_EQ(r.status, 200) << r.body;
  return OJson::parse(r.body);
}

inline void ExpectAnswer(const OJson& body, int code, const std::string& msg) {
  EXPECT_EQ(body["code"], code) << body.dump();
  EXPECT_EQ(body["msg"], msg) << body.dump();
}

// Exactly one row is required, and its first column is the answer. No row is an error, not zero.
inline int64_t SqlInt(const std::string& sql, const std::vector<db::Value>& params) {
  const auto rows = Sql(sql, params);
  if (rows.size() != 1) throw std::runtime_error("expected one row: " + sql);
  return db::AsInt(rows[0].at(0));
}

// Runs an INSERT and answers the key the database assigned.
inline int64_t SqlInsert(const std::string& sql, const std::vector<db::Value>& params) {
  // A failed statement throws with the database's message and the SQL, so a broken seed is not
  // mistaken for a wrong answer.
  auto r = Await(Env::Get().db().Exec(sql, params));
  if (!r) throw std::runtime_error("SQL failed: " + r.error().text + " in " + sql);
  return static_cast<int64_t>(r->insert_id);
}

inline std::string SqlText(const std::string& sql, const std::vector<db::Value>& params) {
  const auto rows = Sql(sql, params);
  if (rows.size() != 1) throw std::runtime_error("expected one row: " + sql);
  return db::AsString(rows[0].at(0));
}

}  // namespace talent::testing
