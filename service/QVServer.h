// TQVServer: the network server object of the service. One per run: it owns the HTTPS
// application listener, the management listener, the connection rules, the session table and
// the log writer. The start sequence configures it through the setters and binding calls and
// then activates it; none of these lets an error escape: errors become main.log lines.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "processor/SessionRegistry.h"
#include "service/Sessions.h"

namespace qv {

namespace db {
class TAttachmentPool;
}

class TQVServer : public ISessionRegistry {
 public:
  // programFolder: where users.xml, database/QUORVANE and logs/ live.
  explicit TQVServer(std::filesystem::path programFolder);
  ~TQVServer() override;

  void SetLogDir(const std::string& dir);
  void SetManagementPassword(const std::string& password);
  void SetRulesFile(const std::string& file);
  void SetCertFile(const std::string& file);
  void SetKeyFile(const std::string& file);
  // An ECDSA certificate and key offered beside the RSA pair (both empty, as at first: none).
  void SetEcCertFile(const std::string& file);
  void SetEcKeyFile(const std::string& file);
  // maxcon: open application connections at most (one more is closed before its TLS handshake);
  // 0 or less: a ceiling that follows from the descriptor limit.
  void SetMaxConnections(std::int32_t value);
  // Installation settings that are not in gc.xml.
  void SetConnectionTimeout(int seconds);
  void SetMaxRequestBytes(std::size_t bytes);
  // Request bytes held at once across all connections; past it new requests get 503.
  void SetRequestBytesInFlight(std::size_t bytes);
  void SetDatabasePoolSize(int attachments);
  // Server mode: the database on a Firebird server (connection string, user, password) instead of
  // the embedded file database/QUORVANE. Before Activate.
  void SetDatabaseServer(const std::string& connection, const std::string& user, const std::string& password);
  // Load balancers whose connections carry the client's address in a PROXY header (addresses
  // and networks as quorvane.conf's trusted_proxies holds them); empty: none. Throws
  // std::invalid_argument for a list that cannot be read.
  void SetTrustedProxies(const std::string& list);
  // The audit trail is always kept; only a benchmark that measures what it costs turns it off.
  void SetAuditTrail(bool on);
  // Sessions not used for longer than limit end (quorvane.conf's session_idle_minutes); zero, as
  // at first: sessions do not expire. At any time.
  void SetSessionIdleLimit(std::chrono::milliseconds limit);
  // The audit key's file (AuditKeyFile.h); by default audit.key in the program folder. Read at
  // activation, made there when missing.
  void SetAuditKeyFile(const std::filesystem::path& file);
  // The last run did not end cleanly: Activate validates and mends the database and checks the
  // books before the listeners start (StartRepair.h). Before Activate.
  void SetRepairAtStart(bool on);
  // Whether the browser client (the program folder's web/) is served under /app/; off at first.
  void SetWebClient(bool on);

  void AddApplicationBinding(const std::string& address, int port);
  void AddManagementBinding(const std::string& address, int port);
  // Where the plain-HTTP metrics endpoint listens; without one there is no endpoint, and nothing
  // is counted.
  void AddMetricsBinding(const std::string& address, int port);
  // The addresses and networks allowed to scrape it (as in quorvane.conf); empty: every address.
  // Throws std::invalid_argument for a list that cannot be read.
  void SetMetricsAllowed(const std::string& list);

  // Opens the listening sockets of every binding now (the listeners take them at activation), for
  // a process that is about to give up the right to bind ports below 1024. The sockets no
  // listener took are closed after activation.
  void OpenPortsAhead();
  void Activate();
  void Deactivate();

  void WriteLog(const std::string& message);

  const std::string& LogDir() const;
  std::int32_t MaxConnections() const;
  std::size_t OpenConnectionCount() const;

  void AddSession(std::shared_ptr<TUser> record) override;
  void EndUserSessions(const std::string& userId) override;
  void EndSession(const std::string& sessionId) override;
  void KeepOnlySession(std::shared_ptr<TUser> record) override;
  void UsersChanged() override;

  // The ports the listeners are bound to, in binding order (the real port where 0 was asked
  // for); empty while a listener is not listening.
  std::vector<int> ApplicationPorts() const;
  std::vector<int> ManagementPorts() const;
  std::vector<int> MetricsPorts() const;
  // A backup was taken successfully (for the metrics).
  void BackupTaken(std::chrono::system_clock::time_point at);
  const std::filesystem::path& ProgramFolder() const;
  // The database's attachment pool that requests borrow from; work beside the requests (the
  // scheduled backups) borrows from it too, so a restore waits for it like for a request.
  std::shared_ptr<db::TAttachmentPool> DatabasePool();
  // The session table (sessions and users-file entries), e.g. for its size.
  TSessionTable& SessionTable();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
