#include "service/QVServer.h"

#include <openssl/crypto.h>
#include <sys/resource.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "processor/FailureText.h"
#include "processor/QVProcessor.h"
#include "processor/SessionUser.h"
#include "processor/audit/AuditChain.h"
#include "processor/audit/ChainKey.h"
#include "processor/audit/Sealer.h"
#include "processor/backup/BackupFiles.h"
#include "processor/backup/DatabaseCopy.h"
#include "processor/db/AttachmentPool.h"
#include "processor/db/Transaction.h"
#include "processor/governance/Administrators.h"
#include "processor/setup/SchemaUpgrade.h"
#include "processor/setup/StartRepair.h"
#include "platform/EventLog.h"
#include "platform/AddressRanges.h"
#include "processor/xml/ReplyDocument.h"
#include "service/Acceptor.h"
#include "service/AuditHeadLog.h"
#include "service/AuditKeyFile.h"
#include "service/AuditWatch.h"
#include "service/Binding.h"
#include "service/HttpListener.h"
#include "service/LogFile.h"
#include "service/LoginThrottle.h"
#include "service/ManagementListener.h"
#include "service/Metrics.h"
#include "service/MetricsListener.h"
#include "service/NetworkThreads.h"
#include "service/RequestIntake.h"
#include "service/WebClient.h"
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

// A login document is tiny; a body for "/Login" beyond this is refused before it is read.
constexpr std::size_t kLoginBodyBytes = 64 * 1024;

// Without a configured maxcon: as many connections as the descriptor limit leaves room for, with
// room kept for the database, the log, the management port and the listening sockets.
std::size_t BuiltInConnectionCeiling() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  const std::size_t descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = 64 + descriptors / 16;
  return descriptors > reserve + 16 ? descriptors - reserve : 16;
}

// Connections closed at the connection cap: one main.log line at the first, then at most one a
// minute with the number closed since the last line.
class TRefusalLog {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr auto kEvery = std::chrono::minutes(1);

  // The line to write now, or empty.
  std::string Refused(std::size_t cap) {
    std::lock_guard<std::mutex> hold(lock_);
    ++pending_;
    const auto now = TClock::now();
    if (written_ && now - *written_ < kEvery) return {};
    written_ = now;
    const std::size_t count = std::exchange(pending_, 0);
    return "Connection limit " + std::to_string(cap) + " reached: " + std::to_string(count) +
           (count == 1 ? " connection" : " connections") + " closed";
  }

 private:
  std::mutex lock_;
  std::optional<TClock::time_point> written_;
  std::size_t pending_ = 0;
};

// What a reply tells the metrics of its request.
TRequestResult ResultOf(const THttpReply& reply) {
  switch (reply.Status) {
    case 200: break;
    case 500: return TRequestResult::Error;
    case 503: return TRequestResult::Busy;
    default: return TRequestResult::Refused;
  }
  if (reply.Body == xml::kNotAuthorized || reply.Body == xml::kLoginRefused) return TRequestResult::Denied;
  // Every failure reply says so at its start (or is empty, for the operations that answer so).
  constexpr std::string_view kFailure = "<isSuccess>0</isSuccess>";
  const std::string_view head = std::string_view(reply.Body).substr(0, 96);
  return reply.Body.empty() || head.find(kFailure) != std::string_view::npos ? TRequestResult::Failed
                                                                              : TRequestResult::Ok;
}

// The newest backup in the folder (temporary names left out), for the metrics at the start.
std::optional<std::filesystem::file_time_type> NewestBackup(const std::filesystem::path& folder) {
  std::optional<std::filesystem::file_time_type> newest;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec) || backup::IsTemporaryName(entry.path().filename().string())) continue;
    const auto written = entry.last_write_time(ec);
    if (!ec && (!newest || written > *newest)) newest = written;
  }
  return newest;
}

const std::pair<const char*, TLane> kQueues[] = {{"requests", TLane::Requests},
                                                 {"logins", TLane::Logins},
                                                 {"doubtful_logins", TLane::DoubtfulLogins},
                                                 {"intake", TLane::Intake}};

}  // namespace

struct TQVServer::Impl {
  Impl(TQVServer& owner, std::filesystem::path folder)
      : Owner(owner), ProgramFolder(std::move(folder)), Log((ProgramFolder / "logs").string()) {}

