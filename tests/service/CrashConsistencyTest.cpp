// Crash consistency of the whole service program. Sixteen clients create debit and journal
// vouchers and rewrite their own debit vouchers through the real QuorvaneService while it is
// killed with SIGKILL at a random moment. After a restart (which must serve again, validating and
// mending the database first: the last run did not end cleanly) and a clean stop, the database
// must hold every voucher whose creation was acknowledged, each voucher exactly as one of its
// requests left it (never part of a request's lines, never a mix of two versions, never older than
// its last acknowledged version), a full scan of every voucher table must see exactly the rows its
// index sees, and gfix must find no fault. How many rows a full scan missed right after each kill
// (before the service's start mended them) is counted and printed.
//
// Every description names its request: master "r<round>c<client>s<seq>v<version>", line i
// "...v<version>l<i>", so each stored row can be traced back to the request that wrote it.
//
// A second test makes the engine hide committed rows on purpose and shows that the service's next
// start brings them back.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProgramRun.h"
#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ledger/LineIndexes.h"
#include "tests/support/AuditTrailReader.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServiceProcess.h"

using namespace qv;
using namespace qv::test;

namespace {

constexpr int kRounds = 20;
constexpr int kClients = 16;
constexpr int kMaxLines = 5;
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "Crash-Admin-Pass1";
constexpr const char* kAcknowledged = "<ErrorReply><isSuccess>1</isSuccess></ErrorReply>";
const char* const kAccounts[] = {"1-1", "1-2", "1-3-1", "1-3-2", "2-1-1", "2-1-2", "4-1", "5-1"};

enum class TKind { Debit, Journal };

struct TVersion {
  int Lines = 0;
  bool Acknowledged = false;
};

// One voucher as its client sent it: the creation and every modification, in the order sent.
struct TVoucherRecord {
  TKind Kind = TKind::Debit;
  std::string Key;  // r<round>c<client>s<seq>
  std::vector<TVersion> Versions;
  std::string Number;  // once a search found it
};

std::string Amount(int line, int version) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%02d", line + 1, version % 100);
  return text;
}

