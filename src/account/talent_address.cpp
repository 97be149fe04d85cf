#include <optional>
#include <string>

#include "account/account_service.h"
#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/session_info.h"
#include "model/tables.h"

namespace talent::account {
namespace {

using frame::Json;

constexpr const char* kGetTalentInfoFailed = "Get talent info failed";

// Address rows are fixed records: keys in column order.
Json AddressJson(const db::Row& row) {
  return model::VorseeTalentDeliveryAddress::FromRow(row).ToJson();
}

// Reads the caller's address with `address_id`, or the caller's default when
// no id is given; null data when none matches.
TalentHttpResult ReadOneAddress(Context& ctx, const std::string& talent_id,
                                std::optional<int64_t> address_id) {
  const auto& c = dao::VorseeTalentDeliveryAddress.C;
  auto q = dao::VorseeTalentDeliveryAddress.Ctx(ctx.app.db).Where(c.TalentId, db::V(talent_id));
  if (address_id) {
    q.Where(c.AddressId, db::V(*address_id));
  } else {
    q.Where(c.DefaultTag, db::V(1));
  }
  const auto row = q.One();
  if (!row) return TalentHttpResult::Fail(-2, row.error().text);
  if (!row->has_value()) return TalentHttpResult::Ok();
  return TalentHttpResult::Ok(AddressJson(**row));
}

// The address id named by any source; missing or unreadable reads as 0.
int64_t AddressIdParam(const Context& ctx) {
  frame::FieldReader r(ctx.req.params, frame::Source::kAny);
  return r.Int("address_id", 0);
}

}  // namespace

TalentHttpResult GetTalentDefaultAddress(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  return ReadOneAddress(ctx, *talent_id, std::nullopt);
}

TalentHttpResult GetTalentAddress(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  const auto& c = dao::VorseeTalentDeliveryAddress.C;
  const auto rows =
      dao::VorseeTalentDeliveryAddress.Ctx(ctx.app.db).Where(c.TalentId, db::V(*talent_id)).All();
  if (!rows) return TalentHttpResult::Fail(-2, rows.error().text);
  if (rows->empty()) return TalentHttpResult::Ok();
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(AddressJson(row));
  return TalentHttpResult::Ok(std::move(list));
}

TalentHttpResult GetSingleAddress(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  return ReadOneAddress(ctx, *talent_id, AddressIdParam(ctx));
}

TalentHttpResult OnAddTalentAddress(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, "Add talent address failed");

  frame::FieldReader r(ctx.req.params, frame::Source::kForm);
  const int64_t region_code = r.Int("region_code");
  const std::string detail_addr = r.Str("detail_addr");
  const std::string phone_number = r.Str("phone_number");
  const std::string receiver_name = r.Str("receiver_name");
  int64_t default_tag = r.Int("default_tag");
  r.Str("talent_id");  // accepted, never stored: the caller owns the address
  if (r.error()) return TalentHttpResult::Fail(-2, r.error()->text);

  const auto& t = dao::VorseeTalentInfo.C;
  const auto& a = dao::VorseeTalentDeliveryAddress.C;
  const Status done = ctx.app.db.Transaction([&](db::Tx& tx) -> Status {
    const auto bound = dao::VorseeTalentInfo.Ctx(tx)
                           .Where(t.Id, db::V(*talent_id))
                           .Update({{t.IsBindLocation, db::V(1)}});
    if (!bound) return bound.error();
    const auto existing =
        dao::VorseeTalentDeliveryAddress.Ctx(tx).Where(a.TalentId, db::V(*talent_id)).Count();
    if (!existing) return existing.error();
    // The first address is always the default.
    if (*existing == 0) default_tag = 1;
    if (default_tag > 0) {
      const auto cleared = dao::VorseeTalentDeliveryAddress.Ctx(tx)
                               .Where(a.TalentId, db::V(*talent_id))
                               .Where(a.DefaultTag, db::V(1))
                               .Update({{a.DefaultTag, db::V(0)}});
      if (!cleared) return cleared.error();
    }
    if (default_tag == 1) {
      const auto phone = dao::VorseeTalentInfo.Ctx(tx)
                             .Where(t.Id, db::V(*talent_id))
                             .Update({{t.TalentPhoneNumber, db::V(phone_number)}});
      if (!phone) return phone.error();
    }
    const auto inserted = dao::VorseeTalentDeliveryAddress.Ctx(tx).Insert({
        {a.TalentId, db::V(*talent_id)},
        {a.RegionCode, db::V(region_code)},
        {a.DetailAddr, db::V(detail_addr)},
        {a.PhoneNumber, db::V(phone_number)},
        {a.ReceiverName, db::V(receiver_name)},
        {a.DefaultTag, db::V(default_tag)},
    });
    if (!inserted) return inserted.error();
    return Status::Ok();
  });
  if (!done) return TalentHttpResult::Fail(-3, "failed");
  return TalentHttpResult::Ok();
}

