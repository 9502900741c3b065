#include "desktop/SslPage.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "desktop/ModalDialogs.h"

namespace qv::desktop {
namespace {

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
  if (!file.isEmpty()) box->setText(file);
}

}  // namespace

TSslPage::TSslPage(QWidget* parent)
    : TConfigPage(QStringLiteral("SSL Options"), QStringLiteral("Configure SSL options"), parent) {
  setObjectName(QStringLiteral("TabSheet3ConfigSSL"));
  Body->addWidget(FileGroup(QStringLiteral("Key File"), "KeyFile_txt", "SpeedButton6", KeyFile_txt, SpeedButton6, this));
  Body->addWidget(
      FileGroup(QStringLiteral("Certificate File"), "CertFile_txt", "SpeedButton7", CertFile_txt, SpeedButton7, this));
  Body->addStretch();
  connect(SpeedButton6, &QToolButton::clicked, this, &TSslPage::SpeedButton6Click);
  connect(SpeedButton7, &QToolButton::clicked, this, &TSslPage::SpeedButton7Click);
}

void TSslPage::SpeedButton6Click() { BrowseInto(KeyFile_txt); }
void TSslPage::SpeedButton7Click() { BrowseInto(CertFile_txt); }

TDatabasePage::TDatabasePage(QWidget* parent)
    : TConfigPage(QStringLiteral("Database Settings"), QStringLiteral("Configure Database Server to use"), parent) {
  setObjectName(QStringLiteral("TabSheet6ConfigDatabase"));
  auto* group = new QGroupBox(QStringLiteral("Database Configuration"), this);
  auto* text = new QLabel(QStringLiteral("This version support only Embeded Firebird Database"), group);
  text->setObjectName(QStringLiteral("DatabaseText"));
  text->setWordWrap(true);
  auto* layout = new QVBoxLayout(group);
  layout->addWidget(text);
  Body->addWidget(group);
  Body->addStretch();
}

}  // namespace qv::desktop
