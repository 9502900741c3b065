// What the service does before it serves when its last run did not end cleanly (killed, a power
// cut, a crash of the machine). The embedded engine may then have left pages whose listing lags
// behind them: a committed row on a data page that the table's page list still marks empty is
// found by an index but skipped by a full scan, so reports, the totals and the books check would
// miss it. So, in two steps:
//  1. Before anything attaches: the engine's own full validation with repair of what it finds
//     (TServiceManager::Repair), its report written to main.log and, in short, to the event log.
//     With the database on a server, other services may have it open: the validation then cannot
//     run (it needs the database to itself) and says so; the server kept its pages itself.
//  2. After the schema upgrade: every voucher table counted by a full scan and through its index
//     (a difference is a finding of its own, "hidden-rows"), then the books check, whose totals
//     check reads the lines through the indexes. Its findings go to main.log and the event log.
// Progress goes to main.log while it runs. Neither step stops the start: a failure is logged and
// the service serves as it would without it.
#pragma once
#include <functional>
#include <string>

namespace qv::db {
class TAttachment;
struct TDatabaseAddress;
}  // namespace qv::db

namespace qv::setup {

struct TStartReport {
  std::function<void(const std::string&)> Log;    // a main.log line
  std::function<void(const std::string&)> Event;  // an event-log entry (a warning)
};

// Step 1. Needs the database to itself (embedded: before the pool attaches).
void ValidateAfterUncleanStop(const db::TDatabaseAddress& address, const TStartReport& report);

// Step 2, on an attachment to the upgraded database.
void CheckBooksAfterUncleanStop(db::TAttachment& attachment, const TStartReport& report);

}  // namespace qv::setup
