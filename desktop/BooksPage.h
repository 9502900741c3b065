// BooksPage: the "Books" tab: the books as the running service keeps them, seen from the
// administrator's chair. An administrator logs in with a user name and password of the books
// (asked for each time, never stored); then the pages show the audit trail, the books check, the
// period lock, the operation rights and the users. The service is reached on the application
// listener of the configuration (its port, a loopback address when it listens there) and must show
// the certificate the configuration names; the page follows the configuration as loaded from
// gc.xml, then as saved.
#pragma once
#include "desktop/BooksClient.h"
#include "desktop/ConfigPage.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace qv::desktop {

class TBooksCheckView;
class TPeriodLockView;
class TRightsView;
class TTrailView;
class TUsersView;

// The address the desktop uses for a listener bound to these addresses.
QString BooksHost(const QStringList& addresses);

class TBooksPage : public TConfigPage {
  Q_OBJECT
 public:
  explicit TBooksPage(QWidget* parent = nullptr);

  void LoadDefaults(const TConfigDefaults& defaults) override;
  void Load(const TConfigSection& section) override;
  void Saved(const TConfigValues& values) override;

  void LogIn();   // with the name and password typed in
  void LogOut();

  TBooksClient* Client() const { return client_; }
  TBooksServer Server() const { return client_->Server(); }

 private:
  void LoggedIn();
  void Ended(const QString& why);
  void UpdateState();

  TBooksClient* client_;
  QString defaultCertFile_;
  QString ecCertFile_;  // quorvane.conf's ECDSA certificate, shown by the service beside gc.xml's
  QLabel* server_;
  QLineEdit* user_;
  QLineEdit* password_;
  QPushButton* login_;
  QPushButton* logout_;
  QLabel* state_;
  QTabWidget* pages_;
  TTrailView* trail_;
  TBooksCheckView* check_;
  TPeriodLockView* lock_;
  TRightsView* rights_;
  TUsersView* users_;
  bool loggingIn_ = false;
};

}  // namespace qv::desktop
