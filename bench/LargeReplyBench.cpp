// The largest reply the service sends: the voucher book over both years of a demo database scaled
// to 100,000 voucher lines (about 17 MB). Its time over the service (HTTPS, new connection) beside
// the time of its query run directly through the database layer, every row fetched, in
// alternating rounds: min (median) and the ratio of the minimums (goal <= 1.10). Then one more
// request with strace counting the socket writes of the process (the service's writes are its
// sendmsg calls; the client only reads), where strace is installed (scripts/deps --bench).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScaleDatabase.h"
#include "processor/db/Attachment.h"
#include "processor/db/EngineSettings.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ops/Reports.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

extern char** environ;

using namespace qv;
using namespace qv::test;

namespace {

constexpr int kRounds = 9;
const char* const kPath = "/ReportVoucherBook";
const char* const kBody = "<from>2025-01-01</from><to>2026-12-31</to><dv>1</dv><cv>1</cv><jv>1</jv>";
const char* const kStrace = "/usr/bin/strace";

double Milliseconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct TTimes {
  std::vector<double> Runs;
  double Min() const { return *std::min_element(Runs.begin(), Runs.end()); }
  double Median() const {
    std::vector<double> v = Runs;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

std::size_t RunDirect(db::TAttachment& att, const ops::TReportStatement& query) {
  db::TTransaction tr(att, true);  // read-only, as the reports run
  db::TStatement st(tr, query.Sql);
  st.Open(query.Params);
  std::size_t rows = 0;
  while (st.Fetch()) ++rows;
  st.Close();
  tr.Commit();
  return rows;
}

// strace -c on this process (every thread) while work runs: the calls of each traced system call.
std::string CountSystemCalls(const std::function<void()>& work, const std::filesystem::path& out) {
  const std::string pid = std::to_string(::getpid());
  const std::string file = out.string();
  std::vector<std::string> args = {kStrace, "-q", "-c", "-f", "-e", "trace=sendmsg,sendto,write,writev", "-o", file,
                                   "-p", pid};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t tracer = -1;
  if (posix_spawn(&tracer, kStrace, nullptr, nullptr, argv.data(), environ) != 0) return "";
  std::this_thread::sleep_for(std::chrono::seconds(2));  // every thread attached
  work();
  ::kill(tracer, SIGINT);
  ::waitpid(tracer, nullptr, 0);
  std::ifstream in(out);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The calls column of one system call in strace's summary; -1 when it is not there.
long Calls(const std::string& summary, const std::string& call) {
  std::smatch m;
  const std::regex row("\\n\\s*[0-9.]+\\s+[0-9.]+\\s+\\d+\\s+(\\d+)\\s+(?:\\d+\\s+)?" + call + "\\n");
  return std::regex_search(summary, m, row) ? std::stol(m[1].str()) : -1;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  TTempFolder engine("qvengine");
  db::UseEngineSettings(engine.Path(), db::TEngineSettings{});
  TProgramFolder folder(true);
  bench::ScaleDatabase(folder.DatabaseFile());

  auto att = db::TAttachment::Open(folder.DatabaseFile().string());
  TServerFixture server(folder.Home());
  InstallTestEcCertificate(folder.Home());
  server.Server().SetEcCertFile((folder.Home() / "default-ec.cer").string());
  server.Server().SetEcKeyFile((folder.Home() / "default-ec.key").string());
  server.Start();
  const THttpResult login = server.Post(
      "/Login", std::string("<r><user>") + kAdminUser + "</user><password>" + kAdminPassword + "</password></r>");
  xml::TRequestDocument doc(login.Body);
  const std::string request = "<r><sessionid>" + xml::ReadRequired(doc.Root(), "sessionid") + "</sessionid>" + kBody + "</r>";
  const ops::TReportStatement query = ops::ReportStatement(kPath, request);

  std::size_t rows = 0, packet = 0;
  const std::function<void()> routes[] = {
      [&] { rows = RunDirect(att, query); },
      [&] {
        const THttpResult reply = server.Post(kPath, request);
        if (reply.Status != 200 || reply.Body.size() < 1000000) {
          throw std::runtime_error("the report failed: " + std::to_string(reply.Status) + " " + reply.Body.substr(0, 300));
        }
        packet = reply.Body.size();
      },
  };
  for (const auto& route : routes) route();  // caches warm
  TTimes times[2];
  for (int i = 0; i < kRounds; ++i) {
    for (int k = 0; k < 2; ++k) times[(i + k) % 2].Runs.push_back(Milliseconds(routes[(i + k) % 2]));
  }
  TTimes bare;
  for (int i = 0; i < 50; ++i) bare.Runs.push_back(Milliseconds([&] { server.Post("/", "<r/>"); }));

  std::printf("%s over both years: %zu rows, packet %.1f MB; min (median) of %d runs\n", kPath, rows,
              packet / 1048576.0, kRounds);
  std::printf("  direct query            %8.1f ms (%8.1f)\n", times[0].Min(), times[0].Median());
  std::printf("  over the service        %8.1f ms (%8.1f)\n", times[1].Min(), times[1].Median());
  std::printf("  a bare TLS connection   %8.2f ms (%8.2f)\n", bare.Min(), bare.Median());
  std::printf("  ratio service / direct: %.2f (goal <= 1.10); the least it could be with the connection: %.2f\n",
              times[1].Min() / times[0].Min(), (times[0].Min() + bare.Min()) / times[0].Min());

  if (::access(kStrace, X_OK) != 0) {
    std::printf("  strace not available (scripts/deps --bench): socket writes not counted\n");
    return 0;
  }
  const std::string summary = CountSystemCalls(routes[1], engine / "strace.txt");
  const long writes = Calls(summary, "sendmsg");
  if (writes < 0) {
    std::printf("  strace counted nothing (tracing not allowed here?)\n%s", summary.c_str());
    return 0;
  }
  std::printf("  socket writes of the service for one reply (sendmsg, strace -c): %ld, %.0f KB each on average\n",
              writes, packet / 1024.0 / static_cast<double>(std::max(1L, writes)));
  return 0;
}