// Each client writes the vouchers of a round under a date of its own, so a search by that date
// finds exactly its own vouchers.
std::string ClientDate(int round, int client) {
  using namespace std::chrono;
  const year_month_day d{sys_days{year{2031} / 1 / 1} + days{round * kClients + client}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return text;
}

std::string VoucherXml(const std::string& session, const TVoucherRecord& v, int version, const std::string& date) {
  const std::string name = v.Key + "v" + std::to_string(version);
  std::string xml = "<r><sessionid>" + session + "</sessionid>";
  if (!v.Number.empty() && version > 0) xml += "<voucherno>" + v.Number + "</voucherno>";
  xml += "<date>" + date + "</date><description>" + name + "</description><details>";
  for (int i = 0; i < v.Versions[version].Lines; ++i) {
    xml += "<detail><acccode>" + std::string(kAccounts[(i + version) % std::size(kAccounts)]) +
           "</acccode><description>" + name + "l" + std::to_string(i) + "</description>";
    if (v.Kind == TKind::Debit) {
      xml += "<amount>" + Amount(i, version) + "</amount>";
    } else {
      xml += "<amountdb>" + Amount(i, version) + "</amountdb><amountcr>" + Amount(i, version) + "</amountcr>";
    }
    xml += "</detail>";
  }
  return xml + "</details></r>";
}

// A reply the service really sent in full (not one cut short by the kill).
bool Complete(const THttpResult& r) {
  return r.Status != 0 && r.Header("content-length") == std::to_string(r.Body.size());
}

class TClient {
 public:
  TClient(int round, int index, int port, unsigned seed) : round_(round), index_(index), port_(port), rng_(seed) {}

  bool Login() {
    const THttpResult r = Post("/Login", std::string("<r><user>") + kUser + "</user><password>" + kPassword +
                                             "</password></r>");
    pugi::xml_document doc;
    if (r.Status != 200 || !doc.load_string(r.Body.c_str())) return false;
    session_ = doc.document_element().child_value("sessionid");
    return !session_.empty();
  }

  // Works until the service is gone (a request without a reply) or stop is set.
  void Work(const std::atomic<bool>& stop) {
    while (!stop) {
      const bool ok = WantModify() ? Modify() : Create();
      if (!ok) return;
    }
  }

  std::vector<TVoucherRecord>& Records() { return records_; }
  const std::vector<std::string>& Unexpected() const { return unexpected_; }
  int Requests() const { return requests_; }

 private:
  THttpResult Post(const std::string& path, const std::string& body) {
    ++requests_;
    return HttpsPost(port_, path, body);
  }

  // Sends one version of a voucher; false when the service did not answer.
  bool Send(const char* path, TVoucherRecord& v, int version) {
    const THttpResult r = Post(path, VoucherXml(session_, v, version, ClientDate(round_, index_)));
    if (r.Body == kAcknowledged && Complete(r)) {
      v.Versions[version].Acknowledged = true;
      return true;
    }
    if (Complete(r)) unexpected_.push_back(std::string(path) + " answered " + std::to_string(r.Status) + ": " + r.Body);
    return false;
  }

  bool Create() {
    TVoucherRecord v;
    v.Kind = rng_() % 2 ? TKind::Debit : TKind::Journal;
    v.Key = "r" + std::to_string(round_) + "c" + std::to_string(index_) + "s" + std::to_string(records_.size());
    v.Versions.push_back({1 + static_cast<int>(rng_() % kMaxLines), false});
    records_.push_back(v);  // recorded before it is sent: the kill may land after the commit
    return Send(v.Kind == TKind::Debit ? "/CreateDebitVoucher" : "/CreateJournalVoucher", records_.back(), 0);
  }

  bool WantModify() {
    for (const auto& v : records_)
      if (v.Kind == TKind::Debit && v.Versions[0].Acknowledged) return rng_() % 3 == 0;
    return false;
  }

  // Finds the numbers of this client's debit vouchers of the round by their date.
  bool Search() {
    const std::string date = ClientDate(round_, index_);
    const THttpResult r = Post("/SearchVouchers", "<r><sessionid>" + session_ + "</sessionid><vtype>dv</vtype>"
                                                  "<datefrom>" + date + "</datefrom><dateto>" + date + "</dateto></r>");
    pugi::xml_document doc;
    if (!Complete(r) || !doc.load_string(r.Body.c_str())) return false;
    for (pugi::xml_node found : doc.document_element().child("Vouchers").children("Voucher")) {
      const std::string description = found.child_value("description");
      const std::string key = description.substr(0, description.rfind('v'));
      for (auto& v : records_)
        if (v.Key == key) v.Number = found.child_value("voucherno");
    }
    return true;
  }

  bool Modify() {
    std::vector<TVoucherRecord*> candidates;
    bool unknown = false;
    for (auto& v : records_) {
      if (v.Kind != TKind::Debit || !v.Versions[0].Acknowledged) continue;
      unknown = unknown || v.Number.empty();
      candidates.push_back(&v);
    }
    if (unknown && !Search()) return false;
    std::erase_if(candidates, [](const TVoucherRecord* v) { return v->Number.empty(); });
    if (candidates.empty()) {
      unexpected_.push_back("a search did not find an acknowledged voucher of client " + std::to_string(index_));
      return false;
    }
    TVoucherRecord& v = *candidates[rng_() % candidates.size()];
    v.Versions.push_back({1 + static_cast<int>(rng_() % kMaxLines), false});
    return Send("/ModifyDebitVoucher", v, static_cast<int>(v.Versions.size()) - 1);
  }

  int round_;
  int index_;
  int port_;
  std::mt19937 rng_;
  std::string session_;
  std::vector<TVoucherRecord> records_;
  std::vector<std::string> unexpected_;
  int requests_ = 0;
};

struct TRoundFigures {
  int Requests = 0;
  int Created = 0;       // creations acknowledged
  int Modified = 0;      // modifications acknowledged
  int Unanswered = 0;    // creations committed whose reply the kill cut off
  int KillAfterMs = 0;
  int Warnings = 0;      // gfix warnings after the round
  int HiddenTables = 0;  // voucher tables whose full scan missed rows right after the kill
};

// Runs the clients against the service and kills it after killAfter (counted from the moment
// every client has logged in).
TRoundFigures RunRound(TServiceProcess& service, int round, std::mt19937& rng,
                       std::map<std::string, TVoucherRecord>& all) {
  TRoundFigures figures;
  figures.KillAfterMs = 100 + static_cast<int>(rng() % 1401);
  std::vector<std::unique_ptr<TClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<TClient>(round, c, service.AppPort(), rng()));

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&, c = client.get()] {
      const bool in = c->Login();
      ++ready;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (in) c->Work(stop);
    });
  }
  const auto loginLimit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ready < kClients && std::chrono::steady_clock::now() < loginLimit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(figures.KillAfterMs));
  service.Kill();
  stop = true;
  for (auto& t : threads) t.join();

  for (auto& client : clients) {
    figures.Requests += client->Requests();
    for (const std::string& u : client->Unexpected()) ADD_FAILURE() << "round " << round << ": " << u;
    for (auto& v : client->Records()) {
      figures.Created += v.Versions[0].Acknowledged;
      for (std::size_t i = 1; i < v.Versions.size(); ++i) figures.Modified += v.Versions[i].Acknowledged;
      all[v.Key] = std::move(v);
    }
  }
  return figures;
}

