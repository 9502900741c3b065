// The period lock: once the books are closed through a day, no voucher may be dated on or before
// it, no voucher dated so may change, and the opening balances (which lie before every period)
// stay as they are. The checks read the lock in the request's own transaction; with no lock in
// force they run nothing else, so the operations behave exactly as without the feature.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>

namespace qv::db { class TTransaction; }

namespace qv::governance {

// "Period locked through YYYY-MM-DD": the operation's failure reply carries this message.
class TPeriodLocked : public std::runtime_error {
 public:
  explicit TPeriodLocked(const std::string& lockedThrough);
};

// The last locked day as YYYY-MM-DD, or nullopt when no period is locked.
std::optional<std::string> LockedThrough(db::TTransaction& tr);

// A new voucher dated date (the client's text, converted by the engine as the insert would).
void CheckNewVoucher(db::TTransaction& tr, const std::string& date);
// A change of the voucher numbered number in masterTable (a fixed table name) to newDate: both
// its stored date and the new one must lie after the locked period.
void CheckVoucherChange(db::TTransaction& tr, const char* masterTable, const std::string& number,
                        const std::string& newDate);
// Any change of opening balances while a lock is in force.
void CheckOpeningBalances(db::TTransaction& tr);

// Whether text is a calendar date written YYYY-MM-DD (years 0001 to 9999).
bool IsIsoDate(const std::string& text);

}  // namespace qv::governance
