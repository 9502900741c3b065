// The ten reports through a real processor on the demo database: every packet against its query
// run directly, the column lists, the kind switches, the brought-forward rows, the cash book's
// selection, the prefix and period reports, request reading and the failure styles.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "processor/db/Attachment.h"
#include "processor/db/Transaction.h"
#include "processor/ops/Reports.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ReportForms.h"
#include "tests/support/RouteClient.h"

namespace qv::test {
namespace {

// One FIELD of a packet's METADATA; Width and Decimals stay empty where the attribute is absent,
// so defaulted equality compares all four texts.
struct TField {
  std::string Name, Type, Width, Decimals;
  bool operator==(const TField&) const = default;
};
using TRow = std::map<std::string, std::string>;  // a NULL column is absent

// A packet reduced to its field list and rows, so a processor reply and a directly run query can
// be compared with ==.
struct TPacket {
  std::vector<TField> Fields;
  std::vector<TRow> Rows;
};

std::ostream& operator<<(std::ostream& out, const TField& f) {
  return out << f.Name << ':' << f.Type << '(' << f.Width << ',' << f.Decimals << ')';
}

// Reads a reply as a data packet, checking its fixed frame on the way.
TPacket ParsePacket(const std::string& reply) {
  // EXPECT rather than ASSERT: a wrong frame is reported, and the rows are still parsed for the
  // checks that follow.
  const std::string head = "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
  EXPECT_EQ(reply.substr(0, head.size()), head);
  EXPECT_NE(reply.find("</FIELDS><PARAMS/></METADATA><ROWDATA>"), std::string::npos);
  // Checked byte by byte: every non-ASCII character must reach the reply as a character reference.
  for (unsigned char c : reply) EXPECT_LT(c, 0x80) << "the reply is not pure ASCII";
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(reply.c_str())) << reply;
  TPacket packet;
  const pugi::xml_node root = doc.child("DATAPACKET");
  for (pugi::xml_node f : root.child("METADATA").child("FIELDS").children("FIELD")) {
    packet.Fields.push_back({f.attribute("attrname").value(), f.attribute("fieldtype").value(),
                             f.attribute("WIDTH").value(), f.attribute("DECIMALS").value()});
  }
  // A ROW carries only non-null columns as attributes; the map keys them by name, so attribute
  // order does not matter in comparisons.
  for (pugi::xml_node r : root.child("ROWDATA").children("ROW")) {
    TRow row;
    for (pugi::xml_attribute a : r.attributes()) row[a.name()] = a.value();
    packet.Rows.push_back(std::move(row));
  }
  return packet;
}

// The packet a query's result must give, read straight from the database.
TPacket Direct(const std::filesystem::path& file, const std::string& sql, const std::vector<db::TParam>& params) {
  // A fresh attachment and transaction, separate from the processor's pool, so the reference
  // result cannot depend on the processor's own state.
  auto att = db::TAttachment::Open(file.string());
  db::TTransaction tr(att);
  db::TStatement st(tr, sql);
  TPacket packet;
  for (const db::TColumn& c : st.Columns()) {
    using T = db::TColumnType;
    // Maps the engine's column types to packet fieldtypes; at() throws for any type not listed,
    // which fails the test instead of inventing a type.
    static const std::map<T, std::string> kTypes = {
        {T::Text, "string"}, {T::FixedText, "string"}, {T::SmallInt, "i2"}, {T::Integer, "i4"}, {T::BigInt, "i8"},
        {T::Fixed, "fixed"}, {T::Double, "r8"}, {T::Date, "date"}};
    const std::string type = kTypes.at(c.Type);
    // Strings carry their character count as WIDTH and fixed columns their precision, with scale
    // as DECIMALS; other types leave both empty, matching the Int and Date helpers below.
    packet.Fields.push_back({c.Name, type,
                             type == "string" ? std::to_string(c.Chars) : type == "fixed" ? std::to_string(c.Precision) : "",
                             type == "fixed" ? std::to_string(c.Scale) : ""});
  }
  st.Open(params);
  while (st.Fetch()) {
    TRow row;
    for (std::size_t i = 0; i < st.Columns().size(); ++i) {
      // NULL columns are left out of the row, as in ParsePacket.
      if (st.IsNull(i)) continue;
      std::string text = st.Text(i);
      // Packets write dates without dashes: 2026-01-01 becomes 20260101.
      if (st.Columns()[i].Type == db::TColumnType::Date) std::erase(text, '-');
      row[st.Columns()[i].Name] = text;
    }
    packet.Rows.push_back(std::move(row));
  }
  return packet;
}

std::vector<std::string> Column(const TPacket& packet, const std::string& name) {
  std::vector<std::string> values;
  // A missing column gives "<null>" so the positions of the values still match the rows.
  for (const TRow& row : packet.Rows) values.push_back(row.contains(name) ? row.at(name) : "<null>");
  return values;
}

// Returns the first row whose column equals value, or nullptr when none does.
const TRow* FindRow(const TPacket& packet, const std::string& column, const std::string& value) {
  for (const TRow& row : packet.Rows) {
    if (row.contains(column) && row.at(column) == value) return &row;
  }
  return nullptr;
}

// Builds the period request that the report helpers below extend with their own elements.
std::string PeriodXml(const std::string& from, const std::string& to, const std::string& more = "") {
  return "<Report><sessionid>x</sessionid><from>" + from + "</from><to>" + to + "</to>" + more + "</Report>";
}
std::string AccountXml(const std::string& from, const std::string& to, const std::string& code) {
  return PeriodXml(from, to, "<acccode>" + code + "</acccode>");
}
std::string KindsXml(const std::string& from, const std::string& to, const std::string& dv, const std::string& cv,
                     const std::string& jv) {
  return PeriodXml(from, to, "<dv>" + dv + "</dv><cv>" + cv + "</cv><jv>" + jv + "</jv>");
}

struct TLine {
  std::string Code, Description, Debit, Credit;  // the amount a kind lacks is ignored
};

// Stores a voucher straight into the database (date nullopt: none); returns its number.
std::string AddVoucher(const std::filesystem::path& file, const std::string& kind, const db::TParam& date,
                       const std::vector<TLine>& lines) {
  auto att = db::TAttachment::Open(file.string());
  db::TTransaction tr(att);
  // gen_id advances the kind's generator by one; the value becomes the voucher number of the
  // master row and of every line.
  const std::string number = *db::QueryValue(tr, "select gen_id(" + kind + "master_ID, 1) from rdb$database");
  // kind is spliced into the table and generator names, so only "dv", "cv" and "jv" name existing
  // objects.
  db::TStatement(tr, "insert into " + kind + "master (voucherno, voucherdate, description) values (?, ?, 'test')")
      .Execute({number, date});
  for (const TLine& l : lines) {
    if (kind == "jv") {
      db::TStatement(tr, "insert into jvdetail (voucherno, acccode, description, debit, credit) values (?, ?, ?, ?, ?)")
          .Execute({number, l.Code, l.Description, l.Debit, l.Credit});
    } else {
      // Debit vouchers store only the debit of a line and credit vouchers only the credit; journal
      // lines keep both.
      db::TStatement(tr, "insert into " + kind + "detail (voucherno, acccode, description, " +
                             (kind == "dv" ? "debit" : "credit") + ") values (?, ?, ?, ?)")
          .Execute({number, l.Code, l.Description, kind == "dv" ? l.Debit : l.Credit});
    }
  }
  // The lines become visible to the processor's attachments only once this transaction commits.
  tr.Commit();
  return number;
}

// Adds a leaf account below parentCode.
void AddAccount(const std::filesystem::path& file, const std::string& parentCode, const std::string& code,
                const std::string& name, const std::string& openDb, const std::string& openCr) {
  // Copies the parent's id into pcode and its acctype, and appends "9999" to its orderkey so the
  // new leaf sorts after the parent; an unknown parentCode matches no row and inserts nothing.
  ExecuteSql(file,
             "insert into accmain (pcode, acccode, accname, acctype, description, opendb, opencr, isenabled, orderkey) "
             "select id, ?, ?, acctype, ?, ?, ?, 1, orderkey || '9999' from accmain where acccode = ?",
             {code, name, name, openDb, openCr, parentCode});
}

// True when the text parses as a request document; it tells which cases the service route cannot
// carry.
bool IsDocument(const std::string& text) {
  try {
    xml::TRequestDocument doc(text);
    return true;
  } catch (const xml::TXmlError&) {
    return false;
  }
}

// Every test runs twice: through a processor, and through the real service over HTTPS.
class ReportsTest : public ::testing::TestWithParam<TRoute> {
 protected:
  std::string Call(const std::string& path, const std::string& xml) { return client_.Call(path, xml); }
  // Any reply that is not empty must parse as a packet; an empty reply is reported and yields an
  // empty packet.
  TPacket Report(const std::string& path, const std::string& xml) {
    const std::string reply = Call(path, xml);
    EXPECT_FALSE(reply.empty()) << path << " answered the empty reply to " << xml;
    return ParsePacket(reply);
  }
  // The report's packet compared, field by field and row by row, with its query run directly.
  TPacket ReportMatchingItsQuery(const std::string& path, const std::string& xml) {
    const TPacket packet = Report(path, xml);
    // The SQL and parameters the processor derives from the request; running them directly gives
    // the reference that the reply must match exactly.
    const ops::TReportStatement query = ops::ReportStatement(path, xml);
    const TPacket direct = Direct(File(), query.Sql, query.Params);
    EXPECT_EQ(packet.Fields, direct.Fields) << path;
    EXPECT_EQ(packet.Rows, direct.Rows) << path;
    return packet;
  }
  std::filesystem::path File() const { return folder_.DatabaseFile(); }
  bool ThroughService() const { return client_.ThroughService(); }

