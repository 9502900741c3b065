// The in-place schema upgrade: an ordered table of steps that bring a database file with the
// original schema (made by an earlier version of this system or by another program) up to what
// this version needs. It runs at every start of the service, on every database a restore puts
// in place, and on every new database right after its initial content, so all three end up alike.
//
// Every step is idempotent: it looks at what is there and adds only what is missing, so a run on
// an up-to-date database changes nothing and a run cut off halfway is finished by the next one.
// A step has two parts, because the engine lets no statement use a table or column created in
// the same, still uncommitted, transaction:
//   Define   — new tables, columns, their keys and indexes; the Define parts of all steps run
//              together in the first transaction;
//   Complete — whatever uses them: triggers, views, procedures, initial rows; the Complete parts
//              run together in the second transaction, which also records each step as done.
// firstRun tells Complete whether the step has ever completed on this database, for work that
// must happen exactly once (filling a new table from the existing rows). Triggers made in
// Complete act from the next transaction on: rows Complete itself writes do not pass through them.
//
// Adding a step: write its Define (and, if needed, Complete) beside the feature it serves, using
// the Ensure... helpers of SchemaCatalog.h, and add one entry at the end of kUpgradeSteps in
// SchemaUpgrade.cpp. A step's name is recorded in the database: never rename or reorder steps.
#pragma once
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qv::db {
class TAttachment;
class TTransaction;
}  // namespace qv::db

namespace qv::setup {

struct TUpgradeStep {
  const char* Name;                                        // recorded in schemasteps; at most 63 characters
  void (*Define)(db::TTransaction& tr);                    // nullptr when the step defines nothing
  void (*Complete)(db::TTransaction& tr, bool firstRun);  // nullptr when there is nothing to complete
};

// The steps, in the order they run.
std::span<const TUpgradeStep> UpgradeSteps();

// Runs the steps on an open database; throws db::TDbError or std::runtime_error. Where the second
// transaction fails, the first one's new, still unused tables stay behind and the next run
// completes the steps.
void UpgradeSchema(db::TAttachment& attachment);
// The same on a database file, with an attachment of its own.
void UpgradeSchema(const std::filesystem::path& databaseFile);
// Runs the given steps instead of the table (tests of the mechanism itself).
void UpgradeSchema(db::TAttachment& attachment, std::span<const TUpgradeStep> steps);

// The names of the steps recorded as completed in the database, in the order they completed.
std::vector<std::string> CompletedSteps(db::TTransaction& tr);

}  // namespace qv::setup
