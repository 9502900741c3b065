// The chart of accounts against a real database made by setup: the five top-level accounts
// (ids 1 to 5, codes 1 to 5, keys 0001 to 0005), or with the demo chart below them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/StartTogether.h"

namespace qv::test {
namespace {

// Reads the columns that tests compare as whole rows. Index 3 is the account type and index 8 the
// order key, so `.at(0).at(8)` below is the key of the first matching row.
constexpr const char* kSelectAccount =
    "select acccode, pcode, accname, acctype, description, opendb, opencr, isenabled, orderkey from accmain "
    "where acccode = ?";

// The values are pasted into the XML unescaped, so callers pass only plain text. Requests with
// missing or empty fields are written by hand in the tests instead.
std::string CreateRequest(const std::string& pcode, const std::string& name = "New account",
                          const std::string& description = "Made by a test") {
  return "<CreateAccount><name>" + name + "</name><description>" + description + "</description><pcode>" + pcode +
         "</pcode></CreateAccount>";
}

// Each test gets a fresh program folder with its own database, and a processor client on that
// file. folder_ must be declared before client_, because client_ is initialised from
// folder_.DatabaseFile().
class AccountsTest : public ::testing::Test {
 protected:
  // Gives no rows when no account has that code, so a following `.at(0)` throws rather than
  // reading past the end.
  TRows Account(const std::string& code) { return QueryRows(folder_.DatabaseFile(), kSelectAccount, {code}); }
  // CreateAccount's pcode and ModifyAccount's acccode both take this database id, not the dotted
  // account code. `.at(0)` throws when no account has the code.
  std::string IdOf(const std::string& code) {
    return QueryRows(folder_.DatabaseFile(), "select id from accmain where acccode = ?", {code}).at(0).at(0);
  }
  // Every column of every account, ordered by id. Comparing two snapshots proves that a failing
  // call wrote nothing.
  TRows AllAccounts() { return QueryRows(folder_.DatabaseFile(), "select * from accmain order by id"); }

  TProgramFolder folder_;
  TProcessorClient client_{folder_.DatabaseFile()};
};

// The exact reply for the five top-level accounts. Each has code and id equal to its position,
// parent 0, and its name repeated as type and description. For i = 3, n is "4" and the entry is
// Income.
std::string TopLevelChart() {
  const char* names[] = {"Assets", "Liabilities", "Equity", "Income", "Expenses"};
  std::string text = "<ChartOfAccounts><isSuccess>1</isSuccess><Accounts>";
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i + 1);
    text += "<Account><acccode>" + n + "</acccode><pcode>0</pcode><accname>" + names[i] + "</accname><acctype>" +
            names[i] + "</acctype><description>" + names[i] + "</description><id>" + n + "</id></Account>";
  }
  return text + "</Accounts></ChartOfAccounts>";
}

// The chart route does not read the body: an empty body, an unrelated element, one that looks like
// a filter, and text that is not XML all give the same full chart.
TEST_F(AccountsTest, ChartListsEveryAccountAndIgnoresTheRequest) {
  for (const std::string request : {"", "<r/>", "<r><pcode>1</pcode></r>", "not xml"}) {
    EXPECT_EQ(client_.Call("/GetChartOfAccounts", request), TopLevelChart()) << request;
  }
}

// With no rows the Accounts element is still written, empty, and isSuccess stays 1.
TEST_F(AccountsTest, EmptyChartGivesAnEmptyAccounts) {
  ExecuteSql(folder_.DatabaseFile(), "delete from accmain");
  EXPECT_EQ(client_.Call("/GetChartOfAccounts", ""),
            "<ChartOfAccounts><isSuccess>1</isSuccess><Accounts></Accounts></ChartOfAccounts>");
}

// Renames the account with id 4 (Income). Its escaped name must come back escaped the same way,
// while the double quote in element text is left as it is.
TEST_F(AccountsTest, ChartEscapesMarkup) {
  ASSERT_EQ(client_.Call("/ModifyAccount", "<r><name>R&amp;D &lt;lab&gt;</name><description>a\"b</description>"
                                           "<acccode>4</acccode></r>"),
            xml::kSuccessFixed);
  const std::string chart = client_.Call("/GetChartOfAccounts", "");
  EXPECT_NE(chart.find("<accname>R&amp;D &lt;lab&gt;</accname><acctype>Income</acctype><description>a\"b</description>"),
            std::string::npos)
      << chart;
}

