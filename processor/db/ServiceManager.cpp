#include "processor/db/ServiceManager.h"

#include <ibase.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "processor/db/Firebird.h"

namespace qv::db {
namespace {

// Parameter strings are bounded: the buffers carry a two-byte length, and no configured name
// needs more.
constexpr std::size_t kMaxParameter = 1024;
// One answer of the service: its items carry two-byte lengths.
constexpr std::size_t kAnswerSize = 60000;
// What is sent in one go when the service asks for data (the item's length is two bytes too).
constexpr std::size_t kChunk = 32768;
// The service's own messages kept for an error (a restore prints none unless it fails).
constexpr std::size_t kMaxMessages = 16384;
// How long a repair's query waits for output before it reports progress.
constexpr int kTickSeconds = 5;
// The repair's report, at most this many lines (the engine prints a summary, not a page list).
constexpr std::size_t kMaxReportLines = 200;
// How long a service may take to end after its last output, and how often it is asked.
constexpr auto kEndWait = std::chrono::minutes(5);
constexpr auto kEndPoll = std::chrono::milliseconds(20);

void CheckParameter(const std::string& value, const char* what) {
  if (value.empty() || value.size() > kMaxParameter) {
    throw std::invalid_argument(std::string("the database ") + what + " is empty or too long");
  }
  for (const unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) throw std::invalid_argument(std::string("the database ") + what + " holds a control character");
  }
}

THandle<Firebird::IXpbBuilder> Builder(unsigned kind) {
  return THandle<Firebird::IXpbBuilder>(Call([&](auto* st) { return Util()->getXpbBuilder(st, kind, nullptr, 0); }));
}

// Little-endian, unsigned (the library's own reader extends the sign).
unsigned Read16(const unsigned char* p) { return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8; }

[[noreturn]] void Unexpected(unsigned char item) {
  throw TDbError("the service manager answered with the unexpected item " + std::to_string(item));
}

// The n bytes of an item's header at p lie inside the answer.
void NeedBytes(const unsigned char* p, std::size_t n, const std::vector<unsigned char>& answer, unsigned char item) {
  if (p + n > answer.data() + answer.size()) Unexpected(item);
}

// The text of an item at p (just past its tag: a two-byte length, then the bytes), all of it
// inside the answer; p moves past it.
std::string_view ItemText(const unsigned char*& p, const std::vector<unsigned char>& answer, unsigned char item) {
  NeedBytes(p, 2, answer, item);
  const unsigned length = Read16(p);
  p += 2;
  if (p + length > answer.data() + answer.size()) Unexpected(item);
  const std::string_view text(reinterpret_cast<const char*>(p), length);
  p += length;
  return text;
}

// Items that say the service has more to tell on the next query.
bool MoreToCome(unsigned char item) {
  return item == isc_info_truncated || item == isc_info_data_not_ready || item == isc_info_svc_timeout;
}

// The service's messages, kept up to kMaxMessages for an error.
void AddMessage(std::string& messages, std::string_view line) {
  if (!line.empty() && messages.size() < kMaxMessages) messages.append(line).append("\n");
}

// The service manager attached for one run; detached at the end.
class TRun {
 public:
  // host empty: the embedded engine of this process, as SYSDBA without a password.
  TRun(const std::string& host, const std::string& user, const std::string& password) {
    auto spb = Builder(Firebird::IXpbBuilder::SPB_ATTACH);
    Call([&](auto* st) {
      spb->insertString(st, isc_spb_user_name, user.c_str());
      if (!host.empty()) spb->insertString(st, isc_spb_password, password.c_str());
      if (host.empty()) spb->insertString(st, isc_spb_config, "Providers=Engine12");
    });
    const std::string name = host.empty() ? std::string("service_mgr") : host + ":service_mgr";
    const THandle<Firebird::IProvider> provider(Master()->getDispatcher());
    service_ = Call([&](auto* st) {
      return provider->attachServiceManager(st, name.c_str(), spb->getBufferLength(st), spb->getBuffer(st));
    });
  }
  ~TRun() {
    EndQuietly(service_, [](auto* s, auto* st) { s->detach(st); });
  }
  TRun(const TRun&) = delete;
  TRun& operator=(const TRun&) = delete;

