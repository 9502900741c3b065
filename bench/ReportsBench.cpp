// The ten reports on a demo database scaled to 100,000 voucher lines over 10,000 vouchers and
// 1,000 accounts. For each report, the time of the same query run directly through the database
// layer fetching every row, beside the time of the report through a processor and through the
// real service over HTTPS, as ratios (goal <= 1.3). Then the two forms of the period balances
// (lines summed per account before the join, or joined first) on the same data, and the peak
// memory of the service program (QuorvaneService RUN, with its installation's engine settings)
// while it serves the largest report, against its idle size plus twice the packet (goal).
//
//   ReportsBench [times|forms|memory]  runs everything, or one part
//   ReportsBench --memory ROUTE FOLDER  (internal) runs the largest report, prints its memory
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/ScaleDatabase.h"
#include "platform/InstallSettings.h"
#include "processor/db/Attachment.h"
#include "processor/db/EngineSettings.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ops/Reports.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ReportForms.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ServiceProcess.h"

using namespace qv;
using namespace qv::test;

namespace {

constexpr int kRepeats = 7;          // rounds of every route, at least
constexpr double kMinimumMs = 3000;  // more rounds until the routes took this long together
constexpr int kMaxRounds = 200;

struct TCase {
  std::string Path, Body;  // Body: the request's inner elements
  std::string Request(const std::string& sessionId) const {
    return "<r><sessionid>" + sessionId + "</sessionid>" + Body + "</r>";
  }
};

const std::string kYear = "<from>2026-01-01</from><to>2026-12-31</to>";

const std::vector<TCase> kCases = {
    {"/ReportChartOfAccounts", ""},
    {"/ReportOpeningBalances", ""},
    {"/ReportAccountReceiveable", ""},
    {"/ReportAccountPayable", ""},
    {"/ReportVoucherBook", "<from>2025-01-01</from><to>2026-12-31</to><dv>1</dv><cv>1</cv><jv>1</jv>"},
    {"/ReportAccountLedger", kYear + "<acccode>1-1</acccode>"},
    {"/ReportCashBook", kYear + "<acccode>1-1</acccode>"},
    {"/ReportBalanceSheet", kYear},
    {"/ReportTrialBalanceWithBalance", kYear},
    {"/ReportTrialBalanceWithoutBalance", kYear},
};
constexpr std::size_t kLargest = 4;  // the voucher book over both years

double Milliseconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The query run directly: prepared, opened, every row fetched. Returns the row count.
std::size_t RunDirect(db::TAttachment& att, const std::string& sql, const std::vector<db::TParam>& params,
                      std::vector<std::vector<std::string>>* rows = nullptr) {
  db::TTransaction tr(att, true);  // read-only, as the reports run
  db::TStatement st(tr, sql);
  st.Open(params);
  std::size_t count = 0;
  while (st.Fetch()) {
    ++count;
    if (!rows) continue;
    rows->emplace_back();
    for (std::size_t i = 0; i < st.Columns().size(); ++i) rows->back().push_back(st.IsNull(i) ? "<null>" : st.Text(i));
  }
  st.Close();
  tr.Commit();
  return count;
}

struct TTimes {
  std::vector<double> Runs;
  double Min() const { return *std::min_element(Runs.begin(), Runs.end()); }
  double Median() const { return MedianOf(Runs); }
};

struct TResult {
  std::size_t Rows = 0, PacketBytes = 0;
  TTimes Direct, Processor, Service;
};

struct TRoutes {
  std::vector<TResult> Reports;
  TTimes BareConnection;  // "/" without a session: connection, handshake, reply, close
};

std::string LoginXml() {
  return std::string("<r><user>") + kAdminUser + "</user><password>" + kAdminPassword + "</password></r>";
}

std::string SessionOf(const THttpResult& login) {
  xml::TRequestDocument doc(login.Body);
  return xml::ReadRequired(doc.Root(), "sessionid");
}

// The three routes of every report in turns, so a busy machine slows them alike: the query run
// directly, the report through a processor, the report through the service over HTTPS.
// only: a report's path to measure that report alone, or empty for all.
TRoutes MeasureRoutes(const TProgramFolder& folder, const std::string& only) {
  const std::filesystem::path file = folder.DatabaseFile();
  auto att = db::TAttachment::Open(file.string());
  TProcessorClient client(file, 2);
  TServerFixture server(folder.Home());
  server.Start();
  const std::string sessionId = SessionOf(server.Post("/Login", LoginXml()));
  TRoutes routes;
  std::vector<TResult>& results = routes.Reports;
  results.resize(kCases.size());
  for (std::size_t c = 0; c < kCases.size(); ++c) {
    const TCase& report = kCases[c];
    if (!only.empty() && report.Path != only) continue;
    const std::string request = report.Request(sessionId);
    const ops::TReportStatement query = ops::ReportStatement(report.Path, request);
    TResult& r = results[c];
    const std::function<void()> steps[] = {
        [&] { r.Rows = RunDirect(att, query.Sql, query.Params); },
        [&] {
          r.PacketBytes = client.Call(report.Path, request, "1").size();
          if (r.PacketBytes == 0) throw std::runtime_error(report.Path + " failed");
        },
        [&] {
          const auto reply = server.Post(report.Path, request);
          if (reply.Status != 200 || reply.Body.size() != r.PacketBytes) {
            throw std::runtime_error(report.Path + " failed over the service");
          }
        },
    };
    TTimes* times[] = {&r.Direct, &r.Processor, &r.Service};
    for (const auto& step : steps) step();  // caches warm for all three
    // At least kRepeats rounds, and more for quick reports, so their figures are not one blip.
    double spent = 0;
    for (int i = 0; i < kRepeats || (spent < kMinimumMs && i < kMaxRounds); ++i) {
      for (int k = 0; k < 3; ++k) {
        const int route = (i + k) % 3;
        times[route]->Runs.push_back(Milliseconds(steps[route]));
        spent += times[route]->Runs.back();
      }
    }
  }
  for (int i = 0; i < 100; ++i) {
    routes.BareConnection.Runs.push_back(Milliseconds([&] {
      if (server.Post("/", "<r/>").Status != 200) throw std::runtime_error("/ failed over the service");
    }));
  }
  server.Stop();
  return routes;
}

void PrintRoutes(const TRoutes& routes) {
  const std::vector<TResult>& results = routes.Reports;
  std::printf("\nMinimum (median) of %d or more runs; ratio = minimum / minimum of the direct query (goal <= 1.30)\n",
              kRepeats);
  std::printf("  %-34s %6s %7s %19s %19s %5s %19s %5s\n", "report", "rows", "packet", "direct ms", "processor ms",
              "ratio", "service ms", "ratio");
  for (std::size_t c = 0; c < kCases.size(); ++c) {
    const TResult& r = results[c];
    if (r.Direct.Runs.empty()) continue;
    std::printf("  %-34s %6zu %5.1fMB %8.1f (%8.1f) %8.1f (%8.1f) %5.2f %8.1f (%8.1f) %5.2f\n",
                kCases[c].Path.c_str(), r.Rows, r.PacketBytes / 1048576.0, r.Direct.Min(), r.Direct.Median(),
                r.Processor.Min(), r.Processor.Median(), r.Processor.Min() / r.Direct.Min(), r.Service.Min(),
                r.Service.Median(), r.Service.Min() / r.Direct.Min());
  }
  // Every request comes on a connection of its own, so no report over the service can take less
  // than its query plus one bare connection: the lowest ratio the service could reach.
  const double bare = routes.BareConnection.Min();
  std::printf("\nA bare TLS connection (\"/\" without a session) took %.2f ms (median %.2f); the least a report\n"
              "can take over the service is its query plus that:\n",
              bare, routes.BareConnection.Median());
  for (std::size_t c = 0; c < kCases.size(); ++c) {
    const TResult& r = results[c];
    if (r.Direct.Runs.empty()) continue;
    const double lowest = (r.Direct.Min() + bare) / r.Direct.Min();
    std::printf("  %-34s lowest possible ratio %5.2f\n", kCases[c].Path.c_str(), lowest);
  }
}

// The period balances summed per account before the join (the report's form) against the
// join-first form with the period in the join's condition: same rows, and their times.
void ComparePeriodBalanceForms(const std::filesystem::path& file) {
  const std::string joinFirst = kJoinFirstPeriodBalances;
  const ops::TReportStatement summedFirst = ops::ReportStatement("/ReportBalanceSheet", "<r>" + kYear + "</r>");
  auto att = db::TAttachment::Open(file.string());
  std::vector<std::vector<std::string>> a, b;
  RunDirect(att, summedFirst.Sql, summedFirst.Params, &a);
  RunDirect(att, joinFirst, summedFirst.Params, &b);
  TTimes ta, tb;
  for (int i = 0; i < kRepeats; ++i) {
    ta.Runs.push_back(Milliseconds([&] { RunDirect(att, summedFirst.Sql, summedFirst.Params); }));
    tb.Runs.push_back(Milliseconds([&] { RunDirect(att, joinFirst, summedFirst.Params); }));
  }
  std::printf("\nPeriod balances, 2026: lines summed per account first %.1f ms, joined first %.1f ms "
              "(%.2fx faster), rows %s (%zu)\n",
              ta.Min(), tb.Min(), tb.Min() / ta.Min(), a == b ? "identical" : "DIFFERENT", a.size());
}

// ---- memory: the service in a process of its own, so the client's copy of the reply is not counted

struct TMemory {
  long RssKb = 0, PeakKb = 0;
};

TMemory ReadMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  TMemory m;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.RssKb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) m.PeakKb = std::stol(line.substr(6));
  }
  return m;
}

