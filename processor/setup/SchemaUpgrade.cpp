/*
 * Applies the ordered upgrade steps to an attachment in two transactions. The first ensures the
 * schemasteps table and runs every step's Define; after it commits, the second reads which steps
 * are recorded, runs every Complete with its first-run flag and records the new names. Steps
 * recorded earlier still get their Complete on each run, with firstRun false.
 */
#include "processor/setup/SchemaUpgrade.h"

#include <algorithm>

#include "processor/audit/AuditSchema.h"
#include "processor/audit/OutsideChanges.h"
#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/governance/GovernanceSchema.h"
#include "processor/ledger/AccountTotals.h"
#include "processor/ledger/LineIndexes.h"
#include "processor/setup/DatabaseTurn.h"
#include "processor/setup/SchemaCatalog.h"

namespace qv::setup {
namespace {

// The upgrade steps, in order. Append new steps at the end.
constexpr TUpgradeStep kUpgradeSteps[] = {
    {"auditlog", audit::DefineAuditLog, nullptr},
    {"qvsettings", governance::DefineSettings, governance::CompleteSettings},
    {"qvrights", governance::DefineRights, governance::CompleteRights},
    {"acctotals", ledger::DefineTotals, ledger::CompleteTotals},
    {"acctotalsyears", nullptr, ledger::CompleteYearTotals},
    {"qvturns", setup::DefineTurns, nullptr},
    {"qvperiodslots", governance::DefinePeriodSlots, governance::CompletePeriodSlots},
    {"auditoutside", nullptr, audit::CompleteOutsideChangeTriggers},
    {"lineindexes", ledger::DefineLineIndexes, nullptr},
};

// stepno holds the completion order, and CompletedSteps sorts by it.
constexpr const char* kCreateStepsTable =
    "CREATE TABLE schemasteps ("
    " step VARCHAR(63) NOT NULL PRIMARY KEY,"
    " completedat TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " stepno INTEGER)";
constexpr const char* kCompletedSteps = "select step from schemasteps order by stepno";
// Each new row takes one more than the highest stepno so far, so after 9 recorded steps the next
// gets 10; rows inserted earlier in the same transaction count too.
constexpr const char* kRecordStep =
    "insert into schemasteps (step, stepno) values (?, (select coalesce(max(stepno), 0) + 1 from schemasteps))";

bool Contains(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::span<const TUpgradeStep> UpgradeSteps() { return kUpgradeSteps; }

std::vector<std::string> CompletedSteps(db::TTransaction& tr) {
  std::vector<std::string> names;
  // A database that has never been upgraded has no schemasteps table, and so no completed steps.
  if (!TableExists(tr, "schemasteps")) return names;
  db::TStatement list(tr, kCompletedSteps);
  list.Open();
  while (list.Fetch()) names.push_back(list.Text(0));
  return names;
}

void UpgradeSchema(db::TAttachment& attachment, std::span<const TUpgradeStep> steps) {
  {
    db::TTransaction define(attachment);
    // schemasteps is defined here with the other new tables, so that after this commit the second
    // transaction can read and write it.
    EnsureTable(define, "schemasteps", kCreateStepsTable);
    for (const TUpgradeStep& step : steps) {
      if (step.Define) step.Define(define);
    }
    define.Commit();
  }
  db::TTransaction complete(attachment);
  // The list is read once, before any step records itself, so each firstRun reflects the state at
  // the start of this run.
  const std::vector<std::string> done = CompletedSteps(complete);
  // One prepared insert is reused for every step recorded.
  db::TStatement record(complete, kRecordStep);
  for (const TUpgradeStep& step : steps) {
    const bool firstRun = !Contains(done, step.Name);
    if (step.Complete) step.Complete(complete, firstRun);
    if (firstRun) record.Execute({std::string(step.Name)});
  }
  // All Complete parts and their records commit together. If any of them throws, no step of this
  // run is recorded, and the next run treats those steps as first runs again.
  complete.Commit();
}

void UpgradeSchema(db::TAttachment& attachment) { UpgradeSchema(attachment, UpgradeSteps()); }

void UpgradeSchema(const std::filesystem::path& databaseFile) {
  auto attachment = db::TAttachment::Open(databaseFile.string());
  UpgradeSchema(attachment);
}

}  // namespace qv::setup
