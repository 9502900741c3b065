/*
 * Shows and changes the books' period lock through the books client. Reload asks /GetPeriodLock
 * and shows the date it reads. Lock asks for confirmation and Unlock goes straight on; both go
 * through Set, which sends /SetPeriodLock and reloads on success. busy_ and SetBusy keep one
 * request out at a time: while one is out the buttons are off, and Reload and Set return at once.
 * lockedThrough_ holds the last date read and decides whether Unlock can be pressed.
 */
#include "desktop/PeriodLockView.h"

#include <QDate>
#include <QDateEdit>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/ModalDialogs.h"
#include "desktop/Widgets.h"

namespace qv::desktop {

TPeriodLockView::TPeriodLockView(TBooksClient* client, QWidget* parent) : QWidget(parent), client_(client) {
  setObjectName(QStringLiteral("PeriodLockView"));
  state_ = new QLabel(this);
  state_->setObjectName(QStringLiteral("LockState_lbl"));
  QFont bold = state_->font();
  bold.setBold(true);
  state_->setFont(bold);
  // Going back as many days as today's day of the month lands on the previous month's last day; on
  // the 15th, for example, it goes back 15 days.
  date_ = new QDateEdit(QDate::currentDate().addDays(-QDate::currentDate().day()), this);  // the last month's end
  date_->setObjectName(QStringLiteral("LockDate_dt"));
  date_->setCalendarPopup(true);
  // The same text form as the date that Lock sends to the service.
  date_->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  lock_ = new QPushButton(QStringLiteral("Lock"), this);
  lock_->setObjectName(QStringLiteral("Lock_btn"));
  unlock_ = new QPushButton(QStringLiteral("Unlock"), this);
  unlock_->setObjectName(QStringLiteral("Unlock_btn"));
  reload_ = new QPushButton(QStringLiteral("Refresh"), this);
  reload_->setObjectName(QStringLiteral("LockReload_btn"));
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("LockStatus_lbl"));
  status_->setWordWrap(true);
  auto* explain = new QLabel(QStringLiteral("No voucher dated on or before the locked date can be created or changed, and "
                                            "the opening balances stay as they are while a lock is set."),
                             this);
  explain->setWordWrap(true);

  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Lock the books through"), this));
  row->addWidget(date_);
  row->addWidget(lock_);
  row->addWidget(unlock_);
  row->addStretch();
  row->addWidget(reload_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(state_);
  layout->addWidget(explain);
  layout->addLayout(row);
  layout->addWidget(status_);
  layout->addStretch();

  connect(lock_, &QPushButton::clicked, this, &TPeriodLockView::Lock);
  connect(unlock_, &QPushButton::clicked, this, &TPeriodLockView::Unlock);
  connect(reload_, &QPushButton::clicked, this, &TPeriodLockView::Reload);
  // Starts in the logged-out state, with Unlock off until a lock is read.
  Clear();
}

void TPeriodLockView::Reload() {
  // A second Reload while a request is out is dropped, not queued.
  if (busy_) return;
  SetBusy(true);
  client_->Call(QStringLiteral("/GetPeriodLock"), {}, [this](const TBooksReply& reply) {
    // The buttons come back on before lockedThrough_ changes; the Unlock state is then set again
    // below from the new value.
    SetBusy(false);
    if (!reply.Ok) {
      // On failure, the state text and lockedThrough_ keep their previous values.
      ShowStatus(status_, reply.Error, true);
      return;
    }
    // An empty or absent element means the books are not locked.
    lockedThrough_ = reply.Root.Value(QStringLiteral("lockedthrough"));
    state_->setText(lockedThrough_.isEmpty() ? QStringLiteral("The books are not locked.")
                                             : QStringLiteral("The books are locked through %1.").arg(lockedThrough_));
    // The picker moves to the locked date only when there is one; otherwise it keeps the user's
    // pick.
    if (!lockedThrough_.isEmpty()) date_->setDate(QDate::fromString(lockedThrough_, Qt::ISODate));
    unlock_->setEnabled(!lockedThrough_.isEmpty());
  });
}

void TPeriodLockView::Lock() {
  const QString through = date_->date().toString(QStringLiteral("yyyy-MM-dd"));
  const auto answer = ShowMessage({this, QStringLiteral("Confirmation"),
                                   QStringLiteral("Lock the books through %1?").arg(through), QMessageBox::Question,
                                   QMessageBox::Yes | QMessageBox::No, QMessageBox::No});
  // No is the default button, so only an explicit Yes sends the lock.
  if (answer == QMessageBox::Yes) Set(through);
}

// An empty date is sent as the request to lift the lock.
void TPeriodLockView::Unlock() { Set({}); }

void TPeriodLockView::Set(const QString& through) {
  if (busy_) return;
  SetBusy(true);
  client_->Call(QStringLiteral("/SetPeriodLock"),
                [through](QXmlStreamWriter& w) { w.writeTextElement(QStringLiteral("lockedthrough"), through); },
                [this, through](const TBooksReply& reply) {
                  // Busy has to be cleared before the Reload below, or Reload's busy_ check would
                  // drop the refresh.
                  SetBusy(false);
                  if (!reply.Ok) {
                    ShowStatus(status_, reply.Error, true);
                    return;
                  }
                  ShowStatus(status_,
                             through.isEmpty() ? QStringLiteral("The lock is lifted.")
                                               : QStringLiteral("Locked through %1.").arg(through),
                             false);
                  Reload();
                });
}

void TPeriodLockView::SetBusy(bool busy) {
  busy_ = busy;
  lock_->setEnabled(!busy);
  // Unlock needs both an idle view and a lock that is currently read.
  unlock_->setEnabled(!busy && !lockedThrough_.isEmpty());
  reload_->setEnabled(!busy);
}

void TPeriodLockView::Clear() {
  // busy_ is left as it is, so an answer still on its way re-enables the buttons when it arrives.
  lockedThrough_.clear();
  state_->setText(QStringLiteral("Log in to see the period lock."));
  ShowStatus(status_, {}, false);
  unlock_->setEnabled(false);
}

}  // namespace qv::desktop
