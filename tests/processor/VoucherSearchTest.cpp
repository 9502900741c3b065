// Searching and fetching vouchers through a real processor on a real database file: filters,
// totals, the six comparisons, and the empty reply for everything that is not a valid request.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"

namespace qv::test {
namespace {

// Vouchers of March 2030, away from the demonstration vouchers of 2026:
//   dv Alpha 03-01: 1-1 100.00, 5-1 50.25  (total 150.25)
//   dv Beta  03-15: 5-2 200                (total 200.00)
//   dv Gamma 03-31: 1-1 10, 9-9 0          (total 10.00; 9-9 is no account)
//   dv Empty 03-10: no lines
//   cv Delta 03-05: 4-1 75, 4-2 25         (total 100.00)
//   jv Kappa 03-20: 5-3 30/0, 2-1-2 0/12   (total of debits 30.00)
class VoucherSearchTest : public ::testing::Test {
 protected:
  // Creates the six March 2030 vouchers in this order through the processor's own creation paths.
  // Each call also records the voucher's number under its description, so the tests can name
  // vouchers by description.
  void SetUp() override {
    Create("/CreateDebitVoucher", "2030-03-01", "Alpha",
           "<detail><acccode>1-1</acccode><description>cash</description><amount>100</amount></detail>"
           "<detail><acccode>5-1</acccode><description>rent</description><amount>50.25</amount></detail>");
    Create("/CreateDebitVoucher", "2030-03-15", "Beta", "<detail><acccode>5-2</acccode><amount>200</amount></detail>");
    Create("/CreateDebitVoucher", "2030-03-31", "Gamma",
           "<detail><acccode>1-1</acccode><amount>10</amount></detail>"
           "<detail><acccode>9-9</acccode><description>no account</description></detail>");
    Create("/CreateDebitVoucher", "2030-03-10", "Empty", "");
    Create("/CreateCreditVoucher", "2030-03-05", "Delta",
           "<detail><acccode>4-1</acccode><amount>75</amount></detail>"
           "<detail><acccode>4-2</acccode><description>fees</description><amount>25</amount></detail>");
    Create("/CreateJournalVoucher", "2030-03-20", "Kappa",
           "<detail><acccode>5-3</acccode><description>power</description><amountdb>30</amountdb></detail>"
           "<detail><acccode>2-1-2</acccode><amountcr>12</amountcr></detail>");
  }

  // Sends one creation request and reads back the number the database gave the voucher. ASSERT_EQ
  // only leaves this helper, so a failed creation records no number, and a later No() for it
  // throws.
  void Create(const std::string& path, const std::string& date, const std::string& description,
              const std::string& lines) {
    ASSERT_EQ(client_.Call(path, "<r><date>" + date + "</date><description>" + description +
                                     "</description><details>" + lines + "</details></r>"),
              xml::kSuccessFixed);
    // Any path other than the debit and credit ones is taken as a journal voucher, which matches
    // the three paths SetUp uses.
    const std::string master = path == "/CreateDebitVoucher" ? "dvmaster" : path == "/CreateCreditVoucher" ? "cvmaster" : "jvmaster";
    // The lookup is by description, so it relies on each description in SetUp being unique within
    // its master table. The .at(0).at(0) call throws if no row came back.
    number_[description] = QueryRows(folder_.DatabaseFile(), "select voucherno from " + master + " where description = ?",
                                     {description}).at(0).at(0);
  }
  // map::at throws std::out_of_range for a description that SetUp did not create.
  const std::string& No(const std::string& description) { return number_.at(description); }

  // The filters are pasted in as raw XML after vtype, and vtype defaults to debit vouchers. The
  // session id is a fixed "s".
  std::string Search(const std::string& filters, const std::string& vtype = "dv") {
    return client_.Call("/SearchVouchers", "<SearchVouchers><sessionid>s</sessionid><vtype>" + vtype + "</vtype>" +
                                               filters + "</SearchVouchers>");
  }
  // The range covers every day of March 2030, which keeps the 2026 demonstration vouchers out of
  // every search. Any extra filter XML is appended after dateto.
  static std::string March(const std::string& more = "") {
    return "<datefrom>2030-03-01</datefrom><dateto>2030-03-31</dateto>" + more;
  }
  // Only '<' is escaped, because it is the one character of the six options that would break the
  // XML; '>' is legal in text content. For example "<=" is sent as "&lt;=" and "<>" as "&lt;>".
  static std::string Amount(const std::string& amount, const std::string& option) {
    std::string escaped;
    for (char c : option) escaped += c == '<' ? std::string("&lt;") : std::string(1, c);
    return "<amount>" + amount + "</amount><amountoption>" + escaped + "</amountoption>";
  }

