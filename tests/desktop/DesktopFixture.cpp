/*
 * Sets up and tears down the desktop test fixture and provides small process and port helpers. The
 * constructor points QUORVANE_HOME and QUORVANE_SCM_DIR at two new temporary folders and writes
 * installation settings holding kDefaultPassword into the home folder. It also installs modal
 * handlers that record each message box and return the fixture's prepared answers. The destructor
 * reinstates the earlier handlers and environment. File, Write and Read all resolve names inside
 * the home folder.
 */
#include "tests/desktop/DesktopFixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <stdexcept>

#include "platform/InstallSettings.h"

namespace qv::desktop {

// Qt Test uses this overload to print a target in a failed QCOMPARE; the string comes from qstrdup
// so that Qt Test can free it with delete[].
char* toString(const TManagementTarget& target) {
  return qstrdup(QStringLiteral("%1:%2 password \"%3\"").arg(target.Host).arg(target.Port).arg(target.Password).toUtf8());
}

}  // namespace qv::desktop

namespace qv::desktop::test {

// The probe closes when it goes out of scope, so the port is only free at this moment and another
// process may take it before the caller binds it.
quint16 FreePort() {
  QTcpServer probe;
  return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// A timeout (120000 ms, two minutes), a crash or a nonzero exit code all give false; output is
// still filled with whatever was read.
bool Run(const QString& program, const QStringList& args, QString* output) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, args);
  const bool finished = process.waitForFinished(120000);
  if (output) *output = QString::fromLocal8Bit(process.readAll());
  return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

TDesktopFixture::TDesktopFixture() {
  // Throwing here keeps a test from running against environment variables that point at folders
  // that do not exist.
  if (!home_.isValid() || !scm_.isValid()) throw std::runtime_error("cannot create temporary folders");
  oldHome_ = qgetenv("QUORVANE_HOME");
  oldScm_ = qgetenv("QUORVANE_SCM_DIR");
  qputenv("QUORVANE_HOME", home_.path().toLocal8Bit());
  qputenv("QUORVANE_SCM_DIR", scm_.path().toLocal8Bit());
  qv::TInstallSettings settings;
  settings.DefaultManagementPassword = kDefaultPassword;
  settings.ProductPage = "https://quorvane.example/updates";
  qv::SaveInstallSettings(home_.path().toStdString(), settings);

  TModalHandlers handlers;
  handlers.Message = [this](const TMessageRequest& r) {
    Messages.append({r.Owner, r.Caption, r.Text, r.Icon, r.Buttons, r.Default});
    // Boxes offering Yes are questions and get Answer, so a test sets Answer to No to decline;
    // every other box is acknowledged with Ok.
    return (r.Buttons & QMessageBox::Yes) ? Answer : QMessageBox::Ok;
  };
  handlers.OpenFile = [this](QWidget*) { return FileAnswer; };
  handlers.ChooseFolder = [this](QWidget*, const QString&) { return FolderAnswer; };
  handlers.SaveFile = [this](QWidget*, const QString&) { return SaveAnswer; };
  handlers.NewPassword = [this](QWidget*, const QString& user) {
    PasswordsAskedFor.append(user);
    return PasswordAnswer;
  };
  // The destructor reinstates these saved handlers.
  previous_ = SetModalHandlers(std::move(handlers));
}

TDesktopFixture::~TDesktopFixture() {
  SetModalHandlers(std::move(previous_));
  const auto restore = [](const char* name, const QByteArray& value) {
    // An empty saved value counts as unset, so a variable that was set but empty ends up removed
    // rather than restored.
    if (value.isEmpty()) {
      qunsetenv(name);
    } else {
      qputenv(name, value);
    }
  };
  restore("QUORVANE_HOME", oldHome_);
  restore("QUORVANE_SCM_DIR", oldScm_);
}

quint16 TDesktopFixture::UseClosedManagementPort() const {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot find a free port");
  const quint16 port = probe.serverPort();
  // Once the listener closes, connections to this port are refused unless some other process has
  // bound it in the meantime.
  probe.close();
  Write("gc.xml", QStringLiteral("<global><ACC><port>88</port><IP>127.0.0.1</IP></ACC><Management><port>%1</port>"
                                 "<IP>127.0.0.1</IP></Management></global>")
                      .arg(port)
                      .toUtf8());
  return port;
}

QString TDesktopFixture::File(const QString& name) const { return QDir(home_.path()).filePath(name); }

void TDesktopFixture::Write(const QString& name, const QByteArray& content) const {
  QFile file(File(name));
  // A short write also throws; for example, 6 bytes stored out of 10.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
    throw std::runtime_error("cannot write " + File(name).toStdString());
  }
}

QByteArray TDesktopFixture::Read(const QString& name) const {
  QFile file(File(name));
  // A missing or unreadable file reads as empty, the same as an empty file.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TDesktopFixture::MakeTlsFiles() const {
  Write("default.cer", "certificate");
  Write("default.key", "key");
}

QStringList TDesktopFixture::Texts() const {
  QStringList out;
  for (const auto& m : Messages) out.append(m.Text);
  return out;
}

QStringList Items(const QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out.append(list->item(i)->text());
  return out;
}

}  // namespace qv::desktop::test
