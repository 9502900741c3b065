// Shared by the benchmarks that measure the service as a process of its own: a TQVServer on a
// temporary program folder in a forked child (serving until the parent lets go of it), and the
// CPU time a process has used. Fork the children before the benchmark starts any thread.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/support/ServerFixture.h"

namespace qv::bench {

// CPU seconds (user + system) used so far by a process and, with children, by its child
// processes that are still running (nginx's workers).
inline double CpuSeconds(pid_t pid, bool children) {
  auto read = [](pid_t p, pid_t* parent) -> double {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f[13];
    for (auto& x : f) fields >> x;  // state ... stime: fields 3 to 15
    if (parent) *parent = std::atoi(f[1].c_str());
    return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
  };
  double total = read(pid, nullptr);
  if (!children) return total;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t parent = 0;
    double cpu = read(std::atoi(name.c_str()), &parent);
    if (parent == pid) total += cpu;
  }
  return total;
}

// The service in a child process: a TQVServer on a temporary program folder, prepared by the
// given function before it starts, serving until the parent closes the pipe.
class TServiceChild {
 public:
  explicit TServiceChild(const std::function<void(test::TServerFixture&)>& prepare = {}) {
    int toParent[2], toChild[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toParent[0]);
      ::close(toChild[1]);
      {
        test::TServerFixture service;
        if (prepare) prepare(service);
        service.Start();
        const int ports[2] = {service.AppPort(),
                              service.Server().MetricsPorts().empty() ? 0 : service.Server().MetricsPorts().front()};
        if (::write(toParent[1], ports, sizeof ports) != sizeof ports) std::exit(1);
        char c;
        while (::read(toChild[0], &c, 1) > 0) {
        }
        service.Stop();
      }
      std::exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    control_ = toChild[1];
    int ports[2] = {0, 0};
    if (::read(toParent[0], ports, sizeof ports) == sizeof ports) {
      port_ = ports[0];
      metricsPort_ = ports[1];
    }
    ::close(toParent[0]);
  }
  ~TServiceChild() {
    if (control_ >= 0) ::close(control_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  TServiceChild(const TServiceChild&) = delete;
  TServiceChild& operator=(const TServiceChild&) = delete;

  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  int MetricsPort() const { return metricsPort_; }  // 0: no metrics endpoint

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int metricsPort_ = 0;
  int control_ = -1;
};

}  // namespace qv::bench
