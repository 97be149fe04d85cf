/*
 * Answers one request with eight reference tables gathered into a single JSON object. A constant
 * list of steps pairs each answer key with its failure code, its statement builder and its row
 * writer. GetInfoTables hands all the statements over together through the reference cache, checks
 * the results in step order, and only then writes the text in a separate key order. Steps,
 * statements and results are matched by index alone, so the three must stay aligned.
 */
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account_service.h"
#include "dao/tables.h"
#include "db/reference_cache.h"
#include "model/record_json.h"
#include "model/tables.h"

namespace talent::account {
namespace {

// Platform entries call the platform's id `id` and leave out the table name.
void AppendPlatforms(std::string& out, const db::Rows& rows) {
  // A table without rows is written as null, not as [], so a reader of the answer must accept both
  // null and an array under this key.
  if (rows.empty()) {
    out.append("null");
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    // The ThirdPlatform step selects just the three columns used here; another field written in
    // this loop must also be added to that step's Fields list.
    const auto platform = model::InfoThirdPlatform::FromRow(rows[i]);
    // The comma belongs to the start of every entry but the first, so two rows give
    // [{"id":1,...},{"id":2,...}] with no trailing comma to remove.
    out.append(i == 0 ? "{\"id\":" : ",{\"id\":");
    frame::AppendJsonInt(out, platform.platform_id);
    out.append(",\"platform_icon\":");
    frame::AppendJsonString(out, platform.platform_icon);
    out.append(",\"platform_name\":");
    frame::AppendJsonString(out, platform.platform_name);
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

Task<TalentHttpResult> GetInfoTables(Context& ctx) {
  db::Statements& db = ctx.db;
  // One table of the answer: the key it appears under, the code and text of its failure, how to
  // read it and how to write its rows. Both functions are plain pointers, so the lambdas below
  // must not capture anything.
  struct Step {
    const char* key;
    int code;
    const char* msg;
    db::Statement (*read)(db::Statements&);
    void (*list)(std::string&, const db::Rows&);
  };
  static constexpr Step kSteps[] = {
      {"AgeBracket", -1, "query age bracket failed",
       [](db::Statements& e) { return dao::InfoTalentAgeBracket.Ctx(e).SelectStatement(); },
       model::AppendRecordsOrNull<model::InfoTalentAgeBracket>},
      {"SkilledArea", -2, "query skilled area failed",
       [](db::Statements& e) { return dao::InfoTalentSkilledArea.Ctx(e).SelectStatement(); },
       model::AppendRecordsOrNull<model::InfoTalentSkilledArea>},
      {"ProductType", -3, "query product type failed",
       [](db::Statements& e) { return dao::InfoProductType.Ctx(e).SelectStatement(); },
       model::AppendRecordsOrNull<model::InfoProductType>},
      {"TaskStage", -4, "query infoTask stage failed",
       [](db::Statements& e) {
         return dao::InfoTaskStage.Ctx(e)
             .OrderAsc(dao::InfoTaskStage.C.TaskStageId)
             .SelectStatement();
       },
       model::AppendRecordsOrNull<model::InfoTaskStage>},
      {"Bank", -5, "query bank failed",
       [](db::Statements& e) { return dao::InfoBank.Ctx(e).SelectStatement(); },
       model::AppendRecordsOrNull<model::InfoBank>},
      // Repeats the skilled-area text on purpose: the answers are fixed.
      {"MessageInfo", -6, "query skilled area failed",
       [](db::Statements& e) { return dao::InfoMessage.Ctx(e).SelectStatement(); },
       model::AppendRecordsOrNull<model::InfoMessage>},
      {"SecTaskStage", -7, "query InfoSectaskStage failed",
       [](db::Statements& e) {
         return dao::InfoSectaskStage.Ctx(e)
             .OrderAsc(dao::InfoSectaskStage.C.TaskStageId)
             .SelectStatement();
       },
       model::AppendRecordsOrNull<model::InfoSectaskStage>},
      {"ThirdPlatform", -7, "query third platform info failed",
       [](db::Statements& e) {
         const auto& c = dao::InfoThirdPlatform.C;
         return dao::InfoThirdPlatform.Ctx(e)
             .Fields({c.PlatformId, c.PlatformIcon, c.PlatformName})
             .OrderAsc(c.PlatformId)
             .SelectStatement();
       },
       AppendPlatforms},
  };
  // The eight reads are independent reference tables: those not read lately
  // go to the database in one hand-over, and the first failure in the fixed
  // order decides the answer.
  std::vector<db::Statement> reads;
  // Pushing in step order makes statement i, and so result i, belong to kSteps[i].
  for (const Step& step : kSteps) reads.push_back(db::Reference(step.read(db)));
  const auto results =
      co_await db::QueryEachWith(ctx.app.components.reference, ctx.db, std::move(reads));
  // Every result is checked before any text is built, so a failure never leaves half an answer. If
  // both AgeBracket and Bank fail, the caller gets -1, because AgeBracket comes first.
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    if (!results[i]) co_return TalentHttpResult::Fail(kSteps[i].code, kSteps[i].msg);
  }
  // The answer's key order differs from the order of the reads, whose failure
  // codes are fixed.
  static constexpr std::string_view kAnswerKeys[] = {"ProductType",   "AgeBracket", "SkilledArea",
                                                     "ThirdPlatform", "TaskStage",  "SecTaskStage",
                                                     "Bank",          "MessageInfo"};
  frame::JsonText tables;
  for (const std::string_view key : kAnswerKeys) {
    // Finds the step by comparing text, since the key is a string_view; "ProductType" stops at i =
    // 2. The search has no end check, so each answer key must be spelled exactly as in kSteps.
    size_t i = 0;
    while (kSteps[i].key != key) ++i;
    // Empty text marks the first key, which also opens the object.
    tables.text.append(tables.text.empty() ? "{\"" : ",\"");
    tables.text.append(key);
    tables.text.append("\":");
    // Dereferencing is valid here because the loop above has already returned on any failed
    // result.
    kSteps[i].list(tables.text, *results[i]);
  }
  tables.text.push_back('}');
  co_return TalentHttpResult::Ok(std::move(tables));
}

}  // namespace talent::account
