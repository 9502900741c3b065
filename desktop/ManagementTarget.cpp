/*
 * Checks port texts and works out a target from the management settings. TManagementTargets holds
 * the saved and the live target: Loaded sets both, Saved records a write and remembers the running
 * process that keeps the old target, and ServiceSeen lets live follow saved once that process is
 * gone.
 */
#include "desktop/ManagementTarget.h"

namespace qv::desktop {

bool IsPortNumber(const QString& text) {
  // No text longer than five characters can be 1 to 65535; leading zeros pass, so "00080" is port
  // 80.
  if (text.isEmpty() || text.size() > 5) return false;
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  const int port = text.toInt();
  return port >= 1 && port <= 65535;
}

TManagementTarget FollowManagementSettings(TManagementTarget target, const QString& port, const QString& password,
                                           const QStringList& addresses) {
  if (!addresses.isEmpty()) {
    target.Host = addresses.last();
    target.Password = password;
  }
  if (IsPortNumber(port)) target.Port = port.toInt();
  return target;
}

void TManagementTargets::Loaded(const TManagementTarget& target) {
  live_ = target;
  saved_ = target;
  pendingPid_ = 0;
}

void TManagementTargets::Saved(const TManagementTarget& target, qint64 servicePid) {
  // This runs before saved_ is replaced, so a process that already started with the old saved
  // target makes that target live first.
  ServiceSeen(servicePid);  // a service started since the last look runs with what was saved before
  saved_ = target;
  if (live_ == saved_) {
    pendingPid_ = 0;
  } else if (servicePid == 0) {
    live_ = saved_;  // nothing runs: the next start reads what was just written
    pendingPid_ = 0;
  } else if (pendingPid_ == 0) {
    pendingPid_ = servicePid;
  }
}

bool TManagementTargets::ServiceSeen(qint64 servicePid) {
  // A pid of 0 (stopped) also differs from the pending one: with 1234 pending, ServiceSeen(0)
  // copies saved into live and returns true.
  if (pendingPid_ == 0 || servicePid == pendingPid_) return false;
  pendingPid_ = 0;
  live_ = saved_;
  return true;
}

}  // namespace qv::desktop
