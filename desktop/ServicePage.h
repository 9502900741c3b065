// ServicePage: the "Service" tab. It shows the state of the service (label, colour, picture and
// the links that make sense in that state), lets the administrator start, stop, pause and resume
// it through the service control layer after a question, refreshes the state every 5000 ms
// (Timer2) and shows the number of connections that the status monitor reports.
#pragma once
#include <QWidget>
#include <array>

#include "desktop/ServiceControl.h"

class QLabel;
class QStackedLayout;
class QTimer;

namespace qv::desktop {

class TLinkLabel;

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
  // The reply of a status poll: everything after its first space + " users are connected".
  void ShowUsersStatus(const QString& reply);

  void StartService_lblClick();
  void StopService_lblClick();
  void PauseService_lblClick();
  void ResumeService_lblClick();

  const TServiceControl& Control() const { return control_; }
  QLabel* status_lbl;
  QLabel* TotalPorts_lbl;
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

 private:
  void RunControl(int action);  // a row of the control table: question, call, failure message

  TServiceControl control_;
  QStackedLayout* pictures_;
};

}  // namespace qv::desktop
