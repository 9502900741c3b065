// Service instances sharing one database on a private Firebird server, and HAProxy in front of
// them, for tests and benchmarks that need the real parts of a cluster.
//
//   TFirebirdServer database;
//   AttachToDatabaseServer(folder, database, books, kBalancerAddress);  // quorvane.conf
//   TLoadBalancer balancer({{appPortA, appPortB}, {appPortA}});          // two front ports
//   HttpsPost(balancer.Port(0), "/Login", ...);
//
// HAProxy connects to the instances from kBalancerAddress (not 127.0.0.1), so the instances can
// trust it for PROXY headers and still answer test clients that connect to them directly.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/FirebirdServer.h"
#include "tests/support/TempFolder.h"

namespace qv::test {

inline constexpr const char* kBalancerAddress = "127.0.0.2";

// Points the program folder's quorvane.conf at the database file through the server (as SYSDBA),
// with the given trusted_proxies (empty: none), and at the audit key beside the database file
// (made by the first instance that starts), which every instance on it shares.
void AttachToDatabaseServer(const std::filesystem::path& folder, const TFirebirdServer& server,
                            const std::filesystem::path& database, const std::string& trustedProxies = "");

// Whether HAProxy (Debian's package haproxy) is installed.
bool LoadBalancerInstalled();

// HAProxy as a child process in TCP mode: one front port on 127.0.0.1 per list of back ports,
// balancing round robin over that list, each connection to an instance opened from
// kBalancerAddress and begun with a PROXY protocol version 2 header. Stopped at destruction.
class TLoadBalancer {
 public:
  explicit TLoadBalancer(const std::vector<std::vector<int>>& backends);  // started
  ~TLoadBalancer();
  TLoadBalancer(const TLoadBalancer&) = delete;
  TLoadBalancer& operator=(const TLoadBalancer&) = delete;

  int Port(std::size_t front) const { return ports_.at(front); }
  pid_t Pid() const { return pid_; }

 private:
  TTempFolder folder_;
  std::vector<int> ports_;
  pid_t pid_ = -1;
};

}  // namespace qv::test
