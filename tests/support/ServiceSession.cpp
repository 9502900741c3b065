/*
 * Drives an in-process server as a client would. The constructor starts the fixture on a demo
 * program folder and logs the administrator in. Each later call wraps its content with a session
 * id through InSession and posts it over TLS. Login pulls the session id from a successful reply,
 * and AddUser combines two service calls with a direct database read. folder_ is declared before
 * server_, so it exists when server_ is built on its home.
 */
#include "tests/support/ServiceSession.h"

#include <gtest/gtest.h>

#include "processor/xml/RequestDocument.h"

namespace qv::test {

TServiceSession::TServiceSession() {
  server_.Start();
  admin_ = Login(kAdminUser, kAdminPassword);
  // Without the administrator's session every later request fails alike; say why once.
  if (admin_.empty()) ADD_FAILURE() << "the administrator's login was refused";
}

const std::string& TServiceSession::RenewAdminSession() {
  admin_ = Login(kAdminUser, kAdminPassword);
  return admin_;
}

std::string TServiceSession::Call(const std::string& path, const std::string& content) {
  return CallAs(admin_, path, content);
}

std::string TServiceSession::CallAs(const std::string& session, const std::string& path, const std::string& content) {
  const THttpResult reply = server_.Post(path, InSession(session, content));
  // EXPECT lets the test go on, and the body is returned even for another status.
  EXPECT_EQ(reply.Status, 200) << path << ": " << reply.Body;
  return reply.Body;
}

std::string TServiceSession::LoginReply(const std::string& user, const std::string& password) {
  return server_.Post("/Login", "<r>" + Element("user", user) + Element("password", password) + "</r>").Body;
}

std::string TServiceSession::Login(const std::string& user, const std::string& password) {
  const THttpResult reply = server_.Post("/Login", "<r>" + Element("user", user) + Element("password", password) + "</r>");
  EXPECT_EQ(reply.Status, 200) << "/Login: " << reply.Body;
  // A refused login is recognised from the text before any parsing, so it yields the empty string
  // instead of a parse failure.
  if (reply.Body.find("<isSuccess>1</isSuccess>") == std::string::npos) return {};
  xml::TRequestDocument doc(reply.Body);
  return xml::ReadRequired(doc.Root(), "sessionid");
}

std::string TServiceSession::AddUser(const std::string& name, const std::string& password,
                                     const std::vector<std::string>& roleIds) {
  EXPECT_EQ(Call("/CreateUser", Element("username", name) + Element("password", password) +
                                    Element("description", "test") + Element("fullname", name) + Element("isenabled", "1")),
            "<CreateUserReply><isSuccess>1</isSuccess></CreateUserReply>");
  // The expected CreateUser reply carries no id, so the user is read back from the database by
  // name; zero or several rows throw.
  const TRows id = QueryRows(Db(), "select userid from users where username = ?", {name});
  if (id.size() != 1) throw std::runtime_error("user " + name + " not found once");
  std::string roles;
  // Example: role ids {"3", "7"} give
  // <Role><roleid>3</roleid></Role><Role><roleid>7</roleid></Role>.
  for (const std::string& role : roleIds) roles += "<Role>" + Element("roleid", role) + "</Role>";
  EXPECT_EQ(Call("/UpdateUserRoles", Element("userid", id[0][0]) + "<Roles>" + roles + "</Roles>"),
            "<UpdateUserRolesReply><isSuccess>1</isSuccess></UpdateUserRolesReply>");
  return id[0][0];
}

std::string Element(const std::string& tag, const std::string& value) {
  return "<" + tag + ">" + value + "</" + tag + ">";
}

}  // namespace qv::test
