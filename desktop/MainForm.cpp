/*
 * Builds the main window with Service, Configuration, Books and Log tabs and drives loading and
 * saving of the configuration. The constructor creates every page, gathers the configuration pages
 * in pages_ and runs FormCreate, whose steps load defaults, gc.xml and the rules into them. The
 * Save button checks, stores and writes the pages, then sends RULESRELOAD to the live management
 * target from a short timer. targets_ tracks the loaded, saved and live targets. FollowLiveTarget
 * passes the live target to the service page and to the status thread, which FormActivate starts
 * once.
 */
#include "desktop/MainForm.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "desktop/AboutBox.h"
#include "desktop/AddressPages.h"
#include "desktop/BooksPage.h"
#include "desktop/DesktopTexts.h"
#include "desktop/GeneralPage.h"
#include "desktop/LogPage.h"
#include "desktop/ManagementClient.h"
#include "desktop/ModalDialogs.h"
#include "desktop/ProgramPaths.h"
#include "desktop/SecurityPage.h"
#include "desktop/ServicePage.h"
#include "desktop/SslPage.h"
#include "desktop/StatusThread.h"
#include "platform/InstallSettings.h"
#include "platform/ProgramFolder.h"

namespace qv::desktop {
namespace {

// The tree items in tree order; an item's position is its page's index in PageControl2.
const char* const kTreeItems[] = {"General", "Application Service", "Management Service", "Security", "SSL", "Database"};

const char* const kSaveNotice =
    "If you modified server wide configuration then you must restart Quorvane Service. You dont need to restart "
    "FTP Service if you only modified Security rules.";

// Tabs of a fixed width of 100 pixels.
class TFixedTabBar : public QTabBar {
 public:
  using QTabBar::QTabBar;

