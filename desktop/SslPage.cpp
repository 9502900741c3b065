/*
 * Builds two configuration pages on TConfigPage's body_ layout. The SSL page holds a key path and
 * a certificate path, each with a browse button. LoadDefaults must run before Load because Load
 * falls back to the stored defaults; Store copies the box text out as it is, and Check rejects a
 * path that names no file. The database page shows a fixed note.
 */
#include "desktop/SslPage.h"

#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "desktop/ModalDialogs.h"
#include "desktop/ProgramPaths.h"

namespace qv::desktop {
namespace {

// Creates the box and the button, hands them back through the reference parameters so the caller's
// members are set, and lays them out with the box taking the stretch.
QGroupBox* FileGroup(const QString& caption, const char* boxName, const char* buttonName, QLineEdit*& box,
                     QToolButton*& button, QWidget* parent) {
  auto* group = new QGroupBox(caption, parent);
  box = new QLineEdit(group);
  box->setObjectName(QString::fromLatin1(boxName));
  button = new QToolButton(group);
  button->setObjectName(QString::fromLatin1(buttonName));
  button->setText(QStringLiteral("..."));
  button->setToolTip(QStringLiteral("Browse"));
  auto* layout = new QHBoxLayout(group);
  layout->addWidget(box, 1);
  layout->addWidget(button);
  return group;
}

void BrowseInto(QLineEdit* box) {
  const QString file = ChooseOpenFile(box->window());
  // An empty choice leaves the box unchanged.
  if (!file.isEmpty()) box->setText(file);
}

bool NamesMissingFile(const QLineEdit* box) {
  // An empty box passes; otherwise the path that AsServiceSeesIt returns must be an existing file.
  return !box->text().isEmpty() && !QFileInfo(AsServiceSeesIt(box->text())).isFile();
}

}  // namespace

TSslPage::TSslPage(QWidget* parent)
    : TConfigPage(QStringLiteral("SSL Options"), QStringLiteral("Configure SSL options"), parent) {
  setObjectName(QStringLiteral("TabSheet3ConfigSSL"));
  body_->addWidget(
      FileGroup(QStringLiteral("Key File"), "KeyFile_txt", "SpeedButton6", KeyFile_txt, SpeedButton6, this));
  body_->addWidget(
      FileGroup(QStringLiteral("Certificate File"), "CertFile_txt", "SpeedButton7", CertFile_txt, SpeedButton7, this));
  body_->addStretch();
  connect(SpeedButton6, &QToolButton::clicked, this, &TSslPage::SpeedButton6Click);
  connect(SpeedButton7, &QToolButton::clicked, this, &TSslPage::SpeedButton7Click);
}

void TSslPage::LoadDefaults(const TConfigDefaults& defaults) {
  defaults_ = defaults;
  CertFile_txt->setText(defaults.CertFile);
  KeyFile_txt->setText(defaults.KeyFile);
}

// A missing or empty cert or key means the default file again (also after an earlier section).
void TSslPage::Load(const TConfigSection& section) {
  // Other section kinds leave both boxes as they are.
  if (section.Kind != TConfigSection::TKind::Application) return;
  const auto valueOr = [&](const QString& name, const QString& fallback) {
    return section.Present(name) ? section.Value(name) : fallback;
  };
  CertFile_txt->setText(valueOr(QStringLiteral("cert"), defaults_.CertFile));
  KeyFile_txt->setText(valueOr(QStringLiteral("key"), defaults_.KeyFile));
}

void TSslPage::Store(TConfigValues& values) const {
  values.CertFile = CertFile_txt->text();
  values.KeyFile = KeyFile_txt->text();
}

QString TSslPage::Check() {
  // The key is checked before the certificate, so when both are missing only the key message is
  // returned; an empty result means no problem.
  if (NamesMissingFile(KeyFile_txt)) return QStringLiteral("Specified key file dont exist");
  if (NamesMissingFile(CertFile_txt)) return QStringLiteral("Specified certificate file dont exist");
  return {};
}

void TSslPage::SpeedButton6Click() { BrowseInto(KeyFile_txt); }
void TSslPage::SpeedButton7Click() { BrowseInto(CertFile_txt); }

// The constructor only adds a fixed note inside one group.
TDatabasePage::TDatabasePage(QWidget* parent)
    : TConfigPage(QStringLiteral("Database Settings"), QStringLiteral("Configure Database Server to use"), parent) {
  setObjectName(QStringLiteral("TabSheet6ConfigDatabase"));
  auto* group = new QGroupBox(QStringLiteral("Database Configuration"), this);
  auto* text = new QLabel(QStringLiteral("This version support only Embeded Firebird Database"), group);
  text->setObjectName(QStringLiteral("DatabaseText"));
  text->setWordWrap(true);
  auto* layout = new QVBoxLayout(group);
  layout->addWidget(text);
  body_->addWidget(group);
  body_->addStretch();
}

}  // namespace qv::desktop