  TProgramFolder folder_{true};
  TRouteClient client_{folder_, GetParam()};
};

// Runs every TEST_P in this suite once for each route in kBothRoutes, named by RouteName.
INSTANTIATE_TEST_SUITE_P(Routes, ReportsTest, kBothRoutes, RouteName);

// Shorthands for the field forms of the reports: strings with a width, amounts as fixed(18,2), and
// i4 and dates with no width.
TField Str(const std::string& name, const std::string& width) { return {name, "string", width, ""}; }
TField Amount(const std::string& name) { return {name, "fixed", "18", "2"}; }
TField Int(const std::string& name) { return {name, "i4", "", ""}; }
TField Date(const std::string& name) { return {name, "date", "", ""}; }

const std::vector<TField> kBalanceFields = {Str("ACCCODE", "50"), Str("ACCNAME", "50"), Amount("OPENDB"),
                                            Amount("OPENCR"),     Amount("CDEBIT"),     Amount("CCREDIT"),
                                            Amount("TOTALDEBIT"), Amount("TOTALCREDIT")};

struct TReportCase {
  std::string Path, Request;
  std::vector<TField> Fields;
  std::size_t Rows;  // in the demo database
};

TEST_P(ReportsTest, EveryPacketMatchesItsQueryRunDirectly) {
  // The trial balance without balance types its two totals as i4 integers instead of amounts.
  std::vector<TField> withoutBalance = kBalanceFields;
  withoutBalance[6] = Int("TOTALDEBIT");
  withoutBalance[7] = Int("TOTALCREDIT");
  // The row counts are those of the unchanged demo database, since each test starts from a fresh
  // folder.
  const TReportCase cases[] = {
      {"/ReportChartOfAccounts", "", {Str("ACCCODE", "50"), Str("ACCNAME", "50"), Str("ACCTYPE", "50"), Str("DESCRIPTION", "255")}, 21},
      {"/ReportOpeningBalances", "<r/>",
       {Str("ACCCODE", "50"), Str("ACCNAME", "50"), Str("ACCTYPE", "50"), Amount("OPENDB"), Amount("OPENCR"), Int("ISENABLED")},
       21},
      {"/ReportAccountReceiveable", "<r/>", kBalanceFields, 2},
      {"/ReportAccountPayable", "<r/>", kBalanceFields, 2},
      {"/ReportVoucherBook", KindsXml("2026-01-01", "2026-12-31", "0", "0", "0"),
       {Str("VOUCHER_", "103"), Date("VOUCHERDATE"), Str("ACCCODE", "50"), Str("ACCNAME", "50"),
        Str("DESCRIPTION", "100"), Amount("CREDIT"), Amount("DEBIT"), Str("VTYPE", "2"), Int("VOUCHERNO")},
       9},
      {"/ReportAccountLedger", AccountXml("2026-01-10", "2026-12-31", "1-2"),
       {Str("VOUCHERNO_", "103"), Date("VOUCHERDATE"), Str("ACCODE", "50"), Str("DESCRIPTION", "100"),
        Amount("CREDIT"), Amount("DEBIT"), Str("VTYPE", "2")},
       2},
      {"/ReportCashBook", AccountXml("2026-01-10", "2026-12-31", "1-1"),
       {Str("VOUCHERNO_", "103"), Date("VOUCHERDATE"), Str("ACCODE", "50"), Str("ACCNAME", "50"),
        Str("DESCRIPTION", "100"), Amount("CREDIT"), Amount("DEBIT"), Str("VTYPE", "2")},
       5},
      {"/ReportBalanceSheet", PeriodXml("2026-01-01", "2026-01-31"), kBalanceFields, 14},
      {"/ReportTrialBalanceWithBalance", PeriodXml("2026-01-01", "2026-01-31"), kBalanceFields, 14},
      {"/ReportTrialBalanceWithoutBalance", PeriodXml("2026-01-01", "2026-01-31"), withoutBalance, 14},
  };
  for (const TReportCase& c : cases) {
    SCOPED_TRACE(c.Path);
    const TPacket packet = ReportMatchingItsQuery(c.Path, c.Request);
    EXPECT_EQ(packet.Fields, c.Fields);
    EXPECT_EQ(packet.Rows.size(), c.Rows);
  }
}

// The receivable and payable reports read the account totals; their queries over the lines stand
// as the reference in AccountTotalsTest.
TEST(Reports, FixedQueriesAreRunAsTheyStand) {
  // Both reports take no parameters and run their SQL unchanged, whatever the request holds.
  const std::map<std::string, std::string> fixed = {
      {"/ReportChartOfAccounts", "SELECT acccode, accname, acctype, description FROM accmain order by orderkey"},
      {"/ReportOpeningBalances", "SELECT acccode, accname, acctype, opendb, opencr, isenabled FROM accmain order by orderkey"},
  };
  for (const auto& [path, sql] : fixed) {
    const ops::TReportStatement statement = ops::ReportStatement(path, "<r/>");
    EXPECT_EQ(statement.Sql, sql) << path;
    EXPECT_TRUE(statement.Params.empty()) << path;
  }
}

TEST_P(ReportsTest, VoucherBookKindSwitches) {
  // Both vouchers fall outside January, so the period bounds must keep them out of every list.
  AddVoucher(File(), "dv", "2025-12-31", {{"5-1", "before", "1.00", ""}});
  AddVoucher(File(), "cv", "2026-02-01", {{"4-1", "after", "", "2.00"}});
  struct TCase {
    std::string Dv, Cv, Jv;
    std::set<std::string> Kinds;
  } cases[] = {
      {"1", "1", "0", {"DV", "CV"}},
      {"0", "0", "0", {"DV", "CV", "JV"}},
      {"", "x", "0", {}},  // an empty switch is a missing one: the report fails
      {"true", "01", "1", {"JV"}},
      {"1", "0", "1", {"DV", "JV"}},
  };
  // The kind cases show that only the text "1" turns a switch on ("true" and "01" do not), and
  // that with every switch off all three kinds are listed.
  for (const TCase& c : cases) {
    const std::string xml = KindsXml("2026-01-01", "2026-01-31", c.Dv, c.Cv, c.Jv);
    SCOPED_TRACE(xml);
    if (c.Kinds.empty()) {
      EXPECT_EQ(Call("/ReportVoucherBook", xml), "");
      continue;
    }
    const TPacket packet = ReportMatchingItsQuery("/ReportVoucherBook", xml);
    std::string in;
    // Builds the SQL IN list from the sorted set: {"DV", "CV"} gives 'CV', 'DV'.
    for (const std::string& k : c.Kinds) in += (in.empty() ? "'" : ", '") + k + "'";
    // The expected numbers and dates come from the vouchersaccount rows, in the report's order of
    // date, kind and number.
    const TRows expected = QueryRows(File(),
                                     "select vtype || '-' || voucherno, replace(cast(voucherdate as varchar(10)), '-', '') "
                                     "from vouchersaccount where voucherdate between '2026-01-01' and '2026-01-31' "
                                     "and vtype in (" + in + ") order by voucherdate, vtype, voucherno");
    ASSERT_EQ(packet.Rows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(packet.Rows[i].at("VOUCHER_"), expected[i][0]);
      EXPECT_EQ(packet.Rows[i].at("VOUCHERDATE"), expected[i][1]);
      EXPECT_TRUE(c.Kinds.contains(packet.Rows[i].at("VTYPE")));
    }
  }
}

TEST_P(ReportsTest, LedgerBroughtForwardRow) {
  // Before the period: fractions that the database sums and then makes whole; one line of every kind.
  AddVoucher(File(), "dv", "2025-12-01", {{"1-1", "a", "10.25", ""}, {"1-1", "b", "20.50", ""}});
  AddVoucher(File(), "cv", "2025-12-02", {{"1-1", "c", "", "0.40"}});
  AddVoucher(File(), "jv", "2025-12-09", {{"1-1", "d", "0", "0.35"}});
  AddVoucher(File(), "dv", "2026-01-01", {{"1-1", "on from", "7.00", ""}});

  // The line dated on "from" belongs to the period, while every earlier line, of any kind, feeds
  // the brought-forward row.
  const TPacket packet = ReportMatchingItsQuery("/ReportAccountLedger", AccountXml("2026-01-01", "2026-01-31", "1-1"));
  ASSERT_EQ(packet.Rows.size(), 2u);
  // 2500.00 + whole(30.75) and 0 + whole(0.75); the line dated on "from" is in the period.
  const TRow broughtForward = {{"VOUCHERNO_", " "}, {"ACCODE", " "}, {"DESCRIPTION", " Opening Balance"},
                               {"CREDIT", "1.00"}, {"DEBIT", "2531.00"}, {"VTYPE", " "}};
  EXPECT_EQ(packet.Rows[0], broughtForward);
  EXPECT_EQ(packet.Rows[1].at("VOUCHERDATE"), "20260101");
  EXPECT_EQ(packet.Rows[1].at("DEBIT"), "7.00");
  // Shows the database rounds when it makes an amount whole: 30.75 becomes 31, not 30.
  EXPECT_EQ(*QueryRows(File(), "select cast(cast(30.75 as numeric(18,2)) as integer) from rdb$database")[0].begin(), "31");

  // Without any earlier line the row holds exactly the opening amounts.
  const TPacket bank = Report("/ReportAccountLedger", AccountXml("2026-01-01", "2026-12-31", "1-2"));
  // Account 1-2 has no line before the period, so its brought-forward row shows its opening
  // amounts: 18000.00 debit and 0.00 credit.
  ASSERT_FALSE(bank.Rows.empty());
  EXPECT_EQ(bank.Rows[0].at("DEBIT"), "18000.00");
  EXPECT_EQ(bank.Rows[0].at("CREDIT"), "0.00");
}

TEST_P(ReportsTest, LedgerPeriodBoundsAndRepeatedLines) {
  AddVoucher(File(), "dv", "2026-03-01", {{"5-1", "same", "5.00", ""}, {"5-1", "same", "5.00", ""}});
  AddVoucher(File(), "cv", "2026-03-31", {{"5-1", "on to", "", "1.00"}});
  AddVoucher(File(), "cv", "2026-04-01", {{"5-1", "after", "", "2.00"}});
  AddVoucher(File(), "cv", "2026-02-28", {{"5-1", "before", "", "3.00"}});
  // The "from" and "to" bounds are inclusive: the lines of 03-01 and 03-31 are listed, while 04-01
  // is left out and 02-28 goes into the brought-forward credit of 3.00.
  const TPacket packet = ReportMatchingItsQuery("/ReportAccountLedger", AccountXml("2026-03-01", "2026-03-31", "5-1"));
  // Two identical lines stay two rows, and the brought-forward row has no date.
  EXPECT_EQ(Column(packet, "VOUCHERDATE"), (std::vector<std::string>{"<null>", "20260301", "20260301", "20260331"}));
  EXPECT_EQ(Column(packet, "DESCRIPTION"), (std::vector<std::string>{" Opening Balance", "same", "same", "on to"}));
  EXPECT_EQ(packet.Rows[0].at("CREDIT"), "3.00");
  EXPECT_EQ(packet.Rows[0].at("DEBIT"), "1200.00");
}

// Without an accmain row there is no brought-forward row, yet the account's own lines are still
// listed.
TEST_P(ReportsTest, LedgerOfAnAccountWithoutAccountRowHasNoBroughtForwardRow) {
  AddVoucher(File(), "dv", "2026-01-07", {{"9-9", "stray", "4.00", ""}});
  const TPacket packet = ReportMatchingItsQuery("/ReportAccountLedger", AccountXml("2025-01-01", "2026-12-31", "9-9"));
  ASSERT_EQ(packet.Rows.size(), 1u);
  EXPECT_EQ(packet.Rows[0].at("ACCODE"), "9-9");
  // VOUCHERNO_ is the kind and the number joined by a dash.
  EXPECT_EQ(packet.Rows[0].at("VOUCHERNO_"), "DV-" + QueryRows(File(), "select max(voucherno) from dvmaster")[0][0]);
}

TEST_P(ReportsTest, CashBookListsOtherAccountsDebitAndCreditLines) {
  AddVoucher(File(), "jv", "2025-12-15", {{"1-1", "jv before", "100.00", "40.00"}});
  AddVoucher(File(), "dv", "2025-12-16", {{"1-1", "dv before", "0.60", ""}});
  AddVoucher(File(), "dv", "2026-01-08", {{"1-1", "own line", "9.00", ""}, {"5-2", "wages", "9.00", ""}});
  AddVoucher(File(), "jv", "2026-01-09", {{"5-3", "jv in period", "1.00", "0"}});

  // Brought forward: debit 2500 opening + 100 from the earlier JV + whole(0.60) = 2601, credit
  // 40.00 from that JV; JV lines count here although they are never listed.
  const TPacket packet = ReportMatchingItsQuery("/ReportCashBook", AccountXml("2026-01-01", "2026-01-31", "1-1"));
  const TRow broughtForward = {{"VOUCHERNO_", " "}, {"ACCODE", " "}, {"ACCNAME", " "}, {"DESCRIPTION", " Opening Balance"},
                               {"CREDIT", "40.00"}, {"DEBIT", "2601.00"}, {"VTYPE", " "}};
  ASSERT_FALSE(packet.Rows.empty());
  EXPECT_EQ(packet.Rows[0], broughtForward);
  // The January debit and credit lines of other accounts, by date (4-1 and 4-2 share one).
  std::vector<std::string> codes = Column(packet, "ACCODE");
  // The first five rows come in a fixed order; the last two share a date and may come either way,
  // so only they are sorted.
  std::sort(codes.begin() + 5, codes.end());
  // Only the other accounts' lines of the cash vouchers are listed, such as 5-2 from the voucher
  // whose own 1-1 line is left out; the in-period JV line of 5-3 does not appear.
  EXPECT_EQ(codes, (std::vector<std::string>{" ", "5-1", "5-2", "2-1-1", "1-3-1", "4-1", "4-2"}));
  EXPECT_EQ(FindRow(packet, "ACCODE", "5-2")->at("ACCNAME"), "Salaries");
  // No JV row is listed, and dates never fall from one row to the next; the brought-forward row,
  // which has no date, compares as the empty text.
  for (std::size_t i = 1; i < packet.Rows.size(); ++i) {
    EXPECT_NE(packet.Rows[i].at("VTYPE"), "JV");
    EXPECT_LE(packet.Rows[i - 1].contains("VOUCHERDATE") ? packet.Rows[i - 1].at("VOUCHERDATE") : "",
              packet.Rows[i].at("VOUCHERDATE"));
  }
}

TEST_P(ReportsTest, ReceivableAndPayableSelectLeafAccountsByPrefix) {
  // The new leaf's code holds "1-3" but does not start with it, so it must appear under payable
  // (prefix 2-1) and not under receivable (prefix 1-3).
  AddAccount(File(), "2-1", "2-1-3", "Holds 1-3 further on", "0", "5.00");
  AddVoucher(File(), "dv", "2024-06-30", {{"1-3-2", "old sale", "100.75", ""}});
  const TPacket receivable = ReportMatchingItsQuery("/ReportAccountReceiveable", "<r/>");
  EXPECT_EQ(Column(receivable, "ACCCODE"), (std::vector<std::string>{"1-3-1", "1-3-2"}));
  // Sums of every date, totals not made whole.
  const TRow contoso = {{"ACCCODE", "1-3-2"}, {"ACCNAME", "Contoso Retail"}, {"OPENDB", "850.50"}, {"OPENCR", "0.00"},
                        {"CDEBIT", "100.75"}, {"CCREDIT", "0.00"}, {"TOTALDEBIT", "951.25"}, {"TOTALCREDIT", "0.00"}};
  // Totals are not made whole here: 850.50 + 100.75 = 951.25.
  EXPECT_EQ(receivable.Rows[1], contoso);
  EXPECT_EQ(Column(ReportMatchingItsQuery("/ReportAccountPayable", "<r/>"), "ACCCODE"),
            (std::vector<std::string>{"2-1-1", "2-1-2", "2-1-3"}));

  // Without its registery key the receivable report lists nothing, while the payable report keeps
  // all three accounts.
  ExecuteSql(File(), "delete from registery where rkey = 'accreceiveable'");
  EXPECT_TRUE(ReportMatchingItsQuery("/ReportAccountReceiveable", "<r/>").Rows.empty());
  EXPECT_EQ(ReportMatchingItsQuery("/ReportAccountPayable", "<r/>").Rows.size(), 3u);
}

TEST_P(ReportsTest, BalanceSheetOfAPeriodWithoutVouchersListsEveryLeaf) {
  const TPacket packet = ReportMatchingItsQuery("/ReportBalanceSheet", PeriodXml("2030-01-01", "2030-12-31"));
  // Leaves are the accounts that no account names as its parent, in chart order.
  const TRows leaves = QueryRows(File(), "select acccode, opendb, opencr from accmain "
                                         "where id not in (select pcode from accmain) order by orderkey");
  ASSERT_EQ(packet.Rows.size(), leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const TRow& row = packet.Rows[i];
    EXPECT_EQ(row.at("ACCCODE"), leaves[i][0]);
    EXPECT_EQ(row.at("CDEBIT"), "0.00");
    EXPECT_EQ(row.at("CCREDIT"), "0.00");
    // With no voucher in the period, each total equals the account's opening amount.
    EXPECT_EQ(row.at("TOTALDEBIT"), leaves[i][1]);
    EXPECT_EQ(row.at("TOTALCREDIT"), leaves[i][2]);
  }
  // Accounts whose lines all lie in other periods are among them (5-1 has a January line).
  ASSERT_NE(FindRow(packet, "ACCCODE", "5-1"), nullptr);
}

TEST_P(ReportsTest, PeriodBalancesEqualTheJoinFirstForm) {
  AddVoucher(File(), "jv", "2026-01-31", {{"1-1", "fraction", "0.50", "0.49"}});
  AddVoucher(File(), "dv", "2026-03-01", {{"5-3", "outside", "3.00", ""}});
  // Undated lines are counted in every period, as the 8.00 of 4-2 below shows.
  AddVoucher(File(), "dv", std::nullopt, {{"4-2", "undated lines count in every period", "8.00", ""}});
  const std::string joinFirst = kJoinFirstPeriodBalances;
  const std::string xml = PeriodXml("2026-01-01", "2026-02-28");
  const TPacket balance = ReportMatchingItsQuery("/ReportBalanceSheet", xml);
  // The report's rows must equal the reference form of the same balances, run on the same bounds.
  EXPECT_EQ(balance.Rows, Direct(File(), joinFirst, {"2026-01-01", "2026-02-28"}).Rows);
  // Both reports give byte-identical replies for the same period.
  EXPECT_EQ(Call("/ReportTrialBalanceWithBalance", xml), Call("/ReportBalanceSheet", xml));

  // 1-1: 2500.00 opening + whole(0.50); 0 + whole(0.49). 5-3: 210.50 in February, made whole.
  const TRow* cash = FindRow(balance, "ACCCODE", "1-1");
  ASSERT_NE(cash, nullptr);
  EXPECT_EQ(cash->at("CDEBIT"), "0.50");
  EXPECT_EQ(cash->at("TOTALDEBIT"), "2501.00");
  EXPECT_EQ(cash->at("TOTALCREDIT"), "0.00");
  EXPECT_EQ(FindRow(balance, "ACCCODE", "5-3")->at("TOTALDEBIT"), "211.00");
  EXPECT_EQ(FindRow(balance, "ACCCODE", "4-2")->at("CDEBIT"), "8.00");

  // Without balance: the whole-number sums alone, whatever the opening amounts.
  const TPacket without = ReportMatchingItsQuery("/ReportTrialBalanceWithoutBalance", xml);
  // Same rows as the balance sheet. 1-1 shows 1, which is whole(0.50) alone without the 2500
  // opening; 5-3 shows 211, which is 210.50 made whole.
  ASSERT_EQ(without.Rows.size(), balance.Rows.size());
  EXPECT_EQ(FindRow(without, "ACCCODE", "1-1")->at("TOTALDEBIT"), "1");
  EXPECT_EQ(FindRow(without, "ACCCODE", "1-2")->at("TOTALCREDIT"), "3100");
  EXPECT_EQ(FindRow(without, "ACCCODE", "5-3")->at("TOTALDEBIT"), "211");
  EXPECT_EQ(FindRow(without, "ACCCODE", "3-1")->at("TOTALCREDIT"), "0");
}

TEST_P(ReportsTest, NamesWithMarkupAndNonAsciiAndNullValues) {
  // The name mixes markup characters and non-ASCII text, and the description becomes NULL.
  ExecuteSql(File(), "update accmain set accname = ?, description = null where acccode = '1-4'",
             {"B\xC3\xBCro & \"Co\" <\xE2\x82\xAC>"});
  const std::string reply = Call("/ReportChartOfAccounts", "");
  // Attribute values escape &, quote and the angle brackets, and give non-ASCII characters as
  // numeric references; the NULL description leaves no attribute after ACCTYPE.
  EXPECT_NE(reply.find("<ROW ACCCODE=\"1-4\" ACCNAME=\"B&#252;ro &amp; &quot;Co&quot; &lt;&#8364;&gt;\" ACCTYPE=\"Assets\"/>"),
            std::string::npos)
      << reply;
  const TPacket packet = ReportMatchingItsQuery("/ReportChartOfAccounts", "");
  // Parsing the reply returns the exact bytes that were stored.
  EXPECT_EQ(FindRow(packet, "ACCCODE", "1-4")->at("ACCNAME"), "B\xC3\xBCro & \"Co\" <\xE2\x82\xAC>");
}

// Each failure gives the empty reply. The chart of accounts never reads its request, while the
// other fixed reports still need a well-formed document. Voucher-book requests must carry all
// three switches. Invalid dates, wrong or nested values and trailing text fail, yet "01.01.2026"
// is accepted.
TEST_P(ReportsTest, RequestReadingAndFailuresGiveTheEmptyReply) {
  struct TCase {
    std::string Path, Request;
    bool Answers;
  } cases[] = {
      {"/ReportChartOfAccounts", "", true},
      {"/ReportChartOfAccounts", "not a document <", true},
      {"/ReportOpeningBalances", "<r/>", true},
      {"/ReportOpeningBalances", "", false},
      {"/ReportOpeningBalances", "<r>", false},
      {"/ReportAccountReceiveable", "<r><x/></r>", true},
      {"/ReportAccountReceiveable", "", false},
      {"/ReportAccountPayable", "<r", false},
      {"/ReportVoucherBook", PeriodXml("2026-01-01", "2026-01-31", "<dv>1</dv><cv>1</cv>"), false},
      {"/ReportVoucherBook", KindsXml("2026-01-01", "2026-02-30", "1", "1", "1"), false},
      {"/ReportAccountLedger", PeriodXml("2026-01-01", "2026-01-31"), false},
      {"/ReportAccountLedger", AccountXml("", "2026-01-31", "1-1"), false},
      {"/ReportAccountLedger", AccountXml("2026-01-01", "2026-01-31", "1-1") + "trailing", false},
      {"/ReportCashBook", AccountXml("2026-01-01", "someday", "1-1"), false},
      {"/ReportCashBook", "<r><from>2026-01-01</from><to><b>2026-01-31</b></to><acccode>1-1</acccode></r>", false},
      {"/ReportBalanceSheet", PeriodXml("2026-01-01", ""), false},
      {"/ReportTrialBalanceWithBalance", PeriodXml("01.01.2026", "31.01.2026"), true},
      {"/ReportTrialBalanceWithBalance", PeriodXml("2026-01-01", "2026-13-01"), false},
      {"/ReportTrialBalanceWithoutBalance", "<r><from>2026-01-01</from></r>", false},
  };
  for (const TCase& c : cases) {
    // The service admits only documents that name the session: the others stop at its door.
    if (ThroughService() && !IsDocument(c.Request)) continue;
    // A failing case passes only when the reply is empty; an answering case must also carry a
    // field list.
    const std::string reply = Call(c.Path, c.Request);
    EXPECT_EQ(!reply.empty(), c.Answers) << c.Path << " " << c.Request;
    if (c.Answers) {
      EXPECT_FALSE(ParsePacket(reply).Fields.empty());
    }
  }
}

TEST_P(ReportsTest, ChartOfAccountsLetsADatabaseFailureThrough) {
  // The column goes, and with it the trigger that reads it (which would otherwise hold it).
  ExecuteSql(File(), "drop trigger accmain_outside");
  ExecuteSql(File(), "alter table accmain drop acctype");
  // Unhandled: it leaves the processor, and the service answers status 500.
  EXPECT_EQ(Call("/ReportChartOfAccounts", ""), ThroughService() ? "!status 500" : "!raised");
  // The same failure in the opening balances is handled and answered with the empty reply, unlike
  // the chart of accounts above.
  EXPECT_EQ(Call("/ReportOpeningBalances", "<r/>"), "");
  // The reports that do not read the dropped column still answer.
  ReportMatchingItsQuery("/ReportBalanceSheet", PeriodXml("2026-01-01", "2026-01-31"));
}

}  // namespace
}  // namespace qv::test
