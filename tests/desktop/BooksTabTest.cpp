// The Books tab against the real QuorvaneService (run from a program folder made by
// QuorvaneSetup, over real TLS on loopback): the certificate check, login, the audit trail with
// its filters, paging and CSV export, the books check, the period lock, the rights grid with the
// lock-out refusal, and the users page (disable, enable, reset a password). One service serves the
// whole class; the cases run in order. Skipped while the service programs are not built.
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>

#include "desktop/BooksClient.h"
#include "desktop/BooksPage.h"
#include "desktop/MainForm.h"
#include "desktop/PasswordDialog.h"
#include "desktop/PeriodLockView.h"
#include "desktop/RightsView.h"
#include "desktop/TrailView.h"
#include "desktop/UsersView.h"
#include "tests/desktop/DesktopFixture.h"

using namespace qv::desktop;
using qv::desktop::test::Child;
using qv::desktop::test::FreePort;
using qv::desktop::test::Run;
using qv::desktop::test::TDesktopFixture;

namespace {

// The service program, started with the single argument RUN by StartService; QV_BINARY_DIR is
// pasted in front of the path at compile time, and initTestCase skips the whole class when this
// file or kSetup is not executable.
const QString kService = QStringLiteral(QV_BINARY_DIR "/service/QuorvaneService");
const QString kSetup = QStringLiteral(QV_BINARY_DIR "/service/QuorvaneSetup");
// The administrator that kSetup creates in initTestCase. The login, rights, users and ECDSA cases
// all log in with this name and kAdminPassword, and LogsInWithTheTypedPasswordAndKeepsItNowhere
// checks that this password never lands in gc.xml.
const QString kAdmin = QStringLiteral("admin");
const QString kAdminPassword = QStringLiteral("Books-Admin-1");
// The one bound, in milliseconds, used for process start, every QTRY wait and Await, so a slow run
// fails only after a full minute.
constexpr int kWait = 60000;  // a loaded machine (and sanitizers) may take long



// True once a TCP connection to the loopback port completes within one second; StartService polls
// it to learn that the service has begun to listen.
bool PortAccepts(quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  return socket.waitForConnected(1000);
}

// An unreadable or missing file gives an empty array, so a failed export shows up as a wrong line
// count in the comparison rather than an exception.
QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits for a reply; a reply that never comes fails the comparison that follows.
TBooksReply Await(const std::optional<TBooksReply>& result) {
  // QTest::qWait keeps the event loop turning every 20 ms, which the client needs to deliver its
  // callback and fill result; at the deadline a failing reply with its own error text stands in
  // for the missing answer.
  QDeadlineTimer deadline(kWait);
  while (!result && !deadline.hasExpired()) QTest::qWait(20);
  return result.value_or(TBooksReply{false, QStringLiteral("no reply in time"), {}});
}

// Runs one request of a client to its end.
TBooksReply Ask(TBooksClient& client, const QString& path, const TBooksClient::TBody& body = {}) {
  // The callback captures result by reference and Await waits on it in this same frame, so the
  // reply is read while result still exists.
  std::optional<TBooksReply> result;
  client.Call(path, body, [&](const TBooksReply& r) { result = r; });
  return Await(result);
}

// The same wait as Ask, but through the client's Login call, so the client's own logged-in state
// changes with the reply.
TBooksReply LogIn(TBooksClient& client, const QString& user, const QString& password) {
  std::optional<TBooksReply> result;
  client.Login(user, password, [&](const TBooksReply& r) { result = r; });
  return Await(result);
}

// Turns name and value pairs into a request body that writes one text element per pair, in list
// order; the lambda holds its own copy of the list, so the body stays valid after the caller's
// list is gone.
TBooksClient::TBody Values(const QList<QPair<QString, QString>>& values) {
  return [values](QXmlStreamWriter& w) {
    for (const auto& [name, value] : values) w.writeTextElement(name, value);
  };
}

}  // namespace

// One fixture, one service process and one window serve every case, and the cases lean on each
// other: the trail case creates clerk1 to clerk5, which the users case logs in as, and the rights
// case turns enforcement off again before the users case runs.
class BooksTabTest : public QObject {
  Q_OBJECT
  std::unique_ptr<TDesktopFixture> fx;
  // Owned here so StopService can end it in cleanupTestCase and in the ECDSA case, which restarts
  // the service with new settings.
  std::unique_ptr<QProcess> service;
  std::unique_ptr<TForm3> window;
  // Picked by FreePort in initTestCase and written into gc.xml; the listener, login status and
  // port-wait checks all compare against it.
  quint16 appPort = 0;

