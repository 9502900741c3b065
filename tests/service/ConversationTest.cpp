// The first complete conversation through the real service: TLS, the session check, the
// processor on a real database made by setup, login and the requests that follow it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

using namespace qv;
using namespace qv::test;

namespace {

// The exact body sent when the session is missing, empty, unknown or from another address, and for
// "/" even with a valid session.
constexpr const char* kNotAuthorized = "<ErrorReply><isSuccess>0</isSuccess><error>Not Authorized</error></ErrorReply>";

// Plain concatenation: the user and password are inserted without any XML escaping.
std::string LoginXml(const std::string& user = kAdminUser, const std::string& password = kAdminPassword) {
  return "<Login><user>" + user + "</user><password>" + password + "</password></Login>";
}

std::string SessionOf(const THttpResult& login) {
  xml::TRequestDocument doc(login.Body);
  // The session comes from the "sessionid" child of the reply's root element.
  return xml::ReadRequired(doc.Root(), "sessionid");
}

class Conversation : public ::testing::Test {
 protected:
  // Every test starts from a running server on a freshly made program folder.
  void SetUp() override { server_.Start(); }
  // An empty source leaves the client address to the fixture's default.
  std::string Login(const std::string& source = "") {
    const auto r = server_.Post("/Login", LoginXml(), source);
    EXPECT_EQ(r.Status, 200);
    return SessionOf(r);
  }
  // folder_ is declared before server_, so it is built first and server_ can take folder_.Home()
  // in its initialiser.
  TProgramFolder folder_{true};
  TServerFixture server_{folder_.Home()};
};

}  // namespace

TEST_F(Conversation, LoginThenAuthorisedRequests) {
  const auto login = server_.Post("/Login", LoginXml());
  EXPECT_EQ(login.Status, 200);
  EXPECT_EQ(login.Header("Content-Type"), "text/html");
  const std::string session = SessionOf(login);
  // The session text is 120 characters long.
  EXPECT_EQ(session.size(), 120u);

  // Any root name; the session travels in the first "sessionid" child.
  const auto chart = server_.Post("/GetChartOfAccounts", "<Whatever><sessionid>" + session + "</sessionid></Whatever>");
  EXPECT_EQ(chart.Status, 200);
  EXPECT_NE(chart.Body.find("<isSuccess>1</isSuccess>"), std::string::npos) << chart.Body;

  // "/" with a valid session still runs nothing.
  EXPECT_EQ(server_.Post("/", "<r><sessionid>" + session + "</sessionid></r>").Body, kNotAuthorized);
  // Paths are exact: other spellings get the empty reply once authorised.
  for (const char* path : {"/getchartofaccounts", "/GetChartOfAccounts/"}) {
    // Neither lower case nor a trailing slash matches a request path, yet both still get status
    // 200.
    const auto r = server_.Post(path, "<r><sessionid>" + session + "</sessionid></r>");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "") << path;
  }
  // A query string is not part of the path.
  EXPECT_NE(server_.Post("/GetChartOfAccounts?x=1&y=2", "<r><sessionid>" + session + "</sessionid></r>")
                .Body.find("<ChartOfAccounts>"),
            std::string::npos);
}

TEST_F(Conversation, SessionsAreBoundToTheirAddress) {
  const std::string a = Login("127.0.0.1");
  const std::string b = Login("127.0.0.1");
  // Two logins from the same address get different sessions, and both stay valid afterwards.
  EXPECT_NE(a, b);
  const std::string fromTwo = Login("127.0.0.2");
  const std::string body = "<r><sessionid>" + a + "</sessionid></r>";
  EXPECT_NE(server_.Post("/GetOptions", body, "127.0.0.1").Body, kNotAuthorized);
  EXPECT_NE(server_.Post("/GetOptions", "<r><sessionid>" + b + "</sessionid></r>", "127.0.0.1").Body, kNotAuthorized);
  EXPECT_EQ(server_.Post("/GetOptions", body, "127.0.0.2").Body, kNotAuthorized);
  EXPECT_NE(server_.Post("/GetOptions", "<r><sessionid>" + fromTwo + "</sessionid></r>", "127.0.0.2").Body,
            kNotAuthorized);
}

