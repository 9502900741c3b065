#include "desktop/SecurityPage.h"

#include <QAction>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "desktop/Rule.h"

namespace qv::desktop {

TSecurityPage::TSecurityPage(QWidget* parent)
    : TConfigPage(QStringLiteral("Security"), QStringLiteral("Security Rules"), parent) {
  setObjectName(QStringLiteral("TabSheet2ConfigSecurity"));
  auto* policyGroup = new QGroupBox(QStringLiteral("Default Connection Policy"), this);
  PolicyReject_radio = new QRadioButton(QStringLiteral("Reject All"), policyGroup);
  PolicyReject_radio->setObjectName(QStringLiteral("PolicyReject_radio"));
  PolicyAccept_radio = new QRadioButton(QStringLiteral("Accept All"), policyGroup);
  PolicyAccept_radio->setObjectName(QStringLiteral("PolicyAccept_radio"));
  PolicyReject_radio->setChecked(true);
  auto* policyLayout = new QHBoxLayout(policyGroup);
  policyLayout->setContentsMargins(6, 2, 6, 2);
  policyLayout->addWidget(PolicyReject_radio);
  policyLayout->addWidget(PolicyAccept_radio);
  policyLayout->addStretch();

  auto* rulesGroup = new QGroupBox(QStringLiteral("Rules (RuleSet file content)"), this);
  RulesList = new QListWidget(rulesGroup);
  RulesList->setObjectName(QStringLiteral("RulesList"));
  RulesList->setSelectionMode(QAbstractItemView::SingleSelection);
  RulesList->setContextMenuPolicy(Qt::ActionsContextMenu);
  Delete1 = new QAction(QStringLiteral("Delete Rule"), RulesList);
  Delete1->setObjectName(QStringLiteral("Delete1"));
  RulesList->addAction(Delete1);
  Button2 = new QPushButton(QStringLiteral("Add Rule"), rulesGroup);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button3 = new QPushButton(QStringLiteral("Clear"), rulesGroup);
  Button3->setObjectName(QStringLiteral("Button3"));
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(Button2);
  buttons->addWidget(Button3);
  buttons->addStretch();
  auto* rulesLayout = new QHBoxLayout(rulesGroup);
  rulesLayout->setContentsMargins(4, 4, 4, 4);
  rulesLayout->addWidget(RulesList, 1);
  rulesLayout->addLayout(buttons);

  Body->addWidget(policyGroup);
  Body->addWidget(rulesGroup, 1);

  connect(Button2, &QPushButton::clicked, this, &TSecurityPage::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TSecurityPage::Button3Click);
  connect(Delete1, &QAction::triggered, this, &TSecurityPage::Delete1Click);
}

TRulesContent TSecurityPage::Content() const {
  TRulesContent content;
  content.AcceptAll = PolicyAccept_radio->isChecked();
  for (int i = 0; i < RulesList->count(); ++i) content.Entries.append(RulesList->item(i)->text());
  return content;
}

void TSecurityPage::SetContent(const TRulesContent& content) {
  (content.AcceptAll ? PolicyAccept_radio : PolicyReject_radio)->setChecked(true);
  RulesList->clear();
  RulesList->addItems(content.Entries);
}

void TSecurityPage::LoadRules(const QString& path) {
  TRulesContent content = Content();
  if (ReadRulesFile(path, content)) SetContent(content);
}

void TSecurityPage::SaveRules(const QString& path) const { WriteRulesFile(path, Content()); }

void TSecurityPage::Button2Click() {
  TForm33 dialog(window());
  const QString rule = dialog.AskRule();
  if (!rule.isEmpty()) RulesList->addItem(rule);
}

void TSecurityPage::Button3Click() { RulesList->clear(); }

void TSecurityPage::Delete1Click() {
  const auto selected = RulesList->selectedItems();
  if (!selected.isEmpty()) delete RulesList->takeItem(RulesList->row(selected.first()));
}

}  // namespace qv::desktop
