// The demo as a user runs it: scripts/run-demo on a program folder of its own registers the
// service with the service control layer and starts it through it; the control layer sees it
// running, and the desktop's service tab, offscreen, reads its state, its users and its
// configuration; Ctrl-C stops it and leaves nothing registered. Skipped while the service
// programs are not built.
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <csignal>
#include <memory>

#include "desktop/MainForm.h"
#include "platform/ProcessProbe.h"
#include "platform/ServiceControl.h"
#include "tests/desktop/DesktopFixture.h"

using namespace qv::desktop;
using qv::desktop::test::Child;
using qv::desktop::test::FreePort;
using qv::desktop::test::TDesktopFixture;
using qv::scm::State;

namespace {

const char* const kPrograms[] = {QV_BINARY_DIR "/service/QuorvaneService", QV_BINARY_DIR "/service/QuorvaneSetup",
                                 QV_BINARY_DIR "/desktop/QuorvaneControl"};
const QString kScript = QStringLiteral(QV_SOURCE_DIR "/scripts/run-demo");

}  // namespace

class DemoTest : public QObject {
  Q_OBJECT
  std::unique_ptr<TDesktopFixture> fx;
  std::unique_ptr<QProcess> demo;
  QByteArray output;

  QString Stage() const { return fx->Home(); }

  // Reads the demo's output until it contains text or the demo ends.
  bool WaitForOutput(const QByteArray& text, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!output.contains(text) && clock.elapsed() < ms && demo->state() != QProcess::NotRunning) {
      demo->waitForReadyRead(500);
      output += demo->readAll();
    }
    output += demo->readAll();
    return output.contains(text);
  }

 private slots:
  void initTestCase() {
    for (const char* program : kPrograms) {
      if (!QFileInfo(QString::fromLatin1(program)).isExecutable()) QSKIP("the service programs are not built");
    }
  }

  void init() { fx = std::make_unique<TDesktopFixture>(); }

  void cleanup() {
    if (demo && demo->state() != QProcess::NotRunning) {
      demo->terminate();  // its own clean-up stops and unregisters the service
      demo->waitForFinished(120000);
    }
    demo.reset();
    qputenv("QUORVANE_SCM_DIR", (Stage() + "/scm").toLocal8Bit());
    if (const auto status = qv::scm::QueryStatus("QuorvaneServer"); status && status->Pid > 0) {
      ::kill(status->Pid, SIGTERM);
    }
    fx.reset();
  }

  void DemoRunsUnderTheControlLayerAndTheDesktopSeesIt() {
    // A program folder as `make stage` lays it out, with the ports chosen here so that the demo
    // never meets another test's service.
    for (const char* program : kPrograms) {
      const QString name = QFileInfo(QString::fromLatin1(program)).fileName();
      QVERIFY(QFile::copy(QString::fromLatin1(program), Stage() + "/" + name));
    }
    QVERIFY(QFile::remove(fx->File("quorvane.conf")));  // setup makes its own
    const quint16 appPort = FreePort();
    const quint16 mgmtPort = FreePort();
    QVERIFY(appPort && mgmtPort && appPort != mgmtPort);
    fx->Write("gc.xml", QStringLiteral("<global><ACC><port>%1</port><logdir>%3/logs</logdir><IP>127.0.0.1</IP></ACC>"
                                       "<Management><port>%2</port><password></password><IP>127.0.0.1</IP>"
                                       "</Management></global>")
                            .arg(appPort)
                            .arg(mgmtPort)
                            .arg(Stage())
                            .toUtf8());

    demo = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QUORVANE_HOME", "QUORVANE_SCM_DIR", "QUORVANE_EVENTLOG", "QT_QPA_PLATFORM"}) {
      env.remove(QString::fromLatin1(name));
    }
    demo->setProcessEnvironment(env);
    demo->setProcessChannelMode(QProcess::MergedChannels);
    demo->start(QStringLiteral("bash"), {kScript, Stage()});
    QVERIFY2(WaitForOutput("Ctrl-C stops it and removes the registration.", 240000), output.constData());
    QVERIFY2(output.contains("Registered QuorvaneServer"), output.constData());
    QVERIFY2(output.contains("Started QuorvaneServer: running"), output.constData());
    QVERIFY2(output.contains(QStringLiteral("127.0.0.1:%1").arg(appPort).toUtf8()), output.constData());

    // The control layer, in the demo's own control folder, sees the service running.
    QVERIFY(QFileInfo(Stage() + "/scm").isDir());
    qputenv("QUORVANE_SCM_DIR", (Stage() + "/scm").toLocal8Bit());
    const auto status = qv::scm::QueryStatus("QuorvaneServer");
    QVERIFY(status);
    QCOMPARE(status->Current, State::Running);
    QVERIFY(status->Pid > 0);

    // So does the desktop on the same folders: state, users (with the default password that
    // setup made), configuration.
    {
      QTcpSocket held;
      held.connectToHost(QHostAddress::LocalHost, appPort);
      QVERIFY(held.waitForConnected(3000));
      TForm3 w;
      w.show();
      QCOMPARE(Child<QLabel>(&w, "status_lbl")->text(), QStringLiteral("Quorvane Service is Running"));
      QTRY_COMPARE_WITH_TIMEOUT(Child<QLabel>(&w, "TotalPorts_lbl")->text(), QStringLiteral("1 users are connected"),
                                15000);
      QCOMPARE(Child<QLineEdit>(&w, "lport")->text(), QString::number(appPort));
      QCOMPARE(Child<QLabel>(&w, "MonitorTarget_lbl")->text(), QStringLiteral("Watching 127.0.0.1:%1").arg(mgmtPort));
      QVERIFY2(fx->Messages.isEmpty(), qPrintable(fx->Texts().join('|')));
    }

    // Ctrl-C: stopped and unregistered, nothing left behind.
    QVERIFY(::kill(static_cast<pid_t>(demo->processId()), SIGINT) == 0);
    QVERIFY(demo->waitForFinished(120000));
    output += demo->readAll();
    QVERIFY2(output.contains("Removed the registration of QuorvaneServer"), output.constData());
    QVERIFY(!qv::scm::FindRegistration("QuorvaneServer"));
    QVERIFY(!QFileInfo::exists(Stage() + "/scm/QuorvaneServer.status"));
    QVERIFY(!qv::scm::ProcessAlive(status->Pid, 0));
  }
};

QTEST_MAIN(DemoTest)
#include "DemoTest.moc"
