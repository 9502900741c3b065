// The report packet writer on results of a real database engine: field descriptions and value
// forms of every column type, NULLs left out, escaping, and the columns it refuses.
#include <gtest/gtest.h>

#include <string>

#include "processor/db/Attachment.h"
#include "processor/db/DbError.h"
#include "processor/db/Transaction.h"
#include "processor/ops/DataPacket.h"
#include "tests/support/DatabaseFixture.h"

namespace qv::test {
namespace {

// Every packet is framed by these three pieces: field descriptions go between kHead and kMiddle,
// and rows go between kMiddle and kTail, so the tests can build whole expected packets from them.
constexpr const char* kHead =
    "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
constexpr const char* kMiddle = "</FIELDS><PARAMS/></METADATA><ROWDATA>";
constexpr const char* kTail = "</ROWDATA></DATAPACKET>";

class DataPacketTest : public ::testing::Test {
 protected:
  // The packet of a query, written in a transaction of its own.
  std::string Packet(const std::string& sql, const std::vector<db::TParam>& params = {}) {
    auto att = db::TAttachment::Open(folder_.DatabaseFile().string());
    db::TTransaction tr(att);
    db::TStatement st(tr, sql);
    // The params bind the statement's ? placeholders in order.
    st.Open(params);
    return ops::WriteDataPacket(st);
  }

