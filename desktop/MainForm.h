// MainForm: TForm3, the desktop's main window. It lays out the menus, the tool bar and the tabs
// ("Service", "Configuration" with the tree and its six pages, "Books", "Log"), runs the start-up steps
// (addresses, gc.xml, rules.txt), the "Save" button, the rules reload signal, and owns the status
// monitor thread. The pages own their controls and their share of the settings; the window only
// walks them: defaults and sections of gc.xml into every page, checks and values out of them.
#pragma once
#include <QMainWindow>
#include <memory>
#include <vector>

#include "desktop/ConfigFile.h"
#include "desktop/ManagementTarget.h"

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
class TBooksPage;
class TConfigPage;
class TDatabasePage;
class TGeneralPage;
class TLogPage;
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
  // The first showing (or activation) starts the monitor and shows the service state; later ones
  // do nothing.
  void FormActivate();

  // Configuration.
  void SaveConfiguration();
  void SaveRules();
  void SendRulesReload();  // to the target the running service answers to; a refusal is said
  TConfigValues ConfigurationFields() const;

  // Handlers.
  void Button1Click();  // "Save"
  void TreeView1Change();
  void Exit1Click();
  void IntelligentPorts1Click();  // "Check for updates"
  void About1Click();
  void Timer3Timer();
  void ShowUsersStatus(const QString& reply);

  bool IsActivated() const { return Activated; }
  StatusThread* Monitor() const { return monitor_.get(); }
  // Where management commands go by the configuration as loaded or last saved (MonitorHost,
  // MonitorPort, MonitorPassword), and where the running service listens for them.
  const TManagementTarget& ManagementTarget() const { return targets_.Saved(); }
  const TManagementTarget& LiveTarget() const { return targets_.Live(); }

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildMenus();
  QWidget* BuildConfigurationTab();
  void FormCreate();
  void CheckInstallSettings() const;
  void FollowLiveTarget();  // the monitor and the service tab take the live target
  void ServiceSeen(qint64 pid);

  bool Activated = false;
  TManagementTargets targets_;
  std::unique_ptr<StatusThread> monitor_;

  QAction* Exit1;
  QAction* IntelligentPorts1;
  QAction* About1;
  QToolButton* ToolButton1;
  QTabWidget* PageControl1;
  QTreeWidget* TreeView1;
  QStackedWidget* PageControl2;
  QPushButton* Button1;
  QTimer* Timer3;

  TServicePage* servicePage_;
  TGeneralPage* generalPage_;
  TApplicationPage* applicationPage_;
  TManagementPage* managementPage_;
  TSecurityPage* securityPage_;
  TSslPage* sslPage_;
  TDatabasePage* databasePage_;
  TBooksPage* booksPage_;
  TLogPage* logPage_;
  // Every page that holds settings, in the order "Save" checks them.
  std::vector<TConfigPage*> pages_;
};

}  // namespace qv::desktop