  // The search reply as descriptions (in reply order), after checking its shape.
  static std::vector<std::string> Found(const std::string& reply) {
    std::vector<std::string> found;
    // The reply is parsed with the request document class. The checks below are EXPECT rather than
    // ASSERT, so a malformed reply still returns a list, possibly an empty one.
    xml::TRequestDocument doc(reply);
    EXPECT_STREQ(doc.Root().name(), "SearchVouchers");
    // isSuccess must be the first child of the root, not just present somewhere.
    EXPECT_STREQ(doc.Root().first_child().name(), "isSuccess");
    EXPECT_EQ(xml::ReadRequired(doc.Root(), "isSuccess"), "1");
    EXPECT_TRUE(doc.Root().child("Vouchers")) << reply;
    // pugixml's child_value gives "" for a missing description, so a Voucher without one still
    // adds an entry.
    for (pugi::xml_node v : doc.Root().child("Vouchers").children("Voucher")) found.push_back(v.child_value("description"));
    // The result is sorted, so the expected lists, written alphabetically, do not depend on the
    // order in which the processor returns the vouchers.
    std::sort(found.begin(), found.end());
    return found;
  }
  using TNames = std::vector<std::string>;

  // Builds the exact text of one search result so that whole replies can be compared character for
  // character. The amount is passed already formatted, for example "150.25" or "100.00".
  std::string Entry(const std::string& description, const std::string& date, const std::string& amount) {
    return "<Voucher><voucherno>" + No(description) + "</voucherno><voucherdate>" + date + "</voucherdate><description>" +
           description + "</description><amount>" + amount + "</amount></Voucher>";
  }

