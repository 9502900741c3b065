// The Log tab: the newest lines of main.log in the configured log folder and of the service's
// event-log entries, read from real files, refreshed while the tab is shown and not otherwise,
// and following the log folder as saved.
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "desktop/EventLogReader.h"
#include "desktop/LogPage.h"
#include "desktop/LogTail.h"
#include "desktop/MainForm.h"
#include "tests/desktop/DesktopFixture.h"

using namespace qv::desktop;
using qv::desktop::test::Child;
using qv::desktop::test::TDesktopFixture;

namespace {

// Builds CRLF lines from `from` to `to` inclusive. For example, Lines(1, 3, "main ") gives "main
// 1\r\nmain 2\r\nmain 3\r\n".
QByteArray Lines(int from, int to, const char* prefix) {
  QByteArray out;
  for (int i = from; i <= to; ++i) out += prefix + QByteArray::number(i) + "\r\n";
  return out;
}

}  // namespace

class LogViewTest : public QObject {
  Q_OBJECT
  std::unique_ptr<TDesktopFixture> fx;

 private slots:
  void init() {
    fx = std::make_unique<TDesktopFixture>();
    // Each test points the event log at its own fixture file. cleanup unsets the variable so no
    // later test inherits it.
    qputenv("QUORVANE_EVENTLOG", fx->File("events.log").toLocal8Bit());
  }
  void cleanup() {
    qunsetenv("QUORVANE_EVENTLOG");
    fx.reset();
  }

  // The last lines only, without their line ends; a line cut by the window read is left out.
  void NewestLinesOfAFile() {
    fx->Write("small.log", "one\r\ntwo\nthree");
    QStringList lines;
    QString error;
    QVERIFY(NewestLines(fx->File("small.log"), 2, lines, error));
    QCOMPARE(lines, (QStringList{"two", "three"}));

    QByteArray big;
    // Each line is about 100 bytes. The loop stops once the file is over kTailBytes + 1000, so the
    // tail window must begin partway through the file.
    for (int i = 0; big.size() <= kTailBytes + 1000; ++i) big += "line " + QByteArray::number(i) + " " + QByteArray(90, 'x') + "\n";
    fx->Write("big.log", big);
    QVERIFY(NewestLines(fx->File("big.log"), 100000, lines, error));
    // Fewer lines than the file holds shows that only the tail window was read.
    QVERIFY(lines.size() < big.count('\n'));
    QVERIFY(lines.first().startsWith("line "));  // no cut line
    // split leaves an empty piece after the final "\n", so index count - 1 is the last real line.
    QCOMPARE(lines.last(), QString::fromUtf8(big.split('\n').at(big.count('\n') - 1)));

    QVERIFY(!NewestLines(fx->File("missing.log"), 5, lines, error));
    QVERIFY(!error.isEmpty());
  }

