// The in-place schema upgrade on real database files: a file with only the original schema (as an
// earlier version or another program made it) gets what this version needs and keeps its rows;
// a second run changes nothing; a run that fails halfway is finished by the next one; a new
// database ends up exactly like an upgraded one.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ProgramRun.h"
#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/setup/DatabaseSetup.h"
#include "processor/setup/SchemaCatalog.h"
#include "processor/setup/SchemaUpgrade.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/TempFolder.h"

namespace qv::test {
namespace {

const std::vector<std::string> kAuditColumns = {"SEQ",       "AT",        "USERID",  "USERNAME", "ADDRESS", "OPERATION",
                                                "ENTITY",    "ENTITYKEY", "CHANGES", "PREVHASH", "HASH"};

// A database with the original schema only and a little content, as another program would leave it.
void CreateOriginalDatabase(const std::filesystem::path& file) {
  {
    auto att = db::TAttachment::Create(file.string());
    for (const std::string& sql : SchemaStatements()) att.ExecuteImmediate(sql);
  }
  ExecuteSql(file, "insert into users (username, password, fullname, isenabled, userlevel) values ('old', 'pw', 'Old', 1, 1)");
  ExecuteSql(file, "insert into accmain (pcode, acccode, accname, orderkey) values (0, '1', 'Assets', '0001')");
  ExecuteSql(file, "insert into dvmaster (voucherno, voucherdate, description) values (7, '2024-02-03', 'Kept')");
  ExecuteSql(file, "insert into dvdetail (voucherno, acccode, description, debit) values (7, '1', 'Line', 12.5)");
}

std::vector<std::string> Columns(const std::filesystem::path& file, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : QueryRows(file,
                                   "select trim(rdb$field_name) from rdb$relation_fields where rdb$relation_name = ? "
                                   "order by rdb$field_position",
                                   {table})) {
    names.push_back(row[0]);
  }
  return names;
}

std::vector<std::string> Completed(const std::filesystem::path& file) {
  auto att = db::TAttachment::Open(file.string());
  db::TTransaction tr(att, true);
  return setup::CompletedSteps(tr);
}

std::vector<std::string> AllStepNames() {
  std::vector<std::string> names;
  for (const setup::TUpgradeStep& step : setup::UpgradeSteps()) names.push_back(step.Name);
  return names;
}

TEST(SchemaUpgradeTest, OriginalDatabaseGetsEveryStepOnceAndKeepsItsRows) {
  TTempFolder folder;
  const auto file = folder / "QUORVANE";
  CreateOriginalDatabase(file);
  ASSERT_TRUE(Columns(file, "AUDITLOG").empty());

  setup::UpgradeSchema(file);
  EXPECT_EQ(Columns(file, "AUDITLOG"), kAuditColumns);
  EXPECT_EQ(Completed(file), AllStepNames());
  EXPECT_EQ(QueryRows(file, "select count(*) from auditlog"), (TRows{{"0"}}));
  EXPECT_EQ(QueryRows(file, "select d.acccode, d.debit, m.description from dvdetail d join dvmaster m on m.voucherno = d.voucherno"),
            (TRows{{"1", "12.50", "Kept"}}));
  EXPECT_EQ(QueryRows(file, "select username from users"), (TRows{{"old"}}));

  // Again: nothing to do, nothing recorded twice.
  setup::UpgradeSchema(file);
  EXPECT_EQ(Completed(file), AllStepNames());
  EXPECT_EQ(Columns(file, "AUDITLOG"), kAuditColumns);
}

TEST(SchemaUpgradeTest, NewDatabaseEndsLikeAnUpgradedOne) {
  TTempFolder folder;
  CreateDatabase(folder / "NEW", "boss", "Boss-Secret1", false);
  CreateOriginalDatabase(folder / "OLD");
  setup::UpgradeSchema(folder / "OLD");

  EXPECT_EQ(Completed(folder / "NEW"), AllStepNames());
  const char* kObjects =
      "select trim(rdb$relation_name) from rdb$relations where coalesce(rdb$system_flag, 0) = 0 order by 1";
  const char* kIndexes =
      "select trim(rdb$index_name) from rdb$indices where coalesce(rdb$system_flag, 0) = 0 and rdb$index_name not starting 'RDB$' order by 1";
  EXPECT_EQ(QueryRows(folder / "NEW", kObjects), QueryRows(folder / "OLD", kObjects));
  EXPECT_EQ(QueryRows(folder / "NEW", kIndexes), QueryRows(folder / "OLD", kIndexes));
}

// A database with 4 KiB pages (another program's choice) cannot index long texts; the upgrade
// still succeeds there and the trail's table is complete.
TEST(SchemaUpgradeTest, SmallPagesAreUpgradedToo) {
  TTempFolder folder;
  const auto file = folder / "SMALL";
  const auto script = folder / "create.sql";
  WriteFile(script, "create database '" + file.string() + "' user 'SYSDBA' page_size 4096 default character set utf8;\n");
  const auto run = os::RunProgram({"/usr/bin/isql-fb", "-q", "-i", script.string()});
  ASSERT_TRUE(run.Succeeded()) << run.Output;
  {
    auto att = db::TAttachment::Open(file.string());
    for (const std::string& sql : SchemaStatements()) att.ExecuteImmediate(sql);
  }
  setup::UpgradeSchema(file);
  setup::UpgradeSchema(file);
  EXPECT_EQ(Columns(file, "AUDITLOG"), kAuditColumns);
  EXPECT_EQ(Completed(file), AllStepNames());
}

// --- The mechanism itself, with steps of the test's own ---

int gFailComplete = 0;  // how many more Complete calls of the filling step fail

void DefineTotals(db::TTransaction& tr) {
  setup::EnsureTable(tr, "testtotals", "CREATE TABLE testtotals (acccode VARCHAR(50), total NUMERIC(18,2))");
  setup::EnsureColumn(tr, "testtotals", "note", "ALTER TABLE testtotals ADD note VARCHAR(20)");
}

// Uses the table and column Define created in the same run, which only a later transaction may.
// A trigger made here acts from the next transaction on.
void CompleteTotals(db::TTransaction& tr, bool firstRun) {
  setup::EnsureTrigger(tr, "testtotals_note",
                       "CREATE TRIGGER testtotals_note FOR testtotals BEFORE INSERT AS "
                       "BEGIN IF (new.note IS NULL) THEN new.note = 'filled'; END");
  if (!firstRun) return;
  db::TStatement(tr, "insert into testtotals (acccode, total) select acccode, sum(debit) from dvdetail group by acccode").Execute();
  if (gFailComplete > 0) {
    --gFailComplete;
    throw std::runtime_error("cut off");
  }
}

constexpr setup::TUpgradeStep kTestSteps[] = {
    {"testtotals", DefineTotals, CompleteTotals},
    {"nothing", nullptr, nullptr},
};

TEST(SchemaUpgradeTest, StepsCompleteOnceAndACutOffRunIsFinishedByTheNext) {
  TTempFolder folder;
  const auto file = folder / "QUORVANE";
  CreateOriginalDatabase(file);
  auto att = db::TAttachment::Open(file.string());

  gFailComplete = 1;
  EXPECT_THROW(setup::UpgradeSchema(att, kTestSteps), std::runtime_error);
  EXPECT_EQ(Completed(file), std::vector<std::string>{});
  EXPECT_EQ(QueryRows(file, "select count(*) from testtotals"), (TRows{{"0"}}));  // defined, not filled

  setup::UpgradeSchema(att, kTestSteps);
  setup::UpgradeSchema(att, kTestSteps);
  EXPECT_EQ(Completed(file), (std::vector<std::string>{"testtotals", "nothing"}));
  // Filled once; the trigger acts on the rows written after the run.
  ExecuteSql(file, "insert into testtotals (acccode, total) values ('later', 1)");
  EXPECT_EQ(QueryRows(file, "select acccode, total, note from testtotals order by acccode"),
            (TRows{{"1", "12.50", "<null>"}, {"later", "1.00", "filled"}}));
}

}  // namespace
}  // namespace qv::test