  void WriteLog(const std::string& message) { Log.Write(message); }

  struct TAdmission;
  THttpAnswer HandleRequest(THttpRequest request);
  THttpAnswer Admit(const THttpRequest& request, const std::string& path);
  THttpAnswer Login(const THttpRequest& request);
  THttpReply Process(const TAdmission& admission);
  TGateDecision ConnectGate(const std::string& peer);
  THttpSettings ListenerSettings();
  void ConnectionRefused(std::size_t cap);
  void CountRequests(THttpSettings& settings);
  std::string MetricsText();
  std::optional<std::int64_t> AuditChainLength();
  void StartMetrics();
  std::vector<TManagementCommand> Commands();
  TCommandReply Protected(const std::vector<std::string>& params, const std::function<TCommandReply()>& run);
  void LoadUsersAtActivation();
  void OpenDatabasePool();
  void PrepareDatabase();
  void LoadAuditKey(db::TAttachmentPool& pool);
  setup::TStartReport StartReport();
  std::shared_ptr<db::TAttachmentPool> DatabasePool();
  unsigned WorkerThreads() const;
  void StopListeners();
  void LoadWebClient();

  TQVServer& Owner;
  const std::filesystem::path ProgramFolder;

  // Settings: set on the service thread before Activate, read-only afterwards.
  TLogFile Log;  // holds LogLock
  std::string ManagementPassword;
  std::int32_t MaxConnections = 0;
  std::string RulesFile;
  std::string CertFile;
  std::string KeyFile;
  std::string EcCertFile;
  std::string EcKeyFile;
  int ConnectionTimeout = 30;
  std::size_t MaxRequestBytes = 16 * 1024 * 1024;
  std::size_t RequestBytesInFlight = 256 * 1024 * 1024;
  int DatabasePoolSize = 8;
  db::TDatabaseAddress Database;  // the file under ProgramFolder, or a database on a server
  bool AuditTrail = true;
  std::filesystem::path AuditKeyFile;  // empty: audit.key in the program folder
  bool RepairAtStart = false;
  bool ServeWebClient = false;
  std::string TrustedProxyList;  // as configured, for the log
  TAddressRanges TrustedProxies;
  std::vector<TBinding> ApplicationBindings;
  std::vector<TBinding> ManagementBindings;
  std::vector<TBinding> MetricsBindings;
  TAddressRanges MetricsAllowed;  // who may scrape; empty: everyone
  std::string MetricsAllowList;   // as configured, for the log
  std::unique_ptr<TMetrics> Metrics;  // made at activation when there is an endpoint; then kept
  std::unique_ptr<const TWebClient> WebClient;  // read at activation when it is served; then kept

  TSessionTable Sessions;  // holds SessionLock
  std::unique_ptr<TRulesProcessor> Rules;
  TLoginThrottle Throttle;
  TRefusalLog Refusals;

  std::mutex PoolLock;  // guards Pool (made at activation, or on first use when that failed)
  std::shared_ptr<db::TAttachmentPool> Pool;

  // The audit chain's heads in main.log and the sealer; the watch runs while a database was there
  // at activation.
  TAuditHeadLog AuditHeads{[this](const std::string& line) { WriteLog(line); }};
  std::unique_ptr<audit::TSealer> AuditSealer;
  std::unique_ptr<TAuditWatch> AuditWatch;

  // Declared before the listeners: the listeners end first, while the io threads still run.
  std::unique_ptr<TNetworkThreads> Threads;
  std::unique_ptr<THttpListener> HttpServer;
  std::unique_ptr<TManagementListener> ManagementServer;
  std::unique_ptr<TMetricsListener> MetricsServer;
  bool Activated = false;
};

// What the processor needs of an admitted request. Hold keeps the request's share of the byte
// budget for as long as its text is held.
struct TQVServer::Impl::TAdmission {
  std::string Path;
  std::string RequestXml;
  std::string PeerAddress;
  std::shared_ptr<TUser> Record;  // null for "/Login"
  std::shared_ptr<void> Hold;
};

// Bodies up to this size are looked through where they were read; larger ones, whose scan takes
// longer, on a thread of the intake queue.
constexpr std::size_t kQuickCheckBytes = 64 * 1024;