  // The books tab is found by object name on each call, so it also works after the ECDSA case
  // replaces the window.
  TBooksPage* Page() const { return Child<TBooksPage>(window.get(), "TabSheetBooks"); }
  template <typename T>
  T* Get(const char* name) const { return Child<T>(window.get(), name); }
  QString Status(const char* label) const { return Get<QLabel>(label)->text(); }
  // A disabled button fails the case with the button's name as its message, and the click is then
  // not sent.
  void Click(const char* button) {
    auto* b = Get<QPushButton>(button);
    QVERIFY2(b->isEnabled(), button);
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // A client of its own, as another program of the office would be.
  std::unique_ptr<TBooksClient> OtherClient() const {
    auto client = std::make_unique<TBooksClient>();
    client->SetServer(Page()->Server());
    return client;
  }
  // Sends an empty request through the page's logged-in client. Any reply counts as support except
  // a failure whose error begins with the empty-answer text, which is how a service without that
  // path answers; the cases use this to skip instead of fail.
  bool Supports(const QString& path) {
    const TBooksReply reply = Ask(*Page()->Client(), path);
    return reply.Ok || !reply.Error.startsWith(QStringLiteral("The service gave an empty answer"));
  }
  // Channels are merged so that, if the process ends early, readAll returns everything it printed
  // as the failure message.
  void StartService() {
    service = std::make_unique<QProcess>();
    service->setProcessChannelMode(QProcess::MergedChannels);
    service->start(kService, {"RUN"});
    QVERIFY(service->waitForStarted(kWait));
    // Waits until the port accepts or the process has ended; the check that follows tells the two
    // apart, so a crashed service fails at once instead of after the full timeout.
    QTRY_VERIFY2_WITH_TIMEOUT(PortAccepts(appPort) || service->state() == QProcess::NotRunning,
                              "the service does not listen", kWait);
    QVERIFY2(service->state() == QProcess::Running, service->readAll().constData());
  }
  // Asks the service to end, waits up to 30 s, then kills it and waits up to another 10 s; it does
  // nothing when no service was started.
  void StopService() {
    if (!service) return;
    service->terminate();
    if (!service->waitForFinished(30000)) service->kill();
    service->waitForFinished(10000);
    service.reset();
  }
  // The window reads its configuration when it is built, so any message the fixture caught during
  // that start fails the case; the main tab is then switched to the books page.
  void OpenWindow() {
    window = std::make_unique<TForm3>();
    QVERIFY2(fx->Messages.isEmpty(), qPrintable(fx->Texts().join('|')));
    window->resize(900, 600);
    window->show();
    Get<QTabWidget>("PageControl1")->setCurrentWidget(Page());
  }

 private slots:
  void initTestCase() {
    // Both programs must exist; without them the whole class is skipped, not failed.
    if (!QFileInfo(kService).isExecutable() || !QFileInfo(kSetup).isExecutable()) {
      QSKIP("QuorvaneService and QuorvaneSetup are not built in this build folder");
    }
    fx = std::make_unique<TDesktopFixture>();
    // Points the service's event log into the fixture's folder through the environment, which the
    // started process inherits.
    qputenv("QUORVANE_EVENTLOG", fx->File("events.log").toLocal8Bit());
    QString output;
    // Creates the program folder with the administrator and, through --demo, sample books; the
    // setup's output becomes the failure message.
    QVERIFY2(Run(kSetup, {"--home", fx->Home(), "--admin-user", kAdmin, "--admin-password", kAdminPassword, "--demo"},
                 &output),
             qPrintable(output));
    appPort = FreePort();
    const quint16 mgmtPort = FreePort();
    // The application and management listeners each need a port of their own, so two equal or zero
    // ports stop the run here.
    QVERIFY(appPort && mgmtPort && appPort != mgmtPort);
    fx->Write("gc.xml", QStringLiteral("<global><ACC><port>%1</port><IP>127.0.0.1</IP></ACC><Management><port>%2</port>"
                                       "<password>Books-Mgmt-1</password><IP>127.0.0.1</IP></Management></global>")
                            .arg(appPort)
                            .arg(mgmtPort)
                            .toUtf8());
    StartService();
    // QVERIFY inside StartService returns only from that helper, so the failure is checked here to
    // keep OpenWindow from running against a service that is not there.
    if (QTest::currentTestFailed()) return;
    OpenWindow();
  }

  void cleanupTestCase() {
    // The window goes first, then the service, then the fixture and its folder; the environment
    // variable is removed last.
    window.reset();
    StopService();
    fx.reset();
    qunsetenv("QUORVANE_EVENTLOG");
  }

  // The page follows gc.xml: the application port on the loopback address, the program folder's
  // certificate file.
  void TakesTheListenerFromTheConfiguration() {
    const TBooksServer server = Page()->Server();
    QCOMPARE(server.Host, QStringLiteral("127.0.0.1"));
    QCOMPARE(server.Port, appPort);
    QCOMPARE(server.CertFile, fx->File("default.cer"));
    QCOMPARE(server.EcCertFile, QString());  // setup makes the ECDSA pair but does not offer it
    QCOMPARE(BooksHost({"10.0.0.5", "127.0.0.1"}), QStringLiteral("127.0.0.1"));
    QCOMPARE(BooksHost({"0.0.0.0"}), QStringLiteral("127.0.0.1"));
    QCOMPARE(BooksHost({"10.0.0.5"}), QStringLiteral("10.0.0.5"));
    QVERIFY(!Get<QTabWidget>("BooksPages")->isEnabled());
  }

  // A service that shows another certificate than the configured one is not talked to (and a
  // missing certificate file stops the login before anything is sent).
  void RefusesAServiceWithAnotherCertificate() {
    const QString otherCert = fx->File("other.cer");
    QString output;
    QVERIFY2(Run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", fx->File("other.key"), "-out",
                             otherCert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                             "subjectAltName=IP:127.0.0.1"},
                 &output),
             qPrintable(output));
    TBooksClient client;
    TBooksServer server = Page()->Server();
    server.CertFile = otherCert;
    client.SetServer(server);
    TBooksReply reply = LogIn(client, kAdmin, kAdminPassword);
    // The refusal must mention the certificate and must leave the client logged out.
    QVERIFY(!reply.Ok);
    QVERIFY2(reply.Error.contains(QStringLiteral("certificate")), qPrintable(reply.Error));
    QVERIFY(!client.IsLoggedIn());

