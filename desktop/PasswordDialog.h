// PasswordDialog: asks an administrator for a user's new password, typed twice in boxes that never
// show it; OK is enabled only while both boxes hold the same, non-empty text.
#pragma once
#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace qv::desktop {

class TPasswordDialog : public QDialog {
  Q_OBJECT
 public:
  TPasswordDialog(const QString& user, QWidget* parent = nullptr);
  QString Password() const;

 private:
  void Compare();

  QLineEdit* first_;
  QLineEdit* second_;
  QLabel* hint_;
  QDialogButtonBox* buttons_;
};

}  // namespace qv::desktop
