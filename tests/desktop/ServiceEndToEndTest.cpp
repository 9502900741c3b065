// The service tab with the real QuorvaneService under the service control layer: start, the
// running display, pause (both ports still answer), continue, three held application connections
// counted by the status monitor, stop. Skipped while the service programs are not built.
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <csignal>
#include <memory>
#include <unistd.h>

#include "desktop/MainForm.h"
#include "desktop/ServicePage.h"
#include "desktop/Widgets.h"
#include "platform/ServiceControl.h"
#include "tests/desktop/DesktopFixture.h"

using namespace qv::desktop;
using qv::desktop::test::Child;
using qv::desktop::test::TDesktopFixture;
using qv::scm::State;

namespace {

const QString kService = QStringLiteral(QV_BINARY_DIR "/service/QuorvaneService");
const QString kSetup = QStringLiteral(QV_BINARY_DIR "/service/QuorvaneSetup");

quint16 FreePort() {
  QTcpServer probe;
  return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool Run(const QString& program, const QStringList& args, QString* output = nullptr) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, args);
  const bool finished = process.waitForFinished(120000);
  if (output) *output = QString::fromLocal8Bit(process.readAll());
  return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// One management command on a new connection: the reply line after the greeting.
QString Manage(quint16 port, const QByteArray& line) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(3000)) return "no connection";
  socket.write(line + "\r\n");
  QStringList lines;
  while (lines.size() < 2 && socket.waitForReadyRead(3000)) {
    while (socket.canReadLine()) lines.append(QString::fromUtf8(socket.readLine()).trimmed());
  }
  return lines.value(1, "no reply");
}

}  // namespace

class ServiceEndToEndTest : public QObject {
  Q_OBJECT
  std::unique_ptr<TDesktopFixture> fx;
  std::unique_ptr<TForm3> window;

  TServicePage* Page() const { return Child<TServicePage>(window.get(), "TabSheet1MainService"); }
  QLabel* Label(const char* name) const { return Child<QLabel>(window.get(), name); }
  TLinkLabel* Link(const char* name) const { return Child<TLinkLabel>(window.get(), name); }

  bool WaitForDisplay(const QString& text, int ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
      Page()->RefreshServiceState();
      if (Label("status_lbl")->text() == text) return true;
      QTest::qWait(100);
    }
    qWarning() << "display is" << Label("status_lbl")->text();
    return false;
  }

  void Click(TLinkLabel* link) {
    QVERIFY2(link->isEnabled(), qPrintable(link->text()));
    const int before = fx->Messages.size();
    QTest::mouseClick(link, Qt::LeftButton);
    QCOMPARE(fx->Messages.size(), before + 1);  // the question, and no failure message
    QCOMPARE(fx->Messages.last().Caption, QStringLiteral("Confirmation"));
  }

 private slots:
  void initTestCase() {
    if (!QFileInfo(kService).isExecutable() || !QFileInfo(kSetup).isExecutable()) {
      QSKIP("QuorvaneService and QuorvaneSetup are not built in this build folder");
    }
  }

  void init() { fx = std::make_unique<TDesktopFixture>(); }

  void cleanup() {
    window.reset();
    if (const auto status = qv::scm::QueryStatus("QuorvaneServer");
        status && status->Pid > 0 && status->Current != State::Stopped) {
      ::kill(status->Pid, SIGTERM);
      QTRY_COMPARE_WITH_TIMEOUT(qv::scm::QueryStatus("QuorvaneServer")->Current, State::Stopped, 20000);
    }
    fx.reset();
  }

  void ControlAndMonitorTheRealService() {
    QString output;
    QVERIFY2(Run(kSetup, {"--home", fx->Home()}, &output), qPrintable(output));
    const quint16 appPort = FreePort();
    const quint16 mgmtPort = FreePort();
    QVERIFY(appPort && mgmtPort && appPort != mgmtPort);
    fx->Write("gc.xml", QStringLiteral("<global><ACC><port>%1</port><IP>127.0.0.1</IP></ACC>"
                                       "<Management><port>%2</port><password>Mgmt-e2e</password>"
                                       "<IP>127.0.0.1</IP></Management></global>")
                            .arg(appPort)
                            .arg(mgmtPort)
                            .toUtf8());
    QVERIFY2(Run(kService, {"INSTALL", "SILENT"}, &output), qPrintable(output));
    QVERIFY(qv::scm::FindRegistration("QuorvaneServer"));

    window = std::make_unique<TForm3>();
    QVERIFY2(fx->Messages.isEmpty(), qPrintable(fx->Texts().join('|')));
    window->FormActivate();
    QCOMPARE(Label("status_lbl")->text(), QStringLiteral("Quorvane Service is Stopped"));

    Click(Link("StartService_lbl"));
    QVERIFY(WaitForDisplay("Quorvane Service is Running"));
    QCOMPARE(Label("status_lbl")->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    QVERIFY(Label("StatusRunning")->isVisibleTo(Page()));
    QVERIFY(Link("StopService_lbl")->isEnabled() && Link("PauseService_lbl")->isEnabled());
    QVERIFY(!Link("StartService_lbl")->isEnabled() && !Link("ResumeService_lbl")->isEnabled());

    Click(Link("PauseService_lbl"));
    QVERIFY(WaitForDisplay("Quorvane Service is Paused"));
    QVERIFY(Label("ServicePaused")->isVisibleTo(Page()));
    QVERIFY(Link("StopService_lbl")->isEnabled() && Link("ResumeService_lbl")->isEnabled());
    QVERIFY(!Link("PauseService_lbl")->isEnabled());
    QCOMPARE(Manage(mgmtPort, "USERSSTATUS Mgmt-e2e"), QStringLiteral("200 0"));  // both ports still answer
    {
      QTcpSocket app;
      app.connectToHost(QHostAddress::LocalHost, appPort);
      QVERIFY(app.waitForConnected(3000));
    }

    Click(Link("ResumeService_lbl"));
    QVERIFY(WaitForDisplay("Quorvane Service is Running"));

    // Three application connections held open: the monitor reports them at its next poll.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<QTcpSocket>());
      held.back()->connectToHost(QHostAddress::LocalHost, appPort);
      QVERIFY(held.back()->waitForConnected(3000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(Label("TotalPorts_lbl")->text(), QStringLiteral("3 users are connected"), 10000);
    held.clear();

    Click(Link("StopService_lbl"));
    QVERIFY(WaitForDisplay("Quorvane Service is Stopped"));
    QVERIFY(Link("StartService_lbl")->isEnabled());
    QCOMPARE(Label("TotalPorts_lbl")->text(), QStringLiteral("0 users are connected"));
  }
};

QTEST_MAIN(ServiceEndToEndTest)
#include "ServiceEndToEndTest.moc"