struct TStoredVoucher {
  TKind Kind;
  std::string Description;
  std::vector<std::vector<std::string>> Lines;  // description, amount(s)
};

// Every voucher of our two kinds as stored, keyed by kind and number; lines without a master
// are reported as failures.
std::map<std::pair<TKind, std::string>, TStoredVoucher> ReadVouchers(const std::filesystem::path& db) {
  std::map<std::pair<TKind, std::string>, TStoredVoucher> out;
  struct TTables {
    TKind Kind;
    const char* Masters;
    const char* Lines;
  } tables[] = {
      {TKind::Debit, "select voucherno, description from dvmaster", "select voucherno, description, debit from dvdetail"},
      {TKind::Journal, "select voucherno, description from jvmaster",
       "select voucherno, description, debit, credit from jvdetail"},
  };
  for (const auto& t : tables) {
    for (const auto& row : QueryRows(db, t.Masters)) out[{t.Kind, row[0]}] = {t.Kind, row[1], {}};
    for (const auto& row : QueryRows(db, t.Lines)) {
      auto it = out.find({t.Kind, row[0]});
      if (it == out.end()) {
        ADD_FAILURE() << "a line without its voucher: " << row[0] << " " << row[1];
        continue;
      }
      it->second.Lines.emplace_back(row.begin() + 1, row.end());
    }
  }
  return out;
}

