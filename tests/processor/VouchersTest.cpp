// Creating and rewriting vouchers of the three kinds through a real processor on a real database
// file: rows stored, replies, the kinds' failure roots, and that a failure leaves nothing behind.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/StartTogether.h"

namespace qv::test {
namespace {

// Describes one voucher kind: its two request paths, the root names of its failure replies, its
// master, detail and generator names, and how its amounts are sent and stored.
struct TKindCase {
  std::string Name;
  std::string CreatePath, ModifyPath;
  std::string CreateRoot, ModifyRoot;
  std::string Master, Detail, Generator;
  std::vector<std::string> AmountElements;  // request elements, in column order
  std::string AmountColumns;                // the detail table's amount columns
};

// The three kinds under test. Only the journal kind has two amount elements and two amount
// columns.
const TKindCase kKinds[] = {
    {"Debit", "/CreateDebitVoucher", "/ModifyDebitVoucher", "CreateDebitvoucherReply", "ModifyDebitvoucherReply",
     "dvmaster", "dvdetail", "dvmaster_ID", {"amount"}, "debit"},
    {"Credit", "/CreateCreditVoucher", "/ModifyCreditVoucher", "CreateCreditvoucherReply", "ModifyCreditvoucherReply",
     "cvmaster", "cvdetail", "cvmaster_ID", {"amount"}, "credit"},
    // The journal modification answers a failure with the debit modification's root.
    {"Journal", "/CreateJournalVoucher", "/ModifyJournalVoucher", "CreateJournalvoucherReply",
     "ModifyDebitvoucherReply", "jvmaster", "jvdetail", "jvmaster_ID", {"amountdb", "amountcr"}, "debit, credit"},
};

// Test names and messages show the kind by its name.
void PrintTo(const TKindCase& kind, std::ostream* out) { *out << kind.Name; }

// A line of the kind: a debit voucher sends the debit as "amount", a credit voucher the credit,
// a journal voucher both. An empty amount leaves its element out; acccode "" leaves it out too.
struct TLine {
  // Both amounts are always given. AmountsOf picks the one or two that the kind actually sends.
  std::string AccCode, Description, Debit, Credit;
};

// An empty value drops the element entirely, so "" tests a missing element, not an empty one.
std::string Element(const std::string& name, const std::string& value) {
  return value.empty() ? "" : "<" + name + ">" + value + "</" + name + ">";
}

// Two amount elements mean a journal voucher, which gets both amounts. Otherwise the kind's single
// column chooses one. For example, a credit kind with debit "10.00" and credit "1.00" sends only
// "1.00".
std::vector<std::string> AmountsOf(const TKindCase& kind, const std::string& debit, const std::string& credit) {
  if (kind.AmountElements.size() == 2) return {debit, credit};
  return {kind.AmountColumns == "debit" ? debit : credit};
}

// Elements are emitted in the order acccode, description, then the amounts in AmountElements
// order.
std::string LineXml(const TKindCase& kind, const TLine& line) {
  std::string xml = "<detail>" + Element("acccode", line.AccCode) + Element("description", line.Description);
  const auto amounts = AmountsOf(kind, line.Debit, line.Credit);
  for (std::size_t i = 0; i < amounts.size(); ++i) xml += Element(kind.AmountElements[i], amounts[i]);
  return xml + "</detail>";
}

// Wraps the lines in a single details group.
std::string DetailsXml(const TKindCase& kind, const std::vector<TLine>& lines) {
  std::string xml = "<details>";
  for (const TLine& l : lines) xml += LineXml(kind, l);
  return xml + "</details>";
}

// The stored form of a line: acccode, description, then the kind's amount column(s).
std::vector<std::string> StoredLine(const TKindCase& kind, const TLine& line) {
  // The row order matches the Lines() query: acccode, description, then AmountColumns. Expected
  // amounts must therefore be written in stored form, such as "12.50".
  std::vector<std::string> row{line.AccCode, line.Description};
  for (const std::string& a : AmountsOf(kind, line.Debit, line.Credit)) row.push_back(a);
  return row;
}

// Converts each line with StoredLine, keeping the order of the given lines.
TRows StoredLines(const TKindCase& kind, const std::vector<TLine>& lines) {
  TRows rows;
  for (const TLine& l : lines) rows.push_back(StoredLine(kind, l));
  return rows;
}

// A failure reply: the given root with exactly "isSuccess" 0 and a non-empty "error".
void ExpectFailure(const std::string& reply, const std::string& root) {
  // ASSERT_FALSE leaves the helper on an empty reply, before the reply is parsed.
  ASSERT_FALSE(reply.empty());
  xml::TRequestDocument doc(reply);
  // The root name is converted to std::string so that it can be compared with the expected text.
  EXPECT_EQ(doc.Root().name(), root) << reply;
  pugi::xml_node first = doc.Root().first_child();
  EXPECT_STREQ(first.name(), "isSuccess");
  EXPECT_STREQ(first.child_value(), "0");
  // error must be the second child, and nothing may follow it.
  pugi::xml_node error = first.next_sibling();
  EXPECT_STREQ(error.name(), "error");
  EXPECT_NE(std::string(error.child_value()), "");
  EXPECT_FALSE(error.next_sibling()) << reply;
}

// Each TEST_P below runs once per entry in kKinds, so three times.
class VoucherKindTest : public ::testing::TestWithParam<TKindCase> {
 protected:
  const TKindCase& Kind() const { return GetParam(); }