// Resets the peak resident size to the current one; false where the kernel does not allow it.
bool ResetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::size_t PostReport(int port, const TCase& report, const std::string& sessionId) {
  const auto reply = HttpsPost(port, report.Path, report.Request(sessionId));
  if (reply.Status != 200 || reply.Body.empty()) throw std::runtime_error(report.Path + " failed over the service");
  return reply.Body.size();
}

struct TGrowth {
  long IdleKb = 0, PeakKb = 0;
  std::size_t PacketBytes = 0;
};

// One run of the largest report: the process's resident size before it and its peak during it.
TGrowth MeasureRun(pid_t pid, const std::function<std::size_t()>& run) {
  ResetPeak(pid);
  TGrowth g;
  g.IdleKb = ReadMemory(pid).RssKb;
  g.PacketBytes = run();
  g.PeakKb = ReadMemory(pid).PeakKb;
  return g;
}

// Runs the largest report three times in this (fresh) process, directly or through a processor,
// and prints the first and the last run as "idleKb peakKb bytes".
int MeasureSelf(const std::string& route, const std::filesystem::path& folder) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  db::UseEngineSettings(folder / "engine", db::TEngineSettings{LoadInstallSettings(folder).EngineSortMemoryBytes});
  const std::filesystem::path file = folder / "database" / "QUORVANE";
  auto att = db::TAttachment::Open(file.string());
  TProcessorClient client(file, 1);
  const TCase& report = kCases[kLargest];
  const std::string request = report.Request("x");
  const ops::TReportStatement query = ops::ReportStatement(report.Path, request);
  client.Call(kCases[0].Path, "", "1");  // attachments in place
  for (int i = 0; i < 3; ++i) {
    const TGrowth g = MeasureRun(getpid(), [&]() -> std::size_t {
      if (route == "direct") return RunDirect(att, query.Sql, query.Params) * 0;
      return client.Call(report.Path, request, "1").size();
    });
    if (i != 1) std::printf("%ld %ld %zu\n", g.IdleKb, g.PeakKb, g.PacketBytes);
  }
  return 0;
}

