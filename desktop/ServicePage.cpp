/*
 * Builds the Service tab and keeps it in step with the service. A 5000 ms timer calls
 * RefreshServiceState, which asks TServiceHandles for the status, maps it through DisplayOf and
 * lets ShowServiceState apply the matching row of kDisplayRows to the label, picture and links.
 * The control links go through RunControl: it takes the question and failure text from
 * kControlActions, asks, calls the handles and, on failure, adds the handles' explanation.
 * startAwaited_ and shown_ carry over between ticks so that a start ending in Stopped can point to
 * the Log tab.
 */
#include "desktop/ServicePage.h"

#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <iterator>
#include <optional>

#include "desktop/LoadChart.h"
#include "desktop/ModalDialogs.h"
#include "desktop/Widgets.h"

namespace qv::desktop {

const char* const kStartEndedHint = "The service stopped while starting: the Log tab shows why.";
const QColor kPausedColour(0xC0, 0x60, 0x00);  // dark orange

// The links a display state enables (bit flags).
enum TLink : unsigned { kStart = 1, kStop = 2, kPause = 4, kResume = 8 };
// The order must match the order in which BuildStatusGroup adds pictures to pictures_, because
// ShowServiceState uses the value as the stacked index: Unknown 0, Running 1, Stopped 2, Paused 3.
enum class TPicture { Unknown, Running, Stopped, Paused };

struct TDisplayRow {
  TDisplayState State;
  const char* Text;
  std::optional<QColor> Colour;  // none: the label keeps its colour
  TPicture Picture;
  // An OR of TLink flags; 0 disables all four control links.
  unsigned Links;
};

// One row per TDisplayState. Starting and Stopping enable no links, so no control can be asked for
// while a change is in progress.
static const TDisplayRow kDisplayRows[] = {
    {TDisplayState::Unknown, "Failed to get Quorvane service status", QColor(Qt::black), TPicture::Unknown, 0},
    {TDisplayState::Stopped, "Quorvane Service is Stopped", QColor(Qt::red), TPicture::Stopped, kStart},
    {TDisplayState::Running, "Quorvane Service is Running", QColor(0, 128, 0), TPicture::Running, kStop | kPause},
    {TDisplayState::Starting, "Quorvane Service is Starting", QColor(Qt::yellow), TPicture::Paused, 0},
    {TDisplayState::Stopping, "Quorvane Service is Stoping", QColor(Qt::yellow), TPicture::Paused, 0},
    {TDisplayState::Paused, "Quorvane Service is Paused", kPausedColour, TPicture::Paused, kStop | kResume},
};

// The service's state → the display; continue and pause pending leave the display as it is.
static std::optional<TDisplayState> DisplayOf(qv::scm::State state) {
  switch (state) {
    case qv::scm::State::Stopped: return TDisplayState::Stopped;
    case qv::scm::State::StartPending: return TDisplayState::Starting;
    case qv::scm::State::StopPending: return TDisplayState::Stopping;
    case qv::scm::State::Running: return TDisplayState::Running;
    case qv::scm::State::Paused: return TDisplayState::Paused;
    case qv::scm::State::ContinuePending:
    // Returning nullopt makes RefreshServiceState keep the previous display; for example, Running
    // stays shown while a pause is pending.
    case qv::scm::State::PausePending: return std::nullopt;
  }
  // Reached only for a value outside the named states.
  return std::nullopt;
}

namespace {

struct TControlAction {
  TControl Control;
  const char* Question;
  const char* Failure;
};

// In the order of TControl.
const TControlAction kControlActions[] = {
    {TControl::Start, "Are you sure you want to start Quorvane Service?", "Failed to start service."},
    {TControl::Stop, "Are you sure you want to stop Quorvane Service?", "Failed to stop service."},
    {TControl::Pause, "Are you sure you want to pause Quorvane Service?", "Failed to pause service."},
    {TControl::Continue, "Are you sure you want to resume Quorvane Service?", "Failed to resume service."},
};
// ActionOf indexes this table by the enum's value, so the table needs exactly one row per
// TControl.
static_assert(std::size(kControlActions) == 4);

const TControlAction& ActionOf(TControl control) {
  // Relies on kControlActions listing its rows in TControl order; the assertion checks this in
  // debug builds.
  const TControlAction& action = kControlActions[static_cast<int>(control)];
  Q_ASSERT(action.Control == control);
  return action;
}

QLabel* NamedLabel(const char* name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

QLabel* Picture(const char* name, const QString& resource, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setPixmap(QPixmap(resource));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

TLinkLabel* Link(const char* name, const QString& text, QWidget* parent) {
  auto* link = new TLinkLabel(text, parent);
  link->setObjectName(QString::fromLatin1(name));
  return link;
}

// The group gets a filled white background, the decoration picture sits at the top left, and the
// content takes the remaining width with stretch 1.
QGroupBox* WhiteGroup(const QString& caption, const QString& decoration, QWidget* parent, QLayout* content) {
  auto* group = new QGroupBox(caption, parent);
  group->setAutoFillBackground(true);
  QPalette pal = group->palette();
  pal.setColor(QPalette::Window, Qt::white);
  group->setPalette(pal);
  auto* layout = new QHBoxLayout(group);
  layout->setContentsMargins(6, 4, 6, 4);
  auto* picture = new QLabel(group);
  picture->setPixmap(QPixmap(decoration));
  picture->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  layout->addWidget(picture, 0, Qt::AlignTop);
  layout->addLayout(content, 1);
  return group;
}

}  // namespace

TServicePage::TServicePage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("TabSheet1MainService"));

