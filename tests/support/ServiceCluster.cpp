/*
 * Prepares the real parts of a test cluster: it rewrites a program folder's install settings to
 * reach a database through a Firebird server, and runs HAProxy as a child process from a
 * configuration generated into a temporary folder. The load balancer's constructor picks one front
 * port per backend list, writes haproxy.cfg, spawns HAProxy and blocks until every front port
 * listens. The destructor stops the child.
 */
#include "tests/support/ServiceCluster.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/InstallSettings.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Ports.h"

namespace qv::test {
namespace fs = std::filesystem;
namespace {

const fs::path kHaproxy = "/usr/sbin/haproxy";

std::string Configuration(const std::vector<std::vector<int>>& backends, const std::vector<int>& ports) {
  std::string text =
      "global\n    maxconn 4096\n"
      "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 60s\n    timeout server 60s\n";
  for (std::size_t f = 0; f < backends.size(); ++f) {
    const std::string name = "front" + std::to_string(f);
    text += "listen " + name + "\n    bind 127.0.0.1:" + std::to_string(ports[f]) + "\n    balance roundrobin\n";
    for (int port : backends[f]) {
      text += "    server s" + std::to_string(port) + " 127.0.0.1:" + std::to_string(port) + " send-proxy-v2 source " +
              kBalancerAddress + "\n";
    }
  }
  return text;
}

}  // namespace

void AttachToDatabaseServer(const fs::path& folder, const TFirebirdServer& server, const fs::path& database,
                            const std::string& trustedProxies) {
  TInstallSettings settings = LoadInstallSettings(folder);
  settings.Database = server.ConnectionString(database);
  settings.DatabaseUser = "SYSDBA";
  settings.DatabasePassword = server.Password();
  settings.TrustedProxies = trustedProxies;
  // Every instance on the database seals the trail with one key, kept beside the database.
  settings.AuditKeyFile = (fs::absolute(database).parent_path() / "audit.key").string();
  SaveInstallSettings(folder, settings);
}

bool LoadBalancerInstalled() { return fs::exists(kHaproxy); }

TLoadBalancer::TLoadBalancer(const std::vector<std::vector<int>>& backends) : folder_("qvhaproxy") {
  for (std::size_t f = 0; f < backends.size(); ++f) {
    int port = FreePort();
    for (int taken : ports_) {
      // A port equal to one already chosen for an earlier front is drawn again.
      if (port == taken) port = FreePort();
    }
    ports_.push_back(port);
  }
  WriteFile(folder_ / "haproxy.cfg", Configuration(backends, ports_));
  pid_ = SpawnChild({kHaproxy.string(), "-db", "-f", (folder_ / "haproxy.cfg").string()}, ChildEnvironment({}, {}),
                    folder_ / "output.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int port : ports_) {
    while (!Listening(port)) {
      if (std::chrono::steady_clock::now() > deadline) {
        // The child is killed here because a throwing constructor runs no destructor, and pid_ is
        // left at -1.
        KillChild(std::exchange(pid_, -1));
        throw std::runtime_error("HAProxy did not start:\n" + ReadFile(folder_ / "output.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

TLoadBalancer::~TLoadBalancer() {
  // StopChild is given a limit of 5000 milliseconds before the child is ended by force.
  if (pid_ > 0) StopChild(std::exchange(pid_, -1), 5000);
}

}  // namespace qv::test