void PrintGrowth(const char* route, const char* when, const TGrowth& g, std::size_t packetBytes) {
  const long growthKb = g.PeakKb - g.IdleKb;
  std::printf("  %-10s %-6s %8.1f %8.1f %10.1f %14.2f\n", route, when, g.IdleKb / 1024.0, g.PeakKb / 1024.0,
              growthKb / 1024.0, growthKb * 1024.0 / packetBytes);
}

// The peak memory of a fresh process while it runs the largest report: the query alone, the
// report through a processor, and the service serving it; each the first run and a later one
// (the engine's page cache and sort memory are in place by then).
void MeasureMemory() {
  TTempFolder scratch("qvbench");
  const std::filesystem::path home = scratch / "home";
  PrepareProgramFolder(home, kAdminUser, kAdminPassword, true);
  bench::ScaleDatabase(home / "database" / "QUORVANE");
  std::printf("\nPeak memory while %s over both years runs, in a fresh process each (MB):\n",
              kCases[kLargest].Path.c_str());
  std::printf("  %-10s %-6s %8s %8s %10s %14s\n", "route", "run", "idle", "peak", "growth", "growth/packet");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::map<std::string, TGrowth> later;
  std::size_t packetBytes = 0;
  for (const char* route : {"processor", "direct"}) {
    FILE* pipe = popen(("exec '" + self + "' --memory " + route + " '" + home.string() + "'").c_str(), "r");
    TGrowth runs[2];
    for (TGrowth& g : runs) {
      if (std::fscanf(pipe, "%ld %ld %zu", &g.IdleKb, &g.PeakKb, &g.PacketBytes) != 3) throw std::runtime_error("no figures");
    }
    pclose(pipe);
    if (packetBytes == 0) packetBytes = runs[0].PacketBytes;
    PrintGrowth(route, "first", runs[0], packetBytes);
    PrintGrowth(route, "later", runs[1], packetBytes);
    later[route] = runs[1];
  }
  TServiceProcess service(home);
  service.Start();
  const std::string sessionId = SessionOf(HttpsPost(service.AppPort(), "/Login", LoginXml()));
  // Attachments, threads and the engine's page cache in place: a report that reads every line.
  PostReport(service.AppPort(), kCases[8], sessionId);
  const auto serve = [&] { return PostReport(service.AppPort(), kCases[kLargest], sessionId); };
  const TGrowth serviceFirst = MeasureRun(service.Pid(), serve);
  PrintGrowth("service", "first", serviceFirst, packetBytes);
  MeasureRun(service.Pid(), serve);
  const TGrowth serviceLater = MeasureRun(service.Pid(), serve);
  PrintGrowth("service", "later", serviceLater, packetBytes);
  const auto growth = [](const TGrowth& g) { return static_cast<double>(g.PeakKb - g.IdleKb); };
  std::printf("  packet %.1f MB; beyond the query's own growth (later runs): processor %.2f, service %.2f "
              "times the packet\n",
              packetBytes / 1048576.0, (growth(later["processor"]) - growth(later["direct"])) * 1024 / packetBytes,
              (growth(serviceLater) - growth(later["direct"])) * 1024 / packetBytes);
  for (const auto& [when, g] : {std::pair{"first", serviceFirst}, std::pair{"later", serviceLater}}) {
    const double allowedKb = g.IdleKb + 2.0 * packetBytes / 1024;
    std::printf("  service, %s run: peak %.1f MB, idle + twice the packet %.1f MB: peak / allowed %.2f (goal <= 1.00)\n",
                when, g.PeakKb / 1024.0, allowedKb / 1024, g.PeakKb / allowedKb);
  }
  if (!ResetPeak(getpid())) std::printf("  (the kernel refused to reset peak sizes: peaks count from each start)\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--memory") return MeasureSelf(argv[2], argv[3]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The engine runs on the settings the service gives it (its memory for sorts), so the direct
  // queries and the reports through a processor sort as they do in the service.
  TTempFolder engine("qvengine");
  db::UseEngineSettings(engine.Path(), db::TEngineSettings{});

  TProgramFolder folder(true);
  const double scaleMs = Milliseconds([&] { bench::ScaleDatabase(folder.DatabaseFile()); });
  const TRows counts = QueryRows(folder.DatabaseFile(),
                                 "select (select count(*) from accmain), (select count(*) from vouchersaccount), "
                                 "(select count(*) from dvmaster) + (select count(*) from cvmaster) + "
                                 "(select count(*) from jvmaster) from rdb$database");
  std::printf("Scaled database: %s accounts, %s voucher lines, %s vouchers (generated in %.1f s)\n",
              counts[0][0].c_str(), counts[0][1].c_str(), counts[0][2].c_str(), scaleMs / 1000);

  const std::string part = argc >= 2 ? argv[1] : "";
  const std::string only = argc >= 3 ? argv[2] : "";
  if (part.empty() || part == "times") PrintRoutes(MeasureRoutes(folder, only));
  if (part.empty() || part == "forms") ComparePeriodBalanceForms(folder.DatabaseFile());
  if (part.empty() || part == "memory") MeasureMemory();
  return 0;
}
