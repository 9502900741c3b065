// The status monitor: the poll exchange against a real loopback management port, the hand-over
// of each reply on the window's thread, the users label, time-outs, and a clean stop.
#include <QApplication>
#include <QLabel>
#include <QtTest>
#include <memory>

#include "desktop/MainForm.h"
#include "desktop/ServicePage.h"
#include "desktop/StatusThread.h"
#include "tests/desktop/DesktopFixture.h"
#include "tests/desktop/FakeManagementServer.h"

using namespace qv::desktop;
using qv::desktop::test::TDesktopTest;
using qv::desktop::test::TFakeManagementServer;

class TReplyRecorder : public QObject {
  Q_OBJECT
 public:
  QStringList Replies;
  bool OnWindowThread = true;
  Q_INVOKABLE void ShowUsersStatus(const QString& reply) {
    OnWindowThread = OnWindowThread && QThread::currentThread() == qApp->thread();
    Replies.append(reply);
  }
};

class StatusThreadTest : public TDesktopTest {
  Q_OBJECT

 private slots:
  void UsersLabelText_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("label");
    QTest::newRow("count") << "200 3" << "3 users are connected";
    QTest::newRow("zero") << "200 0" << "0 users are connected";
    QTest::newRow("everything after the first space") << "200 12 more" << "12 more users are connected";
    QTest::newRow("no space") << "garbage" << "garbage users are connected";
  }
  void UsersLabelText() {
    QFETCH(QString, reply);
    QFETCH(QString, label);
    TServicePage page;
    QCOMPARE(page.TotalPorts_lbl->text(), QStringLiteral("? users are connected"));
    page.ShowUsersStatus(reply);
    QCOMPARE(page.TotalPorts_lbl->text(), label);
  }

  // The window started against a live management port shows the count at its polls,
  // and keeps it when the port goes away.
  void WindowShowsTheConnectionCount() {
    auto server = std::make_unique<TFakeManagementServer>();
    fx->Write("gc.xml", QStringLiteral("<global><Management><port>%1</port><password>pw</password>"
                                       "<IP>127.0.0.1</IP></Management></global>")
                            .arg(server->Port())
                            .toUtf8());
    TForm3 w;
    QLabel* label = w.ServicePage->TotalPorts_lbl;
    QCOMPARE(label->text(), QStringLiteral("? users are connected"));
    w.show();
    w.activateWindow();
    QTRY_VERIFY(w.Activated);
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("3 users are connected"), 10000);
    QCOMPARE(server->Received().value(0), QByteArray("USERSSTATUS pw\r\n"));
    server->Count = 5;
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("5 users are connected"), 10000);
    server.reset();
    QTest::qWait(2500);
    QCOMPARE(label->text(), QStringLiteral("5 users are connected"));
  }

  void RepliesArriveOnTheWindowThread() {
    TFakeManagementServer server;
    TReplyRecorder recorder;
    StatusThread thread(&recorder);
    thread.SetTarget("127.0.0.1", server.Port(), "secret");
    thread.IntervalMs = 100;
    thread.start();
    QTRY_VERIFY(recorder.Replies.size() >= 3);
    thread.Stop();
    QVERIFY(thread.isFinished());
    QVERIFY(recorder.OnWindowThread);
    QCOMPARE(recorder.Replies.value(0), QStringLiteral("200 3"));
    for (const QByteArray& line : server.Received()) QCOMPARE(line, QByteArray("USERSSTATUS secret\r\n"));
    QVERIFY(server.Connections >= 3);  // a new connection for every poll
  }

  void NoTargetMeansNoConnection_data() {
    QTest::addColumn<bool>("emptyHost");
    QTest::newRow("empty host") << true;
    QTest::newRow("port 0") << false;
  }
  void NoTargetMeansNoConnection() {
    QFETCH(bool, emptyHost);
    TFakeManagementServer server;
    TReplyRecorder recorder;
    StatusThread thread(&recorder);
    thread.SetTarget(emptyHost ? QString() : QStringLiteral("127.0.0.1"), emptyHost ? server.Port() : 0, "pw");
    QVERIFY(!thread.Poll());
    thread.IntervalMs = 50;
    thread.start();
    QTest::qWait(400);
    thread.Stop();
    QCOMPARE(server.Connections.load(), 0);
    QVERIFY(recorder.Replies.isEmpty());
  }

  // A peer that accepts and never answers costs one read time-out, not the monitor.
  void SilentPeerTimesOut() {
    TFakeManagementServer server;
    server.Silent = true;
    TReplyRecorder recorder;
    StatusThread thread(&recorder);
    thread.SetTarget("127.0.0.1", server.Port(), "pw");
    thread.Timeouts = {500, 500};
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!thread.Poll());
    QVERIFY(clock.elapsed() >= 400);
    QVERIFY(clock.elapsed() < 5000);
    // Stopping in the middle of such a poll does not wait for the time-out.
    thread.Timeouts = {2000, 30000};
    thread.IntervalMs = 10;
    thread.start();
    QTRY_VERIFY(server.Connections >= 2);
    clock.restart();
    thread.Stop();
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(recorder.Replies.isEmpty());
  }

  // The window thread is busy when a reply is on its way and then stops the monitor: neither
  // thread waits for the other for ever.
  void StopWhileAReplyIsWaiting() {
    TFakeManagementServer server;
    TReplyRecorder recorder;
    StatusThread thread(&recorder);
    thread.SetTarget("127.0.0.1", server.Port(), "pw");
    thread.IntervalMs = 10;
    thread.start();
    QThread::msleep(600);  // the thread is now blocked in its hand-over
    QElapsedTimer clock;
    clock.start();
    thread.Stop();
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(thread.isFinished());
    QVERIFY(recorder.OnWindowThread);
  }

  void ClosingTheWindowStopsTheMonitor() {
    TFakeManagementServer server;
    fx->Write("gc.xml", QStringLiteral("<global><Management><port>%1</port><IP>127.0.0.1</IP></Management></global>")
                            .arg(server.Port())
                            .toUtf8());
    auto w = std::make_unique<TForm3>();
    w->FormActivate();
    QTRY_VERIFY(server.Connections >= 1);
    QPointer<QThread> monitor = w->Monitor.get();
    QElapsedTimer clock;
    clock.start();
    w.reset();
    QVERIFY(clock.elapsed() < 8000);
    QVERIFY(monitor.isNull());
  }
};

QTEST_MAIN(StatusThreadTest)
#include "StatusThreadTest.moc"
