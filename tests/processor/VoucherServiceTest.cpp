// Vouchers through the real service: HTTPS on a loopback port, a logged-in session, the request
// XML as the form body. Covers the round trip of creation, search, fetch and modification, the
// kinds' failure replies and many clients creating vouchers at the same time.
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

// Runs the real server on the program folder's home. SetUp logs in as the admin user, and every
// request then carries that session.
class VoucherServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must be running before the login, because the login is itself a request to the
    // server.
    server_.Start();
    session_ = ServiceLogin(server_, kAdminUser, kAdminPassword);
  }

  // A request with the session; the reply body (status 200 checked).
  std::string Call(const std::string& path, const std::string& content) {
    // InSession adds the session to the content. Status 200 is expected even for failure replies
    // and empty bodies.
    const THttpResult r = server_.Post(path, InSession(session_, content));
    EXPECT_EQ(r.Status, 200) << path;
    return r.Body;
  }
  std::filesystem::path Db() const { return folder_.DatabaseFile(); }

  // folder_ comes before server_, so its Home() is available when server_ is initialised.
  TProgramFolder folder_{true};
  TServerFixture server_{folder_.Home()};
  std::string session_;
};

TEST_F(VoucherServiceTest, CreateSearchFetchAndModify) {
  const std::string line1 = "<detail><acccode>5-1</acccode><description>rent</description><amount>1200</amount></detail>";
  const std::string line2 = "<detail><acccode>1-1</acccode><amount>0.5</amount></detail>";
  // Two details groups are sent, and both lines are stored. The "&amp;" is unescaped on the way in
  // and escaped again in the search reply.
  EXPECT_EQ(Call("/CreateDebitVoucher", "<date>2031-05-02</date><description>Rent &amp; more</description>"
                                        "<details>" + line1 + "</details><details>" + line2 + "</details>"),
            xml::kSuccessFixed);

  // The search filters on 1-1, which appears only on the second line, yet the whole voucher is
  // returned.
  const std::string found = Call("/SearchVouchers", "<vtype>dv</vtype><datefrom>2031-05-01</datefrom>"
                                                    "<dateto>2031-05-02</dateto><acccode>1-1</acccode>");
  xml::TRequestDocument search(found);
  const pugi::xml_node voucher = search.Root().child("Vouchers").child("Voucher");
  ASSERT_TRUE(voucher) << found;
  // The number is read from the reply because the test cannot predict it.
  const std::string number = voucher.child_value("voucherno");
  // The total is 1200 + 0.5 = 1200.50.
  EXPECT_EQ(found, "<SearchVouchers><isSuccess>1</isSuccess><Vouchers><Voucher><voucherno>" + number +
                       "</voucherno><voucherdate>2031-05-02</voucherdate><description>Rent &amp; more</description>"
                       "<amount>1200.50</amount></Voucher></Vouchers></SearchVouchers>");

  const std::string fetchRequest = "<vtype>dv</vtype><voucherno>" + number + "</voucherno>";
  EXPECT_EQ(Call("/FetchVoucher", fetchRequest),
            "<FetchVoucher><isSuccess>1</isSuccess><Vouchers>"
            "<Voucher><acccode>5-1</acccode><accname>Rent</accname><description>rent</description><debit>1200.00</debit><credit>0</credit></Voucher>"
            "<Voucher><acccode>1-1</acccode><accname>Cash in Hand</accname><description></description><debit>0.50</debit><credit>0</credit></Voucher>"
            "</Vouchers></FetchVoucher>");

  EXPECT_EQ(Call("/ModifyDebitVoucher", "<date>2031-05-03</date><voucherno>" + number +
                                            "</voucherno><details><detail><acccode>5-2</acccode></detail></details>"),
            xml::kSuccessFixed);
  EXPECT_EQ(QueryRows(Db(), "select voucherdate, description from dvmaster where voucherno = ?", {number}),
            (TRows{{"2031-05-03", ""}}));
  EXPECT_EQ(QueryRows(Db(), "select acccode, debit from dvdetail where voucherno = ?", {number}),
            (TRows{{"5-2", "0.00"}}));
}

