/*
 * Builds the general configuration page, with a connection-limit field and a log-folder field with
 * a browse button. It moves their values between the configuration sections, the TConfigValues
 * record and the checks run before saving. The log folder goes back to the default from
 * LoadDefaults when a section lacks logdir or when Check finds the field empty.
 */
#include "desktop/GeneralPage.h"

#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <limits>

#include "desktop/ModalDialogs.h"
#include "desktop/ProgramPaths.h"
#include "desktop/Widgets.h"

namespace qv::desktop {
namespace {

// A connection limit the service can take: a whole number in digits, at most the largest 32-bit one.
bool IsConnectionLimit(const QString& text) {
  // Ten digits are the most a 32-bit limit has, so toLongLong cannot overflow. "2147483647"
  // passes, and "2147483648" fails the last test.
  if (text.isEmpty() || text.size() > 10) return false;
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return text.toLongLong() <= std::numeric_limits<qint32>::max();
}

}  // namespace

TGeneralPage::TGeneralPage(QWidget* parent)
    : TConfigPage(QStringLiteral("General Options"), QStringLiteral("Configure various startup and general options"),
                  parent) {
  setObjectName(QStringLiteral("TabSheet5ConfigGeneral"));
  auto* maxGroup = new QGroupBox(QStringLiteral("Maximum Allowed Connections"), this);
  MaxCon_txt = new QLineEdit(QStringLiteral("0"), maxGroup);
  MaxCon_txt->setObjectName(QStringLiteral("MaxCon_txt"));
  MaxCon_txt->setMaximumWidth(90);
  InstallDigitFilter(MaxCon_txt);
  auto* maxLayout = new QHBoxLayout(maxGroup);
  maxLayout->addWidget(MaxCon_txt);
  maxLayout->addStretch();

  auto* logGroup = new QGroupBox(QStringLiteral("Log Directory"), this);
  DefaultLogFolder_txt = new QLineEdit(logGroup);
  DefaultLogFolder_txt->setObjectName(QStringLiteral("DefaultLogFolder_txt"));
  logFolderBrowse_ = new QToolButton(logGroup);
  logFolderBrowse_->setObjectName(QStringLiteral("SpeedButton5"));
  logFolderBrowse_->setText(QStringLiteral("..."));
  logFolderBrowse_->setToolTip(QStringLiteral("Browse"));
  auto* logLayout = new QHBoxLayout(logGroup);
  logLayout->addWidget(DefaultLogFolder_txt, 1);
  logLayout->addWidget(logFolderBrowse_);
  connect(logFolderBrowse_, &QToolButton::clicked, this, &TGeneralPage::LogFolderBrowseClick);

  body_->addWidget(maxGroup);
  body_->addWidget(logGroup);
  body_->addStretch();
}

void TGeneralPage::LoadDefaults(const TConfigDefaults& defaults) {
  defaultLogFolder_ = defaults.LogFolder;
  DefaultLogFolder_txt->setText(defaults.LogFolder);
}

void TGeneralPage::Load(const TConfigSection& section) {
  // Only application sections carry these keys. maxcon keeps its last value when a section lacks
  // it, unlike logdir below.
  if (section.Kind != TConfigSection::TKind::Application) return;
  if (section.Present(QStringLiteral("maxcon"))) MaxCon_txt->setText(section.Value(QStringLiteral("maxcon")));
  // A missing or empty logdir means the default folder again (also after an earlier section).
  const bool own = section.Present(QStringLiteral("logdir"));
  DefaultLogFolder_txt->setText(own ? section.Value(QStringLiteral("logdir")) : defaultLogFolder_);
}

void TGeneralPage::Store(TConfigValues& values) const {
  values.MaxConnections = MaxCon_txt->text();
  values.LogDir = DefaultLogFolder_txt->text();
}

QString TGeneralPage::Check() {
  // An emptied field is refilled with the default before the test. The folder is tested before the
  // limit, so its error wins when both fields are wrong.
  if (DefaultLogFolder_txt->text().isEmpty()) DefaultLogFolder_txt->setText(defaultLogFolder_);
  // The folder is tested in the form AsServiceSeesIt gives the text, not as typed.
  if (!QFileInfo(AsServiceSeesIt(DefaultLogFolder_txt->text())).isDir()) {
    return QStringLiteral("Specified log directory dont exist");
  }
  if (!IsConnectionLimit(MaxCon_txt->text())) return QStringLiteral("Invalid maximum connections");
  return {};
}

void TGeneralPage::LogFolderBrowseClick() {
  const QString folder = ChooseFolder(window(), DefaultLogFolder_txt->text());
  // An empty answer from ChooseFolder leaves the field as it was.
  if (!folder.isEmpty()) DefaultLogFolder_txt->setText(folder);
}

}  // namespace qv::desktop