 protected:
  // Every tab is 100 pixels wide, and the minimum matches so the tab bar does not shrink tabs
  // below it.
  QSize tabSizeHint(int index) const override {
    QSize size = QTabBar::tabSizeHint(index);
    size.setWidth(100);
    return size;
  }
  QSize minimumTabSizeHint(int index) const override { return tabSizeHint(index); }
};

class TPageControl : public QTabWidget {
 public:
  explicit TPageControl(QWidget* parent) : QTabWidget(parent) { setTabBar(new TFixedTabBar(this)); }
};

// The service's management answers come within a moment; the window waits for them.
constexpr TTimeouts kReloadTimeouts{1000, 3000};

// Appended by CheckInstallSettings to the error of install settings that cannot be loaded.
const char* const kSettingsHint =
    "The default management password is kept in that file, so the password boxes stay empty until gc.xml "
    "names one. Start the desktop as a user who may read it.";

// A failure to load the install settings leaves the management password and EC certificate at
// their defaults. The log folder and the default certificate and key paths are always filled from
// the program folder.
TConfigDefaults ConfigDefaults() {
  TConfigDefaults d;
  try {
    const auto settings = qv::LoadInstallSettings(qv::ProgramFolder(), qv::TBadValues::KeepDefault);
    d.ManagementPassword = QString::fromStdString(settings.DefaultManagementPassword);
    if (!settings.EcCertFile.empty()) d.EcCertFile = AsServiceSeesIt(QString::fromStdString(settings.EcCertFile));
  } catch (const std::exception&) {
    // an unreadable file is reported by its own start-up step
  }
  d.LogFolder = ProgramFile(QStringLiteral("logs"));
  d.CertFile = ProgramFile(QStringLiteral("default.cer"));
  d.KeyFile = ProgramFile(QStringLiteral("default.key"));
  return d;
}

// Without gc.xml the service listens on the loopback address with both listeners.
std::vector<TConfigSection> LoopbackSections() {
  // Used when gc.xml is absent: one application and one management section, each built with the
  // loopback address.
  const QString loopback = QStringLiteral("127.0.0.1");
  return {{TConfigSection::TKind::Application, {}, {loopback}}, {TConfigSection::TKind::Management, {}, {loopback}}};
}

bool HasManagementSection(const std::vector<TConfigSection>& sections) {
  return std::any_of(sections.cbegin(), sections.cend(),
                     [](const TConfigSection& s) { return s.Kind == TConfigSection::TKind::Management; });
}

// The new target is computed from the previous one and from the management port, password and
// addresses in values.
TManagementTarget TargetOf(const TManagementTarget& before, const TConfigValues& values) {
  return FollowManagementSettings(before, values.ManagementPort, values.ManagementPassword,
                                  values.ManagementAddresses);
}

// Runs one start-up step; its error is shown and the next step still runs.
template <typename F>
void RunStep(QWidget* owner, F&& step) {
  // Only std::exception is caught. Its message is decoded from the local 8-bit encoding and shown,
  // and the caller goes on with its next step.
  try {
    step();
  } catch (const std::exception& e) {
    ShowFailure(owner, QString::fromLocal8Bit(e.what()));
  }
}

}  // namespace

TForm3::TForm3(QWidget* parent) : QMainWindow(parent) {
  InitDesktopResources();
  setObjectName(QStringLiteral("Form3"));
  setWindowTitle(QString::fromLatin1(kMainCaption));
  setWindowIcon(QIcon(QStringLiteral(":/pixmaps/program.png")));
  setFont(DesktopFont());
  BuildMenus();

  PageControl1 = new TPageControl(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  servicePage_ = new TServicePage(PageControl1);
  PageControl1->addTab(servicePage_, QStringLiteral("Service"));
  PageControl1->addTab(BuildConfigurationTab(), QStringLiteral("Configuration"));
  booksPage_ = new TBooksPage(PageControl1);
  PageControl1->addTab(booksPage_, QStringLiteral("Books"));
  logPage_ = new TLogPage(PageControl1);
  PageControl1->addTab(logPage_, QStringLiteral("Log"));
  PageControl1->setCurrentIndex(0);
  setCentralWidget(PageControl1);
  statusBar()->setObjectName(QStringLiteral("StatusBar1"));
  // Load, Store, Check and Saved are called on these pages in this order, and Button1Click reports
  // the first failing Check, so management errors come before general ones. The list must be
  // filled before FormCreate, which loads through it.
  pages_ = {managementPage_, generalPage_, sslPage_, applicationPage_, securityPage_, databasePage_, booksPage_, logPage_};
  connect(servicePage_, &TServicePage::ServiceSeen, this, &TForm3::ServiceSeen);

  Timer3 = new QTimer(this);
  Timer3->setObjectName(QStringLiteral("Timer3"));
  // Timer3Timer stops the timer at once, so each start sends one reload about 10 ms later.
  Timer3->setInterval(10);
  connect(Timer3, &QTimer::timeout, this, &TForm3::Timer3Timer);

  // The client area (below the menu bar) is 507 by 384 pixels; the window opens centred.
  resize(507, 384 + menuBar()->sizeHint().height());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centres the window on the primary screen's available area; without a screen it stays where
    // it was placed.
    move(screen->availableGeometry().center() - rect().center());
  }
  // Runs last because its steps need all pages, pages_ and the service page in place.
  FormCreate();
}

TForm3::~TForm3() {
  // The status thread is stopped before the unique_ptr member destroys it.
  if (monitor_) monitor_->Stop();
}

void TForm3::BuildMenus() {
  QMenu* system = menuBar()->addMenu(QStringLiteral("System"));
  Exit1 = system->addAction(QStringLiteral("Exit"));
  Exit1->setObjectName(QStringLiteral("Exit1"));
  QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
  IntelligentPorts1 = help->addAction(QStringLiteral("Check for updates"));
  IntelligentPorts1->setObjectName(QStringLiteral("IntelligentPorts1"));
  help->addSeparator();
  About1 = help->addAction(QStringLiteral("About"));
  About1->setObjectName(QStringLiteral("About1"));
  connect(Exit1, &QAction::triggered, this, &TForm3::Exit1Click);
  connect(IntelligentPorts1, &QAction::triggered, this, &TForm3::IntelligentPorts1Click);
  connect(About1, &QAction::triggered, this, &TForm3::About1Click);

  QToolBar* tools = addToolBar(QStringLiteral("Tools"));
  tools->setObjectName(QStringLiteral("ToolBar1"));
  tools->setMovable(false);
  tools->setIconSize(QSize(24, 24));
  tools->setStyleSheet(QStringLiteral(
      "QToolBar { border: none; background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #FFFFFF, "
      "stop:1 #D4DCEA); }"));
  ToolButton1 = new QToolButton(tools);
  ToolButton1->setObjectName(QStringLiteral("ToolButton1"));
  ToolButton1->setIcon(QIcon(QStringLiteral(":/pixmaps/exit.png")));
  ToolButton1->setToolTip(QStringLiteral("Exit"));
  ToolButton1->setAutoRaise(true);
  tools->addWidget(ToolButton1);
  connect(ToolButton1, &QToolButton::clicked, this, &TForm3::Exit1Click);
}

QWidget* TForm3::BuildConfigurationTab() {
  auto* tab = new QWidget(this);
  tab->setObjectName(QStringLiteral("TabSheet4Config"));

  TreeView1 = new QTreeWidget(tab);
  TreeView1->setObjectName(QStringLiteral("TreeView1"));
  TreeView1->setHeaderHidden(true);
  TreeView1->setRootIsDecorated(false);
  TreeView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The width fits the longest item text plus 24 pixels.
  TreeView1->setFixedWidth(TreeView1->fontMetrics().horizontalAdvance(QStringLiteral("Management Service")) + 24);
  // Items are created in kTreeItems order, and the pages below go into PageControl2 in the same
  // order. TreeView1Change relies on this, so both lists must change together.
  for (const char* text : kTreeItems) new QTreeWidgetItem(TreeView1, {QString::fromLatin1(text)});

  PageControl2 = new QStackedWidget(tab);
  PageControl2->setObjectName(QStringLiteral("PageControl2"));
  generalPage_ = new TGeneralPage(PageControl2);
  applicationPage_ = new TApplicationPage(PageControl2);
  managementPage_ = new TManagementPage(PageControl2);
  securityPage_ = new TSecurityPage(PageControl2);
  sslPage_ = new TSslPage(PageControl2);
  databasePage_ = new TDatabasePage(PageControl2);
  for (QWidget* page : std::initializer_list<QWidget*>{generalPage_, applicationPage_, managementPage_, securityPage_,
                                                      sslPage_, databasePage_}) {
    PageControl2->addWidget(page);
  }
  PageControl2->setCurrentIndex(0);

  Button1 = new QPushButton(QStringLiteral("Save"), tab);
  Button1->setObjectName(QStringLiteral("Button1"));

  auto* right = new QVBoxLayout;
  right->setSpacing(4);
  right->addWidget(PageControl2, 1);
  right->addWidget(Button1, 0, Qt::AlignRight);
  auto* layout = new QHBoxLayout(tab);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(4);
  layout->addWidget(TreeView1);
  layout->addLayout(right, 1);

  // The first item is selected before the change signal is connected, so no TreeView1Change runs
  // for it; page 0 is already current.
  TreeView1->setCurrentItem(TreeView1->topLevelItem(0));
  connect(TreeView1, &QTreeWidget::currentItemChanged, this, &TForm3::TreeView1Change);
  connect(Button1, &QPushButton::clicked, this, &TForm3::Button1Click);
  return tab;
}

// Each step runs under RunStep, so a failing step is shown and the following ones still run.
// FollowLiveTarget runs last, with whatever targets_ holds by then.
void TForm3::FormCreate() {
  RunStep(this, [this] { FillSystemAddresses(); });
  QDir().mkdir(ProgramFile(QStringLiteral("logs")));  // one level; a failure shows at "Save"
  RunStep(this, [this] { CheckInstallSettings(); });
  RunStep(this, [this] { LoadConfiguration(); });
  RunStep(this, [this] { LoadRules(); });
  FollowLiveTarget();
}

void TForm3::FillSystemAddresses() {
  applicationPage_->FillSystemAddresses();
  managementPage_->FillSystemAddresses();
}

// quorvane.conf that exists but cannot be read leaves the password boxes empty: say why.
void TForm3::CheckInstallSettings() const {
  // The settings are loaded only to see whether they can be. The error is thrown again with
  // kSettingsHint appended, for RunStep to show.
  try {
    qv::LoadInstallSettings(qv::ProgramFolder(), qv::TBadValues::KeepDefault);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + "\n\n" + kSettingsHint);
  }
}