// The first child of id 4 gets code 4-1 and inherits the type Income. Its order key is the
// parent's key 0004 followed by the child number padded to four digits, 0001.
TEST_F(AccountsTest, FirstChildOfATopLevelAccount) {
  EXPECT_EQ(client_.Call("/CreateAccount", CreateRequest("4", "Sales", "Counter sales")), xml::kSuccessFixed);
  EXPECT_EQ(Account("4-1"), (TRows{{"4-1", "4", "Sales", "Income", "Counter sales", "0.00", "0.00", "1", "00040001"}}));
}

// Ten children show that the number in the code is not padded (5-10) while the four-digit part of
// the key is (00050010).
TEST_F(AccountsTest, CodesAndKeysFollowTheChildCount) {
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(client_.Call("/CreateAccount", CreateRequest("5")), xml::kSuccessFixed);
  const TRows rows = QueryRows(folder_.DatabaseFile(), "select acccode, orderkey from accmain where pcode = 5 order by id");
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"5-1", "00050001"}));
  EXPECT_EQ(rows[8], (std::vector<std::string>{"5-9", "00050009"}));
  EXPECT_EQ(rows[9], (std::vector<std::string>{"5-10", "00050010"}));

  // A grandchild continues both the code and the key of its parent.
  ASSERT_EQ(client_.Call("/CreateAccount", CreateRequest(IdOf("5-10"), "Grandchild")), xml::kSuccessFixed);
  // The grandchild's key is its parent's 00050010 followed by 0001.
  EXPECT_EQ(Account("5-10-1").at(0).at(8), "000500100001");
  // The type comes down from the top-level ancestor through the intermediate parent.
  EXPECT_EQ(Account("5-10-1").at(0).at(3), "Expenses");
}

// The children are inserted straight into the table, with codes 3-1 to 3-9999 and keys 0003 plus
// the four-digit number, as the service would write them.
TEST_F(AccountsTest, ChildNumbersOfFiveDigitsAreKeptWhole) {
  // 9999 children of account 3, then the 10000th through the operation.
  ExecuteSql(folder_.DatabaseFile(),
             "execute block as declare n integer = 1; begin "
             "while (n <= 9999) do begin "
             "insert into accmain (pcode, acccode, accname, acctype, opendb, opencr, isenabled, orderkey) "
             "values (3, '3-' || :n, 'bulk', 'Equity', 0, 0, 1, '0003' || lpad(cast(:n as varchar(5)), 4, '0')); n = n + 1; end end");
  ASSERT_EQ(client_.Call("/CreateAccount", CreateRequest("3")), xml::kSuccessFixed);
  // The child count is 9999, so the next number is 10000. Padding to four digits does not cut a
  // longer number, which gives key 0003 + 10000 = 000310000.
  EXPECT_EQ(Account("3-10000").at(0).at(8), "000310000");
}

// Ids that name no account, including 0 (the parent code of top-level accounts) and a negative
// number, all give the fixed invalid-parent reply.
TEST_F(AccountsTest, UnknownParentGivesTheFixedTextAndWritesNothing) {
  const TRows before = AllAccounts();
  for (const std::string pcode : {"999", "0", "-1"}) {
    EXPECT_EQ(client_.Call("/CreateAccount", CreateRequest(pcode)), xml::kInvalidParent) << pcode;
  }
  EXPECT_EQ(AllAccounts(), before);
}

TEST_F(AccountsTest, CreateFailuresGiveTheMessageReplyAndWriteNothing) {
  // Covers a missing, empty or self-closing description, a missing name, a missing pcode, a
  // non-numeric pcode, a name of 51 characters, and an unclosed root.
  const std::vector<std::string> requests = {
      "<r><name>n</name><pcode>1</pcode></r>",
      "<r><name>n</name><description></description><pcode>1</pcode></r>",
      "<r><name>n</name><description/><pcode>1</pcode></r>",
      "<r><description>d</description><pcode>1</pcode></r>",
      "<r><name>n</name><description>d</description></r>",
      "<r><name>n</name><description>d</description><pcode>one</pcode></r>",  // the database cannot convert it
      CreateRequest("1", std::string(51, 'n')),                                // longer than the column
      "<r><name>n</name><description>d</description><pcode>1</pcode>",        // not well-formed
  };
  const TRows before = AllAccounts();
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    const std::string reply = client_.Call("/CreateAccount", request);
    // `rfind(prefix, 0) == 0` tests that the reply starts with the prefix.
    EXPECT_EQ(reply.rfind("<CreateAccountReply><isSuccess>0</isSuccess><error>", 0), 0u) << reply;
    // The error element must carry text, not merely be present.
    EXPECT_EQ(reply.find("<error></error>"), std::string::npos) << reply;
  }
  EXPECT_EQ(AllAccounts(), before);
}

