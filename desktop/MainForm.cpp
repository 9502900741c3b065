#include "desktop/MainForm.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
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
#include <exception>

#include "desktop/AboutBox.h"
#include "desktop/AddressPages.h"
#include "desktop/DesktopTexts.h"
#include "desktop/GeneralPage.h"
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

QString DefaultPassword() {
  try {
    const auto settings = qv::LoadInstallSettings(qv::ProgramFolder(), qv::TBadValues::KeepDefault);
    return QString::fromStdString(settings.DefaultManagementPassword);
  } catch (const std::exception&) {
    return {};
  }
}

bool IsPortNumber(const QString& text) {
  if (text.isEmpty() || text.size() > 5) return false;
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  const int port = text.toInt();
  return port >= 1 && port <= 65535;
}

// A path as the service takes it: a relative one from the program folder, not from the folder
// the desktop happened to be started in.
QFileInfo AsServiceSeesIt(const QString& path) {
  return QFileInfo(QFileInfo(path).isRelative() ? QDir(ProgramFolderPath()).filePath(path) : path);
}

bool FileExists(const QString& path) { return AsServiceSeesIt(path).isFile(); }

// Runs one start-up step; its error is shown and the next step still runs.
template <typename F>
void RunStep(QWidget* owner, F&& step) {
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
  ServicePage = new TServicePage(PageControl1);
  PageControl1->addTab(ServicePage, QStringLiteral("Service"));
  PageControl1->addTab(BuildConfigurationTab(), QStringLiteral("Configuration"));
  PageControl1->setCurrentIndex(0);
  setCentralWidget(PageControl1);
  statusBar()->setObjectName(QStringLiteral("StatusBar1"));

  Timer3 = new QTimer(this);
  Timer3->setObjectName(QStringLiteral("Timer3"));
  Timer3->setInterval(10);
  connect(Timer3, &QTimer::timeout, this, &TForm3::Timer3Timer);

  // The client area (below the menu bar) is 507 by 384 pixels; the window opens centred.
  resize(507, 384 + menuBar()->sizeHint().height());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  FormCreate();
}

