// RightsView: the operation rights on the Books tab: a grid of operations (rows) by roles
// (columns) in which a tick grants the role the operation, and the switch that makes the service
// enforce them, with a note of what rights off means. "Apply" sends the whole grid; a change the service refuses (one that would lock
// every administrator out) is rolled back there and its refusal shown here.
#pragma once
#include <QStringList>
#include <QWidget>

#include "desktop/BooksClient.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace qv::desktop {

// The operations that a right can be granted for, in the order the service lists them ("/Login"
// and "/ChangePassword" are listed too, though the service always allows them).
const QStringList& RightsOperations();

class TRightsView : public QWidget {
  Q_OBJECT
 public:
  TRightsView(TBooksClient* client, QWidget* parent = nullptr);
  void Reload();
  void Apply();
  void Clear();
  bool Busy() const { return busy_; }

  // The grid: whether the role (by name) is granted the operation, and setting it.
  bool Granted(const QString& role, const QString& operation) const;
  void Grant(const QString& role, const QString& operation, bool granted);
  void SetEnforced(bool enforced);
  bool Enforced() const;

 private:
  void Show(const TReplyNode& root);
  int RoleColumn(const QString& role) const;
  int OperationRow(const QString& operation) const;
  void SetBusy(bool busy);

  TBooksClient* client_;
  QCheckBox* enforced_;
  QTableWidget* grid_;
  QPushButton* apply_;
  QPushButton* reload_;
  QLabel* status_;
  QStringList roleIds_;    // of the grid's columns
  QStringList operations_; // of the grid's rows
  bool busy_ = false;
};

}  // namespace qv::desktop
