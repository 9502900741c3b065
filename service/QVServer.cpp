#include "service/QVServer.h"

#include <openssl/crypto.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "processor/QVProcessor.h"
#include "processor/db/AttachmentPool.h"
#include "processor/setup/SchemaUpgrade.h"
#include "processor/xml/ReplyDocument.h"
#include "service/AuditHeadLog.h"
#include "service/AuditWatch.h"
#include "service/Binding.h"
#include "service/HttpListener.h"
#include "service/LogFile.h"
#include "service/ManagementListener.h"
#include "service/NetworkThreads.h"
#include "service/RequestIntake.h"
#include "service/RulesProcessor.h"
#include "service/Sessions.h"
#include "service/UsersFile.h"

namespace qv {

namespace {

// Exact comparison whose time does not depend on where the texts differ.
bool SamePassword(const std::string& given, const std::string& expected) {
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::string ErrorText(const std::exception& e) { return e.what(); }

}  // namespace

struct TQVServer::Impl {
  Impl(TQVServer& owner, std::filesystem::path folder)
      : Owner(owner), ProgramFolder(std::move(folder)), Log((ProgramFolder / "logs").string()) {}

  void WriteLog(const std::string& message) { Log.Write(message); }

  struct TAdmission;
  THttpAnswer HandleRequest(THttpRequest request);
  TAdmission Admit(const THttpRequest& request);
  THttpReply Process(const TAdmission& admission);
  bool ConnectGate(const std::string& peer);
  std::vector<TManagementCommand> Commands();
  TCommandReply Protected(const std::vector<std::string>& params, const std::function<TCommandReply()>& run);
  void LoadUsersAtActivation();
  void OpenDatabasePool();
  void PrepareDatabase();
  std::shared_ptr<db::TAttachmentPool> DatabasePool();
  unsigned WorkerThreads() const;
  void StopListeners();

  TQVServer& Owner;
  const std::filesystem::path ProgramFolder;

  // Settings: set on the service thread before Activate, read-only afterwards.
  TLogFile Log;  // holds LogLock
  std::string ManagementPassword;
  std::int32_t MaxConnections = 0;
  std::string RulesFile;
  std::string CertFile;
  std::string KeyFile;
  int ConnectionTimeout = 30;
  std::size_t MaxRequestBytes = 16 * 1024 * 1024;
  int DatabasePoolSize = 8;
  bool AuditTrail = true;
  std::vector<TBinding> ApplicationBindings;
  std::vector<TBinding> ManagementBindings;

  TSessionTable Sessions;  // holds SessionLock
  std::unique_ptr<TRulesProcessor> Rules;

  std::mutex PoolLock;  // guards Pool (made at activation, or on first use when that failed)
  std::shared_ptr<db::TAttachmentPool> Pool;

  // The audit chain's heads in main.log; the watch runs while a database was there at activation.
  TAuditHeadLog AuditHeads{[this](const std::string& line) { WriteLog(line); }};
  std::unique_ptr<TAuditWatch> AuditWatch;