  // folder_ is declared before client_ because members are initialised in declaration order, and
  // client_'s initialiser calls folder_.DatabaseFile().
  TProgramFolder folder_{true};
  TProcessorClient client_{folder_.DatabaseFile()};
  // Holds each voucher's number as text, keyed by description. Create fills it.
  std::map<std::string, std::string> number_;
};

TEST_F(VoucherSearchTest, ReplyListsEachVoucherWithTheTotalOfItsLines) {
  // The voucher number narrows the search to Alpha alone. Its total is 100 + 50.25 = 150.25.
  const std::string reply = Search(March("<voucherno>" + No("Alpha") + "</voucherno>"));
  EXPECT_EQ(reply, "<SearchVouchers><isSuccess>1</isSuccess><Vouchers>" + Entry("Alpha", "2030-03-01", "150.25") +
                       "</Vouchers></SearchVouchers>");
  // Credit vouchers total their credits, journal vouchers their debits.
  EXPECT_EQ(Search(March(), "cv"), "<SearchVouchers><isSuccess>1</isSuccess><Vouchers>" +
                                       Entry("Delta", "2030-03-05", "100.00") + "</Vouchers></SearchVouchers>");
  // Kappa's total counts only its debit of 30. The 12 credit on the 2-1-2 line is not added.
  EXPECT_EQ(Search(March(), "jv"), "<SearchVouchers><isSuccess>1</isSuccess><Vouchers>" +
                                       Entry("Kappa", "2030-03-20", "30.00") + "</Vouchers></SearchVouchers>");
}

TEST_F(VoucherSearchTest, DatesAreInclusiveAndVouchersWithoutLinesAreNeverFound) {
  // March contains Alpha (03-01), Beta (03-15), Gamma (03-31) and Empty (03-10). Empty is missing
  // because it has no lines.
  EXPECT_EQ(Found(Search(March())), (TNames{"Alpha", "Beta", "Gamma"}));
  // Moving both ends in by one day drops Alpha and Gamma and leaves only Beta.
  EXPECT_EQ(Found(Search("<datefrom>2030-03-02</datefrom><dateto>2030-03-30</dateto>")), (TNames{"Beta"}));
  // A one-day range on the last day still finds Gamma, which shows that dateto is inclusive.
  EXPECT_EQ(Found(Search("<datefrom>2030-03-31</datefrom><dateto>2030-03-31</dateto>")), (TNames{"Gamma"}));
  EXPECT_EQ(Found(Search("<datefrom>2030-03-10</datefrom><dateto>2030-03-10</dateto>")), TNames{});  // "Empty"
  // Naming Empty by its number gives a successful reply with an empty Vouchers element, not a
  // failure.
  EXPECT_EQ(Search(March("<voucherno>" + No("Empty") + "</voucherno>")),
            "<SearchVouchers><isSuccess>1</isSuccess><Vouchers></Vouchers></SearchVouchers>");
}

TEST_F(VoucherSearchTest, FiltersCombine) {
  struct TCase { std::string Filters; TNames Expected; };
  // Every filter that is given must hold. For example, Beta's number with dates ending on 03-14
  // finds nothing, because Beta is dated 03-15. Account 1-1 with "> 100" keeps Alpha (150.25) and
  // drops Gamma (10).
  const TCase cases[] = {
      {March("<voucherno>" + No("Beta") + "</voucherno>"), {"Beta"}},
      {"<datefrom>2030-03-01</datefrom><dateto>2030-03-14</dateto><voucherno>" + No("Beta") + "</voucherno>", {}},
      {March("<acccode>1-1</acccode>"), {"Alpha", "Gamma"}},
      {March("<acccode>1-1</acccode><voucherno>" + No("Gamma") + "</voucherno>"), {"Gamma"}},
      {March("<acccode>1-1</acccode>" + Amount("100", ">")), {"Alpha"}},
      {March("<acccode>' or 1=1 --</acccode>"), {}},
      {March("<acccode>4-1</acccode>"), {}},  // a credit voucher's account, not a debit voucher's
      {"<datefrom>2030-03-01</datefrom><dateto>2030-03-31</dateto><voucherno></voucherno><acccode/><amount/>",
       {"Alpha", "Beta", "Gamma"}},  // empty elements are missing ones
  };
  for (const TCase& c : cases) {
    // SCOPED_TRACE labels any failure with the filter XML of the case being run.
    SCOPED_TRACE(c.Filters);
    EXPECT_EQ(Found(Search(c.Filters)), c.Expected);
  }
}

TEST_F(VoucherSearchTest, AccountCodeFindsWholeVouchersWithTheirFullTotal) {
  // Alpha is found through its 5-1 line, but the amount shown is still the total of both lines:
  // 100 + 50.25.
  EXPECT_EQ(Search(March("<acccode>5-1</acccode>")),
            "<SearchVouchers><isSuccess>1</isSuccess><Vouchers>" + Entry("Alpha", "2030-03-01", "150.25") +
                "</Vouchers></SearchVouchers>");
}

TEST_F(VoucherSearchTest, EveryComparisonOperator) {
  // Totals: Alpha 150.25, Beta 200.00, Gamma 10.00.
  struct TCase { std::string Option; TNames Expected; };
  const TCase cases[] = {
      {"=", {"Alpha"}},           {"<>", {"Beta", "Gamma"}}, {"<", {"Gamma"}},
      {"<=", {"Alpha", "Gamma"}}, {">", {"Beta"}},           {">=", {"Alpha", "Beta"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Option);
    // Each option is compared against 150.25. For example, "<>" keeps Beta (200) and Gamma (10),
    // and "<=" keeps Alpha (equal) and Gamma.
    EXPECT_EQ(Found(Search(March(Amount("150.25", c.Option)))), c.Expected);
  }
}

TEST_F(VoucherSearchTest, InvalidRequestsGetTheEmptyReply) {
  // Each of these requests must get an empty body rather than a failure reply. 2030-02-30 is not a
  // real date, and "=>", "==" and " =" differ from the valid options only in spelling or spacing.
  const std::string cases[] = {
      // Comparisons outside the six, and an amount without one.
      March(Amount("150.25", "=>")),
      March(Amount("150.25", "= 1 or 1=1")),
      March(Amount("150.25", "==")),
      March(Amount("150.25", " =")),
      March(Amount("150.25", "like")),
      March("<amount>150.25</amount>"),
      March("<amount>150.25</amount><amountoption/>"),
      // Values the database cannot convert.
      March(Amount("lots", "=")),
      March("<voucherno>abc</voucherno>"),
      "<datefrom>2030-02-30</datefrom><dateto>2030-03-31</dateto>",
      // Required values missing.
      "<dateto>2030-03-31</dateto>",
      "<datefrom>2030-03-01</datefrom>",
      "<datefrom>2030-03-01</datefrom><dateto/>",
  };
  for (const std::string& filters : cases) {
    SCOPED_TRACE(filters);
    EXPECT_EQ(Search(filters), "");
  }
  // vtype is matched exactly: upper case, mixed case, an unknown kind, an empty value and a
  // trailing space are all rejected. Each literal is copied into a std::string so that it can be
  // concatenated into the trace.
  for (const std::string vtype : {"DV", "Dv", "xv", "", "dv "}) {
    SCOPED_TRACE("vtype '" + vtype + "'");
    EXPECT_EQ(Search(March(), vtype), "");
  }
  // The root element is never closed, so the request is not well-formed XML.
  EXPECT_EQ(client_.Call("/SearchVouchers", "<r><vtype>dv</vtype>"), "");
  // This request carries the two date elements with no wrapping root and no vtype.
  EXPECT_EQ(client_.Call("/SearchVouchers", March()), "");  // no vtype at all
}

TEST_F(VoucherSearchTest, FetchReturnsTheLinesWithZeroForTheAmountTheKindLacks) {
  // Builds a FetchVoucher request with a fixed session id for the given kind and number.
  auto fetch = [&](const std::string& vtype, const std::string& number) {
    return client_.Call("/FetchVoucher", "<FetchVoucher><sessionid>s</sessionid><vtype>" + vtype +
                                             "</vtype><voucherno>" + number + "</voucherno></FetchVoucher>");
  };
  // Builds one expected fetched line. The amounts are passed as the exact text expected in the
  // reply.
  auto line = [](const std::string& code, const std::string& name, const std::string& description,
                 const std::string& debit, const std::string& credit) {
    return "<Voucher><acccode>" + code + "</acccode><accname>" + name + "</accname><description>" + description +
           "</description><debit>" + debit + "</debit><credit>" + credit + "</credit></Voucher>";
  };
  const std::string head = "<FetchVoucher><isSuccess>1</isSuccess><Vouchers>";
  const std::string tail = "</Vouchers></FetchVoucher>";

  // For a debit voucher, the missing credit reads "0" with no decimals, while the stored debit
  // reads "100.00".
  EXPECT_EQ(fetch("dv", No("Alpha")), head + line("1-1", "Cash in Hand", "cash", "100.00", "0") +
                                          line("5-1", "Rent", "rent", "50.25", "0") + tail);
  // Delta's 4-1 line was sent without a description, so an empty description element comes back.
  EXPECT_EQ(fetch("cv", No("Delta")), head + line("4-1", "Sales", "", "0", "75.00") +
                                          line("4-2", "Consulting Fees", "fees", "0", "25.00") + tail);
  // A journal voucher stores both columns, so its unused amount reads "0.00" rather than "0".
  EXPECT_EQ(fetch("jv", No("Kappa")), head + line("5-3", "Utilities", "power", "30.00", "0.00") +
                                          line("2-1-2", "City Utilities", "", "0.00", "12.00") + tail);
  // A line whose account code is no account is left out; a voucher without lines has none.
  EXPECT_EQ(fetch("dv", No("Gamma")), head + line("1-1", "Cash in Hand", "", "10.00", "0") + tail);
  // A voucher without lines, and an unknown number (below), both give a successful reply with no
  // lines, not a failure.
  EXPECT_EQ(fetch("dv", No("Empty")), head + tail);
  EXPECT_EQ(fetch("dv", "987654"), head + tail);

  // An upper-case, empty or unknown vtype, and an empty or non-numeric number, each give an empty
  // body.
  for (const auto& [vtype, number] : std::vector<std::pair<std::string, std::string>>{
           {"DV", No("Alpha")}, {"", No("Alpha")}, {"dv", ""}, {"dv", "abc"}, {"zz", No("Alpha")}}) {
    SCOPED_TRACE(vtype + "/" + number);
    EXPECT_EQ(fetch(vtype, number), "");
  }
  // The root element is never closed, so the request is not well-formed and the reply is empty.
  EXPECT_EQ(client_.Call("/FetchVoucher", "<r><vtype>dv</vtype><voucherno>1</voucherno>"), "");
}

}  // namespace
}  // namespace qv::test