TEST_F(AccountsTest, ACodeAlreadyInUseFailsAfterTheRetries) {
  // The number comes from the count of children: with the first child gone (removed outside the
  // service) the next number is 2 again, which is taken.
  ASSERT_EQ(client_.Call("/CreateAccount", CreateRequest("4")), xml::kSuccessFixed);
  ASSERT_EQ(client_.Call("/CreateAccount", CreateRequest("4")), xml::kSuccessFixed);
  // The children are now 4-1 and 4-2. Deleting 4-1 leaves one child, so the next number is count +
  // 1 = 2, which collides with the existing 4-2.
  ExecuteSql(folder_.DatabaseFile(), "delete from accmain where acccode = '4-1'");
  const std::string reply = client_.Call("/CreateAccount", CreateRequest("4", "Third"));
  EXPECT_EQ(reply.rfind("<CreateAccountReply><isSuccess>0</isSuccess><error>", 0), 0u) << reply;
  // Only 4-2 remains; the failed third creation added no row.
  EXPECT_EQ(QueryRows(folder_.DatabaseFile(), "select count(*) from accmain where pcode = 4"), (TRows{{"1"}}));
}

TEST_F(AccountsTest, ConcurrentCreationsUnderOneParentGetConsecutiveCodes) {
  constexpr int kClients = 8;
  std::vector<std::string> replies(kClients);
  // RunTogether starts all eight calls at once, so the counting of children under id 2 happens
  // concurrently.
  RunTogether(kClients, [&](int i) { replies[i] = client_.Call("/CreateAccount", CreateRequest("2", "C" + std::to_string(i))); });
  for (const std::string& reply : replies) EXPECT_EQ(reply, xml::kSuccessFixed);
  const TRows rows = QueryRows(folder_.DatabaseFile(), "select acccode, orderkey, accname from accmain where pcode = 2");
  std::set<std::string> codes, keys, names;
  for (const auto& row : rows) {
    codes.insert(row[0]);
    keys.insert(row[1]);
    names.insert(row[2]);
  }
  // The codes must be exactly 2-1 to 2-8, with no gap and no duplicate, however the service orders
  // the racing creations.
  EXPECT_EQ(codes, (std::set<std::string>{"2-1", "2-2", "2-3", "2-4", "2-5", "2-6", "2-7", "2-8"}));
  EXPECT_EQ(keys.size(), 8u);
  // Eight distinct names shows that each client's creation stored its own row.
  EXPECT_EQ(names.size(), 8u);
}

TEST_F(AccountsTest, ModifyChangesOnlyNameAndDescriptionOfTheAccountWithThatId) {
  ASSERT_EQ(client_.Call("/CreateAccount", CreateRequest("1", "Cash", "Till")), xml::kSuccessFixed);
  // Opening balances are set outside the service, so the check after the modify shows they are
  // left alone.
  ExecuteSql(folder_.DatabaseFile(), "update accmain set opendb = 12.5, opencr = 3 where acccode = '1-1'");
  const std::string id = IdOf("1-1");
  // The new account's id must differ from 1, so that a match on id cannot be confused with
  // top-level account code 1.
  ASSERT_NE(id, "1");
  EXPECT_EQ(client_.Call("/ModifyAccount", "<r><name>Petty cash</name><description>Drawer</description><acccode>" + id +
                                               "</acccode></r>"),
            xml::kSuccessFixed);
  // The amounts read back with two decimals, so 12.5 shows as 12.50 and 3 as 3.00. Code, parent,
  // type and key are unchanged.
  EXPECT_EQ(Account("1-1"), (TRows{{"1-1", "1", "Petty cash", "Assets", "Drawer", "12.50", "3.00", "1", "00010001"}}));
  // The parent row keeps its name.
  EXPECT_EQ(Account("1").at(0).at(2), "Assets");
}

