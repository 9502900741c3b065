// TServiceSession: the demo books behind a started service (real TLS on loopback, the real
// database made by setup) and an administrator's session, for tests that talk to the service as
// its clients do. Users with chosen roles are added through the service itself.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

namespace qv::test {

class TServiceSession {
 public:
  TServiceSession();

  // A request in the administrator's session; the reply body (a status other than 200 fails the test).
  std::string Call(const std::string& path, const std::string& content = "");
  // The same in another session.
  std::string CallAs(const std::string& session, const std::string& path, const std::string& content = "");
  // The reply of a "/Login".
  std::string LoginReply(const std::string& user, const std::string& password);
  // A new session of the user; the empty text when the login is refused.
  std::string Login(const std::string& user, const std::string& password);
  // Creates an enabled user holding the given role ids; returns the user id.
  std::string AddUser(const std::string& name, const std::string& password, const std::vector<std::string>& roleIds);

  TServerFixture& Server() { return server_; }
  std::filesystem::path Db() const { return folder_.DatabaseFile(); }
  const std::string& AdminSession() const { return admin_; }
  // Logs the administrator in again (after its sessions were ended); returns the new session.
  const std::string& RenewAdminSession();

 private:
  TProgramFolder folder_{true};
  TServerFixture server_{folder_.Home()};
  std::string admin_;
};

// <tag>value</tag> for building requests.
std::string Element(const std::string& tag, const std::string& value);

}  // namespace qv::test
