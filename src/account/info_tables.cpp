#include <string>
#include <utility>

#include "account/account_service.h"
#include "dao/tables.h"
#include "model/tables.h"

namespace talent::account {
namespace {

using frame::Json;

// All rows of one reference table as typed entries, or null when it is empty.
template <class Record>
Task<Result<Json>> ReadList(db::Query query) {
  const auto rows = co_await query.All();
  if (!rows) co_return rows.error();
  if (rows->empty()) co_return Json(nullptr);
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(Record::FromRow(row).ToJson());
  co_return list;
}

// Platform entries call the platform's id `id` and leave out the table name.
Task<Result<Json>> ReadPlatforms(db::Executor& db) {
  const auto& c = dao::InfoThirdPlatform.C;
  const std::vector<std::string_view> columns{c.PlatformId, c.PlatformIcon, c.PlatformName};
  const auto rows =
      co_await dao::InfoThirdPlatform.Ctx(db).Fields(columns).OrderAsc(c.PlatformId).All();
  if (!rows) co_return rows.error();
  if (rows->empty()) co_return Json(nullptr);
  Json list = Json::array();
  for (const auto& row : *rows) {
    const auto platform = model::InfoThirdPlatform::FromRow(row);
    list.push_back(Json{{"id", platform.platform_id},
                        {"platform_icon", platform.platform_icon},
                        {"platform_name", platform.platform_name}});
  }
  co_return list;
}

}  // namespace

Task<TalentHttpResult> GetInfoTables(Context& ctx) {
  db::Executor& db = ctx.db;
  // The answer's key order differs from the order of the reads, whose failure
  // codes are fixed; slots are filled as the reads succeed.
  Json tables = {{"ProductType", nullptr},   {"AgeBracket", nullptr}, {"SkilledArea", nullptr},
                 {"ThirdPlatform", nullptr}, {"TaskStage", nullptr},  {"SecTaskStage", nullptr},
                 {"Bank", nullptr},          {"MessageInfo", nullptr}};

  struct Step {
    const char* key;
    int code;
    const char* msg;
    Task<Result<Json>> (*read)(db::Executor&);
  };
  static constexpr Step kSteps[] = {
      {"AgeBracket", -1, "query age bracket failed",
       [](db::Executor& e) {
         return ReadList<model::InfoTalentAgeBracket>(dao::InfoTalentAgeBracket.Ctx(e));
       }},
      {"SkilledArea", -2, "query skilled area failed",
       [](db::Executor& e) {
         return ReadList<model::InfoTalentSkilledArea>(dao::InfoTalentSkilledArea.Ctx(e));
       }},
      {"ProductType", -3, "query product type failed",
       [](db::Executor& e) {
         return ReadList<model::InfoProductType>(dao::InfoProductType.Ctx(e));
       }},
      {"TaskStage", -4, "query infoTask stage failed",
       [](db::Executor& e) {
         return ReadList<model::InfoTaskStage>(
             dao::InfoTaskStage.Ctx(e).OrderAsc(dao::InfoTaskStage.C.TaskStageId));
       }},
      {"Bank", -5, "query bank failed",
       [](db::Executor& e) { return ReadList<model::InfoBank>(dao::InfoBank.Ctx(e)); }},
      // Repeats the skilled-area text on purpose: the answers are fixed.
      {"MessageInfo", -6, "query skilled area failed",
       [](db::Executor& e) { return ReadList<model::InfoMessage>(dao::InfoMessage.Ctx(e)); }},
      {"SecTaskStage", -7, "query InfoSectaskStage failed",
       [](db::Executor& e) {
         return ReadList<model::InfoSectaskStage>(
             dao::InfoSectaskStage.Ctx(e).OrderAsc(dao::InfoSectaskStage.C.TaskStageId));
       }},
      {"ThirdPlatform", -7, "query third platform info failed", ReadPlatforms},
  };
  for (const Step& step : kSteps) {
    auto list = co_await step.read(db);
    if (!list) co_return TalentHttpResult::Fail(step.code, step.msg);
    tables[step.key] = std::move(*list);
  }
  co_return TalentHttpResult::Ok(std::move(tables));
}

}  // namespace talent::account
