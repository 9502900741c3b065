// ManagementTarget: where the desktop's management commands go (the service's management address,
// port and password), worked out from the management settings in one place, and which target the
// running service answers to.
//
// The service reads gc.xml only when it starts. After a save that changes the management settings,
// the running service still listens where, and checks the password, it started with; it takes the
// saved ones at its next start. TManagementTargets keeps both: Saved (gc.xml as it now is) and Live
// (what the running service uses), and lets Live follow Saved once that service has stopped or
// another process has taken its place.
#pragma once
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace qv::desktop {

struct TManagementTarget {
  QString Host;
  int Port = 0;
  QString Password;

  bool operator==(const TManagementTarget&) const = default;
  QString Address() const { return Host + QLatin1Char(':') + QString::number(Port); }
};

// A whole number from 1 to 65535, written in digits only.
bool IsPortNumber(const QString& text);

// The target after the management settings were read from gc.xml or written to it: the last
// address becomes the host and takes the password along; a port text that is a port number
// becomes the port. Without an address, host and password stay as they were; a port text that is
// no port number leaves the port as it was.
TManagementTarget FollowManagementSettings(TManagementTarget target, const QString& port, const QString& password,
                                           const QStringList& addresses);

class TManagementTargets {
 public:
  // gc.xml as read at start-up: the service, running or not, is taken to use it.
  void Loaded(const TManagementTarget& target);
  // gc.xml as just written. servicePid names the service process running now (0: none runs, or
  // it cannot be told); that process keeps answering to the live target.
  void Saved(const TManagementTarget& target, qint64 servicePid);
  // The service as seen now (its process, 0 when it is stopped or cannot be seen). True when the
  // live target changed: the process that kept the old settings has gone.
  bool ServiceSeen(qint64 servicePid);

  const TManagementTarget& Live() const { return live_; }
  const TManagementTarget& Saved() const { return saved_; }
  bool Pending() const { return pendingPid_ != 0; }  // the running service has not yet read the saved target

 private:
  TManagementTarget live_;
  TManagementTarget saved_;
  qint64 pendingPid_ = 0;  // the process still using live_ while it differs from saved_
};

}  // namespace qv::desktop
