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
Result<Json> ReadList(db::Query query) {
  const auto rows = query.All();
  if (!rows) return rows.error();
  if (rows->empty()) return Json(nullptr);
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(Record::FromRow(row).ToJson());
  return list;
}

// Platform entries call the platform's id `id` and leave out the table name.
Result<Json> ReadPlatforms(db::Pool& db) {
  const auto& c = dao::InfoThirdPlatform.C;
  const auto rows = dao::InfoThirdPlatform.Ctx(db)
                        .Fields({c.PlatformId, c.PlatformIcon, c.PlatformName})
                        .OrderAsc(c.PlatformId)
                        .All();
  if (!rows) return rows.error();
  if (rows->empty()) return Json(nullptr);
  Json list = Json::array();
  for (const auto& row : *rows) {
    const auto platform = model::InfoThirdPlatform::FromRow(row);
    list.push_back(Json{{"id", platform.platform_id},
                        {"platform_icon", platform.platform_icon},
                        {"platform_name", platform.platform_name}});
  }
  return list;
}

}  // namespace

TalentHttpResult GetInfoTables(Context& ctx) {
  db::Pool& db = ctx.app.db;
  // The answer's key order differs from the order of the reads, whose failure
  // codes are fixed; slots are filled as the reads succeed.
  Json tables = {{"ProductType", nullptr},   {"AgeBracket", nullptr}, {"SkilledArea", nullptr},
                 {"ThirdPlatform", nullptr}, {"TaskStage", nullptr},  {"SecTaskStage", nullptr},
                 {"Bank", nullptr},          {"MessageInfo", nullptr}};

  struct Step {
    const char* key;
    int code;
    const char* msg;
    Result<Json> (*read)(db::Pool&);
  };
  static constexpr Step kSteps[] = {
      {"AgeBracket", -1, "query age bracket failed",
       [](db::Pool& p) {
         return ReadList<model::InfoTalentAgeBracket>(dao::InfoTalentAgeBracket.Ctx(p));
       }},
      {"SkilledArea", -2, "query skilled area failed",
       [](db::Pool& p) {
         return ReadList<model::InfoTalentSkilledArea>(dao::InfoTalentSkilledArea.Ctx(p));
       }},
      {"ProductType", -3, "query product type failed",
       [](db::Pool& p) { return ReadList<model::InfoProductType>(dao::InfoProductType.Ctx(p)); }},
      {"TaskStage", -4, "query infoTask stage failed",
       [](db::Pool& p) {
         return ReadList<model::InfoTaskStage>(
             dao::InfoTaskStage.Ctx(p).OrderAsc(dao::InfoTaskStage.C.TaskStageId));
       }},
      {"Bank", -5, "query bank failed",
       [](db::Pool& p) { return ReadList<model::InfoBank>(dao::InfoBank.Ctx(p)); }},
      // Repeats the skilled-area text on purpose: the answers are fixed.
      {"MessageInfo", -6, "query skilled area failed",
       [](db::Pool& p) { return ReadList<model::InfoMessage>(dao::InfoMessage.Ctx(p)); }},
      {"SecTaskStage", -7, "query InfoSectaskStage failed",
       [](db::Pool& p) {
         return ReadList<model::InfoSectaskStage>(
             dao::InfoSectaskStage.Ctx(p).OrderAsc(dao::InfoSectaskStage.C.TaskStageId));
       }},
      {"ThirdPlatform", -7, "query third platform info failed", ReadPlatforms},
  };
  for (const Step& step : kSteps) {
    auto list = step.read(db);
    if (!list) return TalentHttpResult::Fail(step.code, step.msg);
    tables[step.key] = std::move(*list);
  }
  return TalentHttpResult::Ok(std::move(tables));
}

}  // namespace talent::account
