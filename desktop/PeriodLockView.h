// PeriodLockView: the period lock on the Books tab: the date through which the books are locked
// (or that they are not), a date picker, and Lock / Unlock.
#pragma once
#include <QWidget>

#include "desktop/BooksClient.h"

class QDateEdit;
class QLabel;
class QPushButton;

namespace qv::desktop {

class TPeriodLockView : public QWidget {
  Q_OBJECT
 public:
  TPeriodLockView(TBooksClient* client, QWidget* parent = nullptr);
  void Reload();
  void Lock();    // through the picked date
  void Unlock();
  void Clear();
  QString LockedThrough() const { return lockedThrough_; }  // as last read; "" when not locked
  bool Busy() const { return busy_; }

 private:
  void Set(const QString& through);
  void SetBusy(bool busy);

  TBooksClient* client_;
  QLabel* state_;
  QDateEdit* date_;
  QPushButton* lock_;
  QPushButton* unlock_;
  QPushButton* reload_;
  QLabel* status_;
  QString lockedThrough_;
  bool busy_ = false;
};

}  // namespace qv::desktop