  // Declared before the listeners: the listeners end first, while the io threads still run.
  std::unique_ptr<TNetworkThreads> Threads;
  std::unique_ptr<THttpListener> HttpServer;
  std::unique_ptr<TManagementListener> ManagementServer;
  bool Activated = false;
};

// What the intake and the session check made of a request: either its reply already (not
// authorised, or the request XML did not parse), or what the processor needs.
struct TQVServer::Impl::TAdmission {
  std::optional<THttpReply> Reply;
  std::string Path;
  std::string RequestXml;
  std::string PeerAddress;
  std::shared_ptr<TUser> Record;  // null for "/Login"
};

// Requests up to this size are checked where they were read; larger ones, whose decoding and
// parsing take longer, are checked on a worker thread.
constexpr std::size_t kQuickCheckBytes = 64 * 1024;

// The session check runs where the request was read (it is quick, and a request that is not
// authorised needs nothing else); the processor, with its database work, runs as a job on a
// worker thread.
THttpAnswer TQVServer::Impl::HandleRequest(THttpRequest request) {
  if (request.Body.size() > kQuickCheckBytes) {
    return THttpJob([this, request = std::move(request)] {
      TAdmission admission = Admit(request);
      return admission.Reply ? *admission.Reply : Process(admission);
    });
  }
  TAdmission admission = Admit(request);
  if (admission.Reply) return *admission.Reply;
  return THttpJob([this, admission = std::move(admission)] { return Process(admission); });
}

TQVServer::Impl::TAdmission TQVServer::Impl::Admit(const THttpRequest& request) {
  TAdmission a;
  try {
    a.Path = RequestPath(request.Target);
    a.RequestXml = RequestXml(request.ContentType, request.Body);
    a.PeerAddress = request.PeerAddress;
    TSessionCheck check = CheckSession(Sessions, a.Path, a.RequestXml, a.PeerAddress);
    if (!check.Authorised) a.Reply = THttpReply{200, xml::kNotAuthorized};
    a.Record = std::move(check.Record);
  } catch (const std::exception& e) {
    a.Reply = THttpReply{500, xml::ToAscii(ErrorText(e))};
  }
  return a;
}

THttpReply TQVServer::Impl::Process(const TAdmission& a) {
  try {
    const std::string userId = a.Record ? a.Record->UserId : std::string();
    std::shared_ptr<db::TAttachmentPool> pool = DatabasePool();
    TQVProcessor processor(*pool, &AuditHeads);
    processor.SetAuditTrail(AuditTrail);
    return {200, processor.Dispatch(a.Path, a.RequestXml, userId, a.Record, &Owner, a.PeerAddress)};
  } catch (const std::exception& e) {
    return {500, xml::ToAscii(ErrorText(e))};
  } catch (...) {
    return {500, "Unknown error"};
  }
}

bool TQVServer::Impl::ConnectGate(const std::string& peer) {
  return Rules ? Rules->Judge(peer) : true;
}

std::shared_ptr<db::TAttachmentPool> TQVServer::Impl::DatabasePool() {
  std::lock_guard<std::mutex> hold(PoolLock);
  if (!Pool) {
    Pool = std::make_shared<db::TAttachmentPool>(ProgramFolder / "database" / "QUORVANE",
                                                 static_cast<std::size_t>(std::max(0, DatabasePoolSize)));
  }
  return Pool;
}

// Database work is mostly waiting (for the disk at each commit, for locks), so the pool keeps
// as many requests in flight as it keeps attachments open, and at least the default.
unsigned TQVServer::Impl::WorkerThreads() const {
  return std::max(TNetworkThreads::DefaultWorkerThreads(), static_cast<unsigned>(std::max(0, DatabasePoolSize)));
}

// Makes the pool and, when the database file is there, opens its first attachment now, so the
// first request does not pay for it. A database that cannot be opened does not stop activation:
// its error is logged and requests answer with it until it can be opened.
void TQVServer::Impl::OpenDatabasePool() {
  try {
    std::shared_ptr<db::TAttachmentPool> pool = DatabasePool();
    std::error_code ec;
    if (std::filesystem::exists(pool->DatabaseFile(), ec)) pool->Acquire();
  } catch (const std::exception& e) {
    WriteLog(ErrorText(e));
  }
}

// Before the first request: the schema upgrade of the database file, then the audit chain's head
// compared with main.log, and the hourly head. A database that is not there, or cannot be
// upgraded, does not stop activation: requests answer with its error.
void TQVServer::Impl::PrepareDatabase() {
  try {
    std::shared_ptr<db::TAttachmentPool> pool = DatabasePool();
    std::error_code ec;
    if (!std::filesystem::exists(pool->DatabaseFile(), ec)) return;
    setup::UpgradeSchema(pool->DatabaseFile());
    AuditHeads.Load(Log.FilePath());
    AuditWatch = std::make_unique<TAuditWatch>(AuditHeads, pool, std::chrono::hours(1));
    AuditWatch->Start();
  } catch (const std::exception& e) {
    WriteLog(ErrorText(e));
  }
}

TCommandReply TQVServer::Impl::Protected(const std::vector<std::string>& params,
                                         const std::function<TCommandReply()>& run) {
  if (params.empty()) throw std::runtime_error("Missing password");
  // No password configured opens nothing: an empty one never matches.
  if (ManagementPassword.empty() || !SamePassword(params[0], ManagementPassword)) {
    WriteLog("Unauthorized request received at management port");
    return {201, {"Authorization failed"}};
  }
  return run();
}

std::vector<TManagementCommand> TQVServer::Impl::Commands() {
  auto command = [this](const char* word, std::function<TCommandReply()> run) {
    return TManagementCommand{word, [this, run](const std::vector<std::string>& params) {
                                return Protected(params, run);
                              }};
  };
  return {
      command("USERSSTATUS",
              [this] { return TCommandReply{200, {std::to_string(Owner.OpenConnectionCount())}}; }),
      command("USERSRELOAD",
              [this] {
                // SessionLock from the clearing to the end of the load (and its log line).
                TSessionTable::TReload reload(Sessions);
                LoadUsers(
                    ProgramFolder / "users.xml",
                    [&reload](const std::string& name, UserEntry entry) { reload.AddUser(name, std::move(entry)); },
                    [this](const std::string& line) { WriteLog(line); });
                return TCommandReply{200, {"Done"}};
              }),
      command("RULESRELOAD",
              [this] {
                Rules->Load();
                return TCommandReply{200, {"Done"}};
              }),
  };
}

void TQVServer::Impl::LoadUsersAtActivation() {
  LoadUsers(
      ProgramFolder / "users.xml",
      [this](const std::string& name, UserEntry entry) { Sessions.AddUser(name, std::move(entry)); },
      [this](const std::string& line) { WriteLog(line); });
}

void TQVServer::Impl::StopListeners() {
  if (HttpServer) HttpServer->Stop();
  if (ManagementServer) ManagementServer->Stop();
  if (Threads) Threads->Stop();
}

TQVServer::TQVServer(std::filesystem::path programFolder)
    : impl_(std::make_unique<Impl>(*this, std::move(programFolder))) {
  try {
    impl_->WriteLog("Initializing Quorvane server");
  } catch (const std::exception& e) {
    impl_->WriteLog(ErrorText(e));
  }
}

TQVServer::~TQVServer() {
  try {
    impl_->StopListeners();
  } catch (...) {
  }
}

void TQVServer::SetLogDir(const std::string& dir) { impl_->Log.SetDir(dir); }
void TQVServer::SetManagementPassword(const std::string& password) { impl_->ManagementPassword = password; }
void TQVServer::SetRulesFile(const std::string& file) { impl_->RulesFile = file; }
void TQVServer::SetCertFile(const std::string& file) { impl_->CertFile = file; }
void TQVServer::SetKeyFile(const std::string& file) { impl_->KeyFile = file; }
void TQVServer::SetMaxConnections(std::int32_t value) { impl_->MaxConnections = value; }
void TQVServer::SetConnectionTimeout(int seconds) { impl_->ConnectionTimeout = seconds > 0 ? seconds : 30; }
void TQVServer::SetMaxRequestBytes(std::size_t bytes) { impl_->MaxRequestBytes = bytes; }
void TQVServer::SetDatabasePoolSize(int attachments) { impl_->DatabasePoolSize = attachments; }
void TQVServer::SetAuditTrail(bool on) { impl_->AuditTrail = on; }

void TQVServer::AddApplicationBinding(const std::string& address, int port) {
  const std::string where = address + ":" + std::to_string(port);
  WriteLog(where + " Loading ip bindings");
  try {
    if (port < 0 || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
    impl_->ApplicationBindings.push_back({address, port});
    WriteLog(where + " Initialized");
  } catch (const std::exception& e) {
    WriteLog(ErrorText(e));
  }
}

void TQVServer::AddManagementBinding(const std::string& address, int port) {
  try {
    if (port < 0 || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
    impl_->ManagementBindings.push_back({address, port});
  } catch (const std::exception& e) {
    WriteLog(ErrorText(e));
  }
}

void TQVServer::Activate() {
  Impl& s = *impl_;
  if (s.Activated) return;
  s.Activated = true;
  try {
    s.Rules = std::make_unique<TRulesProcessor>(s.RulesFile, [this](const std::string& line) { WriteLog(line); });
    s.Rules->Load();

    s.PrepareDatabase();
    s.Threads = std::make_unique<TNetworkThreads>(TNetworkThreads::DefaultIoThreads(), s.WorkerThreads());
    s.HttpServer = std::make_unique<THttpListener>(
        *s.Threads, [&s](const std::string& peer) { return s.ConnectGate(peer); },
        [&s](THttpRequest request) { return s.HandleRequest(std::move(request)); });
    s.HttpServer->Start(s.ApplicationBindings,
                        THttpSettings{s.CertFile, s.KeyFile, s.ConnectionTimeout, s.MaxRequestBytes});
    WriteLog("Quorvane Service activated");
    s.OpenDatabasePool();

    s.ManagementServer = std::make_unique<TManagementListener>(*s.Threads, s.Commands());
    s.ManagementServer->Start(s.ManagementBindings, s.ConnectionTimeout);
    WriteLog("Management Service activated");

    s.LoadUsersAtActivation();
  } catch (const std::exception& e) {
    WriteLog(ErrorText(e));
  }
}

void TQVServer::Deactivate() {
  try {
    impl_->StopListeners();
    if (impl_->AuditWatch) {
      impl_->AuditWatch->Stop();
      impl_->AuditWatch.reset();
    }
    WriteLog(" Quorvane Server stoped.");
  } catch (const std::exception& e) {
    WriteLog(ErrorText(e));
  }
}

void TQVServer::WriteLog(const std::string& message) { impl_->WriteLog(message); }

const std::string& TQVServer::LogDir() const { return impl_->Log.Dir(); }

std::int32_t TQVServer::MaxConnections() const { return impl_->MaxConnections; }

std::size_t TQVServer::OpenConnectionCount() const {
  return impl_->HttpServer ? impl_->HttpServer->OpenConnections() : 0;
}

void TQVServer::AddSession(std::shared_ptr<TUser> record) { impl_->Sessions.AddSession(std::move(record)); }
void TQVServer::EndUserSessions(const std::string& userId) { impl_->Sessions.EndUserSessions(userId); }

std::vector<int> TQVServer::ApplicationPorts() const {
  return impl_->HttpServer ? impl_->HttpServer->Ports() : std::vector<int>();
}

std::vector<int> TQVServer::ManagementPorts() const {
  return impl_->ManagementServer ? impl_->ManagementServer->Ports() : std::vector<int>();
}

const std::filesystem::path& TQVServer::ProgramFolder() const { return impl_->ProgramFolder; }

TSessionTable& TQVServer::SessionTable() { return impl_->Sessions; }

}  // namespace qv