  auto* banner = new QLabel(this);
  banner->setObjectName(QStringLiteral("ServiceBanner"));
  banner->setPixmap(QPixmap(QStringLiteral(":/pixmaps/service_banner.png")));
  banner->setAutoFillBackground(true);
  QPalette bannerPal = banner->palette();
  bannerPal.setColor(QPalette::Window, QColor(0x0A, 0x24, 0x6A));
  banner->setPalette(bannerPal);
  // The Ignored horizontal policy keeps the pixmap's width from setting the tab's width.
  banner->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  banner->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  auto* left = new QVBoxLayout;
  left->addWidget(BuildStatusGroup());
  left->addWidget(BuildUsersGroup(), 1);
  auto* columns = new QHBoxLayout;
  columns->setContentsMargins(6, 0, 6, 6);
  // The left column and the management column share the width in the ratio 3:2.
  columns->addLayout(left, 3);
  columns->addWidget(BuildManagementGroup(), 2);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(banner);
  layout->addLayout(columns, 1);

  Timer2 = new QTimer(this);
  Timer2->setObjectName(QStringLiteral("Timer2"));
  Timer2->setInterval(5000);
  connect(Timer2, &QTimer::timeout, this, &TServicePage::Timer2Timer);
  // The timer runs from construction. Ticks before OpenServiceControl show Unknown, because
  // QueryStatus returns nullopt while the service is not open.
  Timer2->start();
}

// Service Status: the four pictures at one place, the state label beside them, and a hint below
// the label when needed.
QWidget* TServicePage::BuildStatusGroup() {
  StatusUnknown = Picture("StatusUnknown", QStringLiteral(":/pixmaps/status_unknown.png"), this);
  StatusRunning = Picture("StatusRunning", QStringLiteral(":/pixmaps/status_running.png"), this);
  StatusStoped = Picture("StatusStoped", QStringLiteral(":/pixmaps/status_stopped.png"), this);
  ServicePaused = Picture("ServicePaused", QStringLiteral(":/pixmaps/status_paused.png"), this);
  pictures_ = new QStackedLayout;
  for (QLabel* p : {StatusUnknown, StatusRunning, StatusStoped, ServicePaused}) pictures_->addWidget(p);
  // Stays on Unknown until the first ShowServiceState, which also replaces the label's initial
  // text.
  pictures_->setCurrentWidget(StatusUnknown);
  status_lbl = NamedLabel("status_lbl", QStringLiteral("Stopped"), this);
  status_lbl->setAlignment(Qt::AlignCenter);
  status_lbl->setWordWrap(true);
  QFont bold = status_lbl->font();
  bold.setBold(true);
  status_lbl->setFont(bold);
  statusHint_ = NamedLabel("StatusHint_lbl", QString(), this);
  statusHint_->setAlignment(Qt::AlignCenter);
  statusHint_->setWordWrap(true);
  // Hidden while empty; ShowHint ties visibility to the text.
  statusHint_->setVisible(false);
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  text->addStretch();
  text->addWidget(status_lbl);
  text->addWidget(statusHint_);
  text->addStretch();
  auto* content = new QHBoxLayout;
  content->addLayout(pictures_);
  content->addLayout(text, 1);
  return WhiteGroup(QStringLiteral("Service Status"), QStringLiteral(":/pixmaps/group_status.png"), this, content);
}

// Users Status: the count, the chart of the last hour and the address the monitor watches.
QWidget* TServicePage::BuildUsersGroup() {
  TotalPorts_lbl = NamedLabel("TotalPorts_lbl", QStringLiteral("? users are connected"), this);
  monitorTarget_ = NamedLabel("MonitorTarget_lbl", QString(), this);
  QPalette grey = monitorTarget_->palette();
  grey.setColor(QPalette::WindowText, QColor(0x50, 0x50, 0x50));
  monitorTarget_->setPalette(grey);
  chart_ = new TLoadChart(this);
  auto* content = new QVBoxLayout;
  content->setSpacing(2);
  content->addWidget(TotalPorts_lbl);
  content->addWidget(chart_, 1);
  content->addWidget(monitorTarget_);
  return WhiteGroup(QStringLiteral("Users Status"), QStringLiteral(":/pixmaps/group_users.png"), this, content);
}

QWidget* TServicePage::BuildManagementGroup() {
  StartService_lbl = Link("StartService_lbl", QStringLiteral("Start Service"), this);
  StopService_lbl = Link("StopService_lbl", QStringLiteral("Stop Service"), this);
  PauseService_lbl = Link("PauseService_lbl", QStringLiteral("Pause Service"), this);
  ResumeService_lbl = Link("ResumeService_lbl", QStringLiteral("Resume Service"), this);
  UninstallService_lbl = Link("UninstallService_lbl", QStringLiteral("Uninstall Service"), this);
  InstallService_lbl = Link("InstallService_lbl", QStringLiteral("Reinstall Service"), this);
  auto* links = new QVBoxLayout;
  links->setSpacing(5);
  for (TLinkLabel* link : {StartService_lbl, StopService_lbl, PauseService_lbl, ResumeService_lbl,
                           UninstallService_lbl, InstallService_lbl}) {
    links->addWidget(link, 0, Qt::AlignLeft);
  }
  links->addStretch();
  connect(StartService_lbl, &TLinkLabel::clicked, this, &TServicePage::StartService_lblClick);
  connect(StopService_lbl, &TLinkLabel::clicked, this, &TServicePage::StopService_lblClick);
  connect(PauseService_lbl, &TLinkLabel::clicked, this, &TServicePage::PauseService_lblClick);
  connect(ResumeService_lbl, &TLinkLabel::clicked, this, &TServicePage::ResumeService_lblClick);
  return WhiteGroup(QStringLiteral("Service Management"), QStringLiteral(":/pixmaps/group_management.png"), this,
                    links);
}

void TServicePage::OpenServiceControl(const QString& serviceName) {
  if (!handles_.Open(serviceName.toStdString())) {
    ShowServiceState(TDisplayState::Unknown);
    // A failed open is reported like an unseen service, with pid 0.
    emit ServiceSeen(0);
    return;
  }
  RefreshServiceState();
}

void TServicePage::Timer2Timer() { RefreshServiceState(); }

void TServicePage::RefreshServiceState() {
  const auto status = handles_.QueryStatus();
  // A failed query shows Unknown. A pending continue or pause leaves the display unchanged, but
  // ServiceSeen below is still emitted.
  if (!status) {
    ShowServiceState(TDisplayState::Unknown);
  } else if (const auto display = DisplayOf(status->Current)) {
    ShowServiceState(*display);
  }
  // The pid is reported for every state except Stopped, pending states included, and 0 is sent
  // when the service is stopped or unreadable.
  emit ServiceSeen(status && status->Current != qv::scm::State::Stopped ? status->Pid : 0);
}

qint64 TServicePage::CurrentServicePid() const {
  const auto status = handles_.QueryStatus();
  return status && status->Current != qv::scm::State::Stopped ? status->Pid : 0;
}

void TServicePage::ShowServiceState(TDisplayState state) {
  // Applies the first row for the state: text, the colour if one is set, the picture and the
  // links. Uninstall and reinstall are disabled in every state.
  for (const TDisplayRow& row : kDisplayRows) {
    if (row.State != state) continue;
    status_lbl->setText(QString::fromLatin1(row.Text));
    if (row.Colour) {
      QPalette pal = status_lbl->palette();
      pal.setColor(QPalette::WindowText, *row.Colour);
      status_lbl->setPalette(pal);
    }
    pictures_->setCurrentIndex(static_cast<int>(row.Picture));  // exactly one picture is visible
    StartService_lbl->setEnabled(row.Links & kStart);
    StopService_lbl->setEnabled(row.Links & kStop);
    PauseService_lbl->setEnabled(row.Links & kPause);
    ResumeService_lbl->setEnabled(row.Links & kResume);
    UninstallService_lbl->setEnabled(false);
    InstallService_lbl->setEnabled(false);
    break;
  }
  // A stopped service serves nobody; a start that ends in Stopped gets a pointer to the reason.
  if (state == TDisplayState::Stopped) TotalPorts_lbl->setText(QStringLiteral("0 users are connected"));
  if (state == TDisplayState::Unknown) {
    ShowHint(QString::fromStdString(handles_.WhyUnknown()));
  } else if (state == TDisplayState::Stopped && (startAwaited_ || shown_ == TDisplayState::Starting)) {
    ShowHint(QString::fromLatin1(kStartEndedHint));
  } else if (state != TDisplayState::Stopped) {
    ShowHint({});
  }
  // Only Starting keeps the flag, so a start that goes straight to Running or Paused drops it.
  if (state != TDisplayState::Starting) startAwaited_ = false;
  // Remembered so that the next call can recognise a change from Starting to Stopped.
  shown_ = state;
}

void TServicePage::ShowHint(const QString& hint) {
  statusHint_->setText(hint);
  statusHint_->setVisible(!hint.isEmpty());
}

void TServicePage::ShowUsersStatus(const QString& reply) {
  // For example, a reply "X 12" gives "12 users are connected"; a reply without a space is shown
  // whole.
  const qsizetype space = reply.indexOf(QLatin1Char(' '));
  const QString count = space < 0 ? reply : reply.mid(space + 1);
  TotalPorts_lbl->setText(count + QStringLiteral(" users are connected"));
  // Only a reply that CountOfReply accepts becomes a chart sample, stamped with the current time
  // in milliseconds since the epoch.
  if (const auto users = CountOfReply(reply)) chart_->AddCount(QDateTime::currentMSecsSinceEpoch(), *users);
}

void TServicePage::ShowMonitorTarget(const TManagementTarget& target) {
  // An empty host or a port of 0 counts as no address.
  monitorTarget_->setText(target.Host.isEmpty() || target.Port == 0
                              ? QStringLiteral("No management address")
                              : QStringLiteral("Watching %1").arg(target.Address()));
}

void TServicePage::RunControl(TControl control) {
  const TControlAction& action = ActionOf(control);
  const auto answer = ShowMessage({nullptr, QStringLiteral("Confirmation"), QString::fromLatin1(action.Question),
                                   QMessageBox::Question, QMessageBox::Yes | QMessageBox::No});
  // Any answer but Yes cancels without calling the layer.
  if (answer != QMessageBox::Yes) return;
  if (handles_.Control(control)) {  // the new state shows at the next tick of Timer2
    // Set only by a successful start; a successful stop, pause or continue clears an earlier start
    // flag.
    startAwaited_ = control == TControl::Start;
    return;
  }
  // The explanation is gathered after the failure, so it reflects the state at that moment.
  const QString why = QString::fromStdString(handles_.WhyFailed(control));
  // Shown as the action's short failure line, a blank line, then the reason.
  ShowMessage({nullptr, QStringLiteral("Error"), QString::fromLatin1(action.Failure) + QStringLiteral("\n\n") + why,
               QMessageBox::Critical, QMessageBox::Ok});
}

// Each link maps to one TControl; resume uses Continue.
void TServicePage::StartService_lblClick() { RunControl(TControl::Start); }
void TServicePage::StopService_lblClick() { RunControl(TControl::Stop); }
void TServicePage::PauseService_lblClick() { RunControl(TControl::Pause); }
void TServicePage::ResumeService_lblClick() { RunControl(TControl::Continue); }

}  // namespace qv::desktop
