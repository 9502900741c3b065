#include "desktop/AddressPages.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "desktop/SystemAddresses.h"

namespace qv::desktop {
namespace {

QListWidget* AddressList(const char* name, QWidget* parent) {
  auto* list = new QListWidget(parent);
  list->setObjectName(QString::fromLatin1(name));
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setMinimumHeight(60);
  return list;
}

QGroupBox* ListGroup(const QString& caption, QListWidget* list, QWidget* parent) {
  auto* group = new QGroupBox(caption, parent);
  auto* layout = new QVBoxLayout(group);
  layout->setContentsMargins(4, 4, 4, 4);
  list->setParent(group);
  layout->addWidget(list);
  return group;
}

QToolButton* MoveButton(const char* name, const QString& text, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setText(text);
  button->setMinimumWidth(28);
  return button;
}

QLineEdit* PortBox(const char* name, const QString& initial, QWidget* parent) {
  auto* box = new QLineEdit(initial, parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setMaximumWidth(90);
  InstallDigitFilter(box);
  return box;
}

QLineEdit* PasswordBox(const char* name, QWidget* parent) {
  auto* box = new QLineEdit(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setEchoMode(QLineEdit::Password);
  box->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));  // '*'
  return box;
}

}  // namespace

TAddressChooser::TAddressChooser(const TAddressChooserNames& names, QWidget* parent) : QWidget(parent) {
  SystemList = AddressList(names.SystemList, this);
  SelectedList = AddressList(names.SelectedList, this);
  ToSelected = MoveButton(names.ToSelected, QStringLiteral(">"), this);
  ToSystem = MoveButton(names.ToSystem, QStringLiteral("<"), this);
  ActivateOnAll = new QCheckBox(QStringLiteral("Activate on all Ips"), this);
  ActivateOnAll->setObjectName(QString::fromLatin1(names.ActivateOnAll));

  auto* buttons = new QVBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ToSelected);
  buttons->addWidget(ToSystem);
  buttons->addStretch();
  auto* lists = new QHBoxLayout;
  lists->setSpacing(4);
  lists->addWidget(ListGroup(QStringLiteral("IPs On this System"), SystemList, this), 1);
  lists->addLayout(buttons);
  lists->addWidget(ListGroup(QStringLiteral("IPs To use for this port"), SelectedList, this), 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addLayout(lists, 1);
  layout->addWidget(ActivateOnAll, 0, Qt::AlignRight);

  connect(ToSelected, &QToolButton::clicked, this, [this] { MoveSelected(SystemList, SelectedList); });
  connect(ToSystem, &QToolButton::clicked, this, [this] { MoveSelected(SelectedList, SystemList); });
  connect(ActivateOnAll, &QCheckBox::toggled, this, &TAddressChooser::ActivateOnAllClick);
}

void TAddressChooser::FillSystemAddresses() {
  SystemList->clear();
  SystemList->addItems(SystemAddresses());
}

void TAddressChooser::Choose(const QString& address) {
  SelectedList->addItem(address);
  for (int i = SystemList->count() - 1; i >= 0; --i) {
    if (SystemList->item(i)->text() == address) delete SystemList->takeItem(i);
  }
}

QStringList TAddressChooser::Chosen() const {
  QStringList out;
  for (int i = 0; i < SelectedList->count(); ++i) out.append(SelectedList->item(i)->text());
  return out;
}

void TAddressChooser::ClearChosen() { SelectedList->clear(); }

void TAddressChooser::MoveSelected(QListWidget* from, QListWidget* to) {
  for (int i = 0; i < from->count();) {
    if (from->item(i)->isSelected()) {
      to->addItem(from->item(i)->text());
      delete from->takeItem(i);
    } else {
      ++i;
    }
  }
}

void TAddressChooser::ActivateOnAllClick(bool checked) {
  SelectedList->clear();
  if (checked) {
    SelectedList->addItem(QStringLiteral("0.0.0.0"));
  } else {
    FillSystemAddresses();
  }
}

TApplicationPage::TApplicationPage(QWidget* parent)
    : TConfigPage(QStringLiteral("Application Service"), QStringLiteral("Configure Application Service options"),
                  parent) {
  setObjectName(QStringLiteral("TabSheet7ConfigApplication"));
  Addresses = new TAddressChooser({"SystemIPS", "SelectedIPs", "SpeedButton1", "SpeedButton2", "ActivateOnAll_chk"},
                                  this);
  auto* portGroup = new QGroupBox(QStringLiteral("Application Service Port"), this);
  lport = PortBox("lport", QStringLiteral("88"), portGroup);
  auto* portLayout = new QHBoxLayout(portGroup);
  portLayout->addWidget(lport);
  portLayout->addStretch();
  Body->addWidget(Addresses, 1);
  Body->addWidget(portGroup);
}

TManagementPage::TManagementPage(QWidget* parent)
    : TConfigPage(QStringLiteral("Management Service"), QStringLiteral("Configure Management service options"),
                  parent) {
  setObjectName(QStringLiteral("TabSheet8Management"));
  Addresses = new TAddressChooser(
      {"SystemIPS2", "SelectedIPs2", "SpeedButton3", "SpeedButton4", "ActivateOnAll_chk2"}, this);

  auto* portGroup = new QGroupBox(QStringLiteral("Port"), this);
  mport = PortBox("mport", QStringLiteral("1011"), portGroup);
  auto* portLayout = new QHBoxLayout(portGroup);
  portLayout->addWidget(mport);

  auto* passGroup = new QGroupBox(QStringLiteral("Management Server Password"), this);
  ServerPass_txt = PasswordBox("ServerPass_txt", passGroup);
  ConfirmServerPass_txt = PasswordBox("ConfirmServerPass_txt", passGroup);
  auto* passLayout = new QGridLayout(passGroup);
  passLayout->setVerticalSpacing(2);
  passLayout->addWidget(new QLabel(QStringLiteral("Password :"), passGroup), 0, 0);
  passLayout->addWidget(ServerPass_txt, 0, 1);
  passLayout->addWidget(new QLabel(QStringLiteral("Confirm Password :"), passGroup), 1, 0);
  passLayout->addWidget(ConfirmServerPass_txt, 1, 1);
  passLayout->setColumnStretch(1, 1);

  auto* lower = new QHBoxLayout;
  lower->addWidget(portGroup, 0, Qt::AlignTop);
  lower->addWidget(passGroup, 1);
  Body->addWidget(Addresses, 1);
  Body->addLayout(lower);
}

}  // namespace qv::desktop