    // A path that does not exist fails with a read error before anything is sent.
    server.CertFile = fx->File("missing.cer");
    client.SetServer(server);
    reply = LogIn(client, kAdmin, kAdminPassword);
    QVERIFY2(reply.Error.startsWith(QStringLiteral("Cannot read the certificate file")), qPrintable(reply.Error));
  }

  void LogsInWithTheTypedPasswordAndKeepsItNowhere() {
    Get<QLineEdit>("BooksUser_txt")->setText(kAdmin);
    Get<QLineEdit>("BooksPassword_txt")->setText(QStringLiteral("wrong"));
    Click("BooksLogin_btn");
    // A wrong password: the status names the failure, the password box is emptied either way, and
    // the pages stay disabled.
    QTRY_VERIFY_WITH_TIMEOUT(Status("BooksState_lbl").startsWith(QStringLiteral("Login failed")), kWait);
    QCOMPARE(Status("BooksState_lbl"), QStringLiteral("Login failed: Invalid username or password"));
    QVERIFY(Get<QLineEdit>("BooksPassword_txt")->text().isEmpty());
    QVERIFY(!Get<QTabWidget>("BooksPages")->isEnabled());

    Get<QLineEdit>("BooksPassword_txt")->setText(kAdminPassword);
    Click("BooksLogin_btn");
    // The right password enables the pages, and the status shows the address and port from gc.xml.
    QTRY_VERIFY_WITH_TIMEOUT(Page()->Client()->IsLoggedIn(), kWait);
    QVERIFY(Get<QLineEdit>("BooksPassword_txt")->text().isEmpty());
    QVERIFY(Get<QTabWidget>("BooksPages")->isEnabled());
    QCOMPARE(Status("BooksState_lbl"), QStringLiteral("Logged in as admin at 127.0.0.1:%1.").arg(appPort));
    // The typed password must not be written into the configuration file.
    QVERIFY(!fx->Read("gc.xml").contains(kAdminPassword.toUtf8()));
    // The users page fills on its own, with each user's state and roles.
    auto* users = Get<TUsersView>("UsersView");
    // Waits until the list has arrived and the first row carries its roles; the administrator is
    // expected first, enabled and with three roles.
    QTRY_VERIFY_WITH_TIMEOUT(!users->Busy() && !users->Users().empty() && !users->Users().front().Roles.isEmpty(), kWait);
    QCOMPARE(users->Users().front().Name, kAdmin);
    QVERIFY(users->Users().front().Enabled);
    QCOMPARE(users->Users().front().Roles.size(), 3);
    // No request of the page may still be outstanding when the next case begins.
    QTRY_VERIFY_WITH_TIMEOUT(Page()->Client()->Pending() == 0, kWait);
  }

  // Entries made through the service, listed with filters, a page at a time, and exported.
  void ListsPagesAndExportsTheTrail() {
    TBooksClient& client = *Page()->Client();
    for (int i = 1; i <= 5; ++i) {
      // Five users, each logged in the trail as a /CreateUser entry by admin; the full name mixes
      // quotes, a comma and angle brackets so the CSV quoting and XML escaping below are both
      // exercised.
      const TBooksReply reply = Ask(client, "/CreateUser",
                                    Values({{"username", QStringLiteral("clerk%1").arg(i)},
                                            {"password", QStringLiteral("Clerk-pass-%1").arg(i)},
                                            {"description", "Front desk"},
                                            {"fullname", QStringLiteral("Clerk \"No. %1\", <desk>").arg(i)},
                                            {"isenabled", "1"}}));
      QVERIFY2(reply.Ok, qPrintable(reply.Error));
    }
    auto* trail = Get<TTrailView>("TrailView");
    auto* table = Get<QTableWidget>("Trail_tbl");
    // Entity user, user admin, yesterday to tomorrow, two rows a page. Only the five creations
    // above match, so the position label reads 1 to 2 of 5.
    Get<QComboBox>("TrailEntity_cmb")->setCurrentText(QStringLiteral("user"));
    Get<QLineEdit>("TrailUser_txt")->setText(kAdmin);
    Get<QCheckBox>("TrailPeriod_chk")->setChecked(true);
    Get<QDateEdit>("TrailFrom_dt")->setDate(QDate::currentDate().addDays(-1));
    Get<QDateEdit>("TrailTo_dt")->setDate(QDate::currentDate().addDays(1));
    Get<QSpinBox>("TrailRows_spn")->setValue(2);
    Click("TrailShow_btn");
    QTRY_VERIFY_WITH_TIMEOUT(!trail->Busy() && table->rowCount() > 0, kWait);
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(Status("TrailPosition_lbl"), QStringLiteral("Entries 1 to 2 of 5"));
    // Columns used: 2 user name, 4 request path, 5 entity, 7 the list of changes; the changes show
    // the new user name but never the password that was sent.
    QCOMPARE(table->item(0, 5)->text(), QStringLiteral("user"));
    QCOMPARE(table->item(0, 2)->text(), kAdmin);
    QCOMPARE(table->item(0, 4)->text(), QStringLiteral("/CreateUser"));
    QVERIFY2(table->item(0, 7)->text().contains(QStringLiteral("username: (none) -> clerk1")),
             qPrintable(table->item(0, 7)->text()));
    QVERIFY(!table->item(0, 7)->text().contains(QStringLiteral("Clerk-pass")));
    QVERIFY(!Get<QPushButton>("TrailPrevious_btn")->isEnabled());

    // Page numbers count from 0: with two rows a page, pages 0, 1 and 2 hold entries 1–2, 3–4 and
    // 5. The checks follow the clicks with no wait, so paging must not need a new answer from the
    // service.
    Click("TrailNext_btn");
    Click("TrailNext_btn");
    QCOMPARE(trail->Page(), 2);
    QCOMPARE(table->rowCount(), 1);
    QVERIFY(table->item(0, 7)->text().contains(QStringLiteral("clerk5")));
    QVERIFY(!Get<QPushButton>("TrailNext_btn")->isEnabled());
    Click("TrailPrevious_btn");
    QCOMPARE(Status("TrailPosition_lbl"), QStringLiteral("Entries 3 to 4 of 5"));

    // Filters that let nothing through.
    Get<QLineEdit>("TrailUser_txt")->setText(QStringLiteral("nobody"));
    // An unknown user name empties the table and sets the no-match status.
    Click("TrailShow_btn");
    QTRY_VERIFY_WITH_TIMEOUT(!trail->Busy() && table->rowCount() == 0, kWait);
    QCOMPARE(Status("TrailStatus_lbl"), QStringLiteral("No entries match the filters."));
    Get<QLineEdit>("TrailUser_txt")->setText(kAdmin);
    // Then the period alone excludes everything: the entries are dated today, and the range starts
    // tomorrow.
    Get<QDateEdit>("TrailFrom_dt")->setDate(QDate::currentDate().addDays(1));
    Get<QDateEdit>("TrailTo_dt")->setDate(QDate::currentDate().addDays(2));
    Click("TrailShow_btn");
    QTRY_VERIFY_WITH_TIMEOUT(!trail->Busy() && table->rowCount() == 0, kWait);

    // The export holds every entry of the filters, not only the page shown, quoted as CSV.
    Get<QDateEdit>("TrailFrom_dt")->setDate(QDate::currentDate().addDays(-1));
    // SaveAnswer is the file the fixture's save dialog hands back, so the export writes there
    // without a dialog being shown.
    fx->SaveAnswer = fx->File("trail.csv");
    QSignalSpy exported(trail, &TTrailView::Exported);
    Click("TrailExport_btn");
    QTRY_COMPARE_WITH_TIMEOUT(exported.size(), 1, kWait);
    const QList<QByteArray> lines = ReadFile(fx->SaveAnswer).split('\n');
    // Lines end in CRLF, so splitting on LF leaves a trailing CR on each line and one empty piece
    // after the last line end.
    QCOMPARE(lines.size(), 7);  // header, five entries, and the empty text after the last line end
    QVERIFY(lines[0].startsWith("\"seq\",\"at\",\"userid\",\"username\""));
    // lines[3] is the third entry, clerk3; CSV doubles the embedded quotes, so Clerk "No. 3"
    // appears as Clerk ""No. 3"".
    QVERIFY2(lines[3].contains("\"admin\"") && lines[3].contains("clerk3") &&
                 lines[3].contains("fullname: (none) -> Clerk \"\"No. 3\"\", <desk>"),
             lines[3].constData());
    QVERIFY(lines[5].endsWith("\r"));
    QVERIFY(lines[6].isEmpty());
    QVERIFY(Status("TrailStatus_lbl").startsWith(QStringLiteral("5 entries written to")));
    // The mask takes the read, write and execute bits of every class in Qt's permission flags;
    // only read and write for the owner may remain.
    QCOMPARE(QFileInfo(fx->SaveAnswer).permissions() & 0x7777,  // the owner's alone, whatever the umask
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
  }

  void RunsTheBooksCheck() {
    // Index 1 of the inner tabs is the books check; the label reads Checking until the answer
    // arrives, and a clean result lists no findings.
    Get<QTabWidget>("BooksPages")->setCurrentIndex(1);
    Click("CheckRun_btn");
    QTRY_VERIFY_WITH_TIMEOUT(!Status("CheckResult_lbl").startsWith(QStringLiteral("Checking")), kWait);
    QVERIFY2(Status("CheckResult_lbl").startsWith(QStringLiteral("The books are in order (checked ")),
             qPrintable(Status("CheckResult_lbl")));
    QCOMPARE(Get<QTableWidget>("Findings_tbl")->rowCount(), 0);
  }

  void SetsAndLiftsThePeriodLock() {
    // Skipped when the service answers /GetPeriodLock with an empty answer, as Supports tells.
    if (!Supports("/GetPeriodLock")) QSKIP("this service has no period lock");
    auto* lock = Get<TPeriodLockView>("PeriodLockView");
    // Waits out the load that started at login, then reloads so the state shown comes from the
    // service as it is now.
    QTRY_VERIFY_WITH_TIMEOUT(!lock->Busy(), kWait);
    lock->Reload();
    QTRY_VERIFY_WITH_TIMEOUT(!lock->Busy(), kWait);
    QCOMPARE(Status("LockState_lbl"), QStringLiteral("The books are not locked."));
    Get<QDateEdit>("LockDate_dt")->setDate(QDate(2020, 1, 31));
    // Locking asks exactly one question through the fixture, which answers it, before the request
    // goes out; the saved date is read back straight from the service.
    fx->Messages.clear();
    Click("Lock_btn");
    QCOMPARE(fx->Messages.size(), 1);
    QCOMPARE(fx->Messages[0].Text, QStringLiteral("Lock the books through 2020-01-31?"));
    QTRY_COMPARE_WITH_TIMEOUT(Status("LockState_lbl"), QStringLiteral("The books are locked through 2020-01-31."), kWait);
    QCOMPARE(Ask(*Page()->Client(), "/GetPeriodLock").Root.Value("lockedthrough"), QStringLiteral("2020-01-31"));

    // Unlock is only enabled while a lock is in place; once the lock is lifted, the service
    // reports an empty date.
    QTRY_VERIFY_WITH_TIMEOUT(Get<QPushButton>("Unlock_btn")->isEnabled(), kWait);
    Click("Unlock_btn");
    QTRY_COMPARE_WITH_TIMEOUT(Status("LockState_lbl"), QStringLiteral("The books are not locked."), kWait);
    QCOMPARE(Ask(*Page()->Client(), "/GetPeriodLock").Root.Value("lockedthrough"), QString());
  }

  // The grid of roles by operations; a change that would shut every administrator out is refused
  // by the service, the refusal is shown and nothing changes.
  void EditsRightsAndShowsTheLockOutRefusal() {
    if (!Supports("/GetRoleRights")) QSKIP("this service has no operation rights");
    auto* rights = Get<TRightsView>("RightsView");
    // Three columns, one per role, the first being Administrator, and one row per operation that
    // RightsOperations lists.
    QTRY_VERIFY_WITH_TIMEOUT(!rights->Busy() && Get<QTableWidget>("Rights_tbl")->columnCount() == 3, kWait);
    QVERIFY(Get<QPushButton>("RightsApply_btn")->isEnabled());  // the grid as filled at login can be applied
    QCOMPARE(Get<QTableWidget>("Rights_tbl")->horizontalHeaderItem(0)->text(), QStringLiteral("Administrator"));
    QCOMPARE(Get<QTableWidget>("Rights_tbl")->rowCount(), RightsOperations().size());
    QVERIFY(!rights->Enforced());

    // Every role may run everything at first; enforcing once no role may change rights: refused.
    QVERIFY(rights->Granted("Clerk", "/UpdateRoleRights"));
    // Clears every right of every role and then turns enforcement on; the service refuses, the
    // refusal text is shown, and the service still reports enforcement as 0.
    for (const char* role : {"Administrator", "Accountant", "Clerk"}) {
      for (const QString& op : RightsOperations()) rights->Grant(role, op, false);
    }
    rights->SetEnforced(true);
    Click("RightsApply_btn");
    QTRY_VERIFY_WITH_TIMEOUT(!rights->Busy(), kWait);
    QCOMPARE(Status("RightsStatus_lbl"),
             QStringLiteral("The service refused the change: This change would leave no one able to change rights"));
    QCOMPARE(Ask(*Page()->Client(), "/GetRoleRights").Root.Value("enforced"), QStringLiteral("0"));

    // Granting the administrators everything and the clerks the trail only, then enforcing: saved.
    for (const QString& op : RightsOperations()) rights->Grant("Administrator", op, true);
    rights->Grant("Clerk", "/GetAuditTrail", true);
    Click("RightsApply_btn");
    QTRY_COMPARE_WITH_TIMEOUT(Status("RightsStatus_lbl"), QStringLiteral("The rights are saved."), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!rights->Busy(), kWait);
    QVERIFY(rights->Enforced());
    QVERIFY(rights->Granted("Clerk", "/GetAuditTrail"));
    QVERIFY(!rights->Granted("Clerk", "/CheckBooks"));
    QVERIFY(rights->Granted("Administrator", "/UpdateRoleRights"));

    // Enforcement goes off again, so the cases that follow run against a service that does not
    // check rights.
    rights->SetEnforced(false);
    Click("RightsApply_btn");
    QTRY_VERIFY_WITH_TIMEOUT(!rights->Busy() && !rights->Enforced(), kWait);
    QCOMPARE(Ask(*Page()->Client(), "/GetRoleRights").Root.Value("enforced"), QStringLiteral("0"));
  }

  // Shutting clerk1's account ends his open session at once; enabling lets him in again; a reset
  // password ends his sessions and replaces the old one.
  void DisablesEnablesAndResetsAUser() {
    if (!Supports("/SetUserEnabled")) QSKIP("this service cannot disable users");
    // clerk1 logs in through a separate client and proves its session works before the
    // administrator acts on the account.
    auto clerk = OtherClient();
    QVERIFY(LogIn(*clerk, "clerk1", "Clerk-pass-1").Ok);
    QVERIFY(Ask(*clerk, "/GetChartOfAccounts").Ok);

    auto* users = Get<TUsersView>("UsersView");
    Get<QTabWidget>("BooksPages")->setCurrentWidget(users);
    QTRY_VERIFY_WITH_TIMEOUT(!users->Busy(), kWait);
    Click("UsersReload_btn");
    // Waits until the list has reloaded and clerk1 can be selected; Enable is disabled while the
    // selected user is enabled.
    QTRY_VERIFY_WITH_TIMEOUT(!users->Busy() && users->SelectUser("clerk1"), kWait);
    QVERIFY(!Get<QPushButton>("UserEnable_btn")->isEnabled());
    fx->Messages.clear();
    // Disabling asks one question, which the fixture answers, before the request is sent.
    Click("UserDisable_btn");
    QCOMPARE(fx->Messages.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(Status("UsersStatus_lbl"), QStringLiteral("clerk1 is disabled."), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!users->Busy(), kWait);
    // Reads a user's enabled flag from the loaded list; a name not in the list counts as enabled,
    // so a missing clerk1 fails the check below.
    const auto state = [users](const QString& name) {
      for (const TUserRow& u : users->Users()) {
        if (u.Name == name) return u.Enabled;
      }
      return true;
    };
    QVERIFY(!state("clerk1"));
    // The clerk's open session ended when the account was disabled: the next call is refused, the
    // client drops its session, and a new login names the disabled account.
    const TBooksReply ended = Ask(*clerk, "/GetChartOfAccounts");
    QCOMPARE(ended.Error, QStringLiteral("Not Authorized"));
    QVERIFY(!clerk->IsLoggedIn());
    QCOMPARE(LogIn(*clerk, "clerk1", "Clerk-pass-1").Error, QStringLiteral("Account is disabled"));

    QVERIFY(users->SelectUser("clerk1"));
    Click("UserEnable_btn");
    QTRY_COMPARE_WITH_TIMEOUT(Status("UsersStatus_lbl"), QStringLiteral("clerk1 is enabled."), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!users->Busy() && state("clerk1"), kWait);
    QVERIFY(LogIn(*clerk, "clerk1", "Clerk-pass-1").Ok);

    QVERIFY(users->SelectUser("clerk1"));
    // PasswordAnswer is what the fixture's password dialog returns, and PasswordsAskedFor records
    // each user name the dialog was opened for.
    fx->PasswordAnswer = QStringLiteral("Fresh-pass-9");
    Click("UserReset_btn");
    QCOMPARE(fx->PasswordsAskedFor, QStringList{"clerk1"});
    QTRY_VERIFY_WITH_TIMEOUT(Status("UsersStatus_lbl").startsWith(QStringLiteral("The password of clerk1 is reset")), kWait);
    // The reset ended the clerk's session and replaced the password: the old one is refused and
    // the new one logs in.
    QCOMPARE(Ask(*clerk, "/GetChartOfAccounts").Error, QStringLiteral("Not Authorized"));
    QCOMPARE(LogIn(*clerk, "clerk1", "Clerk-pass-1").Error, QStringLiteral("Invalid username or password"));
    QVERIFY(LogIn(*clerk, "clerk1", "Fresh-pass-9").Ok);

    // The last enabled administrator cannot be shut out.
    QTRY_VERIFY_WITH_TIMEOUT(!users->Busy(), kWait);
    // Disables every listed user except admin through direct requests, so admin is left as the
    // only enabled account the service knows of.
    for (const TUserRow& u : users->Users()) {
      if (u.Name == kAdmin) continue;
      QVERIFY(Ask(*Page()->Client(), "/SetUserEnabled", Values({{"userid", u.Id}, {"isenabled", "0"}})).Ok);
    }
    Click("UsersReload_btn");
    QTRY_VERIFY_WITH_TIMEOUT(!users->Busy() && users->SelectUser(kAdmin), kWait);
    Click("UserDisable_btn");
    QTRY_COMPARE_WITH_TIMEOUT(Status("UsersStatus_lbl"),
                              QStringLiteral("The service refused: This change would leave no enabled administrator"), kWait);
    // The refusal leaves the administrator's own session open.
    QVERIFY(Page()->Client()->IsLoggedIn());
  }

  // The dialog of a reset: the password is never shown and must be typed the same twice.
  void ThePasswordDialogWantsTheSamePasswordTwice() {
    // Built alone, without the window, because it takes only the user's name.
    TPasswordDialog dialog(QStringLiteral("clerk2"));
    auto* first = Child<QLineEdit>(&dialog, "NewPassword_txt");
    auto* second = Child<QLineEdit>(&dialog, "ConfirmPassword_txt");
    QCOMPARE(first->echoMode(), QLineEdit::Password);
    QCOMPARE(second->echoMode(), QLineEdit::Password);
    auto* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    // OK stays disabled while both boxes are empty or differ by even one character; a mismatch
    // shows the hint, and once they match Password() returns the typed text.
    QVERIFY(!ok->isEnabled());
    first->setText(QStringLiteral("Abc-123"));
    second->setText(QStringLiteral("Abc-124"));
    QVERIFY(!ok->isEnabled());
    QCOMPARE(Child<QLabel>(&dialog, "PasswordHint_lbl")->text(), QStringLiteral("The passwords do not match."));
    second->setText(QStringLiteral("Abc-123"));
    QVERIFY(ok->isEnabled());
    QCOMPARE(dialog.Password(), QStringLiteral("Abc-123"));
  }

  // Logging out forgets the session and empties the pages.
  void LogsOut() {
    // Logging out happens at once, with no wait: the session is gone, the pages are disabled and
    // the trail table is emptied.
    Click("BooksLogout_btn");
    QVERIFY(!Page()->Client()->IsLoggedIn());
    QVERIFY(!Get<QTabWidget>("BooksPages")->isEnabled());
    QCOMPARE(Get<QTableWidget>("Trail_tbl")->rowCount(), 0);
    QCOMPARE(Status("BooksState_lbl"), QStringLiteral("Logged out."));
  }

  // Once quorvane.conf offers the ECDSA pair, the service shows it to this desktop, which then
  // trusts it beside gc.xml's certificate; a client that knows only gc.xml's refuses it.
  void TrustsTheEcdsaCertificateTheSettingsOffer() {
    // The window and service are closed so the appended settings are read on the next start.
    window.reset();
    StopService();
    QFile conf(fx->File("quorvane.conf"));
    QVERIFY(conf.open(QIODevice::Append));
    // Appends two settings naming the ECDSA certificate and key by file name.
    conf.write("ec_cert=default-ec.cer\nec_key=default-ec.key\n");
    conf.close();
    StartService();
    // OpenWindow fails on any caught message, so the questions from earlier cases are cleared
    // first.
    fx->Messages.clear();  // the questions asked by the cases before
    OpenWindow();
    QCOMPARE(Page()->Server().EcCertFile, fx->File("default-ec.cer"));
    TBooksClient client;
    client.SetServer(Page()->Server());
    // A client holding both certificates logs in.
    QVERIFY2(LogIn(client, kAdmin, kAdminPassword).Ok, "the desktop refuses the ECDSA certificate");

    TBooksServer rsaOnly = Page()->Server();
    // With only the RSA certificate pinned, the same login is refused and the error mentions the
    // certificate.
    rsaOnly.EcCertFile.clear();
    TBooksClient rsaClient;
    rsaClient.SetServer(rsaOnly);
    const TBooksReply reply = LogIn(rsaClient, kAdmin, kAdminPassword);
    QVERIFY(!reply.Ok);
    QVERIFY2(reply.Error.contains(QStringLiteral("certificate")), qPrintable(reply.Error));
  }
};

// Creates the application object, runs the private slots in the order they are declared, and exits
// with the count of failures.
QTEST_MAIN(BooksTabTest)
#include "BooksTabTest.moc"