// Checks the database against what the clients sent and were told. Returns how many of the
// sent creations are stored although their reply never arrived.
int CheckVouchers(const std::filesystem::path& db, const std::map<std::string, TVoucherRecord>& all,
                  std::size_t othersExpected) {
  static const std::regex ours(R"(^(r\d+c\d+s\d+)v(\d+)$)");
  std::set<std::string> seen;
  std::size_t others = 0;
  int unanswered = 0;
  for (const auto& [id, stored] : ReadVouchers(db)) {
    std::smatch m;
    if (!std::regex_match(stored.Description, m, ours)) {
      ++others;
      continue;
    }
    const std::string key = m[1];
    const int version = std::stoi(m[2]);
    const std::string where = "voucher " + id.second + " (" + stored.Description + ")";
    auto it = all.find(key);
    if (it == all.end()) {
      ADD_FAILURE() << where << " was never sent";
      continue;
    }
    const TVoucherRecord& sent = it->second;
    EXPECT_TRUE(seen.insert(key).second) << where << " is stored twice";
    EXPECT_TRUE(sent.Kind == stored.Kind) << where << " is stored as the other kind";
    if (version >= static_cast<int>(sent.Versions.size())) {
      ADD_FAILURE() << where << " holds a version that was never sent";
      continue;
    }
    for (std::size_t later = version + 1; later < sent.Versions.size(); ++later)
      EXPECT_FALSE(sent.Versions[later].Acknowledged) << where << " lost acknowledged version " << later;
    if (!sent.Versions[0].Acknowledged) ++unanswered;

    // Exactly the lines of that version: all of them, nothing of another request.
    const int expected = sent.Versions[version].Lines;
    EXPECT_EQ(static_cast<int>(stored.Lines.size()), expected) << where << " has a partial set of lines";
    std::set<int> lines;
    for (const auto& line : stored.Lines) {
      const std::string prefix = stored.Description + "l";
      if (line[0].rfind(prefix, 0) != 0) {
        ADD_FAILURE() << where << " holds the line " << line[0] << " of another request";
        continue;
      }
      const int i = std::stoi(line[0].substr(prefix.size()));
      EXPECT_TRUE(i >= 0 && i < expected && lines.insert(i).second) << where << " line " << line[0];
      for (std::size_t a = 1; a < line.size(); ++a) EXPECT_EQ(line[a], Amount(i, version)) << where << " " << line[0];
    }
  }
  for (const auto& [key, sent] : all)
    if (sent.Versions[0].Acknowledged) {
      EXPECT_TRUE(seen.count(key)) << "acknowledged voucher " << key << " is missing";
    }
  EXPECT_EQ(others, othersExpected) << "vouchers not written by this test changed";
  return unanswered;
}

// Per voucher table that a full scan reads differently from its voucherno index: the table, the
// full scan's count and the index's count. After an unclean stop of the engine a data page can be
// listed as empty while it holds committed rows: the full scan skips them, the index finds them.
std::vector<std::string> HiddenRows(const std::filesystem::path& db) {
  std::vector<std::string> differences;
  auto att = db::TAttachment::Open(TestDatabase(db));
  db::TTransaction tr(att, true);
  for (const char* table : {"dvmaster", "dvdetail", "cvmaster", "cvdetail", "jvmaster", "jvdetail"}) {
    const std::string scanned = db::QueryValue(tr, ledger::FullScanCountSql(table)).value_or("?");
    const std::string indexed = db::QueryValue(tr, ledger::IndexedCountSql(tr, table)).value_or("?");
    if (scanned != indexed) differences.push_back(std::string(table) + ": full scan " + scanned + ", index " + indexed);
  }
  return differences;
}

// Runs gfix -v -full on the file (no process has it open) and fails on every error it reports.
// Warnings are allowed: pointer pages carry fill bits that are only hints, written without the
// careful ordering of the data itself, so after a kill they can lag behind their data pages;
// validation reports them as warnings and sets them right. Returns the number of warnings.
int ExpectNoValidationErrors(const std::filesystem::path& db) {
  const auto gfix = os::RunProgram({"/usr/bin/gfix", "-v", "-full", "-user", "SYSDBA", db.string()});
  EXPECT_TRUE(gfix.Succeeded()) << gfix.Output;
  static const std::regex warning(R"(^\s*Number of [a-zA-Z ]+ warnings\s*:\s*(\d+)\s*$)");
  int warnings = 0;
  std::istringstream lines(gfix.Output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, warning)) {
      warnings += std::stoi(m[1]);
    } else if (line != "Summary of validation errors" && !line.empty()) {
      ADD_FAILURE() << "gfix -v -full found an error in " << db << ": " << line << "\n" << gfix.Output;
    }
  }
  return warnings;
}

}  // namespace