  TProgramFolder folder_;
};

// The aliases come back upper-case from the engine and become the attribute names. Numerics keep
// their declared scale: 12.5 as numeric(9,3) is written "12.500". Char(4) keeps its padding, so
// 'ab' becomes "ab  ". WIDTH is the declared length, not the value's length.
TEST_F(DataPacketTest, EveryColumnTypeWithItsFieldAndValueForm) {
  const std::string packet = Packet(
      "select cast(-12 as smallint) as s, cast(2147483647 as integer) as i, "
      "cast(-9000000000 as bigint) as b, cast(-0.05 as numeric(18,2)) as f, cast(12.5 as numeric(9,3)) as g, "
      "cast(1.25 as double precision) as d, cast('2026-02-03' as date) as dt, "
      "cast('07:08:09.0120' as time) as tm, cast('2026-12-31 23:59:58.9990' as timestamp) as ts, "
      "true as bt, false as bf, cast('ab' as char(4)) as c, cast('x' as varchar(7)) as v "
      "from rdb$database");
  EXPECT_EQ(packet,
            std::string(kHead) +
                "<FIELD attrname=\"S\" fieldtype=\"i2\"/>"
                "<FIELD attrname=\"I\" fieldtype=\"i4\"/>"
                "<FIELD attrname=\"B\" fieldtype=\"i8\"/>"
                "<FIELD attrname=\"F\" fieldtype=\"fixed\" WIDTH=\"18\" DECIMALS=\"2\"/>"
                "<FIELD attrname=\"G\" fieldtype=\"fixed\" WIDTH=\"9\" DECIMALS=\"3\"/>"
                "<FIELD attrname=\"D\" fieldtype=\"r8\"/>"
                "<FIELD attrname=\"DT\" fieldtype=\"date\"/>"
                "<FIELD attrname=\"TM\" fieldtype=\"time\"/>"
                "<FIELD attrname=\"TS\" fieldtype=\"dateTime\"/>"
                "<FIELD attrname=\"BT\" fieldtype=\"boolean\"/>"
                "<FIELD attrname=\"BF\" fieldtype=\"boolean\"/>"
                "<FIELD attrname=\"C\" fieldtype=\"string\" WIDTH=\"4\"/>"
                "<FIELD attrname=\"V\" fieldtype=\"string\" WIDTH=\"7\"/>" +
                kMiddle +
                "<ROW S=\"-12\" I=\"2147483647\" B=\"-9000000000\" F=\"-0.05\" G=\"12.500\" D=\"1.25\" "
                "DT=\"20260203\" TM=\"07:08:09012\" TS=\"20261231T23:59:58999\" BT=\"TRUE\" BF=\"FALSE\" "
                "C=\"ab  \" V=\"x\"/>" +
                kTail);
}

// Row 1 has a null NAME, and D is null in every row, so D appears in no ROW at all.
TEST_F(DataPacketTest, NullValuesAreLeftOutOfTheirRow) {
  const std::string packet = Packet(
      "select acccode, iif(acccode = '1', null, accname) as name, cast(null as date) as d from accmain "
      "where acccode in ('1', '2') order by acccode");
  // Only the row data is searched, so the field descriptions are left unchecked here.
  EXPECT_NE(packet.find("<ROW ACCCODE=\"1\"/><ROW ACCCODE=\"2\" NAME=\"Liabilities\"/>"), std::string::npos) << packet;
}

TEST_F(DataPacketTest, TextIsEscapedAndPureAscii) {
  // The parameter is UTF-8 text holding a two-byte and a three-byte character, a tab and the
  // XML-special characters.
  const std::string packet =
      Packet("select cast(? as varchar(40)) as t from rdb$database", {"A&B \"q\" <x> 'y' \xC3\xBC \xE2\x82\xAC\tz"});
  // &, ", < and > become named entities and the apostrophe stays as it is. Each non-ASCII
  // character and the tab become decimal references of their code points: 252, 8364 and 9.
  EXPECT_NE(packet.find("<ROW T=\"A&amp;B &quot;q&quot; &lt;x&gt; 'y' &#252; &#8364;&#9;z\"/>"), std::string::npos)
      << packet;
  // No byte of the whole packet may be at or above 0x80.
  for (unsigned char c : packet) ASSERT_LT(c, 0x80);
}

TEST_F(DataPacketTest, EmptyResultKeepsItsFields) {
  // With no rows, nothing sits between kMiddle and kTail, yet accmain's column is still described
  // with its width.
  EXPECT_EQ(Packet("select acccode from accmain where 1 = 0"),
            std::string(kHead) + "<FIELD attrname=\"ACCCODE\" fieldtype=\"string\" WIDTH=\"50\"/>" + kMiddle + kTail);
}

// A packet of several megabytes: every row once, in order, none cut at the seams where the
// writer's blocks meet.
TEST_F(DataPacketTest, ALargePacketHoldsEveryRowInOrder) {
  // That is 40000 rows.
  constexpr int kRows = 200 * 200;
  // n counts 1 to 200. Each pair (a, b) maps to (a-1)*200+b, which yields 1 to 40000 exactly once.
  // T is 80 x's, an ampersand and the number, so every row also needs escaping.
  const std::string packet = Packet(
      "with recursive n (i) as (select 1 from rdb$database union all select i + 1 from n where i < 200), "
      "m (i) as (select (a.i - 1) * 200 + b.i from n a cross join n b) "
      "select cast(i as integer) as i, cast(lpad('', 80, 'x') || '&' || i as varchar(100)) as t from m order by 1");
  // A row is about 103 to 111 bytes, so 40000 rows pass 4 MiB.
  ASSERT_GT(packet.size(), 4u * 1024 * 1024);
  const std::string head = std::string(kHead) + "<FIELD attrname=\"I\" fieldtype=\"i4\"/>" +
                           "<FIELD attrname=\"T\" fieldtype=\"string\" WIDTH=\"100\"/>" + kMiddle;
  // The head is checked first, so a wrong head fails with a short message before megabytes are
  // compared.
  ASSERT_EQ(packet.compare(0, head.size(), head), 0);
  std::string expected = head;
  for (int i = 1; i <= kRows; ++i) {
    expected += "<ROW I=\"" + std::to_string(i) + "\" T=\"" + std::string(80, 'x') + "&amp;" + std::to_string(i) + "\"/>";
  }
  expected += kTail;
  EXPECT_EQ(packet.size(), expected.size());
  // The sizes are compared first so a mismatch reports two numbers. EXPECT_TRUE on == keeps gtest
  // from printing both multi-megabyte strings on failure.
  EXPECT_TRUE(packet == expected);
}

TEST_F(DataPacketTest, ColumnsAPacketCannotDescribeAreRefused) {
  for (const char* sql : {
           "select acccode, accname as acccode from accmain",               // the same name twice
           "select acccode as \"a b\" from accmain",                        // no XML name
           "select cast('x' as blob sub_type text) as memo from rdb$database",  // a blob
       }) {
    // Printing the query tells which of the three cases did not throw.
    EXPECT_THROW(Packet(sql), db::TDbError) << sql;
  }
}

}  // namespace
}  // namespace qv::test
