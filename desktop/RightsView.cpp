/*
 * Shows and edits which roles may run which service operations as a grid of check boxes, fetched
 * with /GetRoleRights and sent back whole with /UpdateRoleRights through the books client. Reload
 * fills the grid through Show; Apply reads every cell into one request and reloads on success.
 * roleIds_ holds each column's role id and operations_ each row's operation, so both must change
 * together with the grid. The busy flag stops a second call from starting while one is
 * outstanding.
 */
#include "desktop/RightsView.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "desktop/Widgets.h"

namespace qv::desktop {

const QStringList& RightsOperations() {
  // Show starts its rows from these 47 and appends any operation a role holds that is missing
  // here, so the grid may have more rows than this list.
  static const QStringList operations = {
      "/Login", "/GetUsers", "/CreateUser", "/ModifyUser", "/DeleteUser", "/GetUserRoles", "/UpdateUserRoles",
      "/GetOptions", "/ModifyOptions", "/ChangePassword", "/GetChartOfAccounts", "/CreateAccount", "/ModifyAccount",
      "/CreateDebitVoucher", "/CreateCreditVoucher", "/CreateJournalVoucher", "/ReportChartOfAccounts",
      "/ReportVoucherBook", "/ReportAccountLedger", "/ReportCashBook", "/ReportOpeningBalances",
      "/ReportAccountReceiveable", "/ReportAccountPayable", "/ReportBalanceSheet", "/ReportTrialBalanceWithBalance",
      "/ReportTrialBalanceWithoutBalance", "/RequestBackup", "/GetBackups", "/RequestRestore", "/GetOpeningBalances",
      "/UpdateOpeningBalances", "/SearchVouchers", "/FetchVoucher", "/ModifyDebitVoucher", "/ModifyCreditVoucher",
      "/ModifyJournalVoucher", "/GetAuditTrail", "/CheckBooks", "/SetUserEnabled", "/ResetUserPassword",
      "/GetPeriodLock", "/SetPeriodLock", "/GetRoleRights", "/UpdateRoleRights", "/RebuildTotals", "/Logout",
      "/AcknowledgeAuditFinding"};
  return operations;
}

TRightsView::TRightsView(TBooksClient* client, QWidget* parent) : QWidget(parent), client_(client) {
  setObjectName(QStringLiteral("RightsView"));
  enforced_ = new QCheckBox(QStringLiteral("Enforce operation rights (a user may run only what a role grants)"), this);
  enforced_->setObjectName(QStringLiteral("RightsEnforced_chk"));
  auto* offNote = new QLabel(
      QStringLiteral("With rights off, every user may run every operation of the clients' protocol, restores "
                     "included; only holders of the Administrator role run the administrative operations (users' "
                     "access, these rights, the period lock, the audit trail, the books check, rebuilding totals)."),
      this);
  offNote->setObjectName(QStringLiteral("RightsOffNote_lbl"));
  offNote->setWordWrap(true);
  grid_ = new QTableWidget(this);
  grid_->setObjectName(QStringLiteral("Rights_tbl"));
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->setSelectionMode(QAbstractItemView::NoSelection);
  apply_ = new QPushButton(QStringLiteral("Apply"), this);
  apply_->setObjectName(QStringLiteral("RightsApply_btn"));
  reload_ = new QPushButton(QStringLiteral("Refresh"), this);
  reload_->setObjectName(QStringLiteral("RightsReload_btn"));
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("RightsStatus_lbl"));
  status_->setWordWrap(true);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(status_, 1);
  buttons->addWidget(reload_);
  buttons->addWidget(apply_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(enforced_);
  layout->addWidget(offNote);
  layout->addWidget(grid_, 1);
  layout->addLayout(buttons);

  connect(apply_, &QPushButton::clicked, this, &TRightsView::Apply);
  connect(reload_, &QPushButton::clicked, this, &TRightsView::Reload);
  // Starts empty, with Apply disabled until a Reload brings roles.
  Clear();
}

void TRightsView::Reload() {
  // A click while a call is outstanding is dropped, not queued.
  if (busy_) return;
  SetBusy(true);
  client_->Call(QStringLiteral("/GetRoleRights"), {}, [this](const TBooksReply& reply) {
    if (reply.Ok) {
      Show(reply.Root);
    } else {
      ShowStatus(status_, reply.Error, true);
    }
    // Cleared only after Show, because SetBusy enables Apply only when roleIds_ is non-empty, and
    // Show has just filled it.
    SetBusy(false);  // Apply needs the roles just shown
  });
}

void TRightsView::Show(const TReplyNode& root) {
  const QList<const TReplyNode*> roles = root.Items(QStringLiteral("Roles"), QStringLiteral("Role"));
  // Rows restart from the known list on each call, so an unknown operation that no role holds any
  // more leaves the grid. Example: two roles both holding "/Extra" give 48 rows, because contains
  // keeps it from being added twice.
  operations_ = RightsOperations();
  for (const TReplyNode* role : roles) {
    for (const TReplyNode* op : role->Items(QStringLiteral("Operations"), QStringLiteral("operation"))) {
      if (!operations_.contains(op->Text)) operations_.append(op->Text);  // one this program does not know yet
    }
  }
  // Column c belongs to roles[c]: its id goes to roleIds_ at index c, and its name heads the
  // column, which is what RoleColumn matches.
  roleIds_.clear();
  QStringList names;
  for (const TReplyNode* role : roles) {
    roleIds_.append(role->Value(QStringLiteral("id")));
    names.append(role->Value(QStringLiteral("name")));
  }
  grid_->clear();
  grid_->setColumnCount(static_cast<int>(roles.size()));
  grid_->setRowCount(static_cast<int>(operations_.size()));
  grid_->setHorizontalHeaderLabels(names);
  grid_->setVerticalHeaderLabels(operations_);
  // Only a tool tip marks these two rows; their cells can be ticked like any other.
  for (const char* always : {"/Login", "/ChangePassword"}) {
    const int row = static_cast<int>(operations_.indexOf(QString::fromLatin1(always)));
    if (row >= 0) grid_->verticalHeaderItem(row)->setToolTip(QStringLiteral("Always allowed, whatever is ticked"));
  }
  for (int c = 0; c < roles.size(); ++c) {
    QStringList granted;
    // Each cell is ticked only if the role's own Operations list names that row's operation.
    for (const TReplyNode* op : roles[c]->Items(QStringLiteral("Operations"), QStringLiteral("operation"))) granted.append(op->Text);
    for (int r = 0; r < operations_.size(); ++r) {
      auto* item = new QTableWidgetItem;
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
      item->setCheckState(granted.contains(operations_[r]) ? Qt::Checked : Qt::Unchecked);
      grid_->setItem(r, c, item);
    }
  }
  grid_->resizeColumnsToContents();
  // Only the exact text "1" turns enforcement on; a missing element reads as empty and leaves it
  // off.
  enforced_->setChecked(root.Value(QStringLiteral("enforced")) == QLatin1String("1"));
}

void TRightsView::Apply() {
  // Nothing is sent before a Reload has succeeded, since the request needs the role ids of the
  // columns.
  if (busy_ || roleIds_.isEmpty()) return;
  const QString enforced = enforced_->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
  // granted[c] lists the ticked operations of column c in row order, and pairs with ids[c] in the
  // writer.
  QList<QStringList> granted;
  for (int c = 0; c < roleIds_.size(); ++c) {
    QStringList ops;
    for (int r = 0; r < operations_.size(); ++r) {
      if (grid_->item(r, c)->checkState() == Qt::Checked) ops.append(operations_[r]);
    }
    granted.append(ops);
  }
  // The writer captures copies, so it never reads the view's members.
  const QStringList ids = roleIds_;
  SetBusy(true);
  client_->Call(QStringLiteral("/UpdateRoleRights"),
                [enforced, ids, granted](QXmlStreamWriter& w) {
                  w.writeTextElement(QStringLiteral("enforced"), enforced);
                  w.writeStartElement(QStringLiteral("Roles"));
                  for (int c = 0; c < ids.size(); ++c) {
                    w.writeStartElement(QStringLiteral("Role"));
                    w.writeTextElement(QStringLiteral("id"), ids[c]);
                    w.writeStartElement(QStringLiteral("Operations"));
                    for (const QString& op : granted[c]) w.writeTextElement(QStringLiteral("operation"), op);
                    w.writeEndElement();
                    w.writeEndElement();
                  }
                  w.writeEndElement();
                },
                [this](const TBooksReply& reply) {
                  // Busy is cleared first so that the Reload below is not dropped by its own busy
                  // check.
                  SetBusy(false);
                  if (!reply.Ok) {
                    ShowStatus(status_, QStringLiteral("The service refused the change: %1").arg(reply.Error), true);
                    return;
                  }
                  ShowStatus(status_, QStringLiteral("The rights are saved."), false);
                  // Reloading shows the rights as the service now holds them.
                  Reload();
                });
}

// Matches the header text, so roles are found by name; the first of two equal names wins, and -1
// means absent.
int TRightsView::RoleColumn(const QString& role) const {
  for (int c = 0; c < grid_->columnCount(); ++c) {
    if (grid_->horizontalHeaderItem(c)->text() == role) return c;
  }
  return -1;
}

int TRightsView::OperationRow(const QString& operation) const { return static_cast<int>(operations_.indexOf(operation)); }

bool TRightsView::Granted(const QString& role, const QString& operation) const {
  const int c = RoleColumn(role), r = OperationRow(operation);
  // An unknown role or operation reads as not granted.
  return c >= 0 && r >= 0 && grid_->item(r, c)->checkState() == Qt::Checked;
}

void TRightsView::Grant(const QString& role, const QString& operation, bool granted) {
  const int c = RoleColumn(role), r = OperationRow(operation);
  if (c >= 0 && r >= 0) grid_->item(r, c)->setCheckState(granted ? Qt::Checked : Qt::Unchecked);
}

void TRightsView::SetEnforced(bool enforced) { enforced_->setChecked(enforced); }
bool TRightsView::Enforced() const { return enforced_->isChecked(); }

void TRightsView::SetBusy(bool busy) {
  busy_ = busy;
  apply_->setEnabled(!busy && !roleIds_.isEmpty());
  reload_->setEnabled(!busy);
}

void TRightsView::Clear() {
  roleIds_.clear();
  operations_.clear();
  grid_->clear();
  grid_->setRowCount(0);
  grid_->setColumnCount(0);
  ShowStatus(status_, {}, false);
  SetBusy(false);
}

}  // namespace qv::desktop