TEST(CrashConsistency, KilledServiceKeepsEveryAcknowledgedVoucherWhole) {
  TTempFolder home("qvcrash");
  PrepareProgramFolder(home.Path(), kUser, kPassword, true);
  TServiceProcess service(home.Path());
  const auto db = service.DatabaseFile();
  const std::size_t demoVouchers = ReadVouchers(db).size();

  std::random_device seedSource;
  const unsigned seed = seedSource();
  std::mt19937 rng(seed);
  std::map<std::string, TVoucherRecord> all;
  TRoundFigures total;
  const auto started = std::chrono::steady_clock::now();

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    ASSERT_NO_THROW(service.Start());
    const TRoundFigures figures = RunRound(service, round, rng, all);
    // What the kill left, before anything mends it (counted, not a failure: the start mends it).
    const std::size_t hiddenBefore = HiddenRows(db).size();

    // The restarted service validates and mends the file, then serves again.
    ASSERT_NO_THROW(service.Start());
    const THttpResult login = service.Post(
        "/Login", std::string("<r><user>") + kUser + "</user><password>" + kPassword + "</password></r>");
    EXPECT_NE(login.Body.find("<isSuccess>1</isSuccess>"), std::string::npos) << login.Body;
    EXPECT_EQ(service.Stop(), 0) << service.Output();

    // Before the test's own validation, which would mend what the service left hidden.
    for (const std::string& hidden : HiddenRows(db)) ADD_FAILURE() << "rows hidden from a full scan after the restart: " << hidden;
    const int unanswered = CheckVouchers(db, all, demoVouchers);
    const int warnings = ExpectNoValidationErrors(db);

    total.Requests += figures.Requests;
    total.Created += figures.Created;
    total.Modified += figures.Modified;
    total.Unanswered = unanswered;  // counted over every round so far
    total.Warnings += warnings;
    total.HiddenTables += static_cast<int>(hiddenBefore);
    std::cout << "round " << round << ": killed after " << figures.KillAfterMs << " ms, " << figures.Requests
              << " requests, " << figures.Created << " creations and " << figures.Modified
              << " modifications acknowledged, tables with rows hidden by the kill " << hiddenBefore
              << ", validation warnings " << warnings << std::endl;
    if (HasFatalFailure()) return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::cout << "crash rounds: " << kRounds << ", clients: " << kClients << ", requests: " << total.Requests
            << ", vouchers acknowledged: " << total.Created << ", modifications acknowledged: " << total.Modified
            << ", stored without their reply: " << total.Unanswered
            << ", tables with rows hidden by a kill (mended at the start): " << total.HiddenTables
            << ", validation warnings: " << total.Warnings
            << ", " << seconds.count() << " s" << std::endl;
  EXPECT_GT(total.Created, 0);
  EXPECT_NE(service.Log().find("Database validation ended after"), std::string::npos) << service.Log();
}

