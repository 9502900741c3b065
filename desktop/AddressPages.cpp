/*
 * Builds the address chooser and the two service pages that embed it. Each page creates a chooser
 * with its own object names and a port box with a default text, and the management page adds a
 * password and confirmation pair. Load fills a page only from a section of its own kind, Store
 * copies the widget texts into TConfigValues without validating them, and Check returns the first
 * error text or an empty string, so Check has to pass before Store's values can be relied on.
 * Moving an address always adds a new item from its text and deletes the old item.
 */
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

#include "desktop/ManagementTarget.h"
#include "desktop/SystemAddresses.h"
#include "desktop/Widgets.h"

namespace qv::desktop {
namespace {

QListWidget* AddressList(const char* name, QWidget* parent) {
  auto* list = new QListWidget(parent);
  list->setObjectName(QString::fromLatin1(name));
  // Single selection means each ">" or "<" click moves at most one address.
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setMinimumHeight(60);
  return list;
}

QGroupBox* ListGroup(const QString& caption, QListWidget* list, QWidget* parent) {
  auto* group = new QGroupBox(caption, parent);
  auto* layout = new QVBoxLayout(group);
  layout->setContentsMargins(4, 4, 4, 4);
  // The list, created with the chooser as parent, is reparented into the group so it is laid out
  // in and destroyed with the group.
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
  // The initial text is what the page keeps when a loaded section has no port.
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
  systemList_ = AddressList(names.SystemList, this);
  selectedList_ = AddressList(names.SelectedList, this);
  toSelected_ = MoveButton(names.ToSelected, QStringLiteral(">"), this);
  toSystem_ = MoveButton(names.ToSystem, QStringLiteral("<"), this);
  activateOnAll_ = new QCheckBox(QStringLiteral("Activate on all Ips"), this);
  activateOnAll_->setObjectName(QString::fromLatin1(names.ActivateOnAll));

  auto* buttons = new QVBoxLayout;
  buttons->addStretch();
  buttons->addWidget(toSelected_);
  buttons->addWidget(toSystem_);
  buttons->addStretch();
  auto* lists = new QHBoxLayout;
  lists->setSpacing(4);
  lists->addWidget(ListGroup(QStringLiteral("IPs On this System"), systemList_, this), 1);
  lists->addLayout(buttons);
  lists->addWidget(ListGroup(QStringLiteral("IPs To use for this port"), selectedList_, this), 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addLayout(lists, 1);
  layout->addWidget(activateOnAll_, 0, Qt::AlignRight);

  connect(toSelected_, &QToolButton::clicked, this, [this] { MoveSelected(systemList_, selectedList_); });
  connect(toSystem_, &QToolButton::clicked, this, [this] { MoveSelected(selectedList_, systemList_); });
  connect(activateOnAll_, &QCheckBox::toggled, this, &TAddressChooser::ActivateOnAllClick);
}

void TAddressChooser::FillSystemAddresses() {
  systemList_->clear();
  systemList_->addItems(SystemAddresses());
}

void TAddressChooser::Choose(const QString& address) {
  selectedList_->addItem(address);
  // Walks backwards so that taking item i does not shift the entries still to be checked; every
  // entry equal to address is removed, not just the first.
  for (int i = systemList_->count() - 1; i >= 0; --i) {
    if (systemList_->item(i)->text() == address) delete systemList_->takeItem(i);
  }
}

QStringList TAddressChooser::Chosen() const {
  QStringList out;
  for (int i = 0; i < selectedList_->count(); ++i) out.append(selectedList_->item(i)->text());
  return out;
}

void TAddressChooser::MoveSelected(QListWidget* from, QListWidget* to) {
  // i advances only when the item stays, because after takeItem the next item moves into index i.
  // Example: with A, B, C and B selected, i=1 takes B, C becomes index 1 and is tested next.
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
  selectedList_->clear();
  if (checked) {
    selectedList_->addItem(QStringLiteral("0.0.0.0"));
  } else {
    FillSystemAddresses();
  }
}

TApplicationPage::TApplicationPage(QWidget* parent)
    : TConfigPage(QStringLiteral("Application Service"), QStringLiteral("Configure Application Service options"),
                  parent) {
  setObjectName(QStringLiteral("TabSheet7ConfigApplication"));
  // The five names follow the member order of TAddressChooserNames: system list, chosen list, ">",
  // "<", then the check box.
  addresses_ = new TAddressChooser({"SystemIPS", "SelectedIPs", "SpeedButton1", "SpeedButton2", "ActivateOnAll_chk"},
                                  this);
  auto* portGroup = new QGroupBox(QStringLiteral("Application Service Port"), this);
  lport = PortBox("lport", QStringLiteral("88"), portGroup);
  auto* portLayout = new QHBoxLayout(portGroup);
  portLayout->addWidget(lport);
  portLayout->addStretch();
  body_->addWidget(addresses_, 1);
  body_->addWidget(portGroup);
}

void TApplicationPage::FillSystemAddresses() { addresses_->FillSystemAddresses(); }

void TApplicationPage::Load(const TConfigSection& section) {
  if (section.Kind != TConfigSection::TKind::Application) return;
  if (section.Present(QStringLiteral("port"))) lport->setText(section.Value(QStringLiteral("port")));  // else kept
  // Chosen addresses are appended to what the chooser already holds and taken off the system list,
  // so FillSystemAddresses has to run before Load; run after, it refills the system list and the
  // chosen addresses appear on both sides.
  for (const QString& address : section.Addresses) addresses_->Choose(address);
}

void TApplicationPage::Store(TConfigValues& values) const {
  // The port text is copied as typed; its validity is left to Check.
  values.Port = lport->text();
  values.ApplicationAddresses = addresses_->Chosen();
}

QString TApplicationPage::Check() {
  // An empty QString means the page passed; any other text is the error to show.
  return IsPortNumber(lport->text()) ? QString() : QStringLiteral("Invalid application port");
}

TManagementPage::TManagementPage(QWidget* parent)
    : TConfigPage(QStringLiteral("Management Service"), QStringLiteral("Configure Management service options"),
                  parent) {
  setObjectName(QStringLiteral("TabSheet8Management"));
  addresses_ = new TAddressChooser(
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
  // The port group is pinned to the top and takes no stretch; the password group takes the
  // remaining width.
  lower->addWidget(portGroup, 0, Qt::AlignTop);
  lower->addWidget(passGroup, 1);
  body_->addWidget(addresses_, 1);
  body_->addLayout(lower);
}

void TManagementPage::FillSystemAddresses() { addresses_->FillSystemAddresses(); }

void TManagementPage::LoadDefaults(const TConfigDefaults& defaults) {
  // Both boxes get the default so the confirmation matches and Check passes without the password
  // being typed twice.
  ServerPass_txt->setText(defaults.ManagementPassword);
  ConfirmServerPass_txt->setText(defaults.ManagementPassword);
}

void TManagementPage::Load(const TConfigSection& section) {
  if (section.Kind != TConfigSection::TKind::Management) return;
  if (section.Present(QStringLiteral("port"))) mport->setText(section.Value(QStringLiteral("port")));
  // A section password overwrites both boxes for the same reason; without one, the defaults or
  // earlier text stay.
  if (section.Present(QStringLiteral("password"))) {
    ServerPass_txt->setText(section.Value(QStringLiteral("password")));
    ConfirmServerPass_txt->setText(section.Value(QStringLiteral("password")));
  }
  for (const QString& address : section.Addresses) addresses_->Choose(address);
}

void TManagementPage::Store(TConfigValues& values) const {
  values.ManagementPort = mport->text();
  // Only the first box is stored; Check is where the confirmation is compared with it.
  values.ManagementPassword = ServerPass_txt->text();
  values.ManagementAddresses = addresses_->Chosen();
}

// gc.xml and rules.txt are written together or not at all: a port the service cannot use is
// refused before anything is written.
QString TManagementPage::Check() {
  // The tests run in this order, so an empty password is reported before a mismatch, and either of
  // them before a bad port.
  if (ServerPass_txt->text().isEmpty()) return QStringLiteral("Invalid password");
  if (ServerPass_txt->text() != ConfirmServerPass_txt->text()) return QStringLiteral("Password confirmation failed");
  if (!IsPortNumber(mport->text())) return QStringLiteral("Invalid management port");
  return {};
}

}  // namespace qv::desktop
