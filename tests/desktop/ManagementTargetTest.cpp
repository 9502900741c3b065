// Where the desktop's management commands go: the target worked out from the management settings,
// and the live target that stays with a running service until it has read the saved settings.
#include <QtTest>

#include "desktop/ManagementTarget.h"
#include "tests/desktop/DesktopFixture.h"

using namespace qv::desktop;

class ManagementTargetTest : public QObject {
  Q_OBJECT

 private slots:
  void FollowingTheSettings_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("expectedPort");
    QTest::addColumn<QString>("expectedPassword");
    // The target before each row: old-host, port 1011, password "old".
    QTest::newRow("last address wins") << "2011" << "new" << QStringList{"127.0.0.1", "10.0.0.5"} << "10.0.0.5" << 2011
                                       << "new";
    QTest::newRow("no address keeps host and password") << "2011" << "new" << QStringList{} << "old-host" << 2011
                                                        << "old";
    QTest::newRow("port that is no number") << "10x1" << "new" << QStringList{"10.0.0.5"} << "10.0.0.5" << 1011
                                            << "new";
    QTest::newRow("port 0") << "0" << "new" << QStringList{"10.0.0.5"} << "10.0.0.5" << 1011 << "new";
    QTest::newRow("port above 65535") << "65536" << "new" << QStringList{"10.0.0.5"} << "10.0.0.5" << 1011 << "new";
    QTest::newRow("highest port") << "65535" << "new" << QStringList{"10.0.0.5"} << "10.0.0.5" << 65535 << "new";
  }
  void FollowingTheSettings() {
    QFETCH(QString, port);
    QFETCH(QString, password);
    QFETCH(QStringList, addresses);
    QFETCH(QString, host);
    QFETCH(int, expectedPort);
    QFETCH(QString, expectedPassword);
    const TManagementTarget before{"old-host", 1011, "old"};
    QCOMPARE(FollowManagementSettings(before, port, password, addresses),
             (TManagementTarget{host, expectedPort, expectedPassword}));
  }

  // The running service keeps the target it started with; the saved one takes over once that
  // process has stopped or another one has taken its place.
  void LiveTargetFollowsTheServiceProcess() {
    const TManagementTarget a{"127.0.0.1", 1011, "a"};
    const TManagementTarget b{"127.0.0.1", 2011, "b"};
    const TManagementTarget c{"127.0.0.1", 3011, "c"};
    struct Step {
      enum { Load, Save, See } What;
      TManagementTarget Target;
      qint64 Pid;
      TManagementTarget Live;
      bool Changed;  // for See: the live target changed
    };
    const Step steps[] = {
        {Step::Load, a, 0, a, false},
        {Step::Save, b, 100, a, false},  // process 100 runs with a
        {Step::See, {}, 100, a, false},  // still the same process
        {Step::Save, c, 100, a, false},  // saved again before a restart
        {Step::See, {}, 0, c, true},     // stopped: its next start reads c
        {Step::See, {}, 200, c, false},
        {Step::Save, a, 200, c, false},
        {Step::Save, b, 300, a, false},  // 200 gave way to 300 between two looks: 300 runs with a
        {Step::See, {}, 400, b, true},
        {Step::Save, c, 0, c, false},    // nothing runs: at once
        {Step::Save, c, 500, c, false},  // nothing changed
        {Step::See, {}, 0, c, false},
    };
    TManagementTargets targets;
    int row = 0;
    for (const Step& step : steps) {
      bool changed = false;
      if (step.What == Step::Load) targets.Loaded(step.Target);
      if (step.What == Step::Save) targets.Saved(step.Target, step.Pid);
      if (step.What == Step::See) changed = targets.ServiceSeen(step.Pid);
      QVERIFY2(targets.Live() == step.Live, qPrintable(QString::number(row)));
      QVERIFY2(changed == step.Changed, qPrintable(QString::number(row)));
      if (step.What == Step::Save) QCOMPARE(targets.Saved(), step.Target);
      ++row;
    }
  }
};

QTEST_MAIN(ManagementTargetTest)
#include "ManagementTargetTest.moc"
