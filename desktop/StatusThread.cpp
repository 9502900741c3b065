#include "desktop/StatusThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>

namespace qv::desktop {

StatusThread::StatusThread(QObject* receiver, QObject* parent) : QThread(parent), receiver_(receiver) {}

StatusThread::~StatusThread() { Stop(); }

void StatusThread::SetTarget(const QString& host, int port, const QString& password) {
  Host = host;
  Port = port;
  Password = password;
}

void StatusThread::Stop() {
  StopRequested = true;
  while (!wait(QDeadlineTimer(20))) {
    if (receiver_) QCoreApplication::sendPostedEvents(receiver_, QEvent::MetaCall);
  }
}

bool StatusThread::Poll() {
  if (Host.isEmpty() || Port == 0) return false;
  const auto reply = QueryCommand({Host, Port, Password}, QStringLiteral("USERSSTATUS"), Timeouts, &StopRequested);
  if (!reply || StopRequested || !receiver_) return false;
  return QMetaObject::invokeMethod(receiver_, "ShowUsersStatus", Qt::BlockingQueuedConnection,
                                   Q_ARG(QString, *reply));
}

// StopRequested is not reset here: a Stop() that comes before the thread runs must still end it.
void StatusThread::run() {
  while (!StopRequested) {
    const QDeadlineTimer pause(IntervalMs);
    while (!StopRequested && !pause.hasExpired()) msleep(std::min<qint64>(50, pause.remainingTime() + 1));
    if (!StopRequested) Poll();
  }
}

}  // namespace qv::desktop
