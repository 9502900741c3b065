// The desktop with the real QuorvaneService under the service control layer: start, the running
// display, pause (both ports still answer), continue, held application connections counted by the
// status monitor and charted, stop; a save that changes the management settings while the service
// runs (the rules reload still reaches it, the monitor follows once it has restarted, a refused
// reload is said); the Log tab on the service's own logs. Skipped while the service programs are
// not built.
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSslSocket>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <memory>
#include <unistd.h>

#include "desktop/LoadChart.h"
#include "desktop/MainForm.h"
#include "desktop/ServicePage.h"
#include "desktop/Widgets.h"
#include "platform/ServiceControl.h"
#include "tests/desktop/DesktopFixture.h"

using namespace qv::desktop;
using qv::desktop::test::Child;
using qv::desktop::test::FreePort;
using qv::desktop::test::Run;
using qv::desktop::test::TDesktopFixture;
using qv::scm::State;

namespace {

const QString kService = QStringLiteral(QV_BINARY_DIR "/service/QuorvaneService");
const QString kSetup = QStringLiteral(QV_BINARY_DIR "/service/QuorvaneSetup");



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

// Whether the application port serves a request from this address: the TLS handshake, then a
// request (any answer will do); a connection the rules reject is closed without a reply.
bool Served(quint16 port) {
  QSslSocket socket;
  socket.setPeerVerifyMode(QSslSocket::VerifyNone);
  socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
  if (!socket.waitForEncrypted(10000)) return false;
  socket.write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  QByteArray reply;
  while (socket.waitForReadyRead(10000)) reply += socket.readAll();
  return reply.startsWith("HTTP/1.1 ");
}

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray Config(int appPort, int mgmtPort, const char* password) {
  return QStringLiteral("<global><ACC><port>%1</port><IP>127.0.0.1</IP></ACC><Management><port>%2</port>"
                        "<password>%3</password><IP>127.0.0.1</IP></Management></global>")
      .arg(appPort)
      .arg(mgmtPort)
      .arg(QLatin1String(password))
      .toUtf8();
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

  // Setup, gc.xml, registration, and a window shown (never activated) on the stopped service.
  void InstallAndShow(const QByteArray& config) {
    QString output;
    QVERIFY2(Run(kSetup, {"--home", fx->Home()}, &output), qPrintable(output));
    fx->Write("gc.xml", config);
    QVERIFY2(Run(kService, {"INSTALL", "SILENT"}, &output), qPrintable(output));
    window = std::make_unique<TForm3>();
    QVERIFY2(fx->Messages.isEmpty(), qPrintable(fx->Texts().join('|')));
    window->show();
    QCOMPARE(Label("status_lbl")->text(), QStringLiteral("Quorvane Service is Stopped"));
  }

  void Restart() {
    Click(Link("StopService_lbl"));
    QVERIFY(WaitForDisplay("Quorvane Service is Stopped"));
    Click(Link("StartService_lbl"));
    QVERIFY(WaitForDisplay("Quorvane Service is Running"));
  }

 private slots:
  void initTestCase() {
    if (!QFileInfo(kService).isExecutable() || !QFileInfo(kSetup).isExecutable()) {
      QSKIP("QuorvaneService and QuorvaneSetup are not built in this build folder");
    }
  }

  void init() {
    fx = std::make_unique<TDesktopFixture>();
    qputenv("QUORVANE_EVENTLOG", fx->File("events.log").toLocal8Bit());  // the service inherits it
  }

  void cleanup() {
    window.reset();
    if (const auto status = qv::scm::QueryStatus("QuorvaneServer");
        status && status->Pid > 0 && status->Current != State::Stopped) {
      ::kill(status->Pid, SIGTERM);
      QTRY_COMPARE_WITH_TIMEOUT(qv::scm::QueryStatus("QuorvaneServer")->Current, State::Stopped, 20000);
    }
    fx.reset();
    qunsetenv("QUORVANE_EVENTLOG");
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
    auto* chart = Child<TLoadChart>(window.get(), "LoadChart");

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
    QCOMPARE(chart->History().Latest().value_or(-1), 3);  // the chart fills from the same polls
    held.clear();

    Click(Link("StopService_lbl"));
    QVERIFY(WaitForDisplay("Quorvane Service is Stopped"));
    QVERIFY(Link("StartService_lbl")->isEnabled());
    QCOMPARE(Label("TotalPorts_lbl")->text(), QStringLiteral("0 users are connected"));
  }

  // The administrator changes the management password and port and deletes a rule while the
  // service runs: the reload reaches the running service with what it started with, the monitor
  // goes on with that until the service has restarted, then follows the saved settings; a reload
  // the service refuses is said.
  void SavedManagementSettingsFollowTheRunningService() {
    const quint16 appPort = FreePort();
    const quint16 oldPort = FreePort();
    const quint16 newPort = FreePort();
    QVERIFY(appPort && oldPort && newPort && appPort != oldPort && oldPort != newPort && appPort != newPort);
    fx->Write("rules.txt", "POLICY ACCEPT\r\nREJECT 127.0.0.1\r\n");
    InstallAndShow(Config(appPort, oldPort, "Mgmt-old"));
    if (QTest::currentTestFailed()) return;
    Click(Link("StartService_lbl"));
    QVERIFY(WaitForDisplay("Quorvane Service is Running"));
    QVERIFY(!Served(appPort));  // the rule is in force
    QTRY_COMPARE_WITH_TIMEOUT(Label("TotalPorts_lbl")->text(), QStringLiteral("0 users are connected"), 10000);

    auto* rules = Child<QListWidget>(window.get(), "RulesList");
    QCOMPARE(rules->count(), 1);
    rules->item(0)->setSelected(true);
    Child<QPushButton>(window.get(), "DeleteRule_btn")->click();
    Child<QLineEdit>(window.get(), "ServerPass_txt")->setText("Mgmt-new");
    Child<QLineEdit>(window.get(), "ConfirmServerPass_txt")->setText("Mgmt-new");
    Child<QLineEdit>(window.get(), "mport")->setText(QString::number(newPort));
    fx->Messages.clear();
    window->Button1Click();
    QTRY_VERIFY(!Child<QTimer>(window.get(), "Timer3")->isActive());
    QVERIFY2(fx->Texts().size() == 1, qPrintable(fx->Texts().join("|")));  // the notice only: the reload was taken
    QCOMPARE(fx->Messages[0].Caption, QStringLiteral("Information"));
    QVERIFY(Served(appPort));  // the deleted rule is no longer in force
    QCOMPARE(window->LiveTarget(), (TManagementTarget{"127.0.0.1", oldPort, "Mgmt-old"}));
    QCOMPARE(window->ManagementTarget(), (TManagementTarget{"127.0.0.1", newPort, "Mgmt-new"}));
    QCOMPARE(Label("MonitorTarget_lbl")->text(), QStringLiteral("Watching 127.0.0.1:%1").arg(oldPort));

    // Restarted, the service reads the saved settings, and so does the monitor.
    Restart();
    if (QTest::currentTestFailed()) return;
    QCOMPARE(window->LiveTarget(), window->ManagementTarget());
    QCOMPARE(Label("MonitorTarget_lbl")->text(), QStringLiteral("Watching 127.0.0.1:%1").arg(newPort));
    QTcpSocket held;
    held.connectToHost(QHostAddress::LocalHost, appPort);
    QVERIFY(held.waitForConnected(3000));
    QTRY_COMPARE_WITH_TIMEOUT(Label("TotalPorts_lbl")->text(), QStringLiteral("1 users are connected"), 10000);
    held.abort();
    QVERIFY(!ReadFile(fx->File("logs/main.log")).contains("Unauthorized request received at management port"));

    // gc.xml changed behind the desktop's back: the service refuses the reload, and that is said.
    Click(Link("StopService_lbl"));
    QVERIFY(WaitForDisplay("Quorvane Service is Stopped"));
    fx->Write("gc.xml", Config(appPort, newPort, "Mgmt-hand"));
    Click(Link("StartService_lbl"));
    QVERIFY(WaitForDisplay("Quorvane Service is Running"));
    fx->Messages.clear();
    window->Button1Click();
    QTRY_VERIFY(!Child<QTimer>(window.get(), "Timer3")->isActive());
    QCOMPARE(fx->Texts().size(), 2);
    QCOMPARE(fx->Messages[1].Caption, QStringLiteral("Error"));
    QCOMPARE(fx->Messages[1].Text,
             QStringLiteral("The running service refused to reload the rules (201 Authorization failed). The saved "
                            "rules take effect when it starts again."));
  }

  // A start that fails points to the Log tab, and the Log tab shows the service's own event-log
  // entries that say why.
  void LogTabShowsWhyAStartFailed() {
    const quint16 mgmtPort = FreePort();
    fx->Write("rules.txt", "POLICY ACCEPT\r\n");
    InstallAndShow(Config(99999, mgmtPort, "Mgmt-log"));  // a port the service refuses
    if (QTest::currentTestFailed()) return;
    Click(Link("StartService_lbl"));
    QVERIFY(WaitForDisplay("Quorvane Service is Stopped"));
    QCOMPARE(Label("StatusHint_lbl")->text(), QStringLiteral("The service stopped while starting: the Log tab shows why."));

    auto* tabs = Child<QTabWidget>(window.get(), "PageControl1");
    tabs->setCurrentWidget(Child<QWidget>(window.get(), "TabSheetLog"));
    auto* events = Child<QPlainTextEdit>(window.get(), "EventLog_txt");
    QTRY_VERIFY2(events->toPlainText().contains("error: Service failed on start") &&
                     events->toPlainText().contains("99999"),
                 qPrintable(events->toPlainText()));

    fx->Write("gc.xml", Config(FreePort(), mgmtPort, "Mgmt-log"));
    tabs->setCurrentIndex(0);
    Click(Link("StartService_lbl"));
    QVERIFY(WaitForDisplay("Quorvane Service is Running"));
    QVERIFY(!Label("StatusHint_lbl")->isVisibleTo(window.get()));
    tabs->setCurrentWidget(Child<QWidget>(window.get(), "TabSheetLog"));
    QTRY_VERIFY(events->toPlainText().contains("information: "));
    QTRY_VERIFY(!Child<QPlainTextEdit>(window.get(), "MainLog_txt")->toPlainText().startsWith("(no main.log"));
  }
};

QTEST_MAIN(ServiceEndToEndTest)
#include "ServiceEndToEndTest.moc"
