// The service tab over the real service control layer in a temporary control folder: the display
// of every state, the links, the questions and failure messages with their reasons, the hints, the
// users label and the control calls, with a small stand-in service program registered under the
// service's name.
#include <QLabel>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <memory>
#include <unistd.h>

#include "desktop/ServicePage.h"
#include "desktop/Widgets.h"
#include "platform/ServiceControl.h"
#include "tests/desktop/DesktopFixture.h"

using namespace qv::desktop;
using qv::desktop::test::Child;
using qv::desktop::test::TDesktopFixture;
using qv::scm::State;

namespace {

const std::string kName = "QuorvaneServer";
const QColor kGreen(0, 128, 0);
const QColor kOrange(0xC0, 0x60, 0x00);

struct TLinks {
  bool Start, Stop, Pause, Resume;
};

void RegisterFakeService(const std::string& program = FAKE_SERVICE) {
  qv::scm::TRegistration reg;
  reg.Name = kName;
  reg.DisplayName = "QuorvaneService";
  reg.Program = program;
  qv::scm::Install(reg);
}

// The page and its controls, found by their names.
struct TTab {
  TServicePage Page;
  QLabel* Status = Child<QLabel>(&Page, "status_lbl");
  QLabel* Hint = Child<QLabel>(&Page, "StatusHint_lbl");
  QLabel* Users = Child<QLabel>(&Page, "TotalPorts_lbl");
  QLabel* Unknown = Child<QLabel>(&Page, "StatusUnknown");
  QLabel* Running = Child<QLabel>(&Page, "StatusRunning");
  QLabel* Stopped = Child<QLabel>(&Page, "StatusStoped");
  QLabel* Paused = Child<QLabel>(&Page, "ServicePaused");
  TLinkLabel* Start = Child<TLinkLabel>(&Page, "StartService_lbl");
  TLinkLabel* Stop = Child<TLinkLabel>(&Page, "StopService_lbl");
  TLinkLabel* Pause = Child<TLinkLabel>(&Page, "PauseService_lbl");
  TLinkLabel* Resume = Child<TLinkLabel>(&Page, "ResumeService_lbl");
  TLinkLabel* Uninstall = Child<TLinkLabel>(&Page, "UninstallService_lbl");
  TLinkLabel* Install = Child<TLinkLabel>(&Page, "InstallService_lbl");
  QTimer* Timer2 = Child<QTimer>(&Page, "Timer2");

  QWidget* VisiblePicture() const {
    QWidget* shown = nullptr;
    for (QLabel* p : {Unknown, Running, Stopped, Paused}) {
      if (p->isVisibleTo(&Page)) {
        if (shown) return nullptr;  // more than one
        shown = p;
      }
    }
    return shown;
  }
  QColor LabelColour() const { return Status->palette().color(QPalette::WindowText); }
  bool HintShown() const { return Hint->isVisibleTo(&Page); }
};

}  // namespace

class ServiceTabTest : public QObject {
  Q_OBJECT
  std::unique_ptr<TDesktopFixture> fx;
  std::unique_ptr<TTab> tab;

  void CheckLinks(const TLinks& links) const {
    QCOMPARE(tab->Start->isEnabled(), links.Start);
    QCOMPARE(tab->Stop->isEnabled(), links.Stop);
    QCOMPARE(tab->Pause->isEnabled(), links.Pause);
    QCOMPARE(tab->Resume->isEnabled(), links.Resume);
    QVERIFY(!tab->Uninstall->isEnabled());
    QVERIFY(!tab->Install->isEnabled());
  }

