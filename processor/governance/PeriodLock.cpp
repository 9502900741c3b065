// The period lock's checks and its two operations, "/GetPeriodLock" and "/SetPeriodLock".
#include "processor/governance/PeriodLock.h"

#include "processor/audit/Recorder.h"
#include <vector>

#include "processor/db/DbError.h"
#include "processor/db/Statement.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::governance {
namespace {

// No row means no lock, since the filter drops a NULL lockedthrough.
constexpr const char* kLockedThrough = "select lockedthrough from qvsettings where id = 1 and lockedthrough is not null";
// The engine converts both texts to DATE; a text it cannot convert makes the query fail rather
// than return 0.
constexpr const char* kOnOrBefore = "select iif(cast(? as date) <= cast(? as date), 1, 0) from rdb$database";
// If the settings row is missing, it is inserted with rightsenforced at its default of 0. A NULL
// parameter lifts the lock.
constexpr const char* kSetLock = "update or insert into qvsettings (id, lockedthrough) values (1, ?) matching (id)";
// Each writer updates one slot chosen by its connection, e.g. connection 130 takes slot 2. It
// keeps that row locked until its transaction ends.
constexpr const char* kHoldSlot =
    "update qvperiodslots set touched = touched + 1 where slot = mod(current_connection, 64)";
constexpr const char* kTakeSlot = "update qvperiodslots set touched = touched + 1 where slot = ?";
static_assert(kWriterSlots == 64, "kHoldSlot names the number of slots");

// How often the setter takes a row again after a writer that held it committed; each lost round
// is a writer that finished.
constexpr int kTakeAttempts = 1000;

// masterTable becomes part of the SQL text, while number and date go in as parameters. A row means
// the stored voucher is dated on or before the lock.
std::string StoredDateLockedSql(const char* masterTable) {
  return std::string("select 1 from ") + masterTable + " where voucherno = ? and voucherdate <= cast(? as date)";
}

// Whether date (the client's text) lies on or before through, as the engine converts it;
// nullopt when the engine cannot convert it.
std::optional<bool> OnOrBefore(db::TTransaction& tr, const std::string& date, const std::string& through) {
  // Connection loss propagates. Any other engine error is taken as an unconvertible date, and
  // callers' value_or(false) then treat the voucher as outside the lock.
  try {
    return db::QueryValue(tr, kOnOrBefore, {date, through}) == "1";
  } catch (const db::TDbError& e) {
    if (e.IsConnectionLost()) throw;
    return std::nullopt;
  }
}

// Runs statement in the setter's read-committed transaction until it has taken its row.
void ExecuteTaking(db::TStatement& statement, const std::vector<db::TParam>& params) {
  // Only update conflicts are retried. A conflict on attempt kTakeAttempts, or any other error,
  // propagates.
  for (int attempt = 1;; ++attempt) {
    try {
      statement.Execute(params);
      return;
    } catch (const db::TDbError& e) {
      if (!e.IsUpdateConflict() || attempt >= kTakeAttempts) throw;
    }
  }
}

// Precondition: from + count is at most text.size(); IsIsoDate checks the length first.
bool Digits(const std::string& text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A year divisible by 100 but not by 400 gets 28 February days. month must be 1 to 12.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

TPeriodLocked::TPeriodLocked(const std::string& lockedThrough)
    : std::runtime_error("Period locked through " + lockedThrough) {}

std::optional<std::string> LockedThrough(db::TTransaction& tr) { return db::QueryValue(tr, kLockedThrough); }

void HoldPeriod(db::TTransaction& tr) {
  try {
    db::TStatement(tr, kHoldSlot).Execute();
  } catch (const db::TDbError& e) {
    // A conflict on this connection's slot row, held for example by the setter, becomes
    // TPeriodBusy; other errors propagate.
    if (e.IsUpdateConflict()) throw TPeriodBusy(e.what());
    throw;
  }
}

void TakeEveryWriterSlot(db::TTransaction& tr) {
  db::TStatement take(tr, kTakeSlot);
  // Each slot row taken stays locked until the setter's transaction ends, so writers that start
  // later meet that lock in HoldPeriod.
  for (int slot = 0; slot < kWriterSlots; ++slot) ExecuteTaking(take, {std::to_string(slot)});
}

void CheckNewVoucher(db::TTransaction& tr, const std::string& date) {
  // The slot is held before the lock is read. A setter cannot take this slot while this
  // transaction runs, so the lock date read next stays valid for this writer.
  HoldPeriod(tr);
  const auto through = LockedThrough(tr);
  if (through && OnOrBefore(tr, date, *through).value_or(false)) throw TPeriodLocked(*through);
}

void CheckChangedVoucher(db::TTransaction& tr, const char* masterTable, const std::string& number,
                         const std::string& oldDate) {
  const auto through = LockedThrough(tr);
  if (!through) return;
  // Both the client's old date and the date stored for the number are checked, so a voucher
  // already inside the locked period cannot be changed or moved out of it.
  if (!oldDate.empty() && OnOrBefore(tr, oldDate, *through).value_or(false)) throw TPeriodLocked(*through);
  if (db::QueryValue(tr, StoredDateLockedSql(masterTable), {number, *through})) throw TPeriodLocked(*through);
}

void CheckOpeningBalances(db::TTransaction& tr) {
  HoldPeriod(tr);
  // Opening balances are refused under any lock, whatever its date.
  if (const auto through = LockedThrough(tr)) throw TPeriodLocked(*through);
}

bool IsIsoDate(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  if (!Digits(text, 0, 4) || !Digits(text, 5, 2) || !Digits(text, 8, 2)) return false;
  // stoi cannot fail here, since every position was checked as a digit. Year 0 is rejected below.
  const int year = std::stoi(text.substr(0, 4));
  const int month = std::stoi(text.substr(5, 2));
  const int day = std::stoi(text.substr(8, 2));
  return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(year, month);
}

}  // namespace qv::governance

namespace qv::ops {

std::string GetPeriodLock(TContext& ctx) {
  xml::TReplyDocument reply("GetPeriodLockReply");
  xml::AddText(reply.Root(), "isSuccess", "1");
  xml::AddText(reply.Root(), "lockedthrough", governance::LockedThrough(ctx.Tr()).value_or(""));
  return reply.Text();
}

// An absent or empty "lockedthrough" lifts the lock.
std::string SetPeriodLock(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const std::optional<std::string> through = xml::ReadOptional(doc.Root(), "lockedthrough");
  if (through && !governance::IsIsoDate(*through)) {
    throw xml::TXmlError("lockedthrough is not a date written YYYY-MM-DD: " + *through);
  }
  // The writers in flight end first; those that come later see the new lock.
  governance::TakeEveryWriterSlot(ctx.Tr());
  // This is read after every slot is taken, so it is the value this change replaces.
  const std::optional<std::string> before = governance::LockedThrough(ctx.Tr());
  db::TStatement set(ctx.Tr(), governance::kSetLock);
  governance::ExecuteTaking(set, {through});
  // A lock comes into being, changes or goes away.
  auto fields = [](const std::optional<std::string>& date) {
    // No lock gives no fields, so the audit comparison records a lock appearing or disappearing,
    // as well as a changed date.
    return date ? audit::TFields{{"lockedthrough", *date}} : audit::TFields{};
  };
  ctx.Audit->Record("setting", "periodlock", audit::TChanges().Compare(fields(before), fields(through)));
  return xml::SuccessReply("SetPeriodLockReply");
}

}  // namespace qv::ops
