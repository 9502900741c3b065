// Opening balances against a real database made by setup with the demo chart.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

namespace qv::test {
namespace {

// This exact reply is expected from every successful update, even one that changes nothing.
constexpr const char* kUpdated = "<UpdateOpeningBalancesReply><isSuccess>1</isSuccess></UpdateOpeningBalancesReply>";

// Amounts are passed as raw text, so tests can also send non-numeric or oversized values.
std::string Item(const std::string& code, const std::string& debit, const std::string& credit) {
  return "<Account><acccode>" + code + "</acccode><opendb>" + debit + "</opendb><opencr>" + credit +
         "</opencr></Account>";
}

std::string Update(const std::string& items) { return "<r><Accounts>" + items + "</Accounts></r>"; }

class OpeningBalancesTest : public ::testing::Test {
 protected:
  // Values come back as text in the database's two-decimal form, so "150.5" is read as "150.50".
  TRows Balances(const std::string& code) {
    return QueryRows(folder_.DatabaseFile(), "select opendb, opencr from accmain where acccode = ?", {code});
  }
  TRows AllBalances() {
    // Ordering by id lets two snapshots be compared row by row.
    return QueryRows(folder_.DatabaseFile(), "select acccode, opendb, opencr from accmain order by id");
  }
  // The account codes of the list, in its order.
  std::vector<std::string> ListedCodes() {
    const std::string reply = client_.Call("/GetOpeningBalances", "");
    xml::TRequestDocument doc(reply);
    // EXPECT rather than ASSERT is used because gtest's ASSERT macros only work in functions
    // returning void.
    EXPECT_EQ(xml::ReadOr(doc.Root(), "isSuccess", ""), "1");
    std::vector<std::string> codes;
    xml::ForEachItem(doc.Root(), "Accounts", "Account",
                     [&](pugi::xml_node a) { codes.push_back(xml::ReadRequired(a, "acccode")); });
    return codes;
  }

  // The fixture is built with true, unlike the default folder in the top-level test, which holds
  // only the five top-level accounts. client_ is declared after folder_, so the database file
  // exists when the client is built.
  TProgramFolder folder_{true};
  TProcessorClient client_{folder_.DatabaseFile()};
};

TEST_F(OpeningBalancesTest, ListsTheLeafAccountsOnlyAndIgnoresTheRequest) {
  const std::string reply = client_.Call("/GetOpeningBalances", "");
  EXPECT_EQ(reply.rfind("<OpeningBalances><isSuccess>1</isSuccess><Accounts><Account>", 0), 0u) << reply;
  EXPECT_NE(reply.find("<Account><acccode>1-1</acccode><accname>Cash in Hand</accname><acctype>Assets</acctype>"
                       "<opendb>2500.00</opendb><opencr>0.00</opencr></Account>"),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("<Account><acccode>2-1-2</acccode><accname>City Utilities</accname><acctype>Liabilities</acctype>"
                       "<opendb>0.00</opendb><opencr>210.50</opencr></Account>"),
            std::string::npos)
      << reply;
  // Accounts with children are absent: 1-3 (parent of 1-3-1 and 1-3-2), 2-1, and every top-level
  // code.
  const std::vector<std::string> leaves = {"1-1", "1-2",   "1-3-1", "1-3-2", "1-4", "2-1-1", "2-1-2",
                                           "2-2", "3-1",   "4-1",   "4-2",   "5-1", "5-2",   "5-3"};
  EXPECT_EQ(ListedCodes(), leaves);
  // The request body plays no part: an empty root, an Accounts list and a malformed "<" all give
  // the same reply.
  for (const std::string request : {"<r/>", "<r><Accounts><Account><acccode>1</acccode></Account></Accounts></r>", "<"}) {
    EXPECT_EQ(client_.Call("/GetOpeningBalances", request), reply) << request;
  }
}

TEST_F(OpeningBalancesTest, AnAccountThatGainsAChildDropsOutAndKeepsItsBalances) {
  // /CreateAccount takes the parent's id in pcode, not its code, so the id is looked up first.
  const std::string id = QueryRows(folder_.DatabaseFile(), "select id from accmain where acccode = '1-1'").at(0).at(0);
  ASSERT_EQ(client_.Call("/CreateAccount", "<r><name>Till</name><description>d</description><pcode>" + id + "</pcode></r>"),
            xml::kSuccessFixed);
  // The new child is coded 1-1-1. Its parent leaves the list but keeps 2500.00, and the child
  // starts at zero.
  const std::vector<std::string> codes = ListedCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "1-1"), 0);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "1-1-1"), 1);
  EXPECT_EQ(Balances("1-1"), (TRows{{"2500.00", "0.00"}}));
  EXPECT_EQ(Balances("1-1-1"), (TRows{{"0.00", "0.00"}}));
}

