// ServicePage: the "Service" tab. It shows the state of the service (label, colour, picture and
// the links that make sense in that state, with a hint when the state cannot be read), lets the
// administrator start, stop, pause and resume it through the service control layer after a
// question, refreshes the state every 5000 ms (Timer2), and shows the number of connections that
// the status monitor reports, with the connected users of the last hour and the management address
// the monitor watches.
#pragma once
#include <QWidget>

#include "desktop/ManagementTarget.h"
#include "desktop/ServiceHandles.h"

class QLabel;
class QStackedLayout;
class QTimer;

namespace qv::desktop {

class TLinkLabel;
class TLoadChart;

enum class TDisplayState { Unknown, Stopped, Running, Starting, Stopping, Paused };

class TServicePage : public QWidget {
  Q_OBJECT
 public:
  explicit TServicePage(QWidget* parent = nullptr);

  // Opens the manager and the service once and shows the first state.
  void OpenServiceControl(const QString& serviceName);
  void RefreshServiceState();
  void Timer2Timer();  // every 5000 ms: RefreshServiceState
  void ShowServiceState(TDisplayState state);
  // The reply of a status poll: everything after its first space + " users are connected"; a
  // count also becomes a sample of the chart.
  void ShowUsersStatus(const QString& reply);
  // The management address the status monitor watches.
  void ShowMonitorTarget(const TManagementTarget& target);

  void StartService_lblClick();
  void StopService_lblClick();
  void PauseService_lblClick();
  void ResumeService_lblClick();

  const TServiceHandles& Handles() const { return handles_; }
  // The process of the service as it runs now; 0 when it is stopped or cannot be seen.
  qint64 CurrentServicePid() const;

 signals:
  // At every look at the service: its process, 0 when it is stopped or cannot be seen.
  void ServiceSeen(qint64 pid);

 private:
  QWidget* BuildStatusGroup();
  QWidget* BuildUsersGroup();
  QWidget* BuildManagementGroup();
  void RunControl(TControl control);  // a row of the control table: question, call, failure message
  void ShowHint(const QString& hint);

  TServiceHandles handles_;
  TDisplayState shown_ = TDisplayState::Unknown;
  bool startAwaited_ = false;  // a start was asked for and the service has not been seen running since
  QStackedLayout* pictures_;
  QLabel* status_lbl;
  QLabel* statusHint_;
  QLabel* TotalPorts_lbl;
  QLabel* monitorTarget_;
  TLoadChart* chart_;
  QLabel* StatusUnknown;
  QLabel* StatusRunning;
  QLabel* StatusStoped;
  QLabel* ServicePaused;
  TLinkLabel* StartService_lbl;
  TLinkLabel* StopService_lbl;
  TLinkLabel* PauseService_lbl;
  TLinkLabel* ResumeService_lbl;
  TLinkLabel* UninstallService_lbl;
  TLinkLabel* InstallService_lbl;
  QTimer* Timer2;
};

}  // namespace qv::desktop