  void Start(Firebird::IXpbBuilder& spb) {
    Call([&](auto* st) { service_->start(st, spb.getBufferLength(st), spb.getBuffer(st)); });
  }
  // One exchange: sends items, asks for receive, returns the answer.
  std::vector<unsigned char> Query(const std::vector<unsigned char>& send, const std::vector<unsigned char>& receive) {
    std::vector<unsigned char> answer(kAnswerSize);
    Call([&](auto* st) {
      service_->query(st, static_cast<unsigned>(send.size()), send.data(), static_cast<unsigned>(receive.size()),
                      receive.data(), static_cast<unsigned>(answer.size()), answer.data());
    });
    return answer;
  }
  // Waits until the service has ended: it still detaches from the database after its last
  // output, and a next step (a shutdown, a restore over that database) must not find it there.
  void AwaitEnd() {
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    for (;;) {
      const auto answer = Query({}, {isc_info_svc_running});
      if (answer[0] != isc_info_svc_running) Unexpected(answer[0]);
      if (isc_portable_integer(answer.data() + 1, 4) == 0) return;
      if (std::chrono::steady_clock::now() > deadline) throw TDbError("the database server's service did not end");
      std::this_thread::sleep_for(kEndPoll);
    }
  }
  // Waits for the end of a run that prints nothing the caller needs (its messages make the error).
  void Finish() {
    std::string messages;
    for (;;) {
      const auto answer = Query({}, {isc_info_svc_line});
      const unsigned char* p = answer.data();
      if (*p++ != isc_info_svc_line) break;
      const std::string_view line = ItemText(p, answer, isc_info_svc_line);
      if (line.empty()) break;
      AddMessage(messages, line);
    }
    AwaitEnd();
    if (!messages.empty()) throw TDbError(messages);
  }

 private:
  Firebird::IService* service_ = nullptr;
};

// Sets the database's shutdown or online mode (one properties action).
void SetMode(const std::string& host, const std::string& user, const std::string& password,
             const std::string& database, unsigned char item, unsigned char mode, bool force) {
  TRun run(host, user, password);
  auto spb = Builder(Firebird::IXpbBuilder::SPB_START);
  Call([&](auto* st) {
    spb->insertTag(st, isc_action_svc_properties);
    spb->insertString(st, isc_spb_dbname, database.c_str());
    spb->insertBytes(st, item, &mode, 1);
    if (force) spb->insertInt(st, isc_spb_prp_force_shutdown, 0);
  });
  run.Start(*spb.Get());
  run.Finish();
}

// The validation's summary as the service's final status gives it: its lines joined with " -".
constexpr std::string_view kSummary = "Summary of validation errors";

bool IsValidationSummary(std::string_view text) { return text.starts_with(kSummary); }

std::vector<std::string> SummaryLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = text.find(" -", start);
    std::string line(text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    for (char& c : line) {
      if (c == '\t') c = ' ';
    }
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    if (!line.empty()) lines.push_back(std::move(line));
    if (cut == std::string_view::npos) return lines;
    start = cut + 2;
  }
}