  void EventFileLines_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("entry");
    QTest::newRow("information") << "QuorvaneServer\tinformation\t0\t2\tService started" << "information: Service started";
    QTest::newRow("error") << "QuorvaneServer\terror\t0\t0\tService failed on start: port in use"
                           << "error: Service failed on start: port in use";
    // Entries of another source and malformed lines both map to an empty string.
    // ShowsAndRefreshesBothLogs below shows such lines left out of the page.
    QTest::newRow("another source") << "OtherService\tinformation\t0\t2\tHello" << "";
    QTest::newRow("not an entry") << "garbage" << "";
  }
  void EventFileLines() {
    QFETCH(QString, line);
    QFETCH(QString, entry);
    QCOMPARE(EventFromFileLine(line), entry);
  }

  // Shown: both logs at once, and again at the next refresh; hidden: no more reading.
  void ShowsAndRefreshesBothLogs() {
    fx->Write("rules.txt", "POLICY ACCEPT\r\n");
    QVERIFY(QDir(fx->Home()).mkdir("logs"));
    fx->Write("logs/main.log", Lines(1, 300, "main "));
    fx->Write("events.log", "QuorvaneServer\tinformation\t0\t2\tStarting Quorvane Service\n"
                            "OtherService\tinformation\t0\t2\tnot ours\n"
                            "QuorvaneServer\terror\t0\t0\tService failed on start: bind failed\n");
    fx->UseClosedManagementPort();
    TForm3 w;
    auto* tabs = Child<QTabWidget>(&w, "PageControl1");
    auto* page = Child<TLogPage>(&w, "TabSheetLog");
    auto* mainLog = Child<QPlainTextEdit>(page, "MainLog_txt");
    auto* events = Child<QPlainTextEdit>(page, "EventLog_txt");
    auto* timer = Child<QTimer>(page, "LogTimer");
    w.show();
    // Until the Log tab is current, the timer is stopped and no log has been read.
    QVERIFY(!timer->isActive());
    QVERIFY(mainLog->toPlainText().isEmpty());

    tabs->setCurrentWidget(page);
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 2000);
    const QStringList lines = mainLog->toPlainText().split('\n');
    // 300 lines were written and the first kept one is "main 101", so the page keeps 300 - 101 + 1
    // = 200 lines.
    QCOMPARE(lines.size(), TLogPage::kLines);
    QCOMPARE(lines.first(), QStringLiteral("main 101"));
    QCOMPARE(lines.last(), QStringLiteral("main 300"));
    QCOMPARE(Child<QLabel>(page, "MainLogPath_lbl")->text(), fx->File("logs/main.log"));
    QCOMPARE(events->toPlainText(), QStringLiteral("information: Starting Quorvane Service\n"
                                                   "error: Service failed on start: bind failed"));
    QCOMPARE(Child<QLabel>(page, "EventSource_lbl")->text(), fx->File("events.log"));

    QFile main(fx->File("logs/main.log"));
    QVERIFY(main.open(QIODevice::Append));
    main.write("main 301\r\n");
    main.close();
    // QTRY_VERIFY keeps polling past the 2000 ms interval, so the appended line arrives through a
    // timer refresh and not a direct call.
    QTRY_VERIFY(mainLog->toPlainText().endsWith("main 301"));

    // Leaving the Log tab must stop the timer, so a hidden page reads nothing.
    tabs->setCurrentIndex(0);
    QVERIFY(!timer->isActive());
  }

  // The log folder as loaded from gc.xml (relative to the program folder), then as saved.
  void FollowsTheConfiguredFolder() {
    fx->Write("rules.txt", "POLICY ACCEPT\r\n");
    fx->MakeTlsFiles();
    QVERIFY(QDir(fx->Home()).mkpath("var/one"));
    QVERIFY(QDir(fx->Home()).mkpath("var/two"));
    fx->Write("var/one/main.log", "first folder\n");
    fx->Write("var/two/main.log", "second folder\n");
    fx->Write("gc.xml", "<global><ACC><logdir>var/one</logdir></ACC></global>");
    TForm3 w;
    auto* page = Child<TLogPage>(&w, "TabSheetLog");
    QCOMPARE(page->MainLogPath(), fx->File("var/one/main.log"));
    Child<QLineEdit>(&w, "DefaultLogFolder_txt")->setText(fx->File("var/two"));
    // Typing in the folder box alone must not move the path. Only the save by Button1Click does.
    QCOMPARE(page->MainLogPath(), fx->File("var/one/main.log"));  // not before it is saved
    w.Button1Click();
    QCOMPARE(page->MainLogPath(), fx->File("var/two/main.log"));
    // The Log tab is not shown here, so the timer never runs and Refresh is called directly.
    page->Refresh();
    QCOMPARE(Child<QPlainTextEdit>(page, "MainLog_txt")->toPlainText(), QStringLiteral("second folder"));
  }

  void MissingLogsSaySo() {
    // Overrides the file set in init with one that does not exist, so both panes take their
    // "missing" texts.
    qputenv("QUORVANE_EVENTLOG", fx->File("no-events.log").toLocal8Bit());
    TLogPage page;
    TConfigDefaults defaults;
    defaults.LogFolder = fx->File("nowhere");
    page.LoadDefaults(defaults);
    page.Refresh();
    QCOMPARE(Child<QPlainTextEdit>(&page, "MainLog_txt")->toPlainText(),
             QStringLiteral("(no main.log yet: the service writes it when it runs)"));
    QCOMPARE(Child<QPlainTextEdit>(&page, "EventLog_txt")->toPlainText(),
             QStringLiteral("(no entries of the service)"));
  }
};

QTEST_MAIN(LogViewTest)
#include "LogViewTest.moc"