TForm3::~TForm3() {
  if (Monitor) Monitor->Stop();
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
  TreeView1->setFixedWidth(TreeView1->fontMetrics().horizontalAdvance(QStringLiteral("Management Service")) + 24);
  for (const char* text : kTreeItems) new QTreeWidgetItem(TreeView1, {QString::fromLatin1(text)});

  PageControl2 = new QStackedWidget(tab);
  PageControl2->setObjectName(QStringLiteral("PageControl2"));
  GeneralPage = new TGeneralPage(PageControl2);
  ApplicationPage = new TApplicationPage(PageControl2);
  ManagementPage = new TManagementPage(PageControl2);
  SecurityPage = new TSecurityPage(PageControl2);
  SslPage = new TSslPage(PageControl2);
  DatabasePage = new TDatabasePage(PageControl2);
  for (QWidget* page : std::initializer_list<QWidget*>{GeneralPage, ApplicationPage, ManagementPage, SecurityPage,
                                                      SslPage, DatabasePage}) {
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

  TreeView1->setCurrentItem(TreeView1->topLevelItem(0));
  connect(TreeView1, &QTreeWidget::currentItemChanged, this, &TForm3::TreeView1Change);
  connect(Button1, &QPushButton::clicked, this, &TForm3::Button1Click);
  return tab;
}

void TForm3::FormCreate() {
  RunStep(this, [this] { FillSystemAddresses(); });
  QDir().mkdir(ProgramFile(QStringLiteral("logs")));  // one level; a failure shows at "Save"
  RunStep(this, [this] { LoadConfiguration(); });
  RunStep(this, [this] { LoadRules(); });
}

void TForm3::FillSystemAddresses() {
  ApplicationPage->Addresses->FillSystemAddresses();
  ManagementPage->Addresses->FillSystemAddresses();
}

void TForm3::SetConfigurationDefaults() {
  const QString password = DefaultPassword();
  ManagementPage->ServerPass_txt->setText(password);
  ManagementPage->ConfirmServerPass_txt->setText(password);
  MonitorPassword = password;
  GeneralPage->DefaultLogFolder_txt->setText(ProgramFile(QStringLiteral("logs")));
  SslPage->CertFile_txt->setText(ProgramFile(QStringLiteral("default.cer")));
  SslPage->KeyFile_txt->setText(ProgramFile(QStringLiteral("default.key")));
}

void TForm3::LoadConfiguration() {
  SetConfigurationDefaults();
  const QString file = ProgramFile(QStringLiteral("gc.xml"));
  if (!QFileInfo::exists(file)) {
    // The service's own choice without the file: the loopback address for both listeners.
    const QString loopback = QStringLiteral("127.0.0.1");
    ApplicationPage->Addresses->Choose(loopback);
    ManagementPage->Addresses->Choose(loopback);
    MonitorHost = loopback;
    MonitorPort = ManagementPage->mport->text().toInt();
    return;
  }
  const std::vector<TConfigSection> sections = ReadConfigFile(file);  // all or nothing
  QStringList badPorts;
  for (const TConfigSection& section : sections) {
    if (section.Kind == TConfigSection::TKind::Application) {
      ApplyApplicationSection(section);
    } else {
      ApplyManagementSection(section);
      if (!IsPortNumber(ManagementPage->mport->text())) badPorts.append(ManagementPage->mport->text());
    }
  }
  if (!badPorts.isEmpty()) {
    throw TConfigFileError(
        QStringLiteral("gc.xml: invalid management port \"%1\"").arg(badPorts.last()).toStdString());
  }
}

void TForm3::ApplyApplicationSection(const TConfigSection& section) {
  // A missing or empty port keeps the box's text.
  if (section.Present(QStringLiteral("port"))) ApplicationPage->lport->setText(section.Value(QStringLiteral("port")));
  if (section.Present(QStringLiteral("maxcon"))) {
    GeneralPage->MaxCon_txt->setText(section.Value(QStringLiteral("maxcon")));
  }
  const auto valueOr = [&](const char* name, const QString& fallback) {
    return section.Present(QString::fromLatin1(name)) ? section.Value(QString::fromLatin1(name)) : fallback;
  };
  GeneralPage->DefaultLogFolder_txt->setText(valueOr("logdir", ProgramFile(QStringLiteral("logs"))));
  SslPage->CertFile_txt->setText(valueOr("cert", ProgramFile(QStringLiteral("default.cer"))));
  SslPage->KeyFile_txt->setText(valueOr("key", ProgramFile(QStringLiteral("default.key"))));
  for (const QString& address : section.Addresses) ApplicationPage->Addresses->Choose(address);
}

void TForm3::ApplyManagementSection(const TConfigSection& section) {
  if (section.Present(QStringLiteral("port"))) ManagementPage->mport->setText(section.Value(QStringLiteral("port")));
  if (section.Present(QStringLiteral("password"))) {
    ManagementPage->ServerPass_txt->setText(section.Value(QStringLiteral("password")));
    ManagementPage->ConfirmServerPass_txt->setText(section.Value(QStringLiteral("password")));
  }
  // A port that is not a whole number leaves the target's port as it was.
  if (IsPortNumber(ManagementPage->mport->text())) MonitorPort = ManagementPage->mport->text().toInt();
  MonitorPassword = ManagementPage->ServerPass_txt->text();
  for (const QString& address : section.Addresses) {
    ManagementPage->Addresses->Choose(address);
    MonitorHost = address;  // so the last address is the target
  }
}

void TForm3::LoadRules() { SecurityPage->LoadRules(ProgramFile(QStringLiteral("rules.txt"))); }

void TForm3::SaveRules() { SecurityPage->SaveRules(ProgramFile(QStringLiteral("rules.txt"))); }

TConfigValues TForm3::ConfigurationFields() const {
  TConfigValues v;
  v.Port = ApplicationPage->lport->text();
  v.MaxConnections = GeneralPage->MaxCon_txt->text();
  v.LogDir = GeneralPage->DefaultLogFolder_txt->text();
  v.CertFile = SslPage->CertFile_txt->text();
  v.KeyFile = SslPage->KeyFile_txt->text();
  v.ApplicationAddresses = ApplicationPage->Addresses->Chosen();
  v.ManagementPort = ManagementPage->mport->text();
  v.ManagementPassword = ManagementPage->ServerPass_txt->text();
  v.ManagementAddresses = ManagementPage->Addresses->Chosen();
  return v;
}

void TForm3::SaveConfiguration() {
  const TConfigValues values = ConfigurationFields();
  WriteConfigFile(ProgramFile(QStringLiteral("gc.xml")), values);
  for (const QString& address : values.ManagementAddresses) {
    MonitorHost = address;
    MonitorPassword = values.ManagementPassword;
  }
  MonitorPort = values.ManagementPort.toInt();
}

bool TForm3::SaveChecksPass() {
  const QString password = ManagementPage->ServerPass_txt->text();
  if (password.isEmpty()) {
    ShowError(this, QStringLiteral("Invalid password"));
    return false;
  }
  if (password != ManagementPage->ConfirmServerPass_txt->text()) {
    ShowError(this, QStringLiteral("Password confirmation failed"));
    return false;
  }
  QLineEdit* logDir = GeneralPage->DefaultLogFolder_txt;
  if (logDir->text().isEmpty()) logDir->setText(ProgramFile(QStringLiteral("logs")));
  if (!AsServiceSeesIt(logDir->text()).isDir()) {
    ShowError(this, QStringLiteral("Specified log directory dont exist"));
    return false;
  }
  const QString key = SslPage->KeyFile_txt->text();
  if (!key.isEmpty() && !FileExists(key)) {
    ShowError(this, QStringLiteral("Specified key file dont exist"));
    return false;
  }
  const QString cert = SslPage->CertFile_txt->text();
  if (!cert.isEmpty() && !FileExists(cert)) {
    ShowError(this, QStringLiteral("Specified certificate file dont exist"));
    return false;
  }
  // gc.xml and rules.txt are written together or not at all: a port the service cannot use is
  // refused before anything is written.
  if (!IsPortNumber(ManagementPage->mport->text())) {
    ShowError(this, QStringLiteral("Invalid management port"));
    return false;
  }
  return true;
}

void TForm3::Button1Click() {
  if (!SaveChecksPass()) return;
  PageControl1->setCurrentIndex(0);
  try {
    SaveConfiguration();
  } catch (const std::exception& e) {
    ShowFailure(this, QString::fromLocal8Bit(e.what()));
    return;
  }
  SaveRules();
  Timer3->start();  // fires once the message loop runs again, while the notice is open
  ShowInformation(this, QString::fromLatin1(kSaveNotice));
}

void TForm3::Timer3Timer() {
  Timer3->stop();
  SendRulesReload();
}

void TForm3::SendRulesReload() {
  SendCommand(ManagementTarget(), QStringLiteral("RULESRELOAD"), ReloadConnectTimeoutMs);  // errors are ignored
}

void TForm3::TreeView1Change() {
  const QTreeWidgetItem* item = TreeView1->currentItem();
  if (!item) return;
  for (int i = 0; i < static_cast<int>(std::size(kTreeItems)); ++i) {
    if (item->text(0) == QLatin1String(kTreeItems[i])) {
      PageControl2->setCurrentIndex(i);
      return;
    }
  }
}

void TForm3::Exit1Click() { close(); }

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
  if (Activated) return;
  Monitor = std::make_unique<StatusThread>(this);
  Monitor->SetTarget(MonitorHost, MonitorPort, MonitorPassword);
  Monitor->start();
  ServicePage->OpenServiceControl(QString::fromLatin1(kServiceName));
  Activated = true;
}

void TForm3::ShowUsersStatus(const QString& reply) { ServicePage->ShowUsersStatus(reply); }

bool TForm3::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) FormActivate();
  return QMainWindow::event(event);
}

}  // namespace qv::desktop