// The engine's way of hiding committed rows, made on purpose: transaction A fills a fresh data page
// of dvdetail and stays open, transaction B (autonomous, inside A's statement) puts a voucher's
// lines onto that page and commits, and the engine is killed. B's commit wrote the data page, but
// the table's page list, changed by A only, still lists the page as empty: a full scan misses B's
// lines, the index finds them. The service was killed too (its run marker is left), so its next
// start validates and mends the database before it serves.
TEST(CrashConsistency, StartAfterAKillMendsRowsHiddenFromAFullScan) {
  if (ServerModeTests()) GTEST_SKIP() << "the hidden page is made by killing an embedded engine on the file itself";
  TTempFolder home("qvhidden");
  PrepareProgramFolder(home.Path(), kUser, kPassword, true);
  TServiceProcess service(home.Path());
  ASSERT_NO_THROW(service.Start());
  service.Kill();
  const auto db = service.DatabaseFile();

  TTempFolder scratch("qvhiddenisql");
  const auto ready = scratch / "ready";
  const auto script = scratch / "hide.sql";
  WriteFile(script,
            "set term ^;\n"
            // Enough vouchers that the table takes new pages in whole extents.
            "execute block as declare i int = 0; begin while (i < 3000) do begin "
            "insert into dvmaster (voucherno, voucherdate, description) values (900000 + :i, '2030-01-02', 'fill'); "
            "insert into dvdetail (voucherno, acccode, description, debit) values (900000 + :i, '1-1', 'fill a', 1); "
            "insert into dvdetail (voucherno, acccode, description, debit) values (900000 + :i, '1-1', 'fill b', 1); "
            "insert into dvdetail (voucherno, acccode, description, debit) values (900000 + :i, '1-1', 'fill c', 1); "
            "i = i + 1; end end^\n"
            "commit^\n"
            // A: a fresh page, held.
            "execute block as declare i int = 0; begin "
            "insert into dvmaster (voucherno, voucherdate, description) values (899998, '2030-01-03', 'held'); "
            "while (i < 60) do begin insert into dvdetail (voucherno, acccode, description, debit) values "
            "(899998, '1-1', 'held line xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx', 1); i = i + 1; end end^\n"
            // B: committed onto that page.
            "execute block as begin in autonomous transaction do begin "
            "insert into dvmaster (voucherno, voucherdate, description) values (899999, '2030-01-03', 'committed'); "
            "insert into dvdetail (voucherno, acccode, description, debit) values (899999, '2-1-1', 'committed 0', 7); "
            "insert into dvdetail (voucherno, acccode, description, debit) values (899999, '2-1-1', 'committed 1', 7); "
            "insert into dvdetail (voucherno, acccode, description, debit) values (899999, '2-1-1', 'committed 2', 7); "
            "end end^\n"
            "set term ;^\n"
            // Then A stays open in a long statement (a program started from here would inherit the
            // database file and its lock, so isql itself waits) until the kill.
            "shell touch '" + ready.string() + "';\n"
            "set term ^;\n"
            "execute block as declare i bigint = 0; begin while (i < 900000000000) do i = i + 1; end^\n");
  const pid_t isql = SpawnChild({"/usr/bin/isql-fb", "-user", "SYSDBA", "-i", script.string(), db.string()},
                                ChildEnvironment({}, {}), scratch / "isql.log");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  KillChild(isql);
  ASSERT_TRUE(std::filesystem::exists(ready)) << ReadFile(scratch / "isql.log");

  const std::string committedLines = "select count(*) from dvdetail d where d.voucherno = 899999 plan (d natural)";
  const std::vector<std::string> hidden = HiddenRows(db);
  ASSERT_EQ(hidden.size(), 1u) << "the engine did not hide the page this time";
  EXPECT_EQ(hidden[0].rfind("dvdetail: ", 0), 0u) << hidden[0];
  ASSERT_EQ(QueryRows(db, committedLines), TRows{{"0"}});

  ASSERT_NO_THROW(service.Start());
  const std::string log = service.Log();
  EXPECT_NE(log.find("The last run did not end cleanly"), std::string::npos) << log;
  EXPECT_NE(log.find("Database validation ended after"), std::string::npos) << log;
  EXPECT_NE(log.find("Books check after an unclean stop ended after"), std::string::npos) << log;
  EXPECT_NE(log.find("no findings"), std::string::npos) << log;
  const THttpResult login =
      service.Post("/Login", std::string("<r><user>") + kUser + "</user><password>" + kPassword + "</password></r>");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(login.Body.c_str())) << login.Body;
  const std::string session = doc.document_element().child_value("sessionid");
  // The lines isql wrote around the service are in the trail as outside changes; nothing else is found.
  const THttpResult books = service.Post("/CheckBooks", "<r><sessionid>" + session + "</sessionid></r>");
  for (const TBookFinding& finding : ParseBooksCheck(books.Body).Findings) {
    EXPECT_EQ(finding.Kind, "outside-change") << books.Body;
  }
  EXPECT_EQ(service.Stop(), 0) << service.Output();

  EXPECT_EQ(HiddenRows(db), std::vector<std::string>{});
  EXPECT_EQ(QueryRows(db, committedLines), TRows{{"3"}});
  ExpectNoValidationErrors(db);
  EXPECT_NE(ReadFile(service.Folder() / "logs" / "main.log").find("Database validation"), std::string::npos);
}
