// StatusThread: the background poller of the management port. Once a second it asks
// "USERSSTATUS <password>" and hands the reply line to the window on the window's own thread,
// waiting until the window has handled it (a blocking queued call). It keeps its own copy of the
// target for its whole life and touches no window control.
#pragma once
#include <QString>
#include <QThread>
#include <atomic>

#include "desktop/ManagementClient.h"

namespace qv::desktop {

class StatusThread : public QThread {
  Q_OBJECT

 public:
  // receiver must offer the invokable method ShowUsersStatus(QString) and live on another thread, and
  // must outlive the thread.
  explicit StatusThread(QObject* receiver, QObject* parent = nullptr);
  ~StatusThread() override;

  void SetTarget(const QString& host, int port, const QString& password);
  // Raises StopRequested and waits for the current poll to end; replies already on their way to
  // the receiver are delivered meanwhile, so the two threads never wait for each other.
  void Stop();
  // One exchange with the management port; true when a reply was handed over.
  bool Poll();

  std::atomic<bool> StopRequested{false};
  QString Host;
  int Port = 0;
  QString Password;
  TTimeouts Timeouts{2000, 3000};
  int IntervalMs = 1000;

 protected:
  void run() override;  // Execute

 private:
  QObject* receiver_;  // outlives the thread: its owner calls Stop() before it ends
};

}  // namespace qv::desktop