// Every page gets the defaults first, then each section in file order, so a later section
// overrides earlier ones where a page's Load sets a field. The loaded target is recorded before
// the port check, so targets_ is already updated when an invalid port is reported.
void TForm3::LoadConfiguration() {
  const TConfigDefaults defaults = ConfigDefaults();
  for (TConfigPage* page : pages_) page->LoadDefaults(defaults);
  const QString file = ProgramFile(QStringLiteral("gc.xml"));
  const std::vector<TConfigSection> sections = QFileInfo::exists(file) ? ReadConfigFile(file) : LoopbackSections();
  for (const TConfigSection& section : sections) {
    for (TConfigPage* page : pages_) page->Load(section);
  }
  const TConfigValues values = ConfigurationFields();
  targets_.Loaded(TargetOf({}, values));
  // The port is checked only when some section is a management one. LoopbackSections has one, so
  // the check also runs without gc.xml.
  if (HasManagementSection(sections) && !IsPortNumber(values.ManagementPort)) {
    throw TConfigFileError(
        QStringLiteral("gc.xml: invalid management port \"%1\"").arg(values.ManagementPort).toStdString());
  }
}

void TForm3::LoadRules() { securityPage_->LoadRules(ProgramFile(QStringLiteral("rules.txt"))); }

void TForm3::SaveRules() { securityPage_->SaveRules(ProgramFile(QStringLiteral("rules.txt"))); }