TEST_F(OpeningBalancesTest, UpdatesTheAccountsSent) {
  struct TCase {
    const char* Name;
    std::string Request;
    std::vector<std::pair<std::string, TRows>> Expected;
  };
  // The cases run in order against one database and check only the accounts they name. In the
  // third case, 5-2 stays at zero because it sits in an Other element, while both Accounts groups
  // are applied.
  const std::vector<TCase> cases = {
      {"two accounts, amounts converted by the database",
       Update(Item("1-1", "150.5", "0") + Item("2-2", "0", "75")),
       {{"1-1", {{"150.50", "0.00"}}}, {"2-2", {{"0.00", "75.00"}}}}},
      {"the later item for the same account wins",
       Update(Item("4-1", "1", "2") + Item("4-1", "3", "4")), {{"4-1", {{"3.00", "4.00"}}}}},
      {"two groups, other items skipped",
       "<r><Accounts>" + Item("5-1", "10", "0") + "<Other><acccode>5-2</acccode><opendb>9</opendb><opencr>9</opencr></Other>"
       "</Accounts><Accounts>" + Item("5-3", "0", "20") + "</Accounts></r>",
       {{"5-1", {{"10.00", "0.00"}}}, {"5-2", {{"0.00", "0.00"}}}, {"5-3", {{"0.00", "20.00"}}}}},
      {"an account with children is set although it is not listed",
       Update(Item("1-3", "7", "8")), {{"1-3", {{"7.00", "8.00"}}}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(client_.Call("/UpdateOpeningBalances", c.Request), kUpdated);
    for (const auto& [code, rows] : c.Expected) EXPECT_EQ(Balances(code), rows) << code;
  }
}

TEST_F(OpeningBalancesTest, RequestsThatChangeNothing) {
  const TRows before = AllBalances();
  // These are three requests with nothing to change: no Accounts, an empty Accounts, and a code
  // matching no account. Each still reports success.
  for (const std::string& request : std::vector<std::string>{"<r/>", "<r><Accounts/></r>", Update(Item("9-9-9", "1", "1"))}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(client_.Call("/UpdateOpeningBalances", request), kUpdated);
  }
  EXPECT_EQ(AllBalances(), before);
}

TEST_F(OpeningBalancesTest, AFailingItemRollsBackTheItemsBeforeIt) {
  const std::string first = Item("1-1", "1", "1");
  // Each request starts with a valid item for 1-1 followed by a bad one: a missing or empty
  // opencr, a missing acccode, a non-numeric or too-large amount, an element in place of text, or
  // an unclosed document.
  const std::vector<std::string> requests = {
      Update(first + "<Account><acccode>1-2</acccode><opendb>5</opendb></Account>"),
      Update(first + "<Account><acccode>1-2</acccode><opendb>5</opendb><opencr/></Account>"),
      Update(first + "<Account><opendb>5</opendb><opencr>5</opencr></Account>"),
      Update(first + Item("1-2", "five", "0")),
      Update(first + Item("1-2", "1e40", "0")),
      Update(first + "<Account><acccode>1-2</acccode><opendb><x>1</x></opendb><opencr>0</opencr></Account>"),
      "<r><Accounts>" + first,
  };
  const TRows before = AllBalances();
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    // An empty reply marks the failure, and the unchanged snapshot shows that the 1-1 item did not
    // persist either.
    EXPECT_EQ(client_.Call("/UpdateOpeningBalances", request), "");
  }
  EXPECT_EQ(AllBalances(), before);
}

TEST(OpeningBalancesTopLevelTest, WithoutTheDemoChartEveryTopLevelAccountIsALeaf) {
  TProgramFolder folder;
  TProcessorClient client(folder.DatabaseFile());
  std::string expected = "<OpeningBalances><isSuccess>1</isSuccess><Accounts>";
  int n = 1;
  // Without the demo chart, the accounts are coded 1 to 5, and each is named after its own type.
  for (const char* name : {"Assets", "Liabilities", "Equity", "Income", "Expenses"}) {
    expected += "<Account><acccode>" + std::to_string(n++) + "</acccode><accname>" + name + "</accname><acctype>" + name +
                "</acctype><opendb>0.00</opendb><opencr>0.00</opencr></Account>";
  }
  EXPECT_EQ(client.Call("/GetOpeningBalances", ""), expected + "</Accounts></OpeningBalances>");
  // Even with no accounts at all, the reply reports success with an empty Accounts element.
  ExecuteSql(folder.DatabaseFile(), "delete from accmain");
  EXPECT_EQ(client.Call("/GetOpeningBalances", ""),
            "<OpeningBalances><isSuccess>1</isSuccess><Accounts></Accounts></OpeningBalances>");
}



// The same update and list go through the running server within a logged-in session, and the
// listing shows the new debit on 5-1.
TEST(OpeningBalancesServiceTest, UpdateAndListOverTls) {
  TProgramFolder folder(true);
  TServerFixture server(folder.Home());
  server.Start();
  const std::string session = ServiceLogin(server, kAdminUser, kAdminPassword);
  EXPECT_EQ(server.Post("/UpdateOpeningBalances", InSession(session, "<Accounts>" + Item("5-1", "99.99", "0") + "</Accounts>"))
                .Body,
            kUpdated);
  EXPECT_NE(server.Post("/GetOpeningBalances", InSession(session, "")).Body.find(
                "<Account><acccode>5-1</acccode><accname>Rent</accname><acctype>Expenses</acctype><opendb>99.99</opendb>"
                "<opencr>0.00</opencr></Account>"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::test
