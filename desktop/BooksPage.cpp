/*
 * Builds the Books tab: a login row, a status line and five tabbed views that all share one
 * TBooksClient. The settings only move where the next login goes: LoadDefaults sets a starting
 * server, Load refines it from gc.xml's application section, and Saved replaces it after a save.
 * LogIn opens a session; the client's LoggedIn signal fills the views, and SessionEnded or LogOut
 * empties them. UpdateState derives every enabled state from IsLoggedIn and the loggingIn_ flag.
 */
#include "desktop/BooksPage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "desktop/BooksCheckView.h"
#include "desktop/PeriodLockView.h"
#include "desktop/ProgramPaths.h"
#include "desktop/RightsView.h"
#include "desktop/TrailView.h"
#include "desktop/UsersView.h"
#include "desktop/Widgets.h"

namespace qv::desktop {
namespace {

const char* const kDefaultPort = "88";  // the application port when gc.xml names none

}  // namespace

QString BooksHost(const QStringList& addresses) {
  const QString loopback = QStringLiteral("127.0.0.1");
  if (addresses.isEmpty() || addresses.contains(loopback) || addresses.contains(QStringLiteral("0.0.0.0"))) {
    return loopback;
  }
  return addresses.first();
}

TBooksPage::TBooksPage(QWidget* parent)
    : TConfigPage(QStringLiteral("Books"),
                  QStringLiteral("Audit trail, books check, period lock, operation rights and users"), parent),
      client_(new TBooksClient(this)) {
  setObjectName(QStringLiteral("TabSheetBooks"));
  server_ = new QLabel(this);
  server_->setObjectName(QStringLiteral("BooksServer_lbl"));
  user_ = new QLineEdit(this);
  user_->setObjectName(QStringLiteral("BooksUser_txt"));
  user_->setPlaceholderText(QStringLiteral("administrator"));
  password_ = new QLineEdit(this);
  password_->setObjectName(QStringLiteral("BooksPassword_txt"));
  password_->setEchoMode(QLineEdit::Password);
  password_->setPlaceholderText(QStringLiteral("password"));
  login_ = new QPushButton(QStringLiteral("Log in"), this);
  login_->setObjectName(QStringLiteral("BooksLogin_btn"));
  logout_ = new QPushButton(QStringLiteral("Log out"), this);
  logout_->setObjectName(QStringLiteral("BooksLogout_btn"));
  state_ = new QLabel(this);
  state_->setObjectName(QStringLiteral("BooksState_lbl"));
  state_->setWordWrap(true);

  pages_ = new QTabWidget(this);
  pages_->setObjectName(QStringLiteral("BooksPages"));
  // Each view gets the page's one client, so the views share its session and its pending count.
  trail_ = new TTrailView(client_, pages_);
  check_ = new TBooksCheckView(client_, pages_);
  lock_ = new TPeriodLockView(client_, pages_);
  rights_ = new TRightsView(client_, pages_);
  users_ = new TUsersView(client_, pages_);
  pages_->addTab(trail_, QStringLiteral("Audit trail"));
  pages_->addTab(check_, QStringLiteral("Check"));
  pages_->addTab(lock_, QStringLiteral("Period lock"));
  pages_->addTab(rights_, QStringLiteral("Rights"));
  pages_->addTab(users_, QStringLiteral("Users"));

  auto* login = new QHBoxLayout;
  login->addWidget(server_);
  login->addWidget(user_, 1);
  login->addWidget(password_, 1);
  login->addWidget(login_);
  login->addWidget(logout_);
  body_->addLayout(login);
  body_->addWidget(state_);
  body_->addWidget(pages_, 1);
  body_->setContentsMargins(6, 0, 6, 6);

  connect(login_, &QPushButton::clicked, this, &TBooksPage::LogIn);
  connect(password_, &QLineEdit::returnPressed, this, &TBooksPage::LogIn);
  connect(logout_, &QPushButton::clicked, this, &TBooksPage::LogOut);
  connect(client_, &TBooksClient::LoggedIn, this, &TBooksPage::LoggedIn);
  connect(client_, &TBooksClient::SessionEnded, this, &TBooksPage::Ended);
  // Sets the initial enabled states and shows the login hint, because the status label starts out
  // empty.
  UpdateState();
}

// The defaults are kept because Load and Saved fall back to them when no certificate is named. The
// EC certificate is also kept because neither of those reads one.
void TBooksPage::LoadDefaults(const TConfigDefaults& defaults) {
  defaultCertFile_ = defaults.CertFile;
  ecCertFile_ = defaults.EcCertFile;
  client_->SetServer(
      {BooksHost({}), static_cast<quint16>(QString::fromLatin1(kDefaultPort).toUInt()), defaults.CertFile, ecCertFile_});
  UpdateState();
}

// The listener as the service reads it: a missing port or certificate means the default again.
void TBooksPage::Load(const TConfigSection& section) {
  if (section.Kind != TConfigSection::TKind::Application) return;
  // Starting from the current server keeps the fields that the section does not set, such as
  // EcCertFile.
  TBooksServer server = client_->Server();
  server.Port = static_cast<quint16>(
      (section.Present(QStringLiteral("port")) ? section.Value(QStringLiteral("port")) : QString::fromLatin1(kDefaultPort)).toUInt());
  server.Host = BooksHost(section.Addresses);
  server.CertFile = AsServiceSeesIt(section.Present(QStringLiteral("cert")) ? section.Value(QStringLiteral("cert")) : defaultCertFile_);
  client_->SetServer(server);
  UpdateState();
}

// A new login goes where the saved settings say; a session keeps the service it was opened with.
void TBooksPage::Saved(const TConfigValues& values) {
  client_->SetServer({BooksHost(values.ApplicationAddresses), static_cast<quint16>(values.Port.toUInt()),
                      AsServiceSeesIt(values.CertFile.isEmpty() ? defaultCertFile_ : values.CertFile), ecCertFile_});
  UpdateState();
}

void TBooksPage::LogIn() {
  // Both the button and Return in the password field lead here, so this flag stops a second login
  // while the first reply is still pending.
  if (loggingIn_) return;
  if (user_->text().isEmpty() || password_->text().isEmpty()) {
    ShowStatus(state_, QStringLiteral("Type the user name and the password of an administrator of the books."), true);
    return;
  }
  // Drops any previous session first, so that a failed login leaves none.
  client_->Logout();
  loggingIn_ = true;
  UpdateState();
  ShowStatus(state_, QStringLiteral("Logging in to %1...").arg(client_->Server().Address()), false);
  const QString password = password_->text();
  password_->clear();  // the password is sent once and kept nowhere
  // On success the client emits LoggedIn before running this callback, so the "Logged in" text
  // from LoggedIn stays and only a failure replaces it. The flag is cleared before UpdateState so
  // that the login fields become usable again.
  client_->Login(user_->text(), password, [this](const TBooksReply& reply) {
    loggingIn_ = false;
    if (!reply.Ok) ShowStatus(state_, QStringLiteral("Login failed: %1").arg(reply.Error), true);
    UpdateState();
  });
}

void TBooksPage::LoggedIn() {
  ShowStatus(state_,
             QStringLiteral("Logged in as %1 at %2.").arg(client_->UserName(), client_->SessionServer().Address()), false);
  // The check view is not loaded here; it stays as it is until it is used.
  trail_->Show();
  lock_->Reload();
  rights_->Reload();
  users_->Reload();
}

void TBooksPage::LogOut() {
  client_->Logout();
  // Calls Ended directly, so the views are cleared and the message is shown.
  Ended(QStringLiteral("Logged out."));
}

// Clears all five views so that nothing from the old session stays visible once it is gone.
void TBooksPage::Ended(const QString& why) {
  trail_->Clear();
  check_->Clear();
  lock_->Clear();
  rights_->Clear();
  users_->Clear();
  ShowStatus(state_, why, false);
  UpdateState();
}

void TBooksPage::UpdateState() {
  const bool in = client_->IsLoggedIn();
  // While a session is open, the label shows the session's service, because saved settings may
  // already point a new login elsewhere.
  server_->setText(QStringLiteral("Service %1").arg(in ? client_->SessionServer().Address() : client_->Server().Address()));
  user_->setEnabled(!in && !loggingIn_);
  password_->setEnabled(!in && !loggingIn_);
  login_->setEnabled(!in && !loggingIn_);
  logout_->setEnabled(in);
  pages_->setEnabled(in);
  // The hint is shown only into an empty label, so a failure or "Logged out." message is not
  // overwritten.
  if (!in && !loggingIn_ && state_->text().isEmpty()) {
    ShowStatus(state_, QStringLiteral("Log in as an administrator of the books (the password is not kept)."), false);
  }
}

}  // namespace qv::desktop
