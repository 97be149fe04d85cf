/*
 * Reads and changes a talent's delivery addresses. The handlers first resolve the caller from the
 * session and look addresses up under that id, never under one sent by the client. Adding,
 * deleting and choosing a default run in a transaction that claims the talent before touching
 * anything else, because they may move the default mark. These changes also keep fields on the
 * talent's own row in step: the flag that an address exists, and the phone number taken over from
 * an address that becomes the default on adding or choosing. Editing an address is a single update
 * outside that scheme.
 */
#include <optional>
#include <string>

#include "account/account_service.h"
#include "account/talent_claim.h"
#include "dao/tables.h"
#include "frame/http_types.h"
#include "frame/session_info.h"
#include "model/tables.h"

namespace talent::account {
namespace {

using frame::Json;

// Add and update answer an unknown caller with the same code -1 but with texts of their own.
constexpr const char* kGetTalentInfoFailed = "Get talent info failed";

// Address rows are fixed records: keys in column order.
Json AddressJson(const db::Row& row) {
  return model::VorseeTalentDeliveryAddress::FromRow(row).ToJson();
}

// Reads the caller's address with `address_id`, or the caller's default when
// no id is given; null data when none matches.
Task<TalentHttpResult> ReadOneAddress(Context& ctx, std::string talent_id,
                                      std::optional<int64_t> address_id) {
  const auto& c = dao::VorseeTalentDeliveryAddress.C;
  auto q = dao::VorseeTalentDeliveryAddress.Ctx(ctx.db).Where(c.TalentId, db::V(talent_id));
  // An id of 0 still counts as given and is looked up as such; only an absent optional selects the
  // default.
  if (address_id) {
    // Where is called for its effect on `q`, whose returned value is dropped, so the condition
    // joins the talent filter above.
    q.Where(c.AddressId, db::V(*address_id));
  } else {
    q.Where(c.DefaultTag, db::V(1));
  }
  const auto row = co_await q.One();
  // Two levels are tested: the outer result says whether the query worked, the inner optional
  // whether a row matched. Only the first is an error for the client.
  if (!row) co_return TalentHttpResult::Fail(-2, row.error().text);
  if (!row->has_value()) co_return TalentHttpResult::Ok();
  co_return TalentHttpResult::Ok(AddressJson(**row));
}

// The address id named by any source; missing or unreadable reads as 0.
int64_t AddressIdParam(const Context& ctx) {
  // The reader's error is not passed on, so callers have to deal with 0 themselves:
  // SetDefaultDeliveryAddr refuses it, GetSingleAddress just searches for it.
  frame::FieldReader r(ctx.req.params(), frame::Source::kAny);
  return r.Int("address_id", 0);
}

}  // namespace

Task<TalentHttpResult> GetTalentDefaultAddress(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  // Without an id the shared read filters on the default mark, so a talent who has none gets an
  // answer without data.
  co_return co_await ReadOneAddress(ctx, *talent_id, std::nullopt);
}

Task<TalentHttpResult> GetTalentAddress(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  const auto& c = dao::VorseeTalentDeliveryAddress.C;
  const auto rows = co_await dao::VorseeTalentDeliveryAddress.Ctx(ctx.db)
                        .Where(c.TalentId, db::V(*talent_id))
                        .All();
  if (!rows) co_return TalentHttpResult::Fail(-2, rows.error().text);
  // No addresses means an answer without data, not an empty array, so a client must accept both
  // shapes.
  if (rows->empty()) co_return TalentHttpResult::Ok();
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(AddressJson(row));
  co_return TalentHttpResult::Ok(std::move(list));
}

Task<TalentHttpResult> GetSingleAddress(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  // A missing or unreadable id arrives here as 0 and does not fall back to the default address.
  co_return co_await ReadOneAddress(ctx, *talent_id, AddressIdParam(ctx));
}

Task<TalentHttpResult> OnAddTalentAddress(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, "Add talent address failed");

  frame::FieldReader r(ctx.req.params(), frame::Source::kForm);
  const int64_t region_code = r.Int("region_code");
  const std::string detail_addr = r.Str("detail_addr");
  const std::string phone_number = r.Str("phone_number");
  const std::string receiver_name = r.Str("receiver_name");
  const int64_t default_tag = r.Int("default_tag");
  r.Str("talent_id");  // accepted, never stored: the caller owns the address
  // The reader collects errors, so one check after the last field covers all six reads; a field
  // added below this line would go unchecked.
  if (r.error()) co_return TalentHttpResult::Fail(-2, r.error()->text);

