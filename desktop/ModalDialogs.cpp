/*
 * Routes each modal dialog through one shared handler set. Each function tries its installed
 * handler first and otherwise builds the real Qt dialog. Tests swap the set with SetModalHandlers
 * and restore it later from the previous set it returns.
 */
#include "desktop/ModalDialogs.h"

#include <QFileDialog>

#include "desktop/DesktopTexts.h"
#include "desktop/PasswordDialog.h"

namespace qv::desktop {
namespace {

TModalHandlers& Handlers() {
  // A function-local static, created on first use and shared by every call.
  static TModalHandlers handlers;
  return handlers;
}

}  // namespace

TModalHandlers SetModalHandlers(TModalHandlers handlers) {
  // Moving the old set out before assigning hands it back to the caller whole.
  TModalHandlers previous = std::move(Handlers());
  Handlers() = std::move(handlers);
  return previous;
}

QMessageBox::StandardButton ShowMessage(const TMessageRequest& request) {
  if (Handlers().Message) return Handlers().Message(request);
  QMessageBox box(request.Icon, request.Caption, request.Text, request.Buttons, request.Owner);
  if (request.Default != QMessageBox::NoButton) box.setDefaultButton(request.Default);
  // exec returns the pressed standard button as an int.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString ChooseOpenFile(QWidget* owner) {
  if (Handlers().OpenFile) return Handlers().OpenFile(owner);
  return QFileDialog::getOpenFileName(owner);
}

QString ChooseFolder(QWidget* owner, const QString& start) {
  if (Handlers().ChooseFolder) return Handlers().ChooseFolder(owner, start);
  return QFileDialog::getExistingDirectory(owner, QString(), start);
}

QString ChooseSaveFile(QWidget* owner, const QString& suggested) {
  if (Handlers().SaveFile) return Handlers().SaveFile(owner, suggested);
  return QFileDialog::getSaveFileName(owner, QString(), suggested);
}

QString AskNewPassword(QWidget* owner, const QString& user) {
  if (Handlers().NewPassword) return Handlers().NewPassword(owner, user);
  TPasswordDialog dialog(user, owner);
  // OK can be pressed only with a non-empty password, so "" here means the dialog was cancelled.
  return dialog.exec() == QDialog::Accepted ? dialog.Password() : QString();
}

void ShowError(QWidget* owner, const QString& text) {
  // The fields follow TMessageRequest's order: owner, caption, text, icon, buttons; Default stays
  // NoButton.
  ShowMessage({owner, QStringLiteral("Error"), text, QMessageBox::NoIcon, QMessageBox::Ok});
}

void ShowInformation(QWidget* owner, const QString& text) {
  ShowMessage({owner, QStringLiteral("Information"), text, QMessageBox::NoIcon, QMessageBox::Ok});
}

void ShowFailure(QWidget* owner, const QString& text) {
  ShowMessage({owner, QString::fromLatin1(kApplicationTitle), text, QMessageBox::Critical, QMessageBox::Ok});
}

}  // namespace qv::desktop
