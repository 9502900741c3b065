/*
 * Sends /CheckBooks through TBooksClient and shows the answer as a status line and a three-column
 * findings table. Run refuses a second request while one is outstanding, by busy_ and by the
 * disabled button; the reply callback clears both and hands the reply to Show.
 */
#include "desktop/BooksCheckView.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "desktop/Widgets.h"

namespace qv::desktop {

TBooksCheckView::TBooksCheckView(TBooksClient* client, QWidget* parent) : QWidget(parent), client_(client) {
  setObjectName(QStringLiteral("BooksCheckView"));
  run_ = new QPushButton(QStringLiteral("Check the books"), this);
  run_->setObjectName(QStringLiteral("CheckRun_btn"));
  result_ = new QLabel(QStringLiteral("The check compares the books with the audit trail and its hash chain."), this);
  result_->setObjectName(QStringLiteral("CheckResult_lbl"));
  result_->setWordWrap(true);
  findings_ = new QTableWidget(0, 3, this);
  findings_->setObjectName(QStringLiteral("Findings_tbl"));
  findings_->setHorizontalHeaderLabels({QStringLiteral("Kind"), QStringLiteral("Key"), QStringLiteral("Detail")});
  findings_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  findings_->verticalHeader()->hide();
  findings_->horizontalHeader()->setStretchLastSection(true);

  auto* top = new QHBoxLayout;
  top->addWidget(run_);
  top->addWidget(result_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addLayout(top);
  layout->addWidget(findings_, 1);
  connect(run_, &QPushButton::clicked, this, &TBooksCheckView::Run);
}

void TBooksCheckView::Run() {
  // A repeated call while busy is dropped, not queued.
  if (busy_) return;
  busy_ = true;
  run_->setEnabled(false);
  ShowStatus(result_, QStringLiteral("Checking..."), false);
  // The body callback is empty, so the request carries only the session id.
  client_->Call(QStringLiteral("/CheckBooks"), {}, [this](const TBooksReply& reply) {
    busy_ = false;
    run_->setEnabled(true);
    Show(reply);
  });
}

void TBooksCheckView::Show(const TBooksReply& reply) {
  // On a failed reply the previous findings rows stay in the table; only the status line changes.
  if (!reply.Ok) {
    ShowStatus(result_, reply.Error, true);
    return;
  }
  // Each Finding under Findings becomes one row, its kind, key and detail children filling the
  // columns in that order.
  const QList<const TReplyNode*> list = reply.Root.Items(QStringLiteral("Findings"), QStringLiteral("Finding"));
  findings_->setRowCount(static_cast<int>(list.size()));
  for (int i = 0; i < list.size(); ++i) {
    const char* const names[] = {"kind", "key", "detail"};
    for (int c = 0; c < 3; ++c) findings_->setItem(i, c, new QTableWidgetItem(list[i]->Value(QString::fromLatin1(names[c]))));
  }
  findings_->resizeColumnsToContents();
  const QString at = reply.Root.Value(QStringLiteral("checkedat"));
  // Only the exact text 1 counts as in order; any other or missing ok value shows the findings
  // count, which can be 0, as an error status.
  const bool ok = reply.Root.Value(QStringLiteral("ok")) == QLatin1String("1");
  ShowStatus(result_,
             ok ? QStringLiteral("The books are in order (checked %1).").arg(at)
                : QStringLiteral("%1 finding(s) (checked %2).").arg(list.size()).arg(at),
             !ok);
}

void TBooksCheckView::Clear() {
  findings_->setRowCount(0);
  ShowStatus(result_, {}, false);
}

}  // namespace qv::desktop