  const auto& t = dao::VorseeTalentInfo.C;
  const auto& a = dao::VorseeTalentDeliveryAddress.C;
  // The flag, the marks, the phone and the new row belong together, so they share one transaction.
  // The lambda captures by reference, which works because this coroutine waits here and keeps its
  // locals alive until the transaction ends.
  const Status done = co_await ctx.db.Transaction([&](db::Tx& tx) -> Task<Status> {
    // Every change of the talent's default mark claims the talent first, so
    // concurrent ones (on any database node) see each other's mark.
    const auto claimed = co_await ClaimTalent(tx, *talent_id);
    if (!claimed) co_return claimed.error();
    const db::Assignments bind_flag{{t.IsBindLocation, db::V(1)}};
    const auto bound =
        co_await dao::VorseeTalentInfo.Ctx(tx).Where(t.Id, db::V(*talent_id)).Update(bind_flag);
    if (!bound) co_return bound.error();
    // Counted after the claim and before the insert. Without the claim, two first addresses added
    // at once could both count 0 and both become the default; after the insert the count could no
    // longer be 0.
    const auto existing = co_await dao::VorseeTalentDeliveryAddress.Ctx(tx)
                              .Where(a.TalentId, db::V(*talent_id))
                              .Count();
    if (!existing) co_return existing.error();
    // The first address is always the default. A copy: a run after a refused
    // one decides again.
    int64_t tag = default_tag;
    // With no address yet, a sent default_tag of 0 becomes 1. With two addresses already there, 0
    // stays 0, and the existing default and the talent's phone are left alone.
    if (*existing == 0) tag = 1;
    if (tag > 0) {
      // The old mark is cleared before the insert; run afterwards, the same update would also
      // strip the mark from the new row.
      const db::Assignments no_default{{a.DefaultTag, db::V(0)}};
      const auto cleared = co_await dao::VorseeTalentDeliveryAddress.Ctx(tx)
                               .Where(a.TalentId, db::V(*talent_id))
                               .Where(a.DefaultTag, db::V(1))
                               .Update(no_default);
      if (!cleared) co_return cleared.error();
    }
    if (tag == 1) {
      // The talent's own phone number follows the default address, so it is replaced only when the
      // new row takes that role.
      const db::Assignments new_phone{{t.TalentPhoneNumber, db::V(phone_number)}};
      const auto phone =
          co_await dao::VorseeTalentInfo.Ctx(tx).Where(t.Id, db::V(*talent_id)).Update(new_phone);
      if (!phone) co_return phone.error();
    }
    // Stores `tag`, the value decided in this run, and not the `default_tag` the client sent.
    const db::Assignments row{
        {a.TalentId, db::V(*talent_id)},        {a.RegionCode, db::V(region_code)},
        {a.DetailAddr, db::V(detail_addr)},     {a.PhoneNumber, db::V(phone_number)},
        {a.ReceiverName, db::V(receiver_name)}, {a.DefaultTag, db::V(tag)},
    };
    const auto inserted = co_await dao::VorseeTalentDeliveryAddress.Ctx(tx).Insert(row);
    if (!inserted) co_return inserted.error();
    co_return Status::Ok();
  });
  // Whichever step failed, the client sees the same -3 and text; the step's own error is not
  // passed on.
  if (!done) co_return TalentHttpResult::Fail(-3, "failed");
  co_return TalentHttpResult::Ok();
}

Task<TalentHttpResult> OnUpdateTalentAddress(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, "Update talent address failed");

  frame::FieldReader r(ctx.req.params(), frame::Source::kForm);
  const int64_t address_id = r.Int("address_id");
  const int64_t region_code = r.Int("region_code");
  const std::string detail_addr = r.Str("detail_addr");
  const std::string phone_number = r.Str("phone_number");
  const std::string receiver_name = r.Str("receiver_name");
  if (r.error()) co_return TalentHttpResult::Fail(-2, "params error");

  // The default mark and the talent's phone stay as they are: only choosing a
  // default moves them.
  const auto& a = dao::VorseeTalentDeliveryAddress.C;
  // These four columns are written together on each call, so a client that changes one must send
  // the others too. The address id and the talent id only select the row.
  const db::Assignments fields{
      {a.RegionCode, db::V(region_code)},
      {a.DetailAddr, db::V(detail_addr)},
      {a.PhoneNumber, db::V(phone_number)},
      {a.ReceiverName, db::V(receiver_name)},
  };
  // Filtering on the talent as well as the id leaves another talent's address untouched. No claim
  // is needed, as the default mark is not written.
  const auto updated = co_await dao::VorseeTalentDeliveryAddress.Ctx(ctx.db)
                           .Where(a.AddressId, db::V(address_id))
                           .Where(a.TalentId, db::V(*talent_id))
                           .Update(fields);
  if (!updated) co_return TalentHttpResult::Fail(-3, "update failed");
  co_return TalentHttpResult::Ok();
}

