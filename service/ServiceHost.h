// TQuorvaneServer: the service object that the service control layer drives. ServiceStart runs
// the start sequence (event-log progress, the network server object with its defaults, gc.xml or
// the default addresses, the listening ports opened and the last right of root given up when the
// process came from root, activation, then the scheduled backups); ServiceStop runs the stop
// sequence. The program entry (QuorvaneServiceMain) calls them and publishes the service states
// around them.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "platform/InstallSettings.h"
#include "service/BackupSchedule.h"
#include "service/QVServer.h"
#include "service/RunMarker.h"

namespace qv {

class TQuorvaneServer {
 public:
  explicit TQuorvaneServer(std::filesystem::path programFolder);
  // Lets the server object and its database go, then removes the run marker when the stop
  // sequence ran: only a run that let the database go ended cleanly.
  ~TQuorvaneServer();

  // Throws when the start cannot go on (gc.xml not well-formed, a value that is not an integer,
  // unreadable installation settings). Listener problems do not throw: TQVServer logs them.
  void ServiceStart();
  // How the process runs, for main.log once the log is known; holdsBindRight: it still holds the
  // right to bind ports below 1024, which the start gives up once the ports are open, before any
  // thread is made.
  void RunsAs(std::string note, bool holdsBindRight);
  void ServiceStop();

  // The one network server object; created by ServiceStart, kept until the program ends.
  std::unique_ptr<TQVServer> Server;

 private:
  void PrepareEngine();
  void ApplyDefaults();
  void Configure();
  void MarkRun();

  std::filesystem::path programFolder_;
  TInstallSettings settings_;  // as read for the defaults
  std::unique_ptr<TBackupSchedule> backups_;
  std::string accountNote_;
  bool holdsBindRight_ = false;
  TRunMarker marker_;
  bool stopped_ = false;  // the stop sequence ran
  std::string engineNote_;  // why the engine runs on its defaults; for main.log once it is known
};

}  // namespace qv