  // Element drops an empty date or description, so "" sends no element at all.
  std::string Create(const std::string& date, const std::string& description, const std::string& body) {
    return client_.Call(Kind().CreatePath, "<CreateVoucher><sessionid>s</sessionid>" + Element("date", date) +
                                              Element("description", description) + body + "</CreateVoucher>");
  }
  // Unlike Create, this request carries no sessionid element.
  std::string Modify(const std::string& number, const std::string& date, const std::string& description,
                     const std::string& body) {
    return client_.Call(Kind().ModifyPath, "<ModifyVoucher>" + Element("date", date) + Element("voucherno", number) +
                                              Element("description", description) + body + "</ModifyVoucher>");
  }
  // The generator's current value: the number the last creation drew.
  std::string LastNumber() {
    // In Firebird, gen_id with an increment of 0 reads the generator without advancing it, and
    // rdb$database has exactly one row.
    return QueryRows(Db(), "select gen_id(" + Kind().Generator + ", 0) from rdb$database").at(0).at(0);
  }
  // This predicts the next creation's number. It assumes the generator steps by one and that
  // nothing else creates a voucher in between. stoll throws if the value is not numeric.
  std::string NextNumber() { return std::to_string(std::stoll(LastNumber()) + 1); }
  TRows Master(const std::string& number) {
    return QueryRows(Db(), "select voucherno, voucherdate, description from " + Kind().Master + " where voucherno = ?",
                     {number});
  }
  // Ordering by rdb$db_key gives the rows in the order they were stored, which the tests compare
  // with the order of the request.
  TRows Lines(const std::string& number) {
    return QueryRows(Db(), "select acccode, description, " + Kind().AmountColumns + " from " + Kind().Detail +
                               " where voucherno = ? order by rdb$db_key",
                     {number});
  }
  // Returns the table's row count as text, for before-and-after comparisons.
  std::string CountOf(const std::string& table) {
    return QueryRows(Db(), "select count(*) from " + table).at(0).at(0);
  }
  std::filesystem::path Db() const { return folder_.DatabaseFile(); }