Task<TalentHttpResult> OnDeleteTalentAddress(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);

  frame::FieldReader r(ctx.req.params(), frame::Source::kForm);
  const int64_t address_id = r.Int("address_id");
  // Taken from the request and not compared with the stored mark; it alone decides whether another
  // address is promoted below.
  const int64_t default_tag = r.Int("default_tag");
  if (r.error()) co_return TalentHttpResult::Fail(-2, "params error");

  const auto& t = dao::VorseeTalentInfo.C;
  const auto& a = dao::VorseeTalentDeliveryAddress.C;
  const Status done = co_await ctx.db.Transaction([&](db::Tx& tx) -> Task<Status> {
    // Claimed for the same reason as in the add: the promotion and the count below must not
    // interleave with another change of this talent's default.
    const auto claimed = co_await ClaimTalent(tx, *talent_id);
    if (!claimed) co_return claimed.error();
    // The mini-program says whether it deletes the default; another address of
    // the caller takes the mark before the row goes.
    if (default_tag == 1) {
      const db::Assignments default_mark{{a.DefaultTag, db::V(1)}};
      // The row about to be deleted is excluded, or it could receive the mark and take it away
      // with it. No order is given, so which of several remaining addresses is promoted is up to
      // the database. If this is the last address, nothing matches and the step changes nothing.
      const auto promoted = co_await dao::VorseeTalentDeliveryAddress.Ctx(tx)
                                .Where(a.TalentId, db::V(*talent_id))
                                .Where(db::Cond::Ne(a.AddressId, db::V(address_id)))
                                .Limit(1)
                                .Update(default_mark);
      if (!promoted) co_return promoted.error();
    }
    const auto deleted = co_await dao::VorseeTalentDeliveryAddress.Ctx(tx)
                             .Where(a.AddressId, db::V(address_id))
                             .Where(a.TalentId, db::V(*talent_id))
                             .Delete();
    if (!deleted) co_return deleted.error();
    // Counted after the deletion, so 0 means the last address is gone. Deleting one of two leaves
    // 1 and the flag stays; deleting the only one leaves 0 and the flag is cleared.
    const auto left = co_await dao::VorseeTalentDeliveryAddress.Ctx(tx)
                          .Where(a.TalentId, db::V(*talent_id))
                          .Count();
    if (!left) co_return left.error();
    if (*left == 0) {
      // Undoes the flag that OnAddTalentAddress sets, so that it keeps telling whether the talent
      // has an address.
      const db::Assignments unbind_flag{{t.IsBindLocation, db::V(0)}};
      const auto unbound =
          co_await dao::VorseeTalentInfo.Ctx(tx).Where(t.Id, db::V(*talent_id)).Update(unbind_flag);
      if (!unbound) co_return unbound.error();
    }
    co_return Status::Ok();
  });
  if (!done) co_return TalentHttpResult::Fail(-3, "failed");
  co_return TalentHttpResult::Ok();
}

