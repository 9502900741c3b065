/*
 * Lists the users from /GetUsers, then fills in each row's roles with one /GetUserRoles request
 * per user. Every request goes through TBooksClient::Call with a body writer and a reply callback.
 * busy_ counts requests in flight, so the buttons stay disabled until the last role answer
 * arrives. Disable, enable and reset each end in Done(), which reports the outcome and reloads the
 * whole list while still logged in. Rows of table_ match users_ by index, which Selected() and
 * SelectUser() rely on.
 */
#include "desktop/UsersView.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "desktop/ModalDialogs.h"
#include "desktop/Widgets.h"

namespace qv::desktop {
namespace {

QPushButton* Button(const char* name, const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

}  // namespace

TUsersView::TUsersView(TBooksClient* client, QWidget* parent) : QWidget(parent), client_(client) {
  setObjectName(QStringLiteral("UsersView"));
  // The five columns match the five cells ShowUsers writes per user.
  table_ = new QTableWidget(0, 5, this);
  table_->setObjectName(QStringLiteral("Users_tbl"));
  table_->setHorizontalHeaderLabels(
      {QStringLiteral("Id"), QStringLiteral("User"), QStringLiteral("Full name"), QStringLiteral("State"), QStringLiteral("Roles")});
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Single selection lets Selected() read just one row.
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  disable_ = Button("UserDisable_btn", QStringLiteral("Disable"), this);
  enable_ = Button("UserEnable_btn", QStringLiteral("Enable"), this);
  reset_ = Button("UserReset_btn", QStringLiteral("Reset password..."), this);
  reload_ = Button("UsersReload_btn", QStringLiteral("Refresh"), this);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("UsersStatus_lbl"));
  status_->setWordWrap(true);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(disable_);
  buttons->addWidget(enable_);
  buttons->addWidget(reset_);
  buttons->addStretch();
  buttons->addWidget(reload_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(table_, 1);
  layout->addLayout(buttons);
  layout->addWidget(status_);

  connect(disable_, &QPushButton::clicked, this, &TUsersView::DisableSelected);
  connect(enable_, &QPushButton::clicked, this, &TUsersView::EnableSelected);
  connect(reset_, &QPushButton::clicked, this, &TUsersView::ResetSelectedPassword);
  connect(reload_, &QPushButton::clicked, this, &TUsersView::Reload);
  // A change of selection resets Disable and Enable to match the selected user's state.
  connect(table_, &QTableWidget::itemSelectionChanged, this, &TUsersView::UpdateButtons);
  UpdateButtons();
}

void TUsersView::Reload() {
  // A reload is ignored while any request is in flight, role requests included.
  if (busy_) return;
  ++busy_;
  UpdateButtons();
  // The request has no body.
  client_->Call(QStringLiteral("/GetUsers"), {}, [this](const TBooksReply& reply) {
    --busy_;
    if (!reply.Ok) {
      ShowStatus(status_, reply.Error, true);
      UpdateButtons();
      return;
    }
    // Replacing the list also empties every user's roles until LoadRoles refills them.
    users_.clear();
    for (const TReplyNode* u : reply.Root.Items(QStringLiteral("Users"), QStringLiteral("User"))) {
      // Only "1" counts as enabled; any other value shows as Disabled.
      users_.push_back({u->Value(QStringLiteral("userid")), u->Value(QStringLiteral("username")),
                        u->Value(QStringLiteral("fullname")), u->Value(QStringLiteral("isenabled")) == QLatin1String("1"),
                        {}});
    }
    ShowUsers();
    LoadRoles();
  });
}

// Which roles each user holds: one question per user, the table filled as the answers come in.
void TUsersView::LoadRoles() {
  for (std::size_t i = 0; i < users_.size(); ++i) {
    const QString id = users_[i].Id;
    // Each request is counted on its own, so busy_ returns to zero only after every answer.
    ++busy_;
    client_->Call(QStringLiteral("/GetUserRoles"),
                  [id](QXmlStreamWriter& w) { w.writeTextElement(QStringLiteral("userid"), id); },
                  [this, id](const TBooksReply& reply) {
                    --busy_;
                    // Matches the answer by the captured id, not by position; a failed reply
                    // leaves that user's roles empty, as Reload left them.
                    for (TUserRow& u : users_) {
                      if (u.Id != id || !reply.Ok) continue;
                      u.Roles.clear();
                      for (const TReplyNode* r : reply.Root.Items(QStringLiteral("UserRoles"), QStringLiteral("UserRole"))) {
                        u.Roles.append(r->Value(QStringLiteral("name")));
                      }
                    }
                    // Redraws the whole table on each answer; ShowUsers calls UpdateButtons, so
                    // the last answer re-enables the buttons.
                    ShowUsers();
                  });
  }
  // Disables the buttons while the role requests are out; with no users, busy_ is already zero and
  // they are re-enabled.
  UpdateButtons();
}

void TUsersView::ShowUsers() {
  // Keeps the selection across the redraw by matching the user id.
  const QString selected = Selected() ? Selected()->Id : QString();
  table_->setRowCount(static_cast<int>(users_.size()));
  for (int i = 0; i < static_cast<int>(users_.size()); ++i) {
    const TUserRow& u = users_[i];
    const QString cells[] = {u.Id, u.Name, u.FullName, u.Enabled ? QStringLiteral("Enabled") : QStringLiteral("Disabled"),
                             u.Roles.join(QStringLiteral(", "))};
    for (int c = 0; c < 5; ++c) {
      auto* item = new QTableWidgetItem(cells[c]);
      // A disabled state is shown in dark red.
      if (c == 3 && !u.Enabled) item->setForeground(QColor(0xC0, 0, 0));
      table_->setItem(i, c, item);
    }
    if (u.Id == selected) table_->selectRow(i);
  }
  table_->resizeColumnsToContents();
  UpdateButtons();
}

// currentRow can stay set when nothing is selected, so the selection is checked as well. The
// pointer is into users_ and is valid only until users_ changes.
const TUserRow* TUsersView::Selected() const {
  const int row = table_->currentRow();
  if (row < 0 || row >= static_cast<int>(users_.size()) || table_->selectedItems().isEmpty()) return nullptr;
  return &users_[row];
}

// Selects the first row whose name matches exactly; returns false, leaving the selection as it
// was, when none does.
bool TUsersView::SelectUser(const QString& name) {
  for (int i = 0; i < static_cast<int>(users_.size()); ++i) {
    if (users_[i].Name == name) {
      table_->selectRow(i);
      return true;
    }
  }
  return false;
}

void TUsersView::DisableSelected() { SetEnabled(false); }
void TUsersView::EnableSelected() { SetEnabled(true); }

void TUsersView::SetEnabled(bool enabled) {
  const TUserRow* user = Selected();
  if (!user || busy_) return;
  // Copies the id and name because the pointer is into users_, which the dialog wait and a later
  // Reload can outlive.
  const QString id = user->Id, name = user->Name;
  if (!enabled) {
    // Only disabling asks first, with No as the default; enabling goes straight ahead.
    const auto answer = ShowMessage({this, QStringLiteral("Confirmation"),
                                     QStringLiteral("Disable %1? The user's open sessions end at once.").arg(name),
                                     QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No});
    if (answer != QMessageBox::Yes) return;
  }
  ++busy_;
  UpdateButtons();
  client_->Call(QStringLiteral("/SetUserEnabled"),
                [id, enabled](QXmlStreamWriter& w) {
                  w.writeTextElement(QStringLiteral("userid"), id);
                  w.writeTextElement(QStringLiteral("isenabled"), enabled ? QStringLiteral("1") : QStringLiteral("0"));
                },
                [this, name, enabled](const TBooksReply& reply) {
                  Done(QStringLiteral("%1 is %2.").arg(name, enabled ? QStringLiteral("enabled") : QStringLiteral("disabled")),
                       reply);
                });
}

void TUsersView::ResetSelectedPassword() {
  const TUserRow* user = Selected();
  if (!user || busy_) return;
  const QString id = user->Id, name = user->Name;
  // An empty answer from AskNewPassword is taken as a cancel.
  const QString password = AskNewPassword(this, name);
  if (password.isEmpty()) return;
  ++busy_;
  UpdateButtons();
  client_->Call(QStringLiteral("/ResetUserPassword"),
                [id, password](QXmlStreamWriter& w) {
                  w.writeTextElement(QStringLiteral("userid"), id);
                  w.writeTextElement(QStringLiteral("newpassword"), password);
                },
                [this, name](const TBooksReply& reply) {
                  Done(QStringLiteral("The password of %1 is reset; the user's sessions have ended.").arg(name), reply);
                });
}

// Decrements busy_ before Reload, since Reload refuses to run while busy_ is non-zero.
void TUsersView::Done(const QString& success, const TBooksReply& reply) {
  --busy_;
  ShowStatus(status_, reply.Ok ? success : QStringLiteral("The service refused: %1").arg(reply.Error), !reply.Ok);
  // While logged in, the list is fetched again to show the change; otherwise only the buttons are
  // updated.
  if (client_->IsLoggedIn()) {
    Reload();
  } else {
    UpdateButtons();
  }
}

void TUsersView::UpdateButtons() {
  const TUserRow* user = Selected();
  // The buttons act only with no request in flight and a live login.
  const bool idle = busy_ == 0 && client_->IsLoggedIn();
  disable_->setEnabled(idle && user && user->Enabled);
  enable_->setEnabled(idle && user && !user->Enabled);
  reset_->setEnabled(idle && user);
  reload_->setEnabled(idle);
}

// Clears the rows and the status, then disables the buttons that need a selection.
void TUsersView::Clear() {
  users_.clear();
  table_->setRowCount(0);
  ShowStatus(status_, {}, false);
  UpdateButtons();
}

}  // namespace qv::desktop