  // Waits (refreshing as Timer2 would) until the tab shows text.
  bool WaitForDisplay(const QString& text) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
      tab->Page.RefreshServiceState();
      if (tab->Status->text() == text) return true;
      QTest::qWait(50);
    }
    return false;
  }

  void StopFakeService() const {
    // Only the stand-in program; in DisplayStates the test process itself stands for the service.
    const auto status = qv::scm::QueryStatus(kName);
    if (status && status->Pid > 0 && status->Pid != ::getpid() && status->Current != State::Stopped) {
      ::kill(status->Pid, SIGTERM);
      // It publishes "stopped" as its last act; the control folder may go only after that.
      QTRY_COMPARE_WITH_TIMEOUT(qv::scm::QueryStatus(kName)->Current, State::Stopped, 5000);
    }
  }

 private slots:
  void init() {
    fx = std::make_unique<TDesktopFixture>();
    tab = std::make_unique<TTab>();
    tab->Page.show();
  }
  void cleanup() {
    StopFakeService();
    tab.reset();
    fx.reset();
    qunsetenv("FAKE_SERVICE_HOLD");
  }

  void CreationState() {
    QCOMPARE(tab->Status->text(), QStringLiteral("Stopped"));
    QCOMPARE(tab->Status->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    QCOMPARE(tab->VisiblePicture(), tab->Unknown);
    QVERIFY(!tab->HintShown());
    const std::pair<TLinkLabel*, const char*> links[] = {
        {tab->Start, "Start Service"},         {tab->Stop, "Stop Service"},
        {tab->Pause, "Pause Service"},         {tab->Resume, "Resume Service"},
        {tab->Uninstall, "Uninstall Service"}, {tab->Install, "Reinstall Service"},
    };
    for (const auto& [link, text] : links) {
      QCOMPARE(link->text(), QString::fromLatin1(text));
      QVERIFY(link->isEnabled());
      QVERIFY(link->font().underline());
      QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
      QCOMPARE(link->palette().color(QPalette::Active, QPalette::WindowText), QColor(Qt::darkBlue));
    }
    QCOMPARE(tab->Users->text(), QStringLiteral("? users are connected"));
    QVERIFY(tab->Timer2->isActive());
    QCOMPARE(tab->Timer2->interval(), 5000);
  }

  // The unknown state says why: no control folder at all, or no registration in it.
  void UnknownStateShowsWhy_data() {
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("hint");
    QTest::newRow("no control folder") << false << "No service is registered on this machine";
    QTest::newRow("not registered") << true << "The service QuorvaneServer is not registered";
  }
  void UnknownStateShowsWhy() {
    QFETCH(bool, folder);
    QFETCH(QString, hint);
    if (!folder) qputenv("QUORVANE_SCM_DIR", (fx->File("no-such-folder") + "/scm").toLocal8Bit());
    tab->Page.OpenServiceControl("QuorvaneServer");
    QCOMPARE(tab->Status->text(), QStringLiteral("Failed to get Quorvane service status"));
    QCOMPARE(tab->LabelColour(), QColor(Qt::black));
    QCOMPARE(tab->VisiblePicture(), tab->Unknown);
    CheckLinks({false, false, false, false});
    QVERIFY(tab->HintShown());
    QVERIFY2(tab->Hint->text().startsWith(hint), qPrintable(tab->Hint->text()));
    QVERIFY(tab->Hint->text().contains(QString::fromStdString(qv::scm::Folder())));
    QTest::mouseClick(tab->Start, Qt::LeftButton);  // a disabled link does not react
    QVERIFY(fx->Messages.isEmpty());
  }

  // Installed only after the tab opened the manager: it keeps showing Unknown, since nothing is
  // opened again.
  void InstalledLaterStaysUnknown() {
    tab->Page.OpenServiceControl("QuorvaneServer");
    RegisterFakeService();
    tab->Page.RefreshServiceState();
    QCOMPARE(tab->Status->text(), QStringLiteral("Failed to get Quorvane service status"));
  }

  // Without access to the control folder every control fails with its message and the reason.
  void NoAccessToTheManager() {
    fx->Write("not-a-folder", "x");  // a file where the folder would have to be made: not writable
    qputenv("QUORVANE_SCM_DIR", (fx->File("not-a-folder") + "/scm").toLocal8Bit());
    tab->Page.OpenServiceControl("QuorvaneServer");
    QVERIFY(!tab->Page.Handles().ScmOpen());
    QCOMPARE(tab->Status->text(), QStringLiteral("Failed to get Quorvane service status"));
    CheckLinks({false, false, false, false});
    tab->Page.StartService_lblClick();
    QCOMPARE(fx->Messages.size(), 2);
    QCOMPARE(fx->Messages[0].Caption, QStringLiteral("Confirmation"));
    QCOMPARE(fx->Messages[1].Caption, QStringLiteral("Error"));
    QVERIFY(fx->Messages[1].Text.startsWith("Failed to start service.\n\nThis user may not change the service control folder "));
    QCOMPARE(fx->Messages[1].Icon, QMessageBox::Critical);
    QCOMPARE(fx->Messages[1].Owner, nullptr);
  }

  // Each state of the service, as the record folder publishes it.
  void DisplayStates() {
    RegisterFakeService();
    tab->Page.OpenServiceControl("QuorvaneServer");
    QCOMPARE(tab->Status->text(), QStringLiteral("Quorvane Service is Stopped"));  // no record: stopped
    struct Row {
      State Published;
      const char* Text;
      QColor Colour;
      QLabel* TTab::*Picture;
      TLinks Links;
    };
    const Row rows[] = {
        {State::Running, "Quorvane Service is Running", kGreen, &TTab::Running, {false, true, true, false}},
        {State::Paused, "Quorvane Service is Paused", kOrange, &TTab::Paused, {false, true, false, true}},
        {State::StartPending, "Quorvane Service is Starting", QColor(Qt::yellow), &TTab::Paused,
         {false, false, false, false}},
        {State::Running, "Quorvane Service is Running", kGreen, &TTab::Running, {false, true, true, false}},
        {State::StopPending, "Quorvane Service is Stoping", QColor(Qt::yellow), &TTab::Paused,
         {false, false, false, false}},
        {State::Stopped, "Quorvane Service is Stopped", QColor(Qt::red), &TTab::Stopped, {true, false, false, false}},
    };
    for (const Row& row : rows) {
      qv::scm::PublishState(kName, row.Published);  // this test process stands for the service
      tab->Page.RefreshServiceState();
      QCOMPARE(tab->Status->text(), QString::fromLatin1(row.Text));
      QCOMPARE(tab->LabelColour(), row.Colour);
      QCOMPARE(tab->VisiblePicture(), (*tab).*row.Picture);
      QVERIFY(!tab->HintShown());
      CheckLinks(row.Links);
    }
    // Pause and continue pending leave the display as it was.
    qv::scm::PublishState(kName, State::Running);
    tab->Page.RefreshServiceState();
    for (State pending : {State::PausePending, State::ContinuePending}) {
      qv::scm::PublishState(kName, pending);
      tab->Page.RefreshServiceState();
      QCOMPARE(tab->Status->text(), QStringLiteral("Quorvane Service is Running"));
      QCOMPARE(tab->VisiblePicture(), tab->Running);
      CheckLinks({false, true, true, false});
    }
    QVERIFY(fx->Messages.isEmpty());
  }

  // A stopped service serves nobody: the users label says so instead of keeping the last count.
  void StoppedServiceHasNoUsers() {
    RegisterFakeService();
    tab->Page.OpenServiceControl("QuorvaneServer");
    qv::scm::PublishState(kName, State::Running);
    tab->Page.RefreshServiceState();
    tab->Page.ShowUsersStatus("200 7");
    QCOMPARE(tab->Users->text(), QStringLiteral("7 users are connected"));
    qv::scm::PublishState(kName, State::Stopped);
    tab->Page.RefreshServiceState();
    QCOMPARE(tab->Users->text(), QStringLiteral("0 users are connected"));
  }

  void TimerTickShowsTheNewState() {
    RegisterFakeService();
    tab->Page.OpenServiceControl("QuorvaneServer");
    qv::scm::PublishState(kName, State::Running);
    QCOMPARE(tab->Status->text(), QStringLiteral("Quorvane Service is Stopped"));
    QTRY_COMPARE_WITH_TIMEOUT(tab->Status->text(), QStringLiteral("Quorvane Service is Running"), 7000);
  }

  // Start, pause, resume and stop a registered program through the links.
  void ControlLinksDriveTheService() {
    RegisterFakeService();
    tab->Page.OpenServiceControl("QuorvaneServer");
    struct Step {
      TLinkLabel* TTab::*Link;
      const char* Question;
      const char* Shown;
    };
    const Step steps[] = {
        {&TTab::Start, "Are you sure you want to start Quorvane Service?", "Quorvane Service is Running"},
        {&TTab::Pause, "Are you sure you want to pause Quorvane Service?", "Quorvane Service is Paused"},
        {&TTab::Resume, "Are you sure you want to resume Quorvane Service?", "Quorvane Service is Running"},
        {&TTab::Stop, "Are you sure you want to stop Quorvane Service?", "Quorvane Service is Stopped"},
    };
    for (const Step& step : steps) {
      fx->Messages.clear();
      TLinkLabel* link = (*tab).*step.Link;
      QVERIFY2(link->isEnabled(), step.Question);
      QTest::mouseClick(link, Qt::LeftButton);
      QCOMPARE(fx->Messages.size(), 1);
      QCOMPARE(fx->Messages[0].Caption, QStringLiteral("Confirmation"));
      QCOMPARE(fx->Messages[0].Text, QString::fromLatin1(step.Question));
      QCOMPARE(fx->Messages[0].Icon, QMessageBox::Question);
      QCOMPARE(fx->Messages[0].Buttons, QMessageBox::Yes | QMessageBox::No);
      QCOMPARE(fx->Messages[0].Owner, nullptr);
      QVERIFY2(WaitForDisplay(QString::fromLatin1(step.Shown)), step.Shown);
    }
    QVERIFY(!tab->HintShown());  // an ordinary stop is no failed start
  }

  void AnsweringNoChangesNothing() {
    RegisterFakeService();
    tab->Page.OpenServiceControl("QuorvaneServer");
    fx->Answer = QMessageBox::No;
    tab->Page.StartService_lblClick();
    QCOMPARE(fx->Messages.size(), 1);
    tab->Page.RefreshServiceState();
    QCOMPARE(tab->Status->text(), QStringLiteral("Quorvane Service is Stopped"));
    QVERIFY(!qv::scm::QueryStatus(kName)->Pid);
  }

  // Each failure message names its reason on a line of its own.
  void FailedControlsSayWhy() {
    RegisterFakeService();
    tab->Page.OpenServiceControl("QuorvaneServer");
    // Nothing runs: stop, pause and resume fail.
    tab->Page.StopService_lblClick();
    tab->Page.PauseService_lblClick();
    tab->Page.ResumeService_lblClick();
    QCOMPARE(fx->Texts(), (QStringList{"Are you sure you want to stop Quorvane Service?",
                                       "Failed to stop service.\n\nThe service is not running.",
                                       "Are you sure you want to pause Quorvane Service?",
                                       "Failed to pause service.\n\nThe service is not running.",
                                       "Are you sure you want to resume Quorvane Service?",
                                       "Failed to resume service.\n\nThe service is not running."}));
    for (int i = 1; i < fx->Messages.size(); i += 2) {
      QCOMPARE(fx->Messages[i].Caption, QStringLiteral("Error"));
      QCOMPARE(fx->Messages[i].Icon, QMessageBox::Critical);
      QCOMPARE(fx->Messages[i].Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
    // Starting what already runs fails too.
    tab->Page.StartService_lblClick();
    QVERIFY(WaitForDisplay("Quorvane Service is Running"));
    fx->Messages.clear();
    tab->Page.StartService_lblClick();
    QCOMPARE(fx->Texts(), (QStringList{"Are you sure you want to start Quorvane Service?",
                                       "Failed to start service.\n\nThe service is already running."}));
  }

  // A registered program that is not there cannot start, and the message names it.
  void MissingProgramIsNamed() {
    RegisterFakeService(fx->File("no-such-program").toStdString());
    tab->Page.OpenServiceControl("QuorvaneServer");
    tab->Page.StartService_lblClick();
    QCOMPARE(fx->Messages.size(), 2);
    QCOMPARE(fx->Messages[1].Text, "Failed to start service.\n\nThe service program " + fx->File("no-such-program") +
                                       " is missing or cannot be run.");
  }

  // A start that ends without the service running points to the log.
  void StartThatEndsPointsToTheLog() {
    qputenv("FAKE_SERVICE_HOLD", "fail");
    RegisterFakeService();
    tab->Page.OpenServiceControl("QuorvaneServer");
    tab->Page.StartService_lblClick();
    QCOMPARE(fx->Messages.size(), 1);  // the call itself succeeded
    QTRY_VERIFY(!qv::scm::QueryStatus(kName)->Pid);
    tab->Page.RefreshServiceState();
    QCOMPARE(tab->Status->text(), QStringLiteral("Quorvane Service is Stopped"));
    QVERIFY(tab->HintShown());
    QCOMPARE(tab->Hint->text(), QStringLiteral("The service stopped while starting: the Log tab shows why."));
    // It stays until the service is seen in another state.
    tab->Page.RefreshServiceState();
    QVERIFY(tab->HintShown());
    qunsetenv("FAKE_SERVICE_HOLD");
    tab->Page.StartService_lblClick();
    QVERIFY(WaitForDisplay("Quorvane Service is Running"));
    QVERIFY(!tab->HintShown());
  }

  void PausePendingKeepsTheDisplay() {
    qputenv("FAKE_SERVICE_HOLD", "pause");
    RegisterFakeService();
    tab->Page.OpenServiceControl("QuorvaneServer");
    tab->Page.StartService_lblClick();
    QVERIFY(WaitForDisplay("Quorvane Service is Running"));
    tab->Page.PauseService_lblClick();
    QTRY_COMPARE(qv::scm::QueryStatus(kName)->Current, State::PausePending);
    tab->Page.RefreshServiceState();
    QCOMPARE(tab->Status->text(), QStringLiteral("Quorvane Service is Running"));
    QCOMPARE(tab->VisiblePicture(), tab->Running);
  }
};

QTEST_MAIN(ServiceTabTest)
#include "ServiceTabTest.moc"
