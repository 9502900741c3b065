// ModalDialogs: every modal message box and file/folder chooser of the desktop goes through these
// functions. The program shows the real Qt dialogs; tests install handlers (SetModalHandlers) that
// record what would have been shown and answer in place of the user.
#pragma once
#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

namespace qv::desktop {

struct TMessageRequest {
  QWidget* Owner = nullptr;  // nullptr: owned by no window
  QString Caption;
  QString Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons Buttons = QMessageBox::Ok;
  QMessageBox::StandardButton Default = QMessageBox::NoButton;  // NoButton: the box's own choice
};

struct TModalHandlers {
  std::function<QMessageBox::StandardButton(const TMessageRequest&)> Message;
  std::function<QString(QWidget* owner)> OpenFile;                         // "" when cancelled
  std::function<QString(QWidget* owner, const QString& start)> ChooseFolder;  // "" when cancelled
  std::function<QString(QWidget* owner, const QString& suggested)> SaveFile;  // "" when cancelled
  // A new password for the named user, typed twice; "" when cancelled.
  std::function<QString(QWidget* owner, const QString& user)> NewPassword;
};

// Installs handlers (an empty member falls back to the real dialog); returns the previous ones.
TModalHandlers SetModalHandlers(TModalHandlers handlers);

QMessageBox::StandardButton ShowMessage(const TMessageRequest& request);
QString ChooseOpenFile(QWidget* owner);
QString ChooseFolder(QWidget* owner, const QString& start);
QString ChooseSaveFile(QWidget* owner, const QString& suggested);
QString AskNewPassword(QWidget* owner, const QString& user);

// The two plain forms used everywhere: caption "Error" or "Information", OK button, no icon.
void ShowError(QWidget* owner, const QString& text);
void ShowInformation(QWidget* owner, const QString& text);
// An unexpected failure (exception text), as the platform's standard error box shows it.
void ShowFailure(QWidget* owner, const QString& text);

}  // namespace qv::desktop
