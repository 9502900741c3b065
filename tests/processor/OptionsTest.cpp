// The options store against a real database made by setup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

namespace qv::test {
namespace {

// The reply every successful /ModifyOptions gives, whatever options it stored; each failing call
// in these tests answers the empty string instead.
constexpr const char* kModified = "<ModifyOptionsReply><isSuccess>1</isSuccess></ModifyOptionsReply>";
// The /GetOptions list for the demo database: one element per registery row, named by rkey and
// holding rvalue, after isSuccess.
constexpr const char* kDemoOptions =
    "<GetOptionsReply><isSuccess>1</isSuccess><accreceiveable>1-3</accreceiveable><accpayable>2-1</accpayable>"
    "</GetOptionsReply>";

// Each test gets its own program folder and a processor client on that folder's database file;
// folder_ is declared first so it is built before client_ reads its DatabaseFile().
class OptionsTest : public ::testing::Test {
 protected:
  // Reads the pairs straight from the table, below the processor, so a test can compare them
  // before and after a request.
  TRows Stored() { return QueryRows(folder_.DatabaseFile(), "select rkey, rvalue from registery"); }

  TProgramFolder folder_{true};
  TProcessorClient client_{folder_.DatabaseFile()};
};

// The request body is never read: empty, unrelated, option-shaped and malformed bodies all give
// the same demo list.
TEST_F(OptionsTest, GetOptionsListsEveryPairAndIgnoresTheRequest) {
  for (const std::string request : {"", "<r/>", "<r><Options><x>1</x></Options></r>", "<<<"}) {
    EXPECT_EQ(client_.Call("/GetOptions", request), kDemoOptions) << request;
  }
}

// With no rows the reply still carries isSuccess, which keeps an empty list apart from the empty
// failure reply.
TEST_F(OptionsTest, EmptyTableGivesIsSuccessAlone) {
  ExecuteSql(folder_.DatabaseFile(), "delete from registery");
  EXPECT_EQ(client_.Call("/GetOptions", ""), "<GetOptionsReply><isSuccess>1</isSuccess></GetOptionsReply>");
}

// Each case runs on the table the previous case left, so passing shows a modify replaces every row
// rather than merging: after "two keys", the next case lists only a, b and c.
TEST_F(OptionsTest, ModifyOptionsRoundTrips) {
  struct TCase {
    const char* Name;
    std::string Request;
    std::string Reply;  // the children of GetOptionsReply after isSuccess
  };
  // Several Options groups are joined in document order, and elements outside them are skipped. An
  // isSuccess key and a repeated key are stored as ordinary rows. Escaped markup stays escaped,
  // non-ASCII text comes back as a numeric character reference, and text of white space alone is
  // kept.
  const std::vector<TCase> cases = {
      {"two keys", "<r><Options><accpayable>2-2</accpayable><accreceiveable>1-4</accreceiveable></Options></r>",
       "<accpayable>2-2</accpayable><accreceiveable>1-4</accreceiveable>"},
      {"empty values, both spellings", "<r><Options><a/><b></b><c>3</c></Options></r>", "<a></a><b></b><c>3</c>"},
      {"two groups, the first one first; other elements ignored",
       "<r><Options><one>1</one></Options><sessionid>s</sessionid><Other><x>9</x></Other>"
       "<Options><two>2</two><three>3</three></Options></r>",
       "<one>1</one><two>2</two><three>3</three>"},
      {"a key named isSuccess", "<r><Options><isSuccess>yes</isSuccess></Options></r>", "<isSuccess>yes</isSuccess>"},
      {"a key sent twice", "<r><Options><k>1</k><k>2</k></Options></r>", "<k>1</k><k>2</k>"},
      {"markup and non-ASCII values",
       "<r><Options><note>a &lt; b &amp; c</note><name>Caf\xC3\xA9</name></Options></r>",
       "<note>a &lt; b &amp; c</note><name>Caf&#233;</name>"},
      {"white space alone is a value", "<r><Options><sp> </sp><tab>\t</tab></Options></r>", "<sp> </sp><tab>\t</tab>"},
      {"no Options group empties the table", "<r><accpayable>2-1</accpayable></r>", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(client_.Call("/ModifyOptions", c.Request), kModified);
    EXPECT_EQ(client_.Call("/GetOptions", ""),
              "<GetOptionsReply><isSuccess>1</isSuccess>" + c.Reply + "</GetOptionsReply>");
  }
}

// The empty element is read back as the empty text through the raw table query, not through
// /GetOptions.
TEST_F(OptionsTest, AnEmptyOptionIsStoredAsTheEmptyText) {
  ASSERT_EQ(client_.Call("/ModifyOptions", "<r><Options><blank/></Options></r>"), kModified);
  EXPECT_EQ(Stored(), (TRows{{"blank", ""}}));
}

// Each request sends a valid option before a bad one; the empty reply together with unchanged rows
// shows nothing is written, not even the options before the failing one.
TEST_F(OptionsTest, FailingModifyOptionsKeepsTheOldOptions) {
  const std::vector<std::string> requests = {
      "<r><Options><good>1</good><bad><inner>2</inner></bad></Options></r>",  // an option holding elements
      "<r><Options><good>1</good><bad>a<!-- c -->b</bad></Options></r>",     // a text split in two
      "<r><Options><good>1</good><bad>a<![CDATA[b]]></bad></Options></r>",   // text and a CDATA section
      "<r><Options><good>1</good></Options>",                                // not well-formed
      "<r><Options><good>1</good><" + std::string(300, 'k') + ">x</" + std::string(300, 'k') + "></Options></r>",
      // replies are ASCII and a name cannot hold a character reference: such a key could never be listed
      "<r><Options><good>1</good><s\xC3\xB8k>1</s\xC3\xB8k></Options></r>",
  };
  const TRows before = Stored();
  // The demo database holds two pairs, so the comparison below has rows that a partial write would
  // change.
  ASSERT_EQ(before.size(), 2u);
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 80));
    EXPECT_EQ(client_.Call("/ModifyOptions", request), "");
    EXPECT_EQ(Stored(), before);
  }
  EXPECT_EQ(client_.Call("/GetOptions", ""), kDemoOptions);
}

