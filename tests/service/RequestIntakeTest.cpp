// Request intake: path and request XML taken from the HTTP request, charset decoding, and
// CheckSession against the session table; then the same through the real TLS listener.
#include <gtest/gtest.h>

#include "processor/xml/RequestDocument.h"
#include "service/RequestIntake.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServerFixture.h"

namespace qv {
namespace {

constexpr const char* kNotAuthorized = "<ErrorReply><isSuccess>0</isSuccess><error>Not Authorized</error></ErrorReply>";
const std::string kForm = "application/x-www-form-urlencoded";

std::shared_ptr<TUser> Record(const std::string& id, const std::string& peer, const std::string& userId = "1") {
  auto r = std::make_shared<TUser>();
  r->SessionId = id;
  r->PeerAddress = peer;
  r->UserId = userId;
  return r;
}

std::string WithSession(const std::string& id, const std::string& root = "r") {
  return "<" + root + "><sessionid>" + id + "</sessionid></" + root + ">";
}

TEST(RequestPath, DecodedWithoutQuery) {
  struct Case {
    const char* target;
    const char* path;
  } cases[] = {
      {"/GetUsers?x=1&y=2", "/GetUsers"},
      {"/Get%55sers", "/GetUsers"},
      {"/a%2fb", "/a/b"},
      {"/a%zzb%4", "/a%zzb%4"},  // not an escape: left as it is
      {"/a+b", "/a+b"},
      {"/%3Fq?r", "/?q"},
      {"/", "/"},
      {"/Login#part", "/Login"},
      {"https://127.0.0.1:88/Login?x=1", "/Login"},  // a whole URL in the request line
      {"HTTPS://server", "/"},
      {"/a://b", "/a://b"},                          // not a URL: a path holding "://"
  };
  for (const auto& c : cases) EXPECT_EQ(RequestPath(c.target), c.path) << c.target;
}

TEST(RequestXmlText, OnlyFormBodiesDecodedByCharset) {
  const std::string latin1 = "<r>caf\xE9</r>";
  const std::string utf8 = "<r>caf\xC3\xA9</r>";
  struct Case {
    const char* contentType;
    std::string body;
    std::string xml;
  } cases[] = {
      {"application/x-www-form-urlencoded", latin1, utf8},  // no charset: ISO-8859-1
      {"application/x-www-form-urlencoded; charset=UTF-8", utf8, utf8},
      {"Application/X-WWW-Form-Urlencoded;Charset=\"utf-8\"", utf8, utf8},
      {"application/x-www-form-urlencoded; charset=ISO-8859-1", latin1, utf8},
      {"application/x-www-form-urlencoded; charset=windows-1252", "\x80\x93", "\xE2\x82\xAC\xE2\x80\x9C"},
      {"application/x-www-form-urlencoded; charset=us-ascii", "<r>a</r>", "<r>a</r>"},
      {"application/x-www-form-urlencoded; charset=klingon", latin1, utf8},  // unknown: ISO-8859-1
      {"application/x-www-form-urlencoded; charset=utf-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"application/x-www-form-urlencoded", "%3Cr%3E+x", "%3Cr%3E+x"},  // not URL-decoded
      {"text/xml", utf8, ""},
      {"application/xml; charset=utf-8", utf8, ""},
      {"", utf8, ""},
      {"multipart/form-data; boundary=x", utf8, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestXml(c.contentType, c.body), c.xml) << c.contentType;
}

TEST(CheckSessionRules, Table) {
  TSessionTable table;
  table.AddSession(Record("S1", "127.0.0.1", "7"));
  table.AddUser("alice", TUserEntry{"pw", "/home/alice", "0"});
  struct Case {
    const char* path;
    std::string xml;
    const char* peer;
    bool authorised;
  } cases[] = {
      {"/Login", "", "127.0.0.9", true},                // no session check, XML not looked at
      {"/Login", "not xml", "127.0.0.9", true},
      {"/GetUsers", WithSession("S1"), "127.0.0.1", true},
      {"/GetUsers", WithSession("S1", "anything"), "127.0.0.1", true},  // any root name
      {"/GetUsers", WithSession("S1"), "127.0.0.2", false},             // another client address
      {"/GetUsers", WithSession("s1"), "127.0.0.1", false},
      {"/GetUsers", WithSession("alice"), "127.0.0.1", false},          // a users-file entry
      {"/GetUsers", "<r/>", "127.0.0.1", false},
      {"/GetUsers", WithSession(""), "127.0.0.1", false},
      {"/GetUsers", "<r><x><sessionid>S1</sessionid></x></r>", "127.0.0.1", false},  // not a direct child
      {"/login", WithSession("nobody"), "127.0.0.1", false},  // not the login path
      {"/Login/", WithSession("nobody"), "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    TSessionCheck check = CheckSession(table, c.path, c.xml, c.peer);
    EXPECT_EQ(check.Authorised, c.authorised) << c.path << " " << c.xml << " " << c.peer;
    if (check.Authorised && std::string(c.path) != "/Login") {
      ASSERT_TRUE(check.Record);
      EXPECT_EQ(check.Record->UserId, "7");
    }
  }
  EXPECT_EQ(table.Size(), 2u);
}

// The session id is read from the raw body, in its charset, exactly as the reader reads a value;
// the whole document is checked on the way, and nothing else of the body is decoded.
TEST(SessionIdOfBody, ReadAsAValueInTheBodysCharset) {
  struct Case {
    std::string Body;
    const char* Charset;
    std::string Id;
  } cases[] = {
      {"<r><sessionid>caf\xE9</sessionid></r>", "", "caf\xC3\xA9"},  // ISO-8859-1 without a charset
      {"<r><sessionid>caf\xC3\xA9</sessionid></r>", "utf-8", "caf\xC3\xA9"},
      {"<r><sessionid>\x80</sessionid></r>", "windows-1252", "\xE2\x82\xAC"},
      {"\xEF\xBB\xBF<r><sessionid>b</sessionid></r>", "utf-8", "b"},  // a byte order mark
      {"<r><sessionid> a&amp;b&#65; </sessionid></r>", "", " a&bA "},
      {"<r><sessionid><![CDATA[<x>]]></sessionid></r>", "", "<x>"},
      {"<r><sessionid>a\r\nb</sessionid></r>", "", "a\nb"},
      {"<r><x><sessionid>no</sessionid></x><sessionid>yes</sessionid></r>", "", "yes"},
      {"<r><sessionid/><sessionid>second</sessionid></r>", "", ""},
      {"<r/>", "", ""},
      {"<r><sessionid>" + std::string(5000, 'x') + "</sessionid></r>", "", ""},  // far too long for an id
  };
  for (const Case& c : cases) EXPECT_EQ(SessionIdOf(c.Body, c.Charset), c.Id) << c.Body.substr(0, 60);

  std::string deep = "<r><sessionid>S1</sessionid>";
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  const std::string refused[] = {
      "",
      "<r><sessionid>S1</sessionid><x></r>",        // broken after the id
      "<r><sessionid>S1<b/></sessionid></r>",       // holds an element
      "<r><sessionid>S<!-- c -->1</sessionid></r>",  // not one text
      "\xEF\xBB\xBF<r/>",                           // in ISO-8859-1 these are three characters of text
      deep,
  };
  for (const std::string& body : refused) EXPECT_THROW(SessionIdOf(body, ""), xml::TXmlError) << body.substr(0, 60);
}

TEST(CheckSessionRules, RawBodyByContentType) {
  TSessionTable table;
  table.AddSession(Record("caf\xC3\xA9", "127.0.0.1", "7"));
  const std::string latin1 = "<r><sessionid>caf\xE9</sessionid></r>";
  EXPECT_TRUE(CheckRequestSession(table, "/x", kForm, latin1, "127.0.0.1").Authorised);
  EXPECT_FALSE(CheckRequestSession(table, "/x", kForm + "; charset=utf-8", latin1, "127.0.0.1").Authorised);
  EXPECT_THROW(CheckRequestSession(table, "/x", "text/xml", latin1, "127.0.0.1"), xml::TXmlError);  // no request XML
  EXPECT_TRUE(CheckRequestSession(table, "/Login", "text/xml", "anything", "127.0.0.9").Authorised);
}

TEST(CheckSessionRules, MalformedDocumentOfNonLoginRequestThrows) {
  TSessionTable table;
  for (const char* text : {"", "<r>", "<r/><r/>", "plain"})
    EXPECT_THROW(CheckSession(table, "/GetUsers", text, "127.0.0.1"), xml::TXmlError) << text;
}

TEST(CheckSessionRules, RecordOutlivesRemovalFromTable) {
  TSessionTable table;
  table.AddSession(Record("S1", "127.0.0.1"));
  TSessionCheck check = CheckSession(table, "/x", WithSession("S1"), "127.0.0.1");
  { TSessionTable::TReload reload(table); }  // empties the table
  EXPECT_EQ(table.Size(), 0u);
  ASSERT_TRUE(check.Record);
  EXPECT_EQ(check.Record->SessionId, "S1");
  EXPECT_FALSE(CheckSession(table, "/x", WithSession("S1"), "127.0.0.1").Authorised);
}

TEST(SessionTableEntries, AddSessionReplacesSameKey) {
  TSessionTable table;
  table.AddSession(Record("K", "127.0.0.1", "1"));
  table.AddSession(Record("K", "127.0.0.1", "2"));
  table.AddUser("K2", TUserEntry{});
  EXPECT_EQ(table.Size(), 2u);
  EXPECT_EQ(table.FindSession("K")->UserId, "2");
  EXPECT_EQ(table.FindSession("K2"), nullptr);
  ASSERT_NE(table.FindUser("K2"), nullptr);
  EXPECT_EQ(table.FindUser("K2")->Bandwidth, "0");
}

// Through the real listener. No database in the folder: a request that reaches the processor
// fails to open it and is answered with status 500, so 500 shows "admitted", the fixed document
// shows "refused by CheckSession".
class IntakeOverTls : public ::testing::Test {
 protected:
  void SetUp() override { fx.Start(); }
  test::TServerFixture fx;
};

TEST_F(IntakeOverTls, NotAuthorizedDocumentAsTextHtml) {
  for (const char* path : {"/", "/GetUsers", "/login", "/Login/"}) {
    test::THttpResult r = fx.Post(path, WithSession("unknown"));
    EXPECT_EQ(r.Status, 200) << path;
    EXPECT_EQ(r.Body, kNotAuthorized) << path;
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
    EXPECT_EQ(r.Header("Connection"), "close");
  }
}

TEST_F(IntakeOverTls, LoginReachesTheProcessorWithAnyBody) {
  for (const char* body : {"", "<r/>", "not xml at all"}) {
    test::THttpResult r = fx.Post("/Login", body);
    EXPECT_EQ(r.Status, 500) << body;  // the processor ran and found no database
    EXPECT_NE(r.Body, kNotAuthorized);
  }
}

TEST_F(IntakeOverTls, NonFormContentTypeGivesEmptyXmlAndStatus500) {
  if (test::ServerModeTests()) GTEST_SKIP() << test::kSessionsNeedADatabase;
  fx.Server().AddSession(Record("S1", "127.0.0.1"));
  test::THttpResult xmlType = fx.Post("/GetUsers", WithSession("S1"), "", "text/xml");
  EXPECT_EQ(xmlType.Status, 500);
  EXPECT_FALSE(xmlType.Body.empty());
  test::THttpResult none = fx.Post("/GetUsers", "", "");
  EXPECT_EQ(none.Status, 500);
}

TEST_F(IntakeOverTls, SessionOnlyFromItsOwnAddress) {
  if (test::ServerModeTests()) GTEST_SKIP() << test::kSessionsNeedADatabase;
  fx.Server().AddSession(Record("S2", "127.0.0.2"));
  EXPECT_EQ(fx.Post("/GetUsers", WithSession("S2"), "127.0.0.3").Body, kNotAuthorized);
  EXPECT_EQ(fx.Post("/GetUsers", WithSession("S2"), "127.0.0.1").Body, kNotAuthorized);
  test::THttpResult own = fx.Post("/GetUsers?page=2", WithSession("S2"), "127.0.0.2");
  EXPECT_EQ(own.Status, 500);  // admitted: on to the processor
}

TEST_F(IntakeOverTls, CharsetOfTheBodyIsHonoured) {
  if (test::ServerModeTests()) GTEST_SKIP() << test::kSessionsNeedADatabase;
  // A session id outside ASCII, sent in two charsets, finds the same record.
  fx.Server().AddSession(Record("caf\xC3\xA9", "127.0.0.1"));
  EXPECT_EQ(fx.Post("/x", "<r><sessionid>caf\xE9</sessionid></r>").Status, 500);
  EXPECT_EQ(fx.Post("/x", "<r><sessionid>caf\xC3\xA9</sessionid></r>", "",
                    "application/x-www-form-urlencoded; charset=utf-8")
                .Status,
            500);
  EXPECT_EQ(fx.Post("/x", "<r><sessionid>caf\xC3\xA9</sessionid></r>").Body, kNotAuthorized);  // read as Latin-1
}

TEST_F(IntakeOverTls, UnknownIdsLeaveTheTableAsItWas) {
  if (test::ServerModeTests()) GTEST_SKIP() << test::kSessionsNeedADatabase;
  fx.Server().AddSession(Record("S1", "127.0.0.1"));
  const std::size_t before = fx.Server().SessionTable().Size();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fx.Post("/x", WithSession("nope" + std::to_string(i))).Body, kNotAuthorized);
  EXPECT_EQ(fx.Server().SessionTable().Size(), before);
}

TEST_F(IntakeOverTls, MalformedXmlOnNonLoginPathIsStatus500WithText) {
  test::THttpResult r = fx.Post("/GetUsers", "<r><sessionid>x</r>");
  EXPECT_EQ(r.Status, 500);
  EXPECT_FALSE(r.Body.empty());
  for (unsigned char c : r.Body) EXPECT_LT(c, 0x80);
}

TEST_F(IntakeOverTls, GetAndHeadReachTheHandler) {
  test::TRequest get;
  get.Method = "GET";
  get.Target = "/Login";
  get.ContentType = "";
  EXPECT_EQ(fx.Request(get).Status, 500);  // through to the processor
  test::TRequest head = get;
  head.Method = "HEAD";
  head.Target = "/GetUsers";
  test::THttpResult r = fx.Request(head);
  EXPECT_EQ(r.Status, 500);  // empty request XML on a non-login path
  EXPECT_TRUE(r.Body.empty());
}

}  // namespace
}  // namespace qv