// The session check runs before anything else is done with a request (a request that is not
// admitted needs nothing else, and costs no more than its body); the processor, with its
// database work, runs as a job: logins on the login queue, everything else on the request queue.
THttpAnswer TQVServer::Impl::HandleRequest(THttpRequest request) {
  std::string path = RequestPath(request.Target);
  if (WebClient && TWebClient::Claims(path)) {
    const std::size_t query = request.Target.find('?');
    return WebClient->Answer(request.Method, path,
                             query == std::string::npos ? std::string_view() : std::string_view(request.Target).substr(query + 1));
  }
  if (path == "/Login") return Login(request);
  // Sessions kept in the database may need a look there: never on a network thread.
  if (request.Body.size() > kQuickCheckBytes || Sessions.Shared()) {
    return THttpJob{TLane::Intake, [this, request = std::move(request), path = std::move(path)] {
                      return Admit(request, path);
                    }};
  }
  return Admit(request, path);
}

THttpAnswer TQVServer::Impl::Admit(const THttpRequest& request, const std::string& path) {
  TSessionCheck check;
  try {
    check = CheckRequestSession(Sessions, path, request.ContentType, request.Body, request.PeerAddress);
  } catch (const std::exception& e) {
    return THttpReply{500, xml::ToAscii(ErrorText(e))};
  }
  if (!check.Authorised) return THttpReply{200, xml::kNotAuthorized};
  TAdmission a{path, RequestXml(request.ContentType, request.Body), request.PeerAddress, std::move(check.Record),
               request.Hold};
  return THttpJob{TLane::Requests, [this, a = std::move(a)] { return THttpAnswer(Process(a)); }};
}

// A login from an address held back for its wrong logins is refused at once, also when the
// address was held back while the login waited in its queue. One from an address that gave a
// wrong login lately waits in the queue of doubtful logins.
THttpAnswer TQVServer::Impl::Login(const THttpRequest& request) {
  if (!Throttle.Admit(request.PeerAddress)) {
    if (Metrics) Metrics->CountLoginThrottled();
    return THttpReply{200, xml::kLoginRefused};
  }
  TAdmission a{"/Login", RequestXml(request.ContentType, request.Body), request.PeerAddress, nullptr, request.Hold};
  const TLane lane = Throttle.Doubtful(request.PeerAddress) ? TLane::DoubtfulLogins : TLane::Logins;
  return THttpJob{lane, [this, a = std::move(a)] {
                    if (Throttle.Holding(a.PeerAddress)) {
                      if (Metrics) Metrics->CountLoginThrottled();
                      return THttpAnswer(THttpReply{200, xml::kLoginRefused});
                    }
                    THttpReply reply = Process(a);
                    if (reply.Status == 200 && reply.Body == xml::kLoginRefused) {
                      Throttle.Failed(a.PeerAddress);
                      if (Metrics) Metrics->CountLoginFailed();
                    } else {
                      Throttle.Succeeded(a.PeerAddress);
                    }
                    return THttpAnswer(std::move(reply));
                  }};
}

THttpReply TQVServer::Impl::Process(const TAdmission& a) {
  try {
    // The session's user row, looked at here (off the network threads) when the look is due.
    if (a.Record && !Sessions.Holds(*a.Record)) return {200, xml::kNotAuthorized};
    const std::string userId = a.Record ? a.Record->UserId : std::string();
    std::shared_ptr<db::TAttachmentPool> pool = DatabasePool();
    TQVProcessor processor(*pool, &AuditHeads, AuditSealer.get());
    processor.SetAuditTrail(AuditTrail);
    THttpReply reply{200, processor.Dispatch(a.Path, a.RequestXml, userId, a.Record, &Owner, a.PeerAddress)};
    if (Metrics && a.Path == "/RequestBackup" && reply.Body == xml::SuccessReply("RequestBackupReply")) {
      Metrics->BackupTaken(std::chrono::system_clock::now());
    }
    return reply;
  } catch (const std::exception& e) {
    return {500, xml::ToAscii(FailureText(e, &AuditHeads))};
  } catch (...) {
    return {500, "Unknown error"};
  }
}