TEST_F(Conversation, UnauthorisedAndMalformedRequests) {
  struct Case {
    const char* Path;
    std::string Body;
    std::string ContentType;
    int Status;
    // Bodies that are not well-formed, empty, or not sent as a form give status 500 on other
    // paths. /Login instead answers 200 with an empty body in those cases.
    std::string Reply;  // "*" when only the status matters
  } cases[] = {
      {"/GetUsers", "<r></r>", kFormContentType, 200, kNotAuthorized},
      {"/GetUsers", "<r><sessionid></sessionid></r>", kFormContentType, 200, kNotAuthorized},
      {"/GetUsers", "<r><sessionid>unknown</sessionid></r>", kFormContentType, 200, kNotAuthorized},
      {"/login", LoginXml(), kFormContentType, 200, kNotAuthorized},  // not the login path
      {"/GetUsers", "<r><sessionid>x", kFormContentType, 500, "*"},   // not well-formed
      {"/GetUsers", "", kFormContentType, 500, "*"},                  // empty request XML
      {"/GetUsers", "<r><sessionid>x</sessionid></r>", "text/xml", 500, "*"},  // not a form body
      {"/Login", LoginXml("admin", "wrong"), kFormContentType, 200,
       "<LoginReply><isSuccess>0</isSuccess><error>Invalid username or password</error></LoginReply>"},
      {"/Login", LoginXml("nobody", "wrong"), kFormContentType, 200,
       "<LoginReply><isSuccess>0</isSuccess><error>Invalid username or password</error></LoginReply>"},
      {"/Login", "<r><user>admin</user></r>", kFormContentType, 200, ""},
      {"/Login", "", kFormContentType, 200, ""},
      {"/Login", LoginXml(), "text/xml", 200, ""},  // the login reaches the processor with an empty request
  };
  for (const auto& c : cases) {
    // The arguments are the path, the body, the source address (empty for the default) and the
    // content type.
    const auto r = server_.Post(c.Path, c.Body, "", c.ContentType);
    EXPECT_EQ(r.Status, c.Status) << c.Path << " " << c.Body;
    if (c.Reply != "*") {
      EXPECT_EQ(r.Body, c.Reply) << c.Path << " " << c.Body;
    }
  }
}

TEST_F(Conversation, RepliesEscapeMarkupAndNonAsciiText) {
  const std::string session = Login();
  // The note is sent as UTF-8 with &lt; and &amp; references. The reply escapes the markup again
  // and writes é as the character reference &#233;.
  const auto set = server_.Post("/ModifyOptions",
                                "<r><sessionid>" + session + "</sessionid><Options><note>a &lt; b &amp; c \xC3\xA9</note></Options></r>",
                                "", "application/x-www-form-urlencoded; charset=UTF-8");
  ASSERT_EQ(set.Status, 200);
  const auto get = server_.Post("/GetOptions", "<r><sessionid>" + session + "</sessionid></r>");
  EXPECT_NE(get.Body.find("<note>a &lt; b &amp; c &#233;</note>"), std::string::npos) << get.Body;
  // A body in ISO-8859-1 (the default without a charset) arrives as the same text.
  const auto latin = server_.Post("/ModifyOptions",
                                  "<r><sessionid>" + session + "</sessionid><Options><note>\xE9</note></Options></r>", "",
                                  "application/x-www-form-urlencoded");
  ASSERT_EQ(latin.Status, 200);
  EXPECT_NE(server_.Post("/GetOptions", "<r><sessionid>" + session + "</sessionid></r>").Body.find("<note>&#233;</note>"),
            std::string::npos);
}

TEST_F(Conversation, ManyClientsLogInAndCallAtOnce) {
  std::atomic<int> failures{0};
  std::atomic<int> requests{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 32; ++c) {
    clients.emplace_back([&, c] {
      const std::string source = "127.0.0." + std::to_string(1 + c % 4);
      const auto login = server_.Post("/Login", LoginXml(), source);
      if (login.Status != 200 || login.Body.find("<isSuccess>1</isSuccess>") == std::string::npos) {
        ++failures;
        return;
      }
      const std::string session = SessionOf(login);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      for (int i = 0; i < 3 || std::chrono::steady_clock::now() < until; ++i) {
        const auto r = server_.Post("/", "<r><sessionid>" + session + "</sessionid></r>", source);
        ++requests;
        // "/" never runs a request, so every reply must be exactly kNotAuthorized even with a
        // valid session.
        if (r.Status != 200 || r.Body != kNotAuthorized) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(requests.load(), 96);
}
