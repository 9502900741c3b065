/*
 * Implements the poller: run() sleeps in short steps so that a raised StopRequested ends it
 * quickly, then makes one exchange through Poll(). Poll() reads the target as a copy taken under
 * targetLock_, so the window's thread never shares target_ with a poll in progress.
 */
#include "desktop/StatusThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace qv::desktop {

StatusThread::StatusThread(QObject* parent) : QThread(parent) {}

StatusThread::~StatusThread() { Stop(); }

void StatusThread::SetTarget(const TManagementTarget& target) {
  QMutexLocker lock(&targetLock_);
  target_ = target;
}

TManagementTarget StatusThread::Target() const {
  QMutexLocker lock(&targetLock_);
  return target_;
}

void StatusThread::Stop() {
  // Waits in 20 ms slices and delivers posted meta-call events between them.
  StopRequested = true;
  while (!wait(QDeadlineTimer(20))) QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

bool StatusThread::Poll() {
  const TManagementTarget target = Target();
  // No host or port 0 means there is no target yet, so the poll is skipped until the next
  // interval.
  if (target.Host.isEmpty() || target.Port == 0) return false;
  const auto reply = QueryCommand(target, QStringLiteral("USERSSTATUS"), Timeouts, &StopRequested);
  // A reply that arrives after a stop was asked for is not handed on.
  if (!reply || StopRequested) return false;
  emit StatusReply(*reply);
  return true;
}

// StopRequested is not reset here: a Stop() that comes before the thread runs must still end it.
void StatusThread::run() {
  while (!StopRequested) {
    // Steps of at most 50 ms keep the stop check prompt; the +1 keeps each sleep above zero, so 1
    // ms left sleeps 2 ms.
    const QDeadlineTimer pause(IntervalMs);
    while (!StopRequested && !pause.hasExpired()) msleep(std::min<qint64>(50, pause.remainingTime() + 1));
    if (!StopRequested) Poll();
  }
}

}  // namespace qv::desktop