  // A voucher of three lines, created through the operation; returns its number.
  std::string CreateThreeLineVoucher() {
    // The number is read before the creation, while it is still the predicted next one.
    const std::string number = NextNumber();
    EXPECT_EQ(Create("2026-03-01", "Original", DetailsXml(Kind(), kOriginalLines)), xml::kSuccessFixed);
    return number;
  }
  // The original lines carry both amounts, so the same three lines work for every kind.
  const std::vector<TLine> kOriginalLines = {{"1-1", "first", "10.00", "1.00"},
                                             {"5-1", "second", "20.00", "2.00"},
                                             {"4-1", "third", "30.00", "3.00"}};

  // folder_ must precede client_ because client_'s initialiser uses folder_.
  TProgramFolder folder_{true};
  TProcessorClient client_{folder_.DatabaseFile()};
};

TEST_P(VoucherKindTest, CreateStoresEveryDetailsGroupInDocumentOrder) {
  const std::string number = NextNumber();
  // Other elements are ignored at every level, "detail" outside "details" included.
  const std::string body = "<details>" + LineXml(Kind(), {"1-1", "one", "12.5", "0.75"}) + "<note>x</note>" +
                           LineXml(Kind(), {"1-2", "two", "3", "4"}) + "</details>" +
                           "<other>" + LineXml(Kind(), {"9-9", "not a line", "1", "1"}) + "</other>" +
                           DetailsXml(Kind(), {{"5-1", "three", "-7.25", "100"}});
  EXPECT_EQ(Create("2026-03-04", "Two groups", body), xml::kSuccessFixed);

  EXPECT_EQ(Master(number), (TRows{{number, "2026-03-04", "Two groups"}}));
  // The stored amounts are normalised to two decimals. For example, "12.5" becomes "12.50", "3"
  // becomes "3.00" and "100" becomes "100.00".
  EXPECT_EQ(Lines(number), StoredLines(Kind(), {{"1-1", "one", "12.50", "0.75"},
                                                {"1-2", "two", "3.00", "4.00"},
                                                {"5-1", "three", "-7.25", "100.00"}}));
}

TEST_P(VoucherKindTest, CreateWithoutLinesStoresTheMasterOnly) {
  // Both having no details element and having only empty groups create a master with no lines. The
  // empty description is left out of the request.
  for (const std::string body : {"", "<details></details><details/>"}) {
    SCOPED_TRACE(body);
    const std::string number = NextNumber();
    EXPECT_EQ(Create("2026-03-05", "", body), xml::kSuccessFixed);
    EXPECT_EQ(Master(number), (TRows{{number, "2026-03-05", ""}}));  // description defaults to ""
    EXPECT_TRUE(Lines(number).empty());
  }
}

TEST_P(VoucherKindTest, MissingOrEmptyAmountAndDescriptionStoreDefaults) {
  const std::string number = NextNumber();
  // The second line has an empty description element and empty amount elements, while the first
  // line has none of them at all.
  std::string emptyAmounts = "<detail><acccode>1-2</acccode><description/>";
  for (const std::string& e : Kind().AmountElements) emptyAmounts += "<" + e + "></" + e + ">";
  emptyAmounts += "</detail>";
  EXPECT_EQ(Create("2026-03-06", "Defaults", "<details><detail><acccode>1-1</acccode></detail>" + emptyAmounts +
                                                 "</details>"),
            xml::kSuccessFixed);
  // Both forms store an empty description and 0.00 amounts.
  EXPECT_EQ(Lines(number), StoredLines(Kind(), {{"1-1", "", "0.00", "0.00"}, {"1-2", "", "0.00", "0.00"}}));
}

TEST_P(VoucherKindTest, FailedCreationStoresNothingAndUsesUpItsNumber) {
  const std::string failedNumber = NextNumber();
  // The row counts are taken before the failing creation, so that any leftover rows would show.
  const std::string masters = CountOf(Kind().Master), lines = CountOf(Kind().Detail);
  // The second line has no account code: the first line and the master are undone too.
  const std::string reply = Create("2026-03-07", "Broken", DetailsXml(Kind(), {{"1-1", "ok", "1", "1"},
                                                                               {"", "no code", "2", "2"},
                                                                               {"1-2", "after", "3", "3"}}));
  ExpectFailure(reply, Kind().CreateRoot);
  // The failure message mentions acccode, the element that was missing.
  EXPECT_NE(reply.find("acccode"), std::string::npos) << reply;
  EXPECT_EQ(CountOf(Kind().Master), masters);
  EXPECT_EQ(CountOf(Kind().Detail), lines);
  // The generator still reads failedNumber, so the failed creation drew a number and did not give
  // it back.
  EXPECT_EQ(LastNumber(), failedNumber);

  // The next creation shows the gap.
  const std::string next = std::to_string(std::stoll(failedNumber) + 1);
  // The next creation takes failedNumber + 1, and failedNumber itself never gets a master row.
  EXPECT_EQ(Create("2026-03-07", "Next", DetailsXml(Kind(), {{"1-1", "ok", "1", "1"}})), xml::kSuccessFixed);
  EXPECT_EQ(Master(next), (TRows{{next, "2026-03-07", "Next"}}));
  EXPECT_TRUE(Master(failedNumber).empty());
}

TEST_P(VoucherKindTest, CreationFailuresAnswerWithTheKindsRoot) {
  const std::string oneLine = DetailsXml(Kind(), {{"1-1", "line", "1", "1"}});
  struct TCase { std::string Name, Request; };
  // Each case must fail with the kind's creation root. A 101-character description is too long to
  // store.
  const TCase cases[] = {
      {"not well-formed", "<CreateVoucher><date>2026-03-01</date>"},
      {"no date", "<CreateVoucher><description>x</description>" + oneLine + "</CreateVoucher>"},
      {"empty date", "<CreateVoucher><date/>" + oneLine + "</CreateVoucher>"},
      {"date with elements", "<CreateVoucher><date><d>1</d></date>" + oneLine + "</CreateVoucher>"},
      {"date not convertible", "<CreateVoucher><date>2026-13-45</date>" + oneLine + "</CreateVoucher>"},
      {"amount not convertible",
       "<CreateVoucher><date>2026-03-01</date>" + DetailsXml(Kind(), {{"1-1", "line", "12x", "12x"}}) + "</CreateVoucher>"},
      {"description too long",
       "<CreateVoucher><date>2026-03-01</date><description>" + std::string(101, 'd') + "</description></CreateVoucher>"},
  };
  const std::string masters = CountOf(Kind().Master), lines = CountOf(Kind().Detail);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectFailure(client_.Call(Kind().CreatePath, c.Request), Kind().CreateRoot);
  }
  // None of the seven failed requests may leave a master row or a detail line behind.
  EXPECT_EQ(CountOf(Kind().Master), masters);
  EXPECT_EQ(CountOf(Kind().Detail), lines);
}

TEST_P(VoucherKindTest, ModificationReplacesDateDescriptionAndAllLines) {
  const std::string number = CreateThreeLineVoucher();
  // The generator's value is noted before the modification so it can be checked afterwards.
  const std::string generator = LastNumber();
  const std::vector<TLine> lines = {{"2-1-1", "new one", "5.5", "6.5"}, {"1-1", "new two", "7", "8"}};
  EXPECT_EQ(Modify(number, "2026-04-30", "Changed", DetailsXml(Kind(), lines)), xml::kSuccessFixed);

  EXPECT_EQ(Master(number), (TRows{{number, "2026-04-30", "Changed"}}));
  // All three original lines are replaced by the two new ones, with amounts normalised, for
  // example "5.5" to "5.50".
  EXPECT_EQ(Lines(number), StoredLines(Kind(), {{"2-1-1", "new one", "5.50", "6.50"}, {"1-1", "new two", "7.00", "8.00"}}));
  // No generator is touched: the next creation gets the number it would have got anyway.
  EXPECT_EQ(LastNumber(), generator);
  const std::string next = NextNumber();
  // The creation after the modification receives NextNumber(), so the modification did not advance
  // the generator.
  EXPECT_EQ(Create("2026-05-01", "After", ""), xml::kSuccessFixed);
  EXPECT_EQ(Master(next).size(), 1u);
}

TEST_P(VoucherKindTest, ModificationWithoutLinesLeavesTheVoucherWithoutLines) {
  const std::string number = CreateThreeLineVoucher();
  // An empty details group deletes every line while the master is updated.
  EXPECT_EQ(Modify(number, "2026-04-01", "", "<details/>"), xml::kSuccessFixed);
  EXPECT_EQ(Master(number), (TRows{{number, "2026-04-01", ""}}));
  EXPECT_TRUE(Lines(number).empty());
}

TEST_P(VoucherKindTest, FailedModificationLeavesTheVoucherExactlyAsItWas) {
  const std::string number = CreateThreeLineVoucher();
  // Master and lines are captured once and then compared after each failing case below.
  const TRows master = Master(number), lines = Lines(number);
  ASSERT_EQ(lines.size(), 3u);

  struct TCase { std::string Name, Request; };
  const std::string good = LineXml(Kind(), {"1-1", "a", "1", "1"}) + LineXml(Kind(), {"1-2", "b", "2", "2"});
  const std::string head = "<m><date>2026-06-01</date><voucherno>" + number + "</voucherno><description>New</description>";
  // Some cases fail only at the third line, one of them inside a second details group. The first
  // two lines, already accepted by then, must not survive either.
  const TCase cases[] = {
      {"third line without acccode", head + "<details>" + good + LineXml(Kind(), {"", "c", "3", "3"}) + "</details></m>"},
      {"third line with a bad amount", head + "<details>" + good + LineXml(Kind(), {"4-1", "c", "abc", "abc"}) +
                                           "</details></m>"},
      {"third line in a second group", head + "<details>" + good + "</details><details>" +
                                           LineXml(Kind(), {"", "c", "3", "3"}) + "</details></m>"},
      {"date not convertible", "<m><date>31.31.2026</date><voucherno>" + number + "</voucherno></m>"},
      {"voucherno not convertible", "<m><date>2026-06-01</date><voucherno>abc</voucherno></m>"},
      {"no voucherno", "<m><date>2026-06-01</date>" + DetailsXml(Kind(), {{"1-1", "a", "1", "1"}}) + "</m>"},
      {"no date", "<m><voucherno>" + number + "</voucherno></m>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectFailure(client_.Call(Kind().ModifyPath, c.Request), Kind().ModifyRoot);
    // The comparison is made after each case, so every failure must leave the voucher unchanged,
    // not just the last one.
    EXPECT_EQ(Master(number), master);
    EXPECT_EQ(Lines(number), lines);
  }
}

// The detail table refers to its master: lines for a number without a master row are refused
// with the database's message. Without lines there is nothing to refuse and nothing changes.
TEST_P(VoucherKindTest, ModificationOfAnUnknownNumber) {
  // 999999 is taken to be a number that no voucher in this database uses.
  const std::string unknown = "999999";
  ExpectFailure(Modify(unknown, "2026-06-01", "Ghost", DetailsXml(Kind(), {{"1-1", "a", "1", "1"}})), Kind().ModifyRoot);
  EXPECT_TRUE(Lines(unknown).empty());

  // Without lines, the modification succeeds and still creates no master row for the unknown
  // number.
  EXPECT_EQ(Modify(unknown, "2026-06-01", "Ghost", ""), xml::kSuccessFixed);
  EXPECT_TRUE(Master(unknown).empty());
}

// The kind's Name becomes the test name suffix, for example ".../Debit".
INSTANTIATE_TEST_SUITE_P(Kinds, VoucherKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return info.param.Name; });

// Debits of 100 against credits of 40 do not balance, yet creation succeeds and stores both lines
// unchanged.
TEST(JournalVoucherTest, UnbalancedJournalIsStoredAsSent) {
  TProgramFolder folder(true);
  TProcessorClient client(folder.DatabaseFile());
  EXPECT_EQ(client.Call("/CreateJournalVoucher",
                        "<r><date>2026-03-09</date><description>Unbalanced</description><details>"
                        "<detail><acccode>5-1</acccode><amountdb>100</amountdb></detail>"
                        "<detail><acccode>1-1</acccode><amountcr>40</amountcr></detail>"
                        "</details></r>"),
            xml::kSuccessFixed);
  // The voucher is found by its description, and its lines are returned in stored order.
  const TRows rows = QueryRows(folder.DatabaseFile(),
                               "select d.acccode, d.debit, d.credit from jvmaster m join jvdetail d on d.voucherno = m.voucherno "
                               "where m.description = 'Unbalanced' order by d.rdb$db_key");
  EXPECT_EQ(rows, (TRows{{"5-1", "100.00", "0.00"}, {"1-1", "0.00", "40.00"}}));
}

TEST(ConcurrentVoucherTest, SixteenClientsGetDistinctNumbersAndCompleteVouchers) {
  constexpr int kClients = 16, kEach = 5, kLines = 3;
  TProgramFolder folder(true);
  TProcessorClient client(folder.DatabaseFile(), kClients);
  // The debit generator's value before the clients start, used below to predict the full range of
  // numbers.
  const long long before = std::stoll(QueryRows(folder.DatabaseFile(), "select gen_id(dvmaster_ID, 0) from rdb$database")[0][0]);

  std::vector<std::vector<std::string>> acknowledged(kClients);
  RunTogether(kClients, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string tag = "c" + std::to_string(t) + "-" + std::to_string(i);
      std::string request = "<r><date>2026-07-01</date><description>" + tag + "</description><details>";
      for (int k = 0; k < kLines; ++k) {
        // Line k gets amount k + 1, so each voucher's lines are 1, 2 and 3, and their descriptions
        // end in "-0", "-1" and "-2".
        request += "<detail><acccode>1-1</acccode><description>" + tag + "-" + std::to_string(k) +
                   "</description><amount>" + std::to_string(k + 1) + "</amount></detail>";
      }
      // Only voucher tags that got the fixed success reply are recorded.
      if (client.Call("/CreateDebitVoucher", request + "</details></r>") == xml::kSuccessFixed) {
        acknowledged[t].push_back(tag);
      }
    }
  });

  std::set<std::string> numbers;
  std::size_t count = 0;
  for (const auto& tags : acknowledged) {
    for (const std::string& tag : tags) {
      ++count;
      const TRows master = QueryRows(folder.DatabaseFile(), "select voucherno from dvmaster where description = ?", {tag});
      ASSERT_EQ(master.size(), 1u) << tag;
      numbers.insert(master[0][0]);
      const TRows lines = QueryRows(folder.DatabaseFile(),
                                    "select description, debit from dvdetail where voucherno = ? order by description",
                                    {master[0][0]});
      // Sorting by description makes the line order independent of storage order.
      EXPECT_EQ(lines, (TRows{{tag + "-0", "1.00"}, {tag + "-1", "2.00"}, {tag + "-2", "3.00"}})) << tag;
    }
  }
  // 16 × 5 = 80 acknowledgements means every creation succeeded.
  EXPECT_EQ(count, std::size_t{kClients * kEach});
  EXPECT_EQ(numbers.size(), count);
  // With no failure, the numbers handed out are exactly the next ones in line.
  std::set<std::string> expected;
  // For example, with before = 7 the expected numbers are 8 to 87, all 80 of them.
  for (long long n = before + 1; n <= before + kClients * kEach; ++n) expected.insert(std::to_string(n));
  EXPECT_EQ(numbers, expected);
}

}  // namespace
}  // namespace qv::test
