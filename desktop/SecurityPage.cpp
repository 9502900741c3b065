/*
 * Builds the Security page of the configuration: a default policy choice and an editable list
 * holding one rules-file entry per item. Content and SetContent convert between these widgets and
 * TRulesContent, and LoadRules and SaveRules pass that through the rules-file reader and writer.
 * Rules are added through the Add Rule dialog, edited in place, deleted one at a time or cleared.
 * SaveQuestion supplies a warning when the rules would accept no address.
 */
#include "desktop/SecurityPage.h"

#include <QAction>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>

#include "desktop/Rule.h"

namespace qv::desktop {
namespace {

// Entries are edited as one line of at most the length a line of the file is read in.
class TRuleLineDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
      line->setObjectName(QStringLiteral("RuleEditor"));
      // Keeping an edited entry within one read piece means it comes back from the file as a
      // single entry rather than split.
      line->setMaxLength(kRulesPieceLength);
    }
    return editor;
  }
};

// An ACCEPT line with an address pattern after the word, as the service reads it.
bool AcceptsSomeAddress(const QString& entry) {
  return entry.startsWith(QLatin1String("ACCEPT")) && !entry.mid(6).trimmed().isEmpty();
}

QPushButton* Button(const char* name, const QString& caption, QWidget* parent) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

QListWidgetItem* EditableItem(const QString& text) {
  auto* item = new QListWidgetItem(text);
  // List items are not editable by default, so each entry opts in for the double-click and
  // edit-key triggers.
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  return item;
}

}  // namespace

TSecurityPage::TSecurityPage(QWidget* parent)
    : TConfigPage(QStringLiteral("Security"), QStringLiteral("Security Rules"), parent) {
  setObjectName(QStringLiteral("TabSheet2ConfigSecurity"));
  auto* policyGroup = new QGroupBox(QStringLiteral("Default Connection Policy"), this);
  PolicyReject_radio = new QRadioButton(QStringLiteral("Reject All"), policyGroup);
  PolicyReject_radio->setObjectName(QStringLiteral("PolicyReject_radio"));
  PolicyAccept_radio = new QRadioButton(QStringLiteral("Accept All"), policyGroup);
  PolicyAccept_radio->setObjectName(QStringLiteral("PolicyAccept_radio"));
  // Reject All is the starting choice, matching TRulesContent's default.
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
  RulesList->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  RulesList->setItemDelegate(new TRuleLineDelegate(RulesList));
  // The two actions added below form the list's right-click menu.
  RulesList->setContextMenuPolicy(Qt::ActionsContextMenu);
  Delete1 = new QAction(QStringLiteral("Delete Rule"), RulesList);
  Delete1->setObjectName(QStringLiteral("Delete1"));
  edit_ = new QAction(QStringLiteral("Edit Rule"), RulesList);
  edit_->setObjectName(QStringLiteral("Edit1"));
  RulesList->addAction(Delete1);
  RulesList->addAction(edit_);
  Button2 = Button("Button2", QStringLiteral("Add Rule"), rulesGroup);
  editButton_ = Button("EditRule_btn", QStringLiteral("Edit Rule"), rulesGroup);
  deleteButton_ = Button("DeleteRule_btn", QStringLiteral("Delete Rule"), rulesGroup);
  Button3 = Button("Button3", QStringLiteral("Clear"), rulesGroup);
  auto* buttons = new QVBoxLayout;
  for (QPushButton* button : {Button2, editButton_, deleteButton_, Button3}) buttons->addWidget(button);
  buttons->addStretch();
  auto* rulesLayout = new QHBoxLayout(rulesGroup);
  rulesLayout->setContentsMargins(4, 4, 4, 4);
  rulesLayout->addWidget(RulesList, 1);
  rulesLayout->addLayout(buttons);

  body_->addWidget(policyGroup);
  body_->addWidget(rulesGroup, 1);

  connect(Button2, &QPushButton::clicked, this, &TSecurityPage::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TSecurityPage::Button3Click);
  connect(Delete1, &QAction::triggered, this, &TSecurityPage::Delete1Click);
  connect(deleteButton_, &QPushButton::clicked, this, &TSecurityPage::Delete1Click);
  connect(edit_, &QAction::triggered, this, &TSecurityPage::EditRuleClick);
  connect(editButton_, &QPushButton::clicked, this, &TSecurityPage::EditRuleClick);
}

TRulesContent TSecurityPage::Content() const {
  TRulesContent content;
  content.AcceptAll = PolicyAccept_radio->isChecked();
  // Entries are taken in list order, which is the order they are written to the file.
  for (int i = 0; i < RulesList->count(); ++i) content.Entries.append(RulesList->item(i)->text());
  return content;
}

void TSecurityPage::SetContent(const TRulesContent& content) {
  (content.AcceptAll ? PolicyAccept_radio : PolicyReject_radio)->setChecked(true);
  RulesList->clear();
  for (const QString& entry : content.Entries) RulesList->addItem(EditableItem(entry));
}

void TSecurityPage::LoadRules(const QString& path) {
  // Starts from what the page shows, and ReadRulesFile adds to it. Loading therefore appends the
  // file's entries after the current ones and keeps the current policy unless the file has a
  // POLICY line; an unreadable file changes nothing.
  TRulesContent content = Content();
  if (ReadRulesFile(path, content)) SetContent(content);
}

void TSecurityPage::SaveRules(const QString& path) const { WriteRulesFile(path, Content()); }

QString TSecurityPage::SaveQuestion() const {
  const TRulesContent content = Content();
  // An empty text means no question is needed, because either Accept All is chosen or some ACCEPT
  // line names an address.
  if (content.AcceptAll || std::any_of(content.Entries.cbegin(), content.Entries.cend(), AcceptsSomeAddress)) {
    return {};
  }
  return QStringLiteral(
      "The default policy is \"Reject All\" and no rule accepts an address, so the service will refuse every "
      "client. Save anyway?");
}

void TSecurityPage::Button2Click() {
  // Parented to the top window, so the modal dialog blocks that window while open.
  TForm33 dialog(window());
  const QString rule = dialog.AskRule();
  // An empty result means cancelled, closed or not built, and nothing is added.
  if (!rule.isEmpty()) RulesList->addItem(EditableItem(rule));
}

void TSecurityPage::Button3Click() { RulesList->clear(); }

void TSecurityPage::Delete1Click() {
  const auto selected = RulesList->selectedItems();
  // takeItem hands the item over, so it is deleted here. With single selection, only the first
  // selected item can exist.
  if (!selected.isEmpty()) delete RulesList->takeItem(RulesList->row(selected.first()));
}

void TSecurityPage::EditRuleClick() {
  const auto selected = RulesList->selectedItems();
  // Opens the in-place editor, which TRuleLineDelegate limits to 255 characters.
  if (!selected.isEmpty()) RulesList->editItem(selected.first());
}

}  // namespace qv::desktop
