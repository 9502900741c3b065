// New TLS connections per second that the application listener completes (handshake, one
// request for "/", reply, close) at 16 and 64 concurrent clients, beside the same figure for
// nginx serving a static reply over TLS on this machine with the same two certificates (RSA and
// ECDSA), measured in the same run, with the ratio. Each load runs twice: with clients that accept
// ECDSA (they get the ECDSA certificate) and with clients that accept RSA signatures only. Both
// servers run as processes of their own; besides the rates the benchmark prints the CPU time each
// server spent per connection, which the machine's other load disturbs far less than the rates,
// and the service's CPU per connection with ECDSA beside RSA. nginx comes from
// `scripts/deps --bench`; without it only the service's figures are printed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "bench/AnonymousConnections.h"
#include "bench/BenchClients.h"
#include "bench/ServiceChild.h"
#include "tests/support/ServerFixture.h"

extern char** environ;

using namespace qv;
using namespace qv::test;

namespace {

// The two servers are measured in alternating short rounds, so a change in the machine's other
// load during the run touches both figures alike.
constexpr int kRounds = 5;
constexpr double kRoundSeconds = 2;
constexpr double kWarmUp = 1;
const char* const kNginx = "/usr/sbin/nginx";


struct TClientKind {
  const char* Name;
  TClientKeys Keys;
};
const TClientKind kKinds[] = {{"ECDSA-capable", TClientKeys::Any}, {"RSA-only", TClientKeys::RsaOnly}};

struct TFigures {
  bench::TRate Rate;
  double Cpu = 0;
  double CpuPerConnection() const { return Rate.Done > 0 ? Cpu / static_cast<double>(Rate.Done) : 0.0; }
};

struct TServerUnderTest {
  const char* Name;
  int Port;
  pid_t Pid;
  bool WithChildren;
  TFigures Figures[2];  // per client kind
};

void Round(TServerUnderTest& s, int kind, int clients) {
  TFigures& f = s.Figures[kind];
  const double before = bench::CpuSeconds(s.Pid, s.WithChildren);
  const bench::TRate r = bench::MeasureAnonymousConnections(s.Port, clients, kRoundSeconds, kKinds[kind].Keys);
  f.Cpu += bench::CpuSeconds(s.Pid, s.WithChildren) - before;
  f.Rate.PerSecond += r.PerSecond / kRounds;
  f.Rate.Done += r.Done;
  f.Rate.Failed += r.Failed;
}

void Print(const TServerUnderTest& s, int kind, int clients) {
  char label[96];
  std::snprintf(label, sizeof label, "%s, %d %s clients (new TLS connection each)", s.Name, clients, kKinds[kind].Name);
  bench::PrintRate(label, s.Figures[kind].Rate);
  std::printf("  %-48s %9.3f ms\n", "  server CPU per connection", 1000 * s.Figures[kind].CpuPerConnection());
}

// nginx in the foreground on 127.0.0.1:port, answering every request with the fixed document.
class TNginx {
 public:
  TNginx(const std::filesystem::path& folder, int port) {
    const std::string conf = (folder / "nginx.conf").string();
    WriteFile(folder / "nginx.conf",
              "daemon off;\n"
              "worker_processes auto;\n"
              "pid " + (folder / "nginx.pid").string() + ";\n"
              "error_log " + (folder / "error.log").string() + " error;\n"
              "events { worker_connections 4096; }\n"
              "http {\n"
              "  access_log off;\n"
              "  client_body_temp_path " + folder.string() + "/body;\n"
              "  proxy_temp_path " + folder.string() + "/proxy;\n"
              "  fastcgi_temp_path " + folder.string() + "/fastcgi;\n"
              "  uwsgi_temp_path " + folder.string() + "/uwsgi;\n"
              "  scgi_temp_path " + folder.string() + "/scgi;\n"
              "  server {\n"
              "    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
              "    ssl_certificate " + (folder / "default.cer").string() + ";\n"
              "    ssl_certificate_key " + (folder / "default.key").string() + ";\n"
              "    ssl_certificate " + (folder / "default-ec.cer").string() + ";\n"
              "    ssl_certificate_key " + (folder / "default-ec.key").string() + ";\n"
              // nginx 1.22 offers TLS 1.2 at most unless told; the service negotiates 1.3
              "    ssl_protocols TLSv1.2 TLSv1.3;\n"
              "    location / { default_type text/html; return 200 '" + bench::kNotAuthorizedReply + "'; }\n"
              "  }\n"
              "}\n");
    const std::string prefix = folder.string() + "/";
    std::vector<std::string> args = {kNginx, "-p", prefix, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kNginx, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0 && !PortAccepts(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~TNginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  // Client counts to run: 16 and 64, or those given as arguments.
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {16, 64};

  // The same two certificates for both servers: made before the service's process is forked.
  TTempFolder nginxFolder("qvnginx");
  InstallTestCertificate(nginxFolder.Path());
  InstallTestEcCertificate(nginxFolder.Path());
  bench::TServiceChild service([](TServerFixture& fx) {  // forked before this process starts any thread
    InstallTestEcCertificate(fx.Folder());
    fx.Server().SetEcCertFile((fx.Folder() / "default-ec.cer").string());
    fx.Server().SetEcKeyFile((fx.Folder() / "default-ec.key").string());
  });
  if (service.Port() == 0) {
    std::printf("  the service did not start\n");
    return 1;
  }

  const int nginxPort = FreePort();
  std::unique_ptr<TNginx> nginx;
  if (::access(kNginx, X_OK) == 0) nginx = std::make_unique<TNginx>(nginxFolder.Path(), nginxPort);
  const bool nginxUp = nginx && nginx->Pid() > 0 && PortAccepts(nginxPort);
  if (!nginxUp) std::printf("  nginx not available (install it with scripts/deps --bench): service figures only\n");

  for (int clients : counts) {
    TServerUnderTest ours{"service", service.Port(), service.Pid(), false, {}};
    TServerUnderTest theirs{"nginx", nginxPort, nginxUp ? nginx->Pid() : -1, true, {}};
    std::vector<TServerUnderTest*> servers = {&ours};
    if (nginxUp) servers.push_back(&theirs);
    for (TServerUnderTest* s : servers) {
      for (const TClientKind& kind : kKinds) bench::MeasureAnonymousConnections(s->Port, clients, kWarmUp, kind.Keys);
    }
    for (int round = 0; round < kRounds; ++round) {
      for (int kind = 0; kind < 2; ++kind) {
        for (TServerUnderTest* s : servers) Round(*s, kind, clients);
      }
    }
    for (TServerUnderTest* s : servers) {
      for (int kind = 0; kind < 2; ++kind) Print(*s, kind, clients);
    }
    const double ecdsa = ours.Figures[0].CpuPerConnection(), rsa = ours.Figures[1].CpuPerConnection();
    std::printf("  ratio service CPU per connection ECDSA-capable / RSA-only at %d clients: %.2f (goal <= 0.70)\n",
                clients, rsa > 0 ? ecdsa / rsa : 0.0);
    if (!nginxUp) continue;
    for (int kind = 0; kind < 2; ++kind) {
      const TFigures& a = ours.Figures[kind];
      const TFigures& b = theirs.Figures[kind];
      std::printf("  ratio service / nginx at %d %s clients: %.2f in connections per second (goal >= 0.90), "
                  "%.2f in connections per CPU second\n",
                  clients, kKinds[kind].Name, b.Rate.PerSecond > 0 ? a.Rate.PerSecond / b.Rate.PerSecond : 0.0,
                  a.CpuPerConnection() > 0 ? b.CpuPerConnection() / a.CpuPerConnection() : 0.0);
    }
  }
  return 0;
}
