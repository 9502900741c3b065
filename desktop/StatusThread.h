// StatusThread: the background poller of the management port. Once a second it asks
// "USERSSTATUS <password>" and hands the reply line to the window with the signal StatusReply,
// which the window connects with a blocking queued connection: the reply is handled on the
// window's own thread, and the poller waits until it has been. The poller touches no window
// control; its target can be changed while it runs and takes effect at the next poll.
#pragma once
#include <QMutex>
#include <QString>
#include <QThread>
#include <atomic>

#include "desktop/ManagementClient.h"

namespace qv::desktop {

class StatusThread : public QThread {
  Q_OBJECT

 public:
  explicit StatusThread(QObject* parent = nullptr);
  ~StatusThread() override;

  void SetTarget(const TManagementTarget& target);
  TManagementTarget Target() const;
  // Raises StopRequested and waits for the current poll to end; replies already on their way to
  // this thread's receivers are delivered meanwhile, so the two threads never wait for each other.
  // Call it from the thread the receivers live on.
  void Stop();
  // One exchange with the management port; true when a reply was handed over.
  bool Poll();

  std::atomic<bool> StopRequested{false};
  TTimeouts Timeouts{2000, 3000};
  int IntervalMs = 1000;

 signals:
  void StatusReply(const QString& reply);

 protected:
  void run() override;  // Execute

 private:
  mutable QMutex targetLock_;  // guards target_: set on the window's thread, read by the poller
  TManagementTarget target_;
};

}  // namespace qv::desktop
