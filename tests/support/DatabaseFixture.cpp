/*
 * Test fixtures over the accounting database. A per-test program folder gets a copy of a template
 * database made once per process and kind. A client runs requests through a fresh TQVProcessor
 * each time and is itself the session registry that logins are reported to. Helpers read or change
 * a database file directly. Every connection goes through TestDatabase, so the same code works on
 * a plain file or through the shared server.
 */
#include "tests/support/DatabaseFixture.h"

#include <stdexcept>

#include "processor/QVProcessor.h"
#include "processor/db/Attachment.h"
#include "processor/db/Transaction.h"
#include "processor/setup/DatabaseSetup.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/FirebirdServer.h"

namespace qv::test {
namespace {

// Making a database costs about a second; each test program makes each kind once.
const std::filesystem::path& Template(bool demo) {
  // The mutex makes first creation one-at-a-time across threads. Index 0 holds the plain template
  // and index 1 the demo one; both folders live until the program ends.
  static std::mutex lock;
  static std::unique_ptr<TTempFolder> folders[2];
  std::lock_guard<std::mutex> guard(lock);
  auto& folder = folders[demo ? 1 : 0];
  if (!folder) {
    folder = std::make_unique<TTempFolder>("qvtemplate");
    CreateDatabase(folder->Path() / "QUORVANE", kAdminUser, kAdminPassword, demo);
  }
  // The paths are static so the returned reference outlives the call.
  static std::filesystem::path files[2];
  files[demo ? 1 : 0] = folder->Path() / "QUORVANE";
  return files[demo ? 1 : 0];
}

}  // namespace

TProgramFolder::TProgramFolder(bool demo) : folder_("qvhome") {
  std::filesystem::create_directories(Home() / "database" / "backups");
  std::filesystem::create_directories(Home() / "logs");
  // copy_file with default options throws when the target already exists.
  std::filesystem::copy_file(Template(demo), DatabaseFile());
}

TProcessorClient::TProcessorClient(const std::filesystem::path& databaseFile, std::size_t keepOpen)
    : pool_(TestDatabase(databaseFile), keepOpen) {}

std::string TProcessorClient::Call(const std::string& path, const std::string& xml, const std::string& sessionUserId,
                                   const std::string& peer) {
  // Each call builds a new processor over the shared pool_ and sealer_, and passes this client as
  // the session registry, so AddSession collects the sessions that logins make.
  TQVProcessor processor(pool_, nullptr, &sealer_);
  processor.SetAuditTrail(AuditTrail);
  return processor.Dispatch(path, xml, sessionUserId, nullptr, this, peer);
}

std::string TProcessorClient::LoginUserId(const std::string& user, const std::string& password) {
  const std::string reply =
      Call("/Login", "<r><user>" + user + "</user><password>" + password + "</password></r>");
  xml::TRequestDocument doc(reply);
  // A missing isSuccess reads as "", so it counts as a refusal like any value other than "1".
  if (xml::ReadOr(doc.Root(), "isSuccess", "") != "1") throw std::runtime_error("login refused: " + reply);
  return xml::ReadRequired(doc.Root(), "userid");
}

void TProcessorClient::AddSession(std::shared_ptr<TUser> record) {
  std::lock_guard<std::mutex> guard(lock_);
  sessions_.push_back(std::move(record));
}

void TProcessorClient::EndUserSessions(const std::string& userId) {
  std::lock_guard<std::mutex> hold(lock_);
  // Removes every session of that user, not only the first.
  std::erase_if(sessions_, [&](const std::shared_ptr<TUser>& record) { return record->UserId == userId; });
}

std::vector<std::shared_ptr<TUser>> TProcessorClient::Sessions() {
  std::lock_guard<std::mutex> guard(lock_);
  // Returns a copy taken under the lock, so the caller can walk it while other threads add
  // sessions.
  return sessions_;
}

TRows QueryRows(const std::filesystem::path& databaseFile, const std::string& sql, const std::vector<db::TParam>& params) {
  auto att = db::TAttachment::Open(TestDatabase(databaseFile));
  db::TTransaction tr(att);
  db::TStatement st(tr, sql);
  st.Open(params);
  TRows rows;
  while (st.Fetch()) {
    std::vector<std::string> row;
    // Every column comes back as text, with NULL spelled "<null>", so tests compare plain strings.
    for (std::size_t i = 0; i < st.Columns().size(); ++i) row.push_back(st.IsNull(i) ? "<null>" : st.Text(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

void ExecuteSql(const std::filesystem::path& databaseFile, const std::string& sql, const std::vector<db::TParam>& params) {
  auto att = db::TAttachment::Open(TestDatabase(databaseFile));
  db::TTransaction tr(att);
  db::TStatement(tr, sql).Execute(params);
  // Only a committed change is seen by later QueryRows calls, which each use a transaction of
  // their own.
  tr.Commit();
}

}  // namespace qv::test