// Calls tick every kTickSeconds from a thread of its own until it ends.
class TTicker {
 public:
  TTicker(std::chrono::steady_clock::time_point started, const std::function<void(int seconds)>& tick)
      : thread_([this, started, tick] {
          std::unique_lock<std::mutex> hold(lock_);
          while (tick && !wake_.wait_for(hold, std::chrono::seconds(kTickSeconds), [this] { return done_; })) {
            tick(static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
          }
        }) {}
  ~TTicker() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  TTicker(const TTicker&) = delete;
  TTicker& operator=(const TTicker&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

// The repair's lines until it ends; a tick for every wait without one.
void ReadRepairOutput(TRun& run, std::chrono::steady_clock::time_point started,
                      const std::function<void(int seconds)>& tick, std::vector<std::string>& report) {
  const std::vector<unsigned char> wait = {isc_info_svc_timeout, 4, 0, kTickSeconds, 0, 0, 0};
  for (;;) {
    const auto answer = run.Query(wait, {isc_info_svc_line});
    bool printed = false, more = false;
    for (const unsigned char* p = answer.data(); p < answer.data() + answer.size() && *p != isc_info_end;) {
      const unsigned char item = *p++;
      if (item == isc_info_svc_line) {
        const std::string_view line = ItemText(p, answer, item);
        printed = printed || !line.empty();
        if (!line.empty() && report.size() < kMaxReportLines) report.emplace_back(line);
      } else if (MoreToCome(item)) {
        more = true;
      } else {
        Unexpected(item);
      }
    }
    if (!printed && !more) break;
    if (!printed && tick) {
      tick(static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
    }
  }
  run.AwaitEnd();
}

}  // namespace

TServerDatabase SplitConnectionString(const std::string& connection) {
  std::size_t colon = std::string::npos;
  if (connection.starts_with("[")) {
    const std::size_t close = connection.find(']');
    if (close != std::string::npos) colon = connection.find(':', close);
  } else {
    colon = connection.find(':');
  }
  if (colon == std::string::npos || colon == 0 || colon + 1 >= connection.size()) {
    throw std::invalid_argument("the database connection string names no server (host/port:path or host:alias)");
  }
  TServerDatabase parts{connection.substr(0, colon), connection.substr(colon + 1)};
  CheckParameter(parts.Host, "server");
  CheckParameter(parts.Database, "path");
  return parts;
}

TServiceManager::TServiceManager(const TDatabaseAddress& address)
    : host_(SplitConnectionString(address.Server).Host), user_(address.User), password_(address.Password) {
  CheckParameter(user_, "user");
  if (password_.size() > kMaxParameter) throw std::invalid_argument("the database password is too long");
}

void TServiceManager::Backup(const std::string& database, const TSink& sink) const {
  CheckParameter(database, "path");
  TRun run(host_, user_, password_);
  auto spb = Builder(Firebird::IXpbBuilder::SPB_START);
  Call([&](auto* st) {
    spb->insertTag(st, isc_action_svc_backup);
    spb->insertString(st, isc_spb_dbname, database.c_str());
    spb->insertString(st, isc_spb_bkp_file, "stdout");
  });
  run.Start(*spb.Get());
  for (;;) {
    const auto answer = run.Query({}, {isc_info_svc_to_eof});
    bool data = false, more = false;
    for (const unsigned char* p = answer.data(); p < answer.data() + answer.size() && *p != isc_info_end;) {
      const unsigned char item = *p++;
      if (item == isc_info_svc_to_eof) {
        const std::string_view chunk = ItemText(p, answer, item);
        if (!chunk.empty()) sink(chunk);
        data = data || !chunk.empty();
      } else if (MoreToCome(item)) {
        more = true;
      } else {
        Unexpected(item);
      }
    }
    if (!data && !more) break;
  }
  run.AwaitEnd();
}

// The service asks for data (isc_info_svc_stdin: how much it takes now) and prints its messages
// (isc_info_svc_line); it is done when it asks for nothing and prints nothing.
void TServiceManager::Restore(const std::string& database, bool replace, const TSource& source) const {
  CheckParameter(database, "path");
  TRun run(host_, user_, password_);
  auto spb = Builder(Firebird::IXpbBuilder::SPB_START);
  Call([&](auto* st) {
    spb->insertTag(st, isc_action_svc_restore);
    spb->insertString(st, isc_spb_dbname, database.c_str());
    spb->insertString(st, isc_spb_bkp_file, "stdin");
    spb->insertInt(st, isc_spb_options, replace ? isc_spb_res_replace : isc_spb_res_create);
  });
  run.Start(*spb.Get());
  std::size_t wanted = 0;
  std::string messages;
  std::vector<char> chunk(kChunk);
  for (;;) {
    std::vector<unsigned char> send;
    if (wanted > 0) {
      const std::size_t n = source(chunk.data(), std::min(wanted, chunk.size()));
      send = {isc_info_svc_line, static_cast<unsigned char>(n & 0xFF), static_cast<unsigned char>(n >> 8)};
      send.insert(send.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const auto answer = run.Query(send, {isc_info_svc_stdin, isc_info_svc_line});
    wanted = 0;
    bool printed = false, more = false;
    for (const unsigned char* p = answer.data(); p < answer.data() + answer.size() && *p != isc_info_end;) {
      const unsigned char item = *p++;
      if (item == isc_info_svc_stdin) {
        NeedBytes(p, 4, answer, item);
        wanted = static_cast<std::size_t>(isc_portable_integer(p, 4));
        p += 4;
      } else if (item == isc_info_svc_line) {
        const std::string_view line = ItemText(p, answer, item);
        AddMessage(messages, line);
        printed = printed || !line.empty();
      } else if (MoreToCome(item)) {
        more = true;
      } else {
        Unexpected(item);
      }
    }
    if (wanted == 0 && !printed && !more) break;
  }
  run.AwaitEnd();
  if (!messages.empty()) throw TDbError(messages);
}

TServiceManager TServiceManager::Embedded() {
  TServiceManager manager;
  manager.user_ = "SYSDBA";
  return manager;
}

// The engine prints its findings as lines and nothing else; a query that waited kTickSeconds
// without a line says so (isc_info_svc_timeout) and the caller hears a tick.
std::vector<std::string> TServiceManager::Repair(const std::string& database,
                                                 const std::function<void(int seconds)>& tick) const {
  CheckParameter(database, "path");
  TRun run(host_, user_, password_);
  auto spb = Builder(Firebird::IXpbBuilder::SPB_START);
  Call([&](auto* st) {
    spb->insertTag(st, isc_action_svc_repair);
    spb->insertString(st, isc_spb_dbname, database.c_str());
    // The mending validation is the full one (this engine refuses mend_db beside validate_db and full).
    spb->insertInt(st, isc_spb_options, isc_spb_rpr_mend_db);
  });
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> report;
  // The engine answers the start only once the validation is done: the ticks come from beside it.
  TTicker ticker(started, tick);
  try {
    run.Start(*spb.Get());
    ReadRepairOutput(run, started, tick, report);
  } catch (const TDbError& e) {
    // What the validation found ends the service with a status that holds its summary.
    if (!IsValidationSummary(e.what())) throw;
    for (std::string& line : SummaryLines(e.what())) {
      if (report.size() < kMaxReportLines) report.push_back(std::move(line));
    }
  }
  return report;
}

void TServiceManager::Shutdown(const std::string& database) const {
  CheckParameter(database, "path");
  SetMode(host_, user_, password_, database, isc_spb_prp_shutdown_mode, isc_spb_prp_sm_full, true);
}

void TServiceManager::BringOnline(const std::string& database) const {
  CheckParameter(database, "path");
  SetMode(host_, user_, password_, database, isc_spb_prp_online_mode, isc_spb_prp_sm_normal, false);
}

}  // namespace qv::db
