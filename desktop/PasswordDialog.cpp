/*
 * Builds two masked boxes, a hint label and OK/Cancel. Compare runs again whenever either box
 * changes, so the hint and the OK button always match the current texts. Password reads the first
 * box, which is meaningful once the dialog was accepted.
 */
#include "desktop/PasswordDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv::desktop {
namespace {

QLineEdit* SecretBox(const char* name, QWidget* parent) {
  auto* box = new QLineEdit(parent);
  // The object names let each box be found by name with findChild.
  box->setObjectName(QString::fromLatin1(name));
  box->setEchoMode(QLineEdit::Password);
  return box;
}

}  // namespace

TPasswordDialog::TPasswordDialog(const QString& user, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("PasswordDialog"));
  setWindowTitle(QStringLiteral("Reset password"));
  first_ = SecretBox("NewPassword_txt", this);
  second_ = SecretBox("ConfirmPassword_txt", this);
  hint_ = new QLabel(this);
  hint_->setObjectName(QStringLiteral("PasswordHint_lbl"));
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("New password:"), first_);
  form->addRow(QStringLiteral("Confirm password:"), second_);
  // Passing this makes the vertical layout the dialog's own; the form layout is nested inside it.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("New password for %1").arg(user), this));
  layout->addLayout(form);
  layout->addWidget(hint_);
  layout->addWidget(buttons_);

  connect(first_, &QLineEdit::textChanged, this, &TPasswordDialog::Compare);
  connect(second_, &QLineEdit::textChanged, this, &TPasswordDialog::Compare);
  connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Runs once so the dialog opens with OK disabled and the type-twice hint shown.
  Compare();
}

QString TPasswordDialog::Password() const { return first_->text(); }

void TPasswordDialog::Compare() {
  const bool empty = first_->text().isEmpty();
  const bool same = first_->text() == second_->text();
  // An empty first box wins over a mismatch: "" against "x" shows the type-twice hint, "abc"
  // against "ab" shows the mismatch, and equal texts clear the hint.
  hint_->setText(empty ? QStringLiteral("Type the new password twice.")
                       : (same ? QString() : QStringLiteral("The passwords do not match.")));
  buttons_->button(QDialogButtonBox::Ok)->setEnabled(!empty && same);
}

}  // namespace qv::desktop
