#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "account/account_service.h"
#include "dao/tables.h"
#include "model/tables.h"

namespace talent::account {
namespace {

using frame::Json;

// All rows of one reference table as typed entries, or null when it is empty.
template <class Record>
Json ListOf(const db::Rows& rows) {
  if (rows.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(Record::FromRow(row).ToJson());
  return list;
}

// Platform entries call the platform's id `id` and leave out the table name.
Json PlatformsOf(const db::Rows& rows) {
  if (rows.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& row : rows) {
    const auto platform = model::InfoThirdPlatform::FromRow(row);
    list.push_back(Json{{"id", platform.platform_id},
                        {"platform_icon", platform.platform_icon},
                        {"platform_name", platform.platform_name}});
  }
  return list;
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
    db::Statement (*read)(db::Executor&);
    Json (*list)(const db::Rows&);
  };
  static constexpr Step kSteps[] = {
      {"AgeBracket", -1, "query age bracket failed",
       [](db::Executor& e) { return dao::InfoTalentAgeBracket.Ctx(e).SelectStatement(); },
       ListOf<model::InfoTalentAgeBracket>},
      {"SkilledArea", -2, "query skilled area failed",
       [](db::Executor& e) { return dao::InfoTalentSkilledArea.Ctx(e).SelectStatement(); },
       ListOf<model::InfoTalentSkilledArea>},
      {"ProductType", -3, "query product type failed",
       [](db::Executor& e) { return dao::InfoProductType.Ctx(e).SelectStatement(); },
       ListOf<model::InfoProductType>},
      {"TaskStage", -4, "query infoTask stage failed",
       [](db::Executor& e) {
         return dao::InfoTaskStage.Ctx(e)
             .OrderAsc(dao::InfoTaskStage.C.TaskStageId)
             .SelectStatement();
       },
       ListOf<model::InfoTaskStage>},
      {"Bank", -5, "query bank failed",
       [](db::Executor& e) { return dao::InfoBank.Ctx(e).SelectStatement(); },
       ListOf<model::InfoBank>},
      // Repeats the skilled-area text on purpose: the answers are fixed.
      {"MessageInfo", -6, "query skilled area failed",
       [](db::Executor& e) { return dao::InfoMessage.Ctx(e).SelectStatement(); },
       ListOf<model::InfoMessage>},
      {"SecTaskStage", -7, "query InfoSectaskStage failed",
       [](db::Executor& e) {
         return dao::InfoSectaskStage.Ctx(e)
             .OrderAsc(dao::InfoSectaskStage.C.TaskStageId)
             .SelectStatement();
       },
       ListOf<model::InfoSectaskStage>},
      {"ThirdPlatform", -7, "query third platform info failed",
       [](db::Executor& e) {
         const auto& c = dao::InfoThirdPlatform.C;
         return dao::InfoThirdPlatform.Ctx(e)
             .Fields({c.PlatformId, c.PlatformIcon, c.PlatformName})
             .OrderAsc(c.PlatformId)
             .SelectStatement();
       },
       PlatformsOf},
  };
  // The eight reads are independent: they go to the database in one hand-over,
  // and the first failure in the fixed order decides the answer.
  std::vector<db::Statement> reads;
  for (const Step& step : kSteps) reads.push_back(step.read(db));
  const auto results = co_await ctx.db.QueryEach(std::move(reads));
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& step = kSteps[i];
    if (!results[i]) co_return TalentHttpResult::Fail(step.code, step.msg);
    tables[step.key] = step.list(*results[i]);
  }
  co_return TalentHttpResult::Ok(std::move(tables));
}

}  // namespace talent::account