// The rules judge by the peer address alone, so they judge before the TLS handshake: a refused
// peer never costs one. Its lines are written at once; the lines of an admitted peer only once its
// handshake is done, so a client that never speaks TLS leaves no line.
TGateDecision TQVServer::Impl::ConnectGate(const std::string& peer) {
  if (!Rules) return {};
  std::vector<std::string> lines;
  const bool admitted =
      JudgeConnection(*Rules->Current(), peer, [&lines](const std::string& line) { lines.push_back(line); });
  if (!admitted) {
    if (Metrics) Metrics->CountConnection(TConnectionOutcome::RejectedByRules);
    for (const std::string& line : lines) WriteLog(line);
    return {false, {}};
  }
  if (lines.empty()) return {};
  return {true, [this, lines = std::move(lines)] {
            for (const std::string& line : lines) WriteLog(line);
          }};
}

void TQVServer::Impl::ConnectionRefused(std::size_t cap) {
  if (Metrics) Metrics->CountConnection(TConnectionOutcome::OverCap);
  const std::string line = Refusals.Refused(cap);
  if (!line.empty()) WriteLog(line);
}

THttpSettings TQVServer::Impl::ListenerSettings() {
  THttpSettings settings;
  settings.CertFile = CertFile;
  settings.KeyFile = KeyFile;
  settings.EcCertFile = EcCertFile;
  settings.EcKeyFile = EcKeyFile;
  settings.TimeoutSeconds = ConnectionTimeout;
  settings.MaxRequestBytes = MaxRequestBytes;
  settings.BodyLimit = [web = WebClient != nullptr](std::string_view target) {
    const std::string path = RequestPath(target);
    if (web && TWebClient::Claims(path)) return std::size_t{0};  // the client's files are only read
    return path == "/Login" ? kLoginBodyBytes : std::numeric_limits<std::size_t>::max();
  };
  settings.BytesInFlight = RequestBytesInFlight;
  settings.MaxConnections = MaxConnections > 0 ? static_cast<std::size_t>(MaxConnections) : BuiltInConnectionCeiling();
  settings.ConnectionRefused = [this, cap = settings.MaxConnections] { ConnectionRefused(cap); };
  // An address held back for its failed logins is served last, whatever it asks for.
  settings.ServeLast = [this](const std::string& peer) { return Throttle.HeldBack(peer); };
  if (!TrustedProxies.Empty()) {
    settings.TrustedProxy = [this](const std::string& peer) { return TrustedProxies.Contains(peer); };
  }
  if (Metrics) CountRequests(settings);
  return settings;
}

void TQVServer::Impl::CountRequests(THttpSettings& settings) {
  TMetrics* metrics = Metrics.get();
  settings.Handshaken = [metrics](bool completed) {
    metrics->CountConnection(completed ? TConnectionOutcome::Served : TConnectionOutcome::TlsFailure);
  };
  settings.Answered = [metrics](std::string_view target, const THttpReply& reply,
                                std::chrono::steady_clock::duration took) {
    metrics->CountRequest(metrics->PathIndex(RequestPath(target)), ResultOf(reply), took);
  };
}

// Runs on the metrics listener's thread. The attachments in use are read before the audit chain
// borrows one of its own.
std::string TQVServer::Impl::MetricsText() {
  TMetricsGauges gauges;
  gauges.OpenConnections = HttpServer ? HttpServer->OpenConnections() : 0;
  gauges.AttachmentsInUse = DatabasePool()->Leased();
  if (Threads) {
    for (const auto& [name, lane] : kQueues) gauges.QueueLengths.emplace_back(name, Threads->Lane(lane).Waiting());
  }
  gauges.AuditChainLength = AuditChainLength();
  return Metrics->Text(gauges);
}