// Each page writes its fields into one TConfigValues, in pages_ order.
TConfigValues TForm3::ConfigurationFields() const {
  TConfigValues values;
  for (const TConfigPage* page : pages_) page->Store(values);
  return values;
}

// The file is written first, so if WriteConfigFile throws, targets_, the pages and the live target
// stay as before. The saved target is derived from the previous saved one and recorded with the
// pid the service page reports.
void TForm3::SaveConfiguration() {
  const TConfigValues values = ConfigurationFields();
  WriteConfigFile(ProgramFile(QStringLiteral("gc.xml")), values);
  targets_.Saved(TargetOf(targets_.Saved(), values), servicePage_->CurrentServicePid());
  for (TConfigPage* page : pages_) page->Saved(values);
  FollowLiveTarget();
}

void TForm3::Button1Click() {
  for (TConfigPage* page : pages_) {
    // Checks stop at the first page with an error, which is shown, and nothing is saved then.
    if (const QString error = page->Check(); !error.isEmpty()) {
      ShowError(this, error);
      return;
    }
  }
  if (const QString question = securityPage_->SaveQuestion(); !question.isEmpty()) {
    // Saving rules that let nobody in is the exception: "No" is the default answer.
    const auto answer = ShowMessage({this, QStringLiteral("Confirmation"), question, QMessageBox::Question,
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No});
    if (answer != QMessageBox::Yes) return;
  }
  PageControl1->setCurrentIndex(0);
  try {
    SaveConfiguration();
  } catch (const std::exception& e) {
    ShowFailure(this, QString::fromLocal8Bit(e.what()));
    return;
  }
  // The rules are saved only after gc.xml was written. A failure there returns before this point,
  // so neither the rules nor the notice follow.
  SaveRules();
  Timer3->start();  // fires once the message loop runs again, while the notice is open
  ShowInformation(this, QString::fromLatin1(kSaveNotice));
}

