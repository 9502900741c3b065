// The period lock's checks and its two operations, "/GetPeriodLock" and "/SetPeriodLock".
#include "processor/governance/PeriodLock.h"

#include "processor/audit/Recorder.h"
#include "processor/db/Statement.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::governance {
namespace {

constexpr const char* kLockedThrough = "select lockedthrough from qvsettings where id = 1 and lockedthrough is not null";
constexpr const char* kNewDateLocked =
    "select lockedthrough, iif(cast(? as date) <= lockedthrough, 1, 0) from qvsettings "
    "where id = 1 and lockedthrough is not null";
constexpr const char* kSetLock = "update or insert into qvsettings (id, lockedthrough) values (1, ?) matching (id)";

std::string ChangeLockedSql(const char* masterTable) {
  return std::string(
             "select s.lockedthrough, iif(cast(? as date) <= s.lockedthrough, 1, 0), "
             "iif(exists(select 1 from ") +
         masterTable +
         " m where m.voucherno = ? and m.voucherdate <= s.lockedthrough), 1, 0) "
         "from qvsettings s where s.id = 1 and s.lockedthrough is not null";
}

bool Digits(const std::string& text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

TPeriodLocked::TPeriodLocked(const std::string& lockedThrough)
    : std::runtime_error("Period locked through " + lockedThrough) {}

std::optional<std::string> LockedThrough(db::TTransaction& tr) { return db::QueryValue(tr, kLockedThrough); }

void CheckNewVoucher(db::TTransaction& tr, const std::string& date) {
  db::TStatement check(tr, kNewDateLocked);
  check.Open({date});
  if (check.Fetch() && check.Text(1) == "1") throw TPeriodLocked(check.Text(0));
}

void CheckVoucherChange(db::TTransaction& tr, const char* masterTable, const std::string& number,
                        const std::string& newDate) {
  db::TStatement check(tr, ChangeLockedSql(masterTable));
  check.Open({newDate, number});
  if (check.Fetch() && (check.Text(1) == "1" || check.Text(2) == "1")) throw TPeriodLocked(check.Text(0));
}

void CheckOpeningBalances(db::TTransaction& tr) {
  if (const auto through = LockedThrough(tr)) throw TPeriodLocked(*through);
}

bool IsIsoDate(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  if (!Digits(text, 0, 4) || !Digits(text, 5, 2) || !Digits(text, 8, 2)) return false;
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
  const std::optional<std::string> before = governance::LockedThrough(ctx.Tr());
  db::TStatement(ctx.Tr(), governance::kSetLock).Execute({through});
  // A lock comes into being, changes or goes away.
  auto fields = [](const std::optional<std::string>& date) {
    return date ? audit::TFields{{"lockedthrough", *date}} : audit::TFields{};
  };
  ctx.Audit->Record("setting", "periodlock", audit::TChanges().Compare(fields(before), fields(through)));
  return xml::SuccessReply("SetPeriodLockReply");
}

}  // namespace qv::ops