// The chain's length as a reader sees it now; nullopt without a database or an audit trail.
std::optional<std::int64_t> TQVServer::Impl::AuditChainLength() {
  try {
    std::shared_ptr<db::TAttachmentPool> pool = DatabasePool();
    if (!pool->DatabaseThere()) return std::nullopt;
    db::TLease lease = pool->Acquire();
    db::TTransaction tr(*lease, true);
    return audit::ReadHead(tr).Seq;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The browser client's files, when it is served: a folder that cannot be read leaves the API
// serving without it.
void TQVServer::Impl::LoadWebClient() {
  if (!ServeWebClient) return;
  try {
    WebClient = std::make_unique<const TWebClient>(ProgramFolder / "web");
    WriteLog("Web client served under /app/ (" + std::to_string(WebClient->Files()) + " files, version " +
             WebClient->Version() + ")");
  } catch (const std::exception& e) {
    WriteLog("Web client not served: " + ErrorText(e));
  }
}

// Last in the activation: an endpoint that cannot listen leaves the service serving without it.
void TQVServer::Impl::StartMetrics() {
  if (!Metrics) return;
  try {
    if (const auto newest = NewestBackup(backup::BackupsFolder(DatabasePool()->DatabaseFile()))) {
      Metrics->BackupTaken(std::chrono::file_clock::to_sys(*newest));
    }
    MetricsServer = std::make_unique<TMetricsListener>(*Threads, [this] { return MetricsText(); });
    MetricsServer->Start(MetricsBindings, MetricsAllowed);
    WriteLog("Metrics endpoint activated on " + MetricsBindings.front().Address + ":" +
             std::to_string(MetricsServer->Ports().front()));
    if (!MetricsAllowList.empty()) WriteLog("Metrics served to " + MetricsAllowList + " only");
  } catch (const std::exception& e) {
    MetricsServer.reset();
    WriteLog("Metrics endpoint not started: " + ErrorText(e));
  }
}

std::shared_ptr<db::TAttachmentPool> TQVServer::Impl::DatabasePool() {
  std::lock_guard<std::mutex> hold(PoolLock);
  if (!Pool) {
    db::TDatabaseAddress address = Database;
    address.File = ProgramFolder / "database" / "QUORVANE";
    Pool = std::make_shared<db::TAttachmentPool>(std::move(address),
                                                 static_cast<std::size_t>(std::max(0, DatabasePoolSize)));
  }
  return Pool;
}

// Database work is mostly waiting (for the disk at each commit, for locks), so the pool keeps
// as many requests in flight as it keeps attachments open, and at least the default.
unsigned TQVServer::Impl::WorkerThreads() const {
  return std::max(TNetworkThreads::DefaultWorkerThreads(), static_cast<unsigned>(std::max(0, DatabasePoolSize)));
}

// Makes the pool, removes what a restore interrupted by the end of an earlier run left behind and,
// when the database file is there, opens its first attachment now, so the first request does not
// pay for it. A database that cannot be opened does not stop activation:
// its error is logged and requests answer with it until it can be opened.
void TQVServer::Impl::OpenDatabasePool() {
  try {
    std::shared_ptr<db::TAttachmentPool> pool = DatabasePool();
    backup::RemoveAbandonedRestoreCopies(pool->DatabaseFile());
    if (pool->DatabaseThere()) pool->Acquire();
  } catch (const std::exception& e) {
    WriteLog(ErrorText(e));
  }
}

// Before the first request: in server mode the sessions go to the database; the schema upgrade
// of the database, the table of shared sessions, then the audit sealer, the chain's head compared
// with main.log, and the hourly head. A database that is not there, or
// cannot be upgraded, does not stop activation: requests answer with its error.
void TQVServer::Impl::PrepareDatabase() {
  TSharedSessions* shared = nullptr;
  if (Database.IsServer()) {
    auto sessions = std::make_unique<TSharedSessions>([this] { return DatabasePool(); });
    shared = sessions.get();
    Sessions.Share(std::move(sessions));
  } else {
    Sessions.CheckUsersWith([this](const TUser& record) {
      std::shared_ptr<db::TAttachmentPool> pool = DatabasePool();
      db::TLease lease = pool->Acquire();
      db::TTransaction tr(*lease, true);
      return SessionUserHolds(tr, record.UserId, record.UserStamp);
    });
  }
  try {
    std::shared_ptr<db::TAttachmentPool> pool = DatabasePool();
    const bool there = pool->DatabaseThere();
    // The validation needs the database to itself: before the sealer or anything else attaches.
    if (RepairAtStart && there) setup::ValidateAfterUncleanStop(pool->Address(), StartReport());
    // A folder without books gets no audit key either: it is made with the books' first start.
    if (there) LoadAuditKey(*pool);
    AuditSealer = std::make_unique<audit::TSealer>(*pool, [this](const std::string& line) { WriteLog(line); });
    if (!there) return;
    {
      db::TAttachment attachment = db::TAttachment::Open(pool->Address());
      setup::UpgradeSchema(attachment);
      WriteLog(governance::RightsAtStart(attachment));
      if (RepairAtStart) setup::CheckBooksAfterUncleanStop(attachment, StartReport());
    }
    if (shared) shared->Prepare();
    AuditHeads.Load(Log.FilePath(), ProgramFolder / "audit.state");
    AuditWatch = std::make_unique<TAuditWatch>(AuditHeads, pool, std::chrono::hours(1));
    AuditWatch->Start();
  } catch (const std::exception& e) {
    WriteLog(ErrorText(e));
  }
}

// The key every seal and check of the chain uses from now on, kept with the pool. Without it
// (a file that cannot be read) the service runs on: an unkeyed chain goes on unkeyed, a keyed one
// is not sealed into until the key is there.
void TQVServer::Impl::LoadAuditKey(db::TAttachmentPool& pool) {
  const std::filesystem::path file = AuditKeyFile.empty() ? ProgramFolder / kDefaultAuditKeyFile
                                     : AuditKeyFile.is_absolute() ? AuditKeyFile
                                                                  : ProgramFolder / AuditKeyFile;
  try {
    const TAuditKeyFile key = LoadOrMakeAuditKey(file);
    pool.Shared<audit::TChainKey>() = audit::TChainKey(key.Bytes);
    if (key.Created) {
      WriteLog("Made the audit key " + file.string() + "; every instance on this database needs this same file");
    }
  } catch (const std::exception& e) {
    WriteLog("Audit key not loaded, the audit chain is not sealed with it: " + ErrorText(e));
  }
}

setup::TStartReport TQVServer::Impl::StartReport() {
  return {[this](const std::string& line) { WriteLog(line); },
          [](const std::string& line) { WriteEvent(EventType::Warning, 0, 2, line); }};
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
                    [&reload](const std::string& name, TUserEntry entry) { reload.AddUser(name, std::move(entry)); },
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
      [this](const std::string& name, TUserEntry entry) { Sessions.AddUser(name, std::move(entry)); },
      [this](const std::string& line) { WriteLog(line); });
}

void TQVServer::Impl::StopListeners() {
  if (MetricsServer) MetricsServer->Stop();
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
void TQVServer::SetEcCertFile(const std::string& file) { impl_->EcCertFile = file; }
void TQVServer::SetEcKeyFile(const std::string& file) { impl_->EcKeyFile = file; }
void TQVServer::SetMaxConnections(std::int32_t value) { impl_->MaxConnections = value; }
void TQVServer::SetConnectionTimeout(int seconds) { impl_->ConnectionTimeout = seconds > 0 ? seconds : 30; }
void TQVServer::SetMaxRequestBytes(std::size_t bytes) { impl_->MaxRequestBytes = bytes; }
void TQVServer::SetRequestBytesInFlight(std::size_t bytes) { impl_->RequestBytesInFlight = bytes; }
void TQVServer::SetDatabasePoolSize(int attachments) { impl_->DatabasePoolSize = attachments; }
void TQVServer::SetDatabaseServer(const std::string& connection, const std::string& user,
                                  const std::string& password) {
  impl_->Database.Server = connection;
  impl_->Database.User = user;
  impl_->Database.Password = password;
}
void TQVServer::SetAuditTrail(bool on) { impl_->AuditTrail = on; }
void TQVServer::SetAuditKeyFile(const std::filesystem::path& file) { impl_->AuditKeyFile = file; }
void TQVServer::SetRepairAtStart(bool on) { impl_->RepairAtStart = on; }
void TQVServer::SetTrustedProxies(const std::string& list) {
  const auto ranges = TAddressRanges::Parse(list);
  if (!ranges) throw std::invalid_argument("Invalid list of trusted proxies: " + list);
  impl_->TrustedProxies = *ranges;
  impl_->TrustedProxyList = ranges->Empty() ? std::string() : list;
}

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

void TQVServer::SetWebClient(bool on) { impl_->ServeWebClient = on; }

void TQVServer::AddMetricsBinding(const std::string& address, int port) {
  impl_->MetricsBindings.push_back({address, port});
}

void TQVServer::SetMetricsAllowed(const std::string& list) {
  const auto ranges = TAddressRanges::Parse(list);
  if (!ranges) throw std::invalid_argument("Invalid list of addresses allowed to scrape the metrics: " + list);
  impl_->MetricsAllowed = *ranges;
  impl_->MetricsAllowList = ranges->Empty() ? std::string() : list;
}

void TQVServer::AddManagementBinding(const std::string& address, int port) {
  try {
    if (port < 0 || port > 65535) throw std::runtime_error("Invalid port " + std::to_string(port));
    impl_->ManagementBindings.push_back({address, port});
  } catch (const std::exception& e) {
    WriteLog(ErrorText(e));
  }
}

void TQVServer::OpenPortsAhead() {
  for (const auto* bindings : {&impl_->ApplicationBindings, &impl_->ManagementBindings, &impl_->MetricsBindings}) {
    OpenAhead(*bindings);
  }
}

void TQVServer::Activate() {
  Impl& s = *impl_;
  if (s.Activated) return;
  s.Activated = true;
  try {
    if (!s.MetricsBindings.empty()) {
      const auto paths = TQVProcessor::OperationPaths();
      s.Metrics = std::make_unique<TMetrics>(std::vector<std::string>(paths.begin(), paths.end()));
    }
    s.Rules = std::make_unique<TRulesProcessor>(s.RulesFile, [this](const std::string& line) { WriteLog(line); });
    s.Rules->Load();

    s.PrepareDatabase();
    s.LoadWebClient();
    s.Threads = std::make_unique<TNetworkThreads>(
        TNetworkThreads::DefaultIoThreads(),
        TLaneSizes{s.WorkerThreads(), TNetworkThreads::DefaultLoginThreads(), TNetworkThreads::DefaultIntakeThreads()});
    s.HttpServer = std::make_unique<THttpListener>(
        *s.Threads, [&s](const std::string& peer) { return s.ConnectGate(peer); },
        [&s](THttpRequest request) { return s.HandleRequest(std::move(request)); });
    s.HttpServer->Start(s.ApplicationBindings, s.ListenerSettings());
    WriteLog("Quorvane Service activated");
    if (!s.TrustedProxyList.empty()) WriteLog("Client addresses taken from PROXY headers of " + s.TrustedProxyList);
    s.OpenDatabasePool();

    s.ManagementServer = std::make_unique<TManagementListener>(*s.Threads, s.Commands());
    s.ManagementServer->Start(s.ManagementBindings, s.ConnectionTimeout);
    WriteLog("Management Service activated");

    s.LoadUsersAtActivation();
  } catch (const std::exception& e) {
    WriteLog(ErrorText(e));
  }
  if (s.Threads) s.StartMetrics();
  CloseUnusedAhead();
}

void TQVServer::Deactivate() {
  try {
    impl_->StopListeners();
    if (impl_->AuditWatch) {
      impl_->AuditWatch->Stop();
      impl_->AuditWatch.reset();
    }
    impl_->AuditSealer.reset();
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
void TQVServer::EndSession(const std::string& sessionId) { impl_->Sessions.EndSession(sessionId); }
void TQVServer::KeepOnlySession(std::shared_ptr<TUser> record) { impl_->Sessions.KeepOnlySession(std::move(record)); }
void TQVServer::UsersChanged() { impl_->Sessions.UsersChanged(); }
void TQVServer::SetSessionIdleLimit(std::chrono::milliseconds limit) { impl_->Sessions.SetIdleLimit(limit); }

std::vector<int> TQVServer::ApplicationPorts() const {
  return impl_->HttpServer ? impl_->HttpServer->Ports() : std::vector<int>();
}

std::vector<int> TQVServer::ManagementPorts() const {
  return impl_->ManagementServer ? impl_->ManagementServer->Ports() : std::vector<int>();
}

std::vector<int> TQVServer::MetricsPorts() const {
  return impl_->MetricsServer ? impl_->MetricsServer->Ports() : std::vector<int>();
}

void TQVServer::BackupTaken(std::chrono::system_clock::time_point at) {
  if (impl_->Metrics) impl_->Metrics->BackupTaken(at);
}

const std::filesystem::path& TQVServer::ProgramFolder() const { return impl_->ProgramFolder; }

std::shared_ptr<db::TAttachmentPool> TQVServer::DatabasePool() { return impl_->DatabasePool(); }

TSessionTable& TQVServer::SessionTable() { return impl_->Sessions; }

}  // namespace qv
