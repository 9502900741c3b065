// MainForm: TForm3, the desktop's main window. It lays out the menus, the tool bar, the "Service"
// tab (TServicePage) and the "Configuration" tab (the tree and the six pages), runs the start-up
// steps (addresses, gc.xml, rules.txt), the "Save" button with its checks, the rules reload
// signal, and owns the status monitor thread. The pages hold their own controls.
#pragma once
#include <QMainWindow>
#include <memory>

#include "desktop/ConfigFile.h"
#include "desktop/ManagementClient.h"

class QAction;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTimer;
class QToolButton;
class QTreeWidget;

namespace qv::desktop {

class StatusThread;
class TApplicationPage;
class TDatabasePage;
class TGeneralPage;
class TManagementPage;
class TSecurityPage;
class TServicePage;
class TSslPage;

class TForm3 : public QMainWindow {
  Q_OBJECT
 public:
  // Creates the window and runs FormCreate; errors of a step are shown and the window still opens.
  explicit TForm3(QWidget* parent = nullptr);
  ~TForm3() override;  // stops the status monitor and waits for it
  // The window offers no context menu (which would let the tool bar be hidden).
  QMenu* createPopupMenu() override { return nullptr; }

  // Start-up steps.
  void FillSystemAddresses();
  void LoadConfiguration();
  void LoadRules();
  void FormActivate();  // the first activation starts the monitor and shows the service state

  // Configuration.
  void SaveConfiguration();
  void SaveRules();
  void SendRulesReload();
  TConfigValues ConfigurationFields() const;

  // Handlers.
  void Button1Click();  // "Save"
  void TreeView1Change();
  void Exit1Click();
  void IntelligentPorts1Click();  // "Check for updates"
  void About1Click();
  void Timer3Timer();
  Q_INVOKABLE void ShowUsersStatus(const QString& reply);

  TManagementTarget ManagementTarget() const { return {MonitorHost, MonitorPort, MonitorPassword}; }

  bool Activated = false;
  QString MonitorHost;
  int MonitorPort = 0;
  QString MonitorPassword;
  std::unique_ptr<StatusThread> Monitor;
  int ReloadConnectTimeoutMs = 1000;

  QAction* Exit1;
  QAction* IntelligentPorts1;
  QAction* About1;
  QToolButton* ToolButton1;
  QTabWidget* PageControl1;
  QTreeWidget* TreeView1;
  QStackedWidget* PageControl2;
  QPushButton* Button1;
  QTimer* Timer3;

  TServicePage* ServicePage;
  TGeneralPage* GeneralPage;
  TApplicationPage* ApplicationPage;
  TManagementPage* ManagementPage;
  TSecurityPage* SecurityPage;
  TSslPage* SslPage;
  TDatabasePage* DatabasePage;

 protected:
  bool event(QEvent* event) override;

 private:
  void BuildMenus();
  QWidget* BuildConfigurationTab();
  void FormCreate();
  void SetConfigurationDefaults();
  void ApplySection(const TConfigSection& section);
  void ApplyApplicationSection(const TConfigSection& section);
  void ApplyManagementSection(const TConfigSection& section);
  // The first failing check of "Save" shows its message and answers false.
  bool SaveChecksPass();
};

}  // namespace qv::desktop
