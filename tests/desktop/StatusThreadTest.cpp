// The status monitor: the poll exchange against a loopback management port, the hand-over of each
// reply on the window's thread, the users label and the chart of the last hour, time-outs, a
// change of target while it runs, and a clean stop.
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QtTest>
#include <memory>

#include "desktop/LoadChart.h"
#include "desktop/MainForm.h"
#include "desktop/ServicePage.h"
#include "desktop/StatusThread.h"
#include "tests/desktop/DesktopFixture.h"
#include "tests/desktop/FakeManagementServer.h"

using namespace qv::desktop;
using qv::desktop::test::Child;
using qv::desktop::test::TDesktopTest;
using qv::desktop::test::TFakeManagementServer;

// Stands for the window: takes the monitor's replies as the window does.
class TReplyRecorder : public QObject {
  Q_OBJECT
 public:
  explicit TReplyRecorder(StatusThread& thread) {
    connect(&thread, &StatusThread::StatusReply, this, &TReplyRecorder::ShowUsersStatus, Qt::BlockingQueuedConnection);
  }
  QStringList Replies;
  bool OnWindowThread = true;
  void ShowUsersStatus(const QString& reply) {
    OnWindowThread = OnWindowThread && QThread::currentThread() == qApp->thread();
    Replies.append(reply);
  }
};

namespace {

QByteArray ManagementConfig(quint16 port, const char* password) {
  return QStringLiteral("<global><Management><port>%1</port><password>%2</password><IP>127.0.0.1</IP></Management>"
                        "</global>")
      .arg(port)
      .arg(QLatin1String(password))
      .toUtf8();
}

}  // namespace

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
    auto* users = Child<QLabel>(&page, "TotalPorts_lbl");
    QCOMPARE(users->text(), QStringLiteral("? users are connected"));
    page.ShowUsersStatus(reply);
    QCOMPARE(users->text(), label);
  }

  // The window started against a live management port shows the count at its polls,
  // and keeps it when the port goes away.
  void WindowShowsTheConnectionCount() {
    auto server = std::make_unique<TFakeManagementServer>();
    fx->Write("gc.xml", ManagementConfig(server->Port(), "pw"));
    TForm3 w;
    QLabel* label = Child<QLabel>(&w, "TotalPorts_lbl");
    QCOMPARE(label->text(), QStringLiteral("? users are connected"));
    QCOMPARE(Child<QLabel>(&w, "MonitorTarget_lbl")->text(), QStringLiteral("Watching 127.0.0.1:%1").arg(server->Port()));
    w.show();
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
    StatusThread thread;
    TReplyRecorder recorder(thread);
    thread.SetTarget({"127.0.0.1", server.Port(), "secret"});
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
    StatusThread thread;
    TReplyRecorder recorder(thread);
    thread.SetTarget({emptyHost ? QString() : QStringLiteral("127.0.0.1"), emptyHost ? server.Port() : 0, "pw"});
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
    StatusThread thread;
    TReplyRecorder recorder(thread);
    thread.SetTarget({"127.0.0.1", server.Port(), "pw"});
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
    StatusThread thread;
    TReplyRecorder recorder(thread);
    thread.SetTarget({"127.0.0.1", server.Port(), "pw"});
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

  // A new target takes effect at the next poll, while the thread runs.
  void TargetChangesWhileRunning() {
    TFakeManagementServer first;
    TFakeManagementServer second;
    second.Count = 8;
    StatusThread thread;
    TReplyRecorder recorder(thread);
    thread.SetTarget({"127.0.0.1", first.Port(), "one"});
    thread.IntervalMs = 50;
    thread.start();
    QTRY_VERIFY(!recorder.Replies.isEmpty());
    thread.SetTarget({"127.0.0.1", second.Port(), "two"});
    QCOMPARE(thread.Target(), (TManagementTarget{"127.0.0.1", second.Port(), "two"}));
    QTRY_COMPARE(recorder.Replies.last(), QStringLiteral("200 8"));
    thread.Stop();
    QCOMPARE(second.Received().value(0), QByteArray("USERSSTATUS two\r\n"));
  }

  // Counts become samples of the chart, the highest of each 5-second step; refusals do not.
  void ChartSamplesTheCounts() {
    TServicePage page;
    auto* chart = Child<TLoadChart>(&page, "LoadChart");
    QVERIFY(!chart->History().Latest());
    page.ShowUsersStatus("201 Authorization failed");
    QVERIFY(!chart->History().Latest());
    page.ShowUsersStatus("200 4");
    page.ShowUsersStatus("200 2");
    QVERIFY(chart->History().Latest() >= 2);
    QVERIFY(!chart->History().Samples(QDateTime::currentMSecsSinceEpoch()).isEmpty());
  }

  void LoadHistoryKeepsAnHourOfSteps() {
    TLoadHistory history;
    const qint64 t0 = 1'000'000'000'000;  // a step boundary
    history.Add(t0, 3);
    history.Add(t0 + 1000, 5);  // the same step: the highest count
    history.Add(t0 + 4999, 1);
    history.Add(t0 + 5000, 2);  // the next step
    history.Add(t0 + 20000, 7);  // after a gap of two steps
    QList<TLoadSample> samples = history.Samples(t0 + 20000);
    QCOMPARE(samples.size(), 3);
    QCOMPARE(samples[0].Count, 5);
    QCOMPARE(samples[1].Step, samples[0].Step + 1);
    QCOMPARE(samples[2].Step, samples[0].Step + 4);
    // An hour later the first step has gone (the hour holds 720 steps, the newest included); a
    // report back in time joins the newest step.
    history.Add(t0 + 3600 * 1000 + 2000, 1);
    history.Add(t0 + 3600 * 1000, 9);
    samples = history.Samples(t0 + 3600 * 1000 + 2000);
    QCOMPARE(samples.size(), 3);
    QCOMPARE(samples[0].Count, 2);
    QCOMPARE(samples[1].Count, 7);
    QCOMPARE(samples[2].Count, 9);
    QVERIFY(history.Samples(t0 + 3 * 3600 * 1000).isEmpty());
  }

  void CountsOfReplies_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("count");  // -1: none
    QTest::newRow("count") << "200 3" << 3;
    QTest::newRow("zero") << "200 0" << 0;
    QTest::newRow("refused") << "201 Authorization failed" << -1;
    QTest::newRow("not a number") << "200 Done" << -1;
    QTest::newRow("negative") << "200 -1" << -1;
    QTest::newRow("no code") << "3" << -1;
  }
  void CountsOfReplies() {
    QFETCH(QString, reply);
    QFETCH(int, count);
    QCOMPARE(CountOfReply(reply).value_or(-1), count);
  }

  void AxisTops() {
    const std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 5}, {5, 5}, {6, 10}, {11, 20}, {99, 100},
                                         {101, 200}, {4000, 5000}};
    for (auto [peak, top] : cases) QCOMPARE(AxisTop(peak), top);
  }

  void ClosingTheWindowStopsTheMonitor() {
    TFakeManagementServer server;
    fx->Write("gc.xml", ManagementConfig(server.Port(), "pw"));
    auto w = std::make_unique<TForm3>();
    w->FormActivate();
    QTRY_VERIFY(server.Connections >= 1);
    QPointer<QThread> monitor = w->Monitor();
    QElapsedTimer clock;
    clock.start();
    w.reset();
    QVERIFY(clock.elapsed() < 8000);
    QVERIFY(monitor.isNull());
  }
};

QTEST_MAIN(StatusThreadTest)
#include "StatusThreadTest.moc"