void TForm3::Timer3Timer() {
  // Stopped first, so the timer delivers exactly one reload per save.
  Timer3->stop();
  SendRulesReload();
}

// A reload that does not arrive (service stopped, address unreachable) is not reported: the
// service reads the file at its next start. One that arrives and is refused is.
void TForm3::SendRulesReload() {
  // With no reply nothing is shown. Any reply not starting with "200 " is quoted in the error.
  const auto reply = QueryCommand(targets_.Live(), QStringLiteral("RULESRELOAD"), kReloadTimeouts);
  if (!reply || reply->startsWith(QLatin1String("200 "))) return;
  ShowError(this, QStringLiteral("The running service refused to reload the rules (%1). The saved rules take "
                                 "effect when it starts again.")
                      .arg(*reply));
}

void TForm3::TreeView1Change() {
  const QTreeWidgetItem* item = TreeView1->currentItem();
  if (!item) return;
  // The page index is the item's position in kTreeItems, found by its text. A text not in the list
  // leaves the page as it is.
  for (int i = 0; i < static_cast<int>(std::size(kTreeItems)); ++i) {
    if (item->text(0) == QLatin1String(kTreeItems[i])) {
      PageControl2->setCurrentIndex(i);
      return;
    }
  }
}

void TForm3::Exit1Click() { close(); }

// The address opened comes from the install settings; when they cannot be loaded, the menu item
// does nothing.
void TForm3::IntelligentPorts1Click() {
  try {
    const auto settings = qv::LoadInstallSettings(qv::ProgramFolder(), qv::TBadValues::KeepDefault);
    QDesktopServices::openUrl(QUrl(QString::fromStdString(settings.ProductPage)));  // failures are not reported
  } catch (const std::exception&) {
  }
}

void TForm3::About1Click() {
  TAboutBox box(this);
  box.exec();
}

void TForm3::FormActivate() {
  // Called from both event and showEvent. Activated makes only the first call start the status
  // thread and open the service control.
  if (Activated) return;
  Activated = true;
  monitor_ = std::make_unique<StatusThread>();
  // With a blocking queued connection, the status thread waits until ShowUsersStatus has run in
  // the window's thread before it goes on.
  connect(monitor_.get(), &StatusThread::StatusReply, this, &TForm3::ShowUsersStatus, Qt::BlockingQueuedConnection);
  // The target is set before start, so the thread has the live target before it runs.
  monitor_->SetTarget(targets_.Live());
  monitor_->start();
  servicePage_->OpenServiceControl(QString::fromLatin1(kServiceName));
}

void TForm3::FollowLiveTarget() {
  // Before FormActivate there is no monitor, so only the service page learns the target;
  // FormActivate then sets it on the new thread.
  if (monitor_) monitor_->SetTarget(targets_.Live());
  servicePage_->ShowMonitorTarget(targets_.Live());
}

void TForm3::ServiceSeen(qint64 pid) {
  // The live target is passed on only when targets_.ServiceSeen returns true for this pid.
  if (targets_.ServiceSeen(pid)) FollowLiveTarget();
}

void TForm3::ShowUsersStatus(const QString& reply) { servicePage_->ShowUsersStatus(reply); }

bool TForm3::event(QEvent* event) {
  // Every window activation calls FormActivate, which acts only on the first.
  if (event->type() == QEvent::WindowActivate) FormActivate();
  return QMainWindow::event(event);
}

// Without a window manager (or with focus-stealing prevention) the window may never be
// activated: being shown is enough.
void TForm3::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  FormActivate();
}

}  // namespace qv::desktop