TEST_F(VoucherServiceTest, FailuresAnswerWithTheKindsReplyOrNothing) {
  const std::string missingCode = "<date>2031-05-02</date><details><detail><amountdb>1</amountdb></detail></details>";
  // The journal modification's failure reply uses the debit modification's root name.
  for (const auto& [path, root] : std::vector<std::pair<std::string, std::string>>{
           {"/CreateJournalVoucher", "CreateJournalvoucherReply"}, {"/ModifyJournalVoucher", "ModifyDebitvoucherReply"}}) {
    SCOPED_TRACE(path);
    // The line has amountdb but no acccode. The modification request also carries voucher number
    // 1.
    const std::string content = path == "/ModifyJournalVoucher" ? missingCode + "<voucherno>1</voucherno>" : missingCode;
    xml::TRequestDocument reply(Call(path, content));
    EXPECT_STREQ(reply.Root().name(), root.c_str());
    EXPECT_EQ(xml::ReadRequired(reply.Root(), "isSuccess"), "0");
    // ReadOr falls back to "", so this check needs an error element with non-empty text.
    EXPECT_NE(xml::ReadOr(reply.Root(), "error", ""), "");
  }
  // Search and fetch answer every failure with an empty body.
  EXPECT_EQ(Call("/SearchVouchers", "<vtype>DV</vtype><datefrom>2026-01-01</datefrom><dateto>2026-12-31</dateto>"), "");
  // An amountoption outside the six comparisons gives an empty body.
  EXPECT_EQ(Call("/SearchVouchers", "<vtype>dv</vtype><datefrom>2026-01-01</datefrom><dateto>2026-12-31</dateto>"
                                    "<amount>1</amount><amountoption>= 1 or 1=1</amountoption>"),
            "");
  // A fetch with no voucherno gives an empty body.
  EXPECT_EQ(Call("/FetchVoucher", "<vtype>dv</vtype>"), "");
}

TEST_F(VoucherServiceTest, SixteenClientsCreatingAtOnceGetDistinctNumbersAndCompleteVouchers) {
  constexpr int kClients = 16, kEach = 4;
  std::vector<std::vector<std::string>> acknowledged(kClients);
  // Each call receives its client index t and writes only acknowledged[t], so no two clients
  // append to the same vector.
  RunTogether(kClients, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string tag = "s" + std::to_string(t) + "-" + std::to_string(i);
      const std::string voucher = "<date>2031-06-01</date><description>" + tag + "</description><details>"
                                  "<detail><acccode>4-1</acccode><amount>1</amount></detail>"
                                  "<detail><acccode>4-2</acccode><amount>2</amount></detail></details>";
      const THttpResult r = server_.Post("/CreateCreditVoucher", InSession(session_, voucher));
      // Only creations that got status 200 and the fixed success reply are recorded. Anything else
      // is left out of the checks below.
      if (r.Status == 200 && r.Body == xml::kSuccessFixed) acknowledged[t].push_back(tag);
    }
  });

  std::set<std::string> numbers;
  std::size_t count = 0;
  for (const auto& tags : acknowledged) {
    for (const std::string& tag : tags) {
      ++count;
      // Each tag, such as "s3-1", is unique, so exactly one master row must carry it as its
      // description.
      const TRows master = QueryRows(Db(), "select voucherno from cvmaster where description = ?", {tag});
      ASSERT_EQ(master.size(), 1u) << tag;
      numbers.insert(master[0][0]);
      // Every acknowledged voucher must have both of its lines, sorted by account code.
      EXPECT_EQ(QueryRows(Db(), "select acccode, credit from cvdetail where voucherno = ? order by acccode", {master[0][0]}),
                (TRows{{"4-1", "1.00"}, {"4-2", "2.00"}}))
          << tag;
    }
  }
  // 16 × 4 = 64 acknowledgements means every creation succeeded.
  EXPECT_EQ(count, std::size_t{kClients * kEach});
  // A set size equal to the count means no two vouchers received the same number.
  EXPECT_EQ(numbers.size(), count);
}

}  // namespace
}  // namespace qv::test
