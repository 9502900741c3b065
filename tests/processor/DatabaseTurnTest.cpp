// Turns at a job on a shared database, between two attachments (to the engine, two processes):
// the second waits at the turn while the first holds it, and its work then sees everything the
// first committed; a holder that rolls back leaves nothing behind and the next goes straight on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/setup/DatabaseTurn.h"
#include "tests/support/DatabaseFixture.h"

namespace qv::test {
namespace {

constexpr const char* kJob = "testjob";

class DatabaseTurnTest : public ::testing::Test {
 protected:
  void SetUp() override { ExecuteSql(folder_.DatabaseFile(), "create table turnwork (n integer)"); }

  db::TAttachment Attach() { return db::TAttachment::Open(folder_.DatabaseFile().string()); }

  // Until a statement taking a turn waits on the database (the engine's monitoring tables).
  bool SomeoneWaitsForTheTurn() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const TRows waiting = QueryRows(folder_.DatabaseFile(),
                                      "select count(*) from mon$statements where mon$state = 1 "
                                      "and mon$sql_text starting with 'update or insert into qvturns'");
      if (waiting[0][0] != "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A second turn on another attachment, on its own thread: how many rows of turnwork it saw.
  std::future<long> NextTurn() {
    return std::async(std::launch::async, [this] {
      db::TAttachment other = Attach();
      long seen = -1;
      const bool took = setup::RunInTurn(other, kJob, [&](db::TTransaction& tr) {
        seen = std::stol(*db::QueryValue(tr, "select count(*) from turnwork"));
        db::TStatement(tr, "insert into turnwork (n) values (2)").Execute();
      });
      return took ? seen : -2;
    });
  }

  TProgramFolder folder_;
};

TEST_F(DatabaseTurnTest, TheNextWaitsForTheHolderAndSeesAllItCommitted) {
  db::TAttachment first = Attach();
  std::future<long> second;
  ASSERT_TRUE(setup::RunInTurn(first, kJob, [&](db::TTransaction& tr) {
    db::TStatement(tr, "insert into turnwork (n) values (1)").Execute();
    second = NextTurn();
    ASSERT_TRUE(SomeoneWaitsForTheTurn());
  }));
  // The second lost the race to a commit it could not see, and started over after it.
  EXPECT_EQ(second.get(), 1);
  EXPECT_EQ(QueryRows(folder_.DatabaseFile(), "select count(*) from turnwork")[0][0], "2");
  EXPECT_EQ(QueryRows(folder_.DatabaseFile(), "select job from qvturns"), TRows{{kJob}});
}

TEST_F(DatabaseTurnTest, AHolderThatFailsLeavesNothingAndTheNextGoesOn) {
  db::TAttachment first = Attach();
  std::future<long> second;
  EXPECT_THROW(setup::RunInTurn(first, kJob,
                                [&](db::TTransaction& tr) {
                                  db::TStatement(tr, "insert into turnwork (n) values (1)").Execute();
                                  second = NextTurn();
                                  if (!SomeoneWaitsForTheTurn()) return;
                                  throw std::runtime_error("the work failed");
                                }),
               std::runtime_error);
  EXPECT_EQ(second.get(), 0);
  EXPECT_EQ(QueryRows(folder_.DatabaseFile(), "select n from turnwork"), TRows{{"2"}});
}

}  // namespace
}  // namespace qv::test
