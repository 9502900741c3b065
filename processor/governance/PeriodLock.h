// The period lock: once the books are closed through a day, no voucher may be dated on or before
// it, no voucher dated so may change, and the opening balances (which lie before every period)
// stay as they are. The checks read the lock in the request's own transaction; with no lock in
// force they read nothing else, so the operations run exactly their own steps, in their order.
//
// Writers and the lock setter serialise through the table qvperiodslots (kWriterSlots rows):
// every writer the lock governs first writes one slot row (HoldPeriod: the row of its attachment
// number modulo kWriterSlots), and the setter writes every slot row before it changes the lock, in
// a read-committed transaction that waits for each writer holding a slot and then takes the slot
// (TakeEveryWriterSlot). So a writer either holds its slot before the setter reaches it (the
// setter waits until the writer has ended, and commits after it) or writes its slot after the
// setter has taken it: then it waits for the setter to end and, its snapshot being older than the
// new lock, gets an update conflict (TPeriodBusy), and the processor frame runs the request again
// in a new transaction, which sees the new lock. A writer that holds its slot without a conflict
// began after the last lock change that committed, so the lock it reads is the lock in force until
// it ends. Once "/SetPeriodLock" has replied, no voucher dated on or before the new day commits.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>

namespace qv::db { class TTransaction; }

namespace qv::governance {

inline constexpr int kWriterSlots = 64;

// "Period locked through YYYY-MM-DD": the operation's failure reply carries this message.
class TPeriodLocked : public std::runtime_error {
 public:
  explicit TPeriodLocked(const std::string& lockedThrough);
};

// The lock changed while a writer's transaction ran (or another writer shares its slot): the
// request starts again in a new transaction. Carries the engine's message.
class TPeriodBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The last locked day as YYYY-MM-DD, or nullopt when no period is locked.
std::optional<std::string> LockedThrough(db::TTransaction& tr);

// A writer takes its slot; the first thing every writer the lock governs does. Throws TPeriodBusy.
void HoldPeriod(db::TTransaction& tr);
// The lock setter takes every slot, waiting for the writers that hold them (tr: read committed).
void TakeEveryWriterSlot(db::TTransaction& tr);

// A new voucher dated date (the client's text): holds the period, then, with a lock in force,
// refuses a date on or before it. A date the engine cannot convert passes, for the insert to fail
// on as it would without a lock.
void CheckNewVoucher(db::TTransaction& tr, const std::string& date);
// A voucher of masterTable (a fixed table name) just rewritten, under the number the client sent:
// with a lock in force, neither its stored date before the change (oldDate, YYYY-MM-DD, "" for
// none) nor its date now may lie on or before it. The caller has held the period.
void CheckChangedVoucher(db::TTransaction& tr, const char* masterTable, const std::string& number,
                         const std::string& oldDate);
// Any change of opening balances while a lock is in force (holds the period first).
void CheckOpeningBalances(db::TTransaction& tr);

// Whether text is a calendar date written YYYY-MM-DD (years 0001 to 9999).
bool IsIsoDate(const std::string& text);

}  // namespace qv::governance
