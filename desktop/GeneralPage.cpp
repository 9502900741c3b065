#include "desktop/GeneralPage.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "desktop/ModalDialogs.h"

namespace qv::desktop {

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
  LogFolderBrowse = new QToolButton(logGroup);
  LogFolderBrowse->setObjectName(QStringLiteral("SpeedButton5"));
  LogFolderBrowse->setText(QStringLiteral("..."));
  LogFolderBrowse->setToolTip(QStringLiteral("Browse"));
  auto* logLayout = new QHBoxLayout(logGroup);
  logLayout->addWidget(DefaultLogFolder_txt, 1);
  logLayout->addWidget(LogFolderBrowse);
  connect(LogFolderBrowse, &QToolButton::clicked, this, &TGeneralPage::LogFolderBrowseClick);

  Body->addWidget(maxGroup);
  Body->addWidget(logGroup);
  Body->addStretch();
}

void TGeneralPage::LogFolderBrowseClick() {
  const QString folder = ChooseFolder(window(), DefaultLogFolder_txt->text());
  if (!folder.isEmpty()) DefaultLogFolder_txt->setText(folder);
}

}  // namespace qv::desktop