Task<TalentHttpResult> SetDefaultDeliveryAddr(Context& ctx) {
  const auto talent_id = co_await frame::SessionTalentInfo::GetTalentIdFromSession(ctx);
  if (!talent_id) co_return TalentHttpResult::Fail(-1, kGetTalentInfoFailed);
  const int64_t address_id = AddressIdParam(ctx);
  // 0 stands for a missing or unreadable id, so it is refused before any address is queried.
  if (address_id == 0) co_return TalentHttpResult::Fail(-1, "Get address id error");

  const auto& t = dao::VorseeTalentInfo.C;
  const auto& a = dao::VorseeTalentDeliveryAddress.C;
  // Only an address of the caller can become the caller's default; anything
  // else (including a failed lookup) changes nothing.
  const auto chosen = co_await dao::VorseeTalentDeliveryAddress.Ctx(ctx.db)
                          .Where(a.AddressId, db::V(address_id))
                          .Where(a.TalentId, db::V(*talent_id))
                          .One();
  // This early check spares a claim and a transaction for a wrong id. It does not replace the
  // check inside, since the row can disappear in between.
  if (!chosen || !chosen->has_value()) co_return TalentHttpResult::Fail(-4, "address id error");

  // The failing step of the last run decides the answer; the transaction only
  // says that one failed.
  const TalentHttpResult mark_failed = TalentHttpResult::Fail(-3, "database error");
  // Lives outside the lambda so that a run can leave its answer here. It stays at -3 unless the
  // address read fails (-2), or the address is gone or the phone update fails (-4).
  TalentHttpResult failure = mark_failed;
  const Status marked = co_await ctx.db.Transaction([&](db::Tx& tx) -> Task<Status> {
    failure = mark_failed;  // each run decides anew (the pool may run it again)
    // Every change of this talent's default mark claims the talent first and
    // reads the addresses after the claim: concurrent choices, on any database
    // node, take effect one after another and each sees the previous one's
    // mark, so one default remains.
    const auto claimed = co_await ClaimTalent(tx, *talent_id);
    if (!claimed) co_return claimed.error();
    // One read after the claim serves two purposes: it confirms that the chosen address still
    // exists and shows whether a different one holds the mark.
    const auto addresses = co_await dao::VorseeTalentDeliveryAddress.Ctx(tx)
                               .Where(a.TalentId, db::V(*talent_id))
                               .OrderAsc(a.AddressId)
                               .All();
    if (!addresses) {
      failure = TalentHttpResult::Fail(-2, "found default delivery address error");
      co_return addresses.error();
    }
    std::optional<model::VorseeTalentDeliveryAddress> address;
    bool other_default = false;
    // With address 3 as default and 5 chosen, row 3 sets `other_default` and row 5 fills
    // `address`; then 3 loses the mark and 5 gets it. If 5 was the default already,
    // `other_default` stays false and nothing has to be cleared.
    for (const auto& row : *addresses) {
      auto one = model::VorseeTalentDeliveryAddress::FromRow(row);
      if (one.address_id == address_id) {
        address = std::move(one);
      } else if (one.default_tag == 1) {
        other_default = true;
      }
    }
    // Deleted since it was read above.
    if (!address) {
      failure = TalentHttpResult::Fail(-4, "address id error");
      // An error has to be returned for the transaction to count as failed; its text does not
      // reach the client, who gets `failure`.
      co_return Error{"address gone"};
    }

    if (other_default) {
      const db::Assignments no_default{{a.DefaultTag, db::V(0)}};
      // The chosen address is left out, so this update touches only the marks of the others.
      const auto cleared = co_await dao::VorseeTalentDeliveryAddress.Ctx(tx)
                               .Where(a.TalentId, db::V(*talent_id))
                               .Where(a.DefaultTag, db::V(1))
                               .Where(db::Cond::Ne(a.AddressId, db::V(address_id)))
                               .Update(no_default);
      if (!cleared) co_return cleared.error();
    }
    const db::Assignments default_mark{{a.DefaultTag, db::V(1)}};
    // The id alone is enough here, because the row was just found among this talent's own
    // addresses.
    const auto set = co_await dao::VorseeTalentDeliveryAddress.Ctx(tx)
                         .Where(a.AddressId, db::V(address_id))
                         .Update(default_mark);
    if (!set) co_return set.error();

    // Moved with the mark, so the talent's phone is always the default's.
    const db::Assignments new_phone{{t.TalentPhoneNumber, db::V(address->phone_number)}};
    // The number comes from the row read after the claim, not from the earlier `chosen`, which may
    // be out of date by now.
    const auto phone =
        co_await dao::VorseeTalentInfo.Ctx(tx).Where(t.Id, db::V(*talent_id)).Update(new_phone);
    if (!phone) {
      failure = TalentHttpResult::Fail(-4, "address id error");
      co_return phone.error();
    }
    co_return Status::Ok();
  });
  // If the steps succeed but the transaction itself still fails, `failure` holds the -3 set at the
  // start of the run.
  if (!marked) co_return failure;
  co_return TalentHttpResult::Ok();
}

}  // namespace talent::account
