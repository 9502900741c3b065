// UsersView: the users page of the Books tab: every user with his state and his roles, and the
// administrator's means to shut an account (disable), open it again (enable) and set a new
// password (typed twice, never shown). Disabling and resetting end the user's sessions at once.
#pragma once
#include <QWidget>
#include <vector>

#include "desktop/BooksClient.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace qv::desktop {

struct TUserRow {
  QString Id, Name, FullName;
  bool Enabled = false;
  QStringList Roles;
};

class TUsersView : public QWidget {
  Q_OBJECT
 public:
  TUsersView(TBooksClient* client, QWidget* parent = nullptr);
  void Reload();
  void Clear();
  // The actions on the selected user.
  void DisableSelected();
  void EnableSelected();
  void ResetSelectedPassword();
  bool SelectUser(const QString& name);  // selects the row of that user name
  const std::vector<TUserRow>& Users() const { return users_; }
  bool Busy() const { return busy_ > 0; }

 private:
  void ShowUsers();
  void LoadRoles();
  const TUserRow* Selected() const;
  void SetEnabled(bool enabled);
  void Done(const QString& success, const TBooksReply& reply);
  void UpdateButtons();

  TBooksClient* client_;
  QTableWidget* table_;
  QPushButton* disable_;
  QPushButton* enable_;
  QPushButton* reset_;
  QPushButton* reload_;
  QLabel* status_;
  std::vector<TUserRow> users_;
  int busy_ = 0;  // requests under way
};

}  // namespace qv::desktop