TalentHttpResult OnUpdateTalentAddress(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, "Update talent address failed");

  frame::FieldReader r(ctx.req.params, frame::Source::kForm);
  const int64_t address_id = r.Int("address_id");
  const int64_t region_code = r.Int("region_code");
  const std::string detail_addr = r.Str("detail_addr");
  const std::string phone_number = r.Str("phone_number");
  const std::string receiver_name = r.Str("receiver_name");
  if (r.error()) return TalentHttpResult::Fail(-2, "params error");

  // The default mark and the talent's phone stay as they are: only choosing a
  // default moves them.
  const auto& a = dao::VorseeTalentDeliveryAddress.C;
  const auto updated = dao::VorseeTalentDeliveryAddress.Ctx(ctx.app.db)
                           .Where(a.AddressId, db::V(address_id))
                           .Where(a.TalentId, db::V(*talent_id))
                           .Update({
                               {a.RegionCode, db::V(region_code)},
                               {a.DetailAddr, db::V(detail_addr)},
                               {a.PhoneNumber, db::V(phone_number)},
                               {a.ReceiverName, db::V(receiver_name)},
                           });
  if (!updated) return TalentHttpResult::Fail(-3, "update failed");
  return TalentHttpResult::Ok();
}

TalentHttpResult OnDeleteTalentAddress(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  frame::FieldReader r(ctx.req.params, frame::Source::kForm);
  const int64_t address_id = r.Int("address_id");
  const int64_t default_tag = r.Int("default_tag");
  if (r.error()) return TalentHttpResult::Fail(-2, "params error");

  const auto& t = dao::VorseeTalentInfo.C;
  const auto& a = dao::VorseeTalentDeliveryAddress.C;
  const Status done = ctx.app.db.Transaction([&](db::Tx& tx) -> Status {
    // The mini-program says whether it deletes the default; another address of
    // the caller takes the mark before the row goes.
    if (default_tag == 1) {
      const auto promoted = dao::VorseeTalentDeliveryAddress.Ctx(tx)
                                .Where(a.TalentId, db::V(*talent_id))
                                .Where(db::Cond::Ne(a.AddressId, db::V(address_id)))
                                .Limit(1)
                                .Update({{a.DefaultTag, db::V(1)}});
      if (!promoted) return promoted.error();
    }
    const auto deleted = dao::VorseeTalentDeliveryAddress.Ctx(tx)
                             .Where(a.AddressId, db::V(address_id))
                             .Where(a.TalentId, db::V(*talent_id))
                             .Delete();
    if (!deleted) return deleted.error();
    const auto left =
        dao::VorseeTalentDeliveryAddress.Ctx(tx).Where(a.TalentId, db::V(*talent_id)).Count();
    if (!left) return left.error();
    if (*left == 0) {
      const auto unbound = dao::VorseeTalentInfo.Ctx(tx)
                               .Where(t.Id, db::V(*talent_id))
                               .Update({{t.IsBindLocation, db::V(0)}});
      if (!unbound) return unbound.error();
    }
    return Status::Ok();
  });
  if (!done) return TalentHttpResult::Fail(-3, "failed");
  return TalentHttpResult::Ok();
}

TalentHttpResult SetDefaultDeliveryAddr(Context& ctx) {
  const auto talent_id = frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  const int64_t address_id = AddressIdParam(ctx);
  if (address_id == 0) return TalentHttpResult::Fail(-1, "Get address id error");

  const auto& t = dao::VorseeTalentInfo.C;
  const auto& a = dao::VorseeTalentDeliveryAddress.C;
  // Only an address of the caller can become the caller's default; anything
  // else (including a failed lookup) changes nothing.
  const auto chosen = dao::VorseeTalentDeliveryAddress.Ctx(ctx.app.db)
                          .Where(a.AddressId, db::V(address_id))
                          .Where(a.TalentId, db::V(*talent_id))
                          .One();
  if (!chosen || !chosen->has_value()) return TalentHttpResult::Fail(-4, "address id error");
  const auto address = model::VorseeTalentDeliveryAddress::FromRow(**chosen);

  const auto current = dao::VorseeTalentDeliveryAddress.Ctx(ctx.app.db)
                           .Where(a.TalentId, db::V(*talent_id))
                           .Where(a.DefaultTag, db::V(1))
                           .One();
  if (!current) return TalentHttpResult::Fail(-2, "found default delivery address error");

  Status marked;
  if (current->has_value()) {
    const int64_t current_id = model::VorseeTalentDeliveryAddress::FromRow(**current).address_id;
    marked = ctx.app.db.Transaction([&](db::Tx& tx) -> Status {
      const auto cleared = dao::VorseeTalentDeliveryAddress.Ctx(tx)
                               .Where(a.AddressId, db::V(current_id))
                               .Update({{a.DefaultTag, db::V(0)}});
      if (!cleared) return cleared.error();
      const auto set = dao::VorseeTalentDeliveryAddress.Ctx(tx)
                           .Where(a.AddressId, db::V(address.address_id))
                           .Update({{a.DefaultTag, db::V(1)}});
      if (!set) return set.error();
      return Status::Ok();
    });
  } else {
    const auto set = dao::VorseeTalentDeliveryAddress.Ctx(ctx.app.db)
                         .Where(a.AddressId, db::V(address.address_id))
                         .Update({{a.DefaultTag, db::V(1)}});
    if (!set) marked = set.error();
  }
  if (!marked) return TalentHttpResult::Fail(-3, "database error");

  const auto phone = dao::VorseeTalentInfo.Ctx(ctx.app.db)
                         .Where(t.Id, db::V(*talent_id))
                         .Update({{t.TalentPhoneNumber, db::V(address.phone_number)}});
  if (!phone) return TalentHttpResult::Fail(-4, "address id error");
  return TalentHttpResult::Ok();
}

}  // namespace talent::account