TEST_F(AccountsTest, ModifyComparesAcccodeWithTheId) {
  ASSERT_EQ(client_.Call("/CreateAccount", CreateRequest("1", "Cash", "Till")), xml::kSuccessFixed);
  const TRows before = AllAccounts();
  // An id that names no account: nothing changes, still the success text.
  EXPECT_EQ(client_.Call("/ModifyAccount", "<r><name>x</name><description>y</description><acccode>999</acccode></r>"),
            xml::kSuccessFixed);
  // An account code is not a number: the database refuses the comparison.
  const std::string reply =
      client_.Call("/ModifyAccount", "<r><name>x</name><description>y</description><acccode>1-1</acccode></r>");
  EXPECT_EQ(reply.rfind("<ModifyAccountReply><isSuccess>0</isSuccess><error>", 0), 0u) << reply;
  EXPECT_EQ(AllAccounts(), before);
}

TEST_F(AccountsTest, ModifyFailuresGiveTheMessageReply) {
  const TRows before = AllAccounts();
  for (const std::string request : {"<r><description>y</description><acccode>1</acccode></r>",
                                    "<r><name>x</name><description/><acccode>1</acccode></r>",
                                    "<r><name>x</name><description>y</description></r>",
                                    "<r><name>x</name><description>y</description><acccode>1</acccode>"}) {
    SCOPED_TRACE(request);
    const std::string reply = client_.Call("/ModifyAccount", request);
    EXPECT_EQ(reply.rfind("<ModifyAccountReply><isSuccess>0</isSuccess><error>", 0), 0u) << reply;
  }
  EXPECT_EQ(AllAccounts(), before);
}

// The demo chart already has accounts under 1-3, as the expected code 1-3-3 implies two children.
// The new child inherits Assets and gets key 0001 0003 0003.
TEST(AccountsDemoTest, ChildUnderAnAccountWithVouchersAndBalances) {
  TProgramFolder folder(true);
  TProcessorClient client(folder.DatabaseFile());
  const std::string parent = QueryRows(folder.DatabaseFile(), "select id from accmain where acccode = '1-3'").at(0).at(0);
  ASSERT_EQ(client.Call("/CreateAccount", CreateRequest(parent, "Fabrikam")), xml::kSuccessFixed);
  EXPECT_EQ(QueryRows(folder.DatabaseFile(), kSelectAccount, {"1-3-3"}),
            (TRows{{"1-3-3", parent, "Fabrikam", "Assets", "Made by a test", "0.00", "0.00", "1", "000100030003"}}));
}



// The same race as above, but through a started server with a logged-in session. The reply bodies
// must equal the processor's.
TEST(AccountsServiceTest, ConcurrentCreationsOverTlsGetConsecutiveCodes) {
  TProgramFolder folder;
  TServerFixture server(folder.Home());
  server.Start();
  const std::string session = ServiceLogin(server, kAdminUser, kAdminPassword);
  constexpr int kClients = 8;
  std::vector<THttpResult> replies(kClients);
  RunTogether(kClients, [&](int i) {
    replies[i] = server.Post("/CreateAccount",
                             InSession(session, "<name>T" + std::to_string(i) + "</name><description>d</description><pcode>4</pcode>"));
  });
  for (const THttpResult& reply : replies) EXPECT_EQ(reply.Body, xml::kSuccessFixed);

  const std::string chart = server.Post("/GetChartOfAccounts", InSession(session, "")).Body;
  for (int n = 1; n <= kClients; ++n) {
    const std::string code = "4-" + std::to_string(n);
    EXPECT_NE(chart.find("<acccode>" + code + "</acccode><pcode>4</pcode>"), std::string::npos) << code;
  }
  // Eight creations give no ninth code.
  EXPECT_EQ(chart.find("<acccode>4-9</acccode>"), std::string::npos);
  // The keys run without a gap from child 1 to child 8.
  EXPECT_EQ(QueryRows(folder.DatabaseFile(), "select min(orderkey), max(orderkey), count(*) from accmain where pcode = 4"),
            (TRows{{"00040001", "00040008", "8"}}));
}

}  // namespace
}  // namespace qv::test