// Keys written by SQL skip ModifyOptions's checks; one such key makes the whole /GetOptions reply
// empty, although the "fine" row is valid.
TEST_F(OptionsTest, AStoredKeyThatIsNoXmlNameFailsTheWholeList) {
  for (const std::string key : {"has blank", "1st", "", "a<b", "a&b", "-dash", "x\"y", "s\xC3\xB8k"}) {
    SCOPED_TRACE(key);
    ExecuteSql(folder_.DatabaseFile(), "delete from registery");
    ExecuteSql(folder_.DatabaseFile(), "insert into registery (rkey, rvalue) values ('fine', '1')");
    // Passed as a bound parameter, so quotes, markup characters and the empty key reach the table
    // unchanged.
    ExecuteSql(folder_.DatabaseFile(), "insert into registery (rkey, rvalue) values (?, 'v')", {key});
    EXPECT_EQ(client_.Call("/GetOptions", ""), "");
  }
}



// The same round trip through the started server, with a session from an admin login.
TEST(OptionsServiceTest, RoundTripOverTls) {
  TProgramFolder folder(true);
  TServerFixture server(folder.Home());
  server.Start();
  const std::string session = ServiceLogin(server, kAdminUser, kAdminPassword);
  EXPECT_EQ(server.Post("/GetOptions", InSession(session, "")).Body, kDemoOptions);
  EXPECT_EQ(server.Post("/ModifyOptions",
                        InSession(session, "<Options><accpayable>2-2</accpayable><empty/></Options>"
                                           "<Options><isSuccess>0</isSuccess></Options>"))
                .Body,
            kModified);
  EXPECT_EQ(server.Post("/GetOptions", InSession(session, "")).Body,
            "<GetOptionsReply><isSuccess>1</isSuccess><accpayable>2-2</accpayable><empty></empty>"
            "<isSuccess>0</isSuccess></GetOptionsReply>");
}

}  // namespace
}  // namespace qv::test
