// DesktopFixture: what every desktop test needs: a fresh program folder (QUORVANE_HOME) with an
// installation settings file, an empty service control folder (QUORVANE_SCM_DIR), and modal
// dialog handlers that record each message box and answer it in place of the user; TDesktopTest,
// the base of test classes that make a new fixture for every test function.
#pragma once
#include <QByteArray>
#include <QList>
#include <QListWidget>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QObject>
#include <QTemporaryDir>
#include <memory>
#include <stdexcept>
#include <string>

#include "desktop/ManagementTarget.h"
#include "desktop/ModalDialogs.h"

namespace qv::desktop {
// How a target reads in a failed comparison.
char* toString(const TManagementTarget& target);
}  // namespace qv::desktop

namespace qv::desktop::test {

// A loopback port free at this moment (0 when none could be had).
quint16 FreePort();
// Runs a program to its end (at most two minutes); true when it exited normally with 0. output,
// when given, receives its standard output and error together.
bool Run(const QString& program, const QStringList& args, QString* output = nullptr);

inline constexpr const char* kDefaultPassword = "Def4ultPassw";  // 12 characters

struct TShownMessage {
  QWidget* Owner;
  QString Caption;
  QString Text;
  QMessageBox::Icon Icon;
  QMessageBox::StandardButtons Buttons;
  QMessageBox::StandardButton Default;
};

// The texts of a list's items, in order.
QStringList Items(const QListWidget* list);

// The child of root with that object name (widgets are private to their pages: tests find them
// by the names they carry). Throws when there is none, which fails the test.
template <typename T>
T* Child(const QObject* root, const char* name) {
  T* child = root->findChild<T*>(QString::fromLatin1(name));
  if (!child) throw std::runtime_error(std::string("no child named ") + name);
  return child;
}

class TDesktopFixture {
 public:
  TDesktopFixture();
  ~TDesktopFixture();
  TDesktopFixture(const TDesktopFixture&) = delete;
  TDesktopFixture& operator=(const TDesktopFixture&) = delete;

  QString Home() const { return home_.path(); }
  QString File(const QString& name) const;
  void Write(const QString& name, const QByteArray& content) const;
  QByteArray Read(const QString& name) const;
  QString ScmFolder() const { return scm_.path(); }
  // Puts stand-ins for the certificate and key files (default.cer, default.key) into the folder.
  void MakeTlsFiles() const;
  // Writes a gc.xml whose management target is 127.0.0.1 on a port nobody listens on, so a
  // window that starts its monitor never reaches a real service (returns that port).
  quint16 UseClosedManagementPort() const;

  QList<TShownMessage> Messages;                      // every message box, in order
  QMessageBox::StandardButton Answer = QMessageBox::Yes;  // the answer to questions
  QString FileAnswer;                                 // what the open-file dialog "chooses"
  QString FolderAnswer;                               // what the folder chooser "chooses"
  QString SaveAnswer;                                 // what the save-file dialog "chooses"
  QString PasswordAnswer;                             // what the new-password dialog gets typed twice
  QStringList PasswordsAskedFor;                      // the users the new-password dialog named
  QStringList Texts() const;                          // the texts of Messages

 private:
  QTemporaryDir home_;
  QTemporaryDir scm_;
  QByteArray oldHome_;
  QByteArray oldScm_;
  TModalHandlers previous_;
};

// A Qt Test class whose every test function starts with a new fixture in fx.
class TDesktopTest : public QObject {
  Q_OBJECT

 protected:
  std::unique_ptr<TDesktopFixture> fx;

 private slots:
  void init() { fx = std::make_unique<TDesktopFixture>(); }
  void cleanup() { fx.reset(); }
};

}  // namespace qv::desktop::test
