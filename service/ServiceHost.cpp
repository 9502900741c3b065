#include "service/ServiceHost.h"

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "platform/EventLog.h"
#include "platform/InstallSettings.h"
#include "platform/ServiceAccount.h"
#include "processor/db/EngineSettings.h"
#include "service/Configuration.h"

namespace qv {
namespace {

void Event(const std::string& message) { WriteEvent(EventType::Information, 0, 2, message); }

// Server mode needs a user, and the file holding the database password stays readable by its
// owner only.
void CheckServerSettings(const std::filesystem::path& folder, const TInstallSettings& settings) {
  if (settings.DatabaseUser.empty()) throw std::runtime_error("quorvane.conf: database_user is missing");
  struct stat info {};
  const auto file = folder / "quorvane.conf";
  if (::stat(file.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw std::runtime_error(file.string() + " holds the database password: it must be readable by its owner only");
  }
}

// The network server object as the target of the gc.xml reading.
class TServerConfigTarget : public IConfigTarget {
 public:
  explicit TServerConfigTarget(TQVServer& server) : server_(server) {}
  void SetLogDir(const std::string& dir) override { server_.SetLogDir(dir); }
  void SetMaxConnections(std::int32_t value) override { server_.SetMaxConnections(value); }
  void SetCertFile(const std::string& file) override { server_.SetCertFile(file); }
  void SetKeyFile(const std::string& file) override { server_.SetKeyFile(file); }
  void SetManagementPassword(const std::string& password) override { server_.SetManagementPassword(password); }
  void AddApplicationBinding(const std::string& address, int port) override {
    server_.AddApplicationBinding(address, port);
  }
  void AddManagementBinding(const std::string& address, int port) override {
    server_.AddManagementBinding(address, port);
  }

 private:
  TQVServer& server_;
};

}  // namespace

TQuorvaneServer::TQuorvaneServer(std::filesystem::path programFolder)
    : programFolder_(std::move(programFolder)), marker_(programFolder_) {}

TQuorvaneServer::~TQuorvaneServer() {
  backups_.reset();
  Server.reset();
  if (stopped_) marker_.End();
}

void TQuorvaneServer::ServiceStart() {
  Event("Starting Quorvane service");
  PrepareEngine();
  Server = std::make_unique<TQVServer>(programFolder_);
  ApplyDefaults();
  Configure();
  if (!accountNote_.empty()) Server->WriteLog(accountNote_);
  if (holdsBindRight_) {
    Server->OpenPortsAhead();
    os::DropBindRight();
    holdsBindRight_ = false;
  }
  MarkRun();
  Server->Activate();
  if (!engineNote_.empty()) Server->WriteLog(engineNote_);
  backups_ = std::make_unique<TBackupSchedule>(*Server, BackupPlan(settings_, programFolder_));
  backups_->Start();
  Event("Quorvane Service started");
}

void TQuorvaneServer::RunsAs(std::string note, bool holdsBindRight) {
  accountNote_ = std::move(note);
  holdsBindRight_ = holdsBindRight;
}

void TQuorvaneServer::ServiceStop() {
  Event("Stoping Quorvane service");
  if (backups_) backups_->Stop();
  if (Server) Server->Deactivate();
  stopped_ = true;
  Event("Quorvane service is stoped");
}

// Just before activation, the first step that opens the database: a marker found from the run
// before asks for the validation and the books check before serving. A marker that cannot be
// written costs only that check at the next start after a crash; the start goes on.
void TQuorvaneServer::MarkRun() {
  try {
    if (marker_.Begin()) Server->SetRepairAtStart(true);
  } catch (const std::exception& e) {
    Server->WriteLog("Cannot write " + marker_.File().string() + ": " + e.what() +
                     "; an unclean stop of this run will not be noticed at the next start");
  }
}

// The engine's settings file, before anything attaches. Without it the engine runs on its
// defaults, which serve as well, only with more memory for large sorts: the start goes on, and
// the reason goes to main.log once the log folder is known (the event log holds the start's own
// entries only).
void TQuorvaneServer::PrepareEngine() {
  try {
    const TInstallSettings settings = LoadInstallSettings(programFolder_);
    db::UseEngineSettings(programFolder_ / "engine", {settings.EngineSortMemoryBytes});
  } catch (const std::exception& e) {
    engineNote_ = std::string("Database engine settings not applied: ") + e.what();
  }
}

void TQuorvaneServer::ApplyDefaults() {
  settings_ = LoadInstallSettings(programFolder_);
  const TInstallSettings& settings = settings_;
  Server->SetManagementPassword(settings.DefaultManagementPassword);
  Server->SetCertFile((programFolder_ / "default.cer").string());
  Server->SetKeyFile((programFolder_ / "default.key").string());
  if (!settings.EcCertFile.empty()) Server->SetEcCertFile((programFolder_ / settings.EcCertFile).string());
  if (!settings.EcKeyFile.empty()) Server->SetEcKeyFile((programFolder_ / settings.EcKeyFile).string());
  Server->SetLogDir((programFolder_ / "logs").string());
  Server->SetRulesFile((programFolder_ / "rules.txt").string());
  Server->SetConnectionTimeout(settings.ConnectionTimeoutSeconds);
  Server->SetMaxRequestBytes(settings.MaxRequestBytes);
  Server->SetRequestBytesInFlight(settings.RequestBytesInFlight);
  Server->SetDatabasePoolSize(settings.DatabasePoolSize);
  if (!settings.Database.empty()) {
    CheckServerSettings(programFolder_, settings);
    Server->SetDatabaseServer(settings.Database, settings.DatabaseUser, settings.DatabasePassword);
    Server->WriteLog("Database on a server: " + settings.Database + " as " + settings.DatabaseUser);
  }
  Server->SetTrustedProxies(settings.TrustedProxies);
  Server->SetSessionIdleLimit(std::chrono::minutes(settings.SessionIdleMinutes));
  if (settings.SessionIdleMinutes > 0) {
    Server->WriteLog("Sessions end after " + std::to_string(settings.SessionIdleMinutes) + " idle minutes");
  }
  if (!settings.AuditKeyFile.empty()) Server->SetAuditKeyFile(settings.AuditKeyFile);
  Server->SetWebClient(settings.WebClient);
  if (const auto metrics = ParseEndpoint(settings.MetricsAddress)) {
    Server->AddMetricsBinding(metrics->Address, metrics->Port);
    Server->SetMetricsAllowed(settings.MetricsAllow);
  }
}

void TQuorvaneServer::Configure() {
  const auto file = programFolder_ / "gc.xml";
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    TServerConfigTarget target(*Server);
    ApplyConfiguration(file, target, programFolder_);
  } else {
    Server->AddApplicationBinding("127.0.0.1", 88);
    Server->AddManagementBinding("127.0.0.1", 1011);
  }
}

}  // namespace qv
