// The service tab over the real service control layer in a temporary control folder: the display
// of every state, the links, the questions and failure messages, and the control calls, with a
// small stand-in service program registered under the service's name.
#include <QLabel>
#include <QStackedLayout>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <unistd.h>
#include <memory>

#include "desktop/ServicePage.h"
#include "desktop/Widgets.h"
#include "platform/ServiceControl.h"
#include "tests/desktop/DesktopFixture.h"

using namespace qv::desktop;
using qv::desktop::test::TDesktopFixture;
using qv::scm::State;

namespace {

const std::string kName = "QuorvaneServer";

struct TLinks {
  bool Start, Stop, Pause, Resume;
};

void RegisterFakeService() {
  qv::scm::Registration reg;
  reg.Name = kName;
  reg.DisplayName = "QuorvaneService";
  reg.Program = FAKE_SERVICE;
  qv::scm::Install(reg);
}

}  // namespace

class ServiceTabTest : public QObject {
  Q_OBJECT
  std::unique_ptr<TDesktopFixture> fx;
  std::unique_ptr<TServicePage> page;

  QWidget* VisiblePicture() const {
    QWidget* shown = nullptr;
    for (QLabel* p : {page->StatusUnknown, page->StatusRunning, page->StatusStoped, page->ServicePaused}) {
      if (p->isVisibleTo(page.get())) {
        if (shown) return nullptr;  // more than one
        shown = p;
      }
    }
    return shown;
  }

  void CheckLinks(const TLinks& links) const {
    QCOMPARE(page->StartService_lbl->isEnabled(), links.Start);
    QCOMPARE(page->StopService_lbl->isEnabled(), links.Stop);
    QCOMPARE(page->PauseService_lbl->isEnabled(), links.Pause);
    QCOMPARE(page->ResumeService_lbl->isEnabled(), links.Resume);
    QVERIFY(!page->UninstallService_lbl->isEnabled());
    QVERIFY(!page->InstallService_lbl->isEnabled());
  }

  QColor LabelColour() const { return page->status_lbl->palette().color(QPalette::WindowText); }

  // Waits (refreshing as Timer2 would) until the tab shows text.
  bool WaitForDisplay(const QString& text) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
      page->RefreshServiceState();
      if (page->status_lbl->text() == text) return true;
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
    page = std::make_unique<TServicePage>();
    page->show();
  }
  void cleanup() {
    StopFakeService();
    page.reset();
    fx.reset();
    qunsetenv("FAKE_SERVICE_HOLD");
  }

  void CreationState() {
    QCOMPARE(page->status_lbl->text(), QStringLiteral("Stopped"));
    QCOMPARE(page->status_lbl->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    QCOMPARE(VisiblePicture(), page->StatusUnknown);
    for (TLinkLabel* link : {page->StartService_lbl, page->StopService_lbl, page->PauseService_lbl,
                             page->ResumeService_lbl, page->UninstallService_lbl, page->InstallService_lbl}) {
      QVERIFY(link->isEnabled());
      QVERIFY(link->font().underline());
      QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
      QCOMPARE(link->palette().color(QPalette::Active, QPalette::WindowText), QColor(Qt::darkBlue));
    }
    QCOMPARE(page->TotalPorts_lbl->text(), QStringLiteral("? users are connected"));
    QVERIFY(page->Timer2->isActive());
    QCOMPARE(page->Timer2->interval(), 5000);
    QCOMPARE(page->StartService_lbl->text(), QStringLiteral("Start Service"));
    QCOMPARE(page->StopService_lbl->text(), QStringLiteral("Stop Service"));
    QCOMPARE(page->PauseService_lbl->text(), QStringLiteral("Pause Service"));
    QCOMPARE(page->ResumeService_lbl->text(), QStringLiteral("Resume Service"));
    QCOMPARE(page->UninstallService_lbl->text(), QStringLiteral("Uninstall Service"));
    QCOMPARE(page->InstallService_lbl->text(), QStringLiteral("Reinstall Service"));
  }

  void NotInstalledShowsUnknown() {
    page->OpenServiceControl("QuorvaneServer");
    QCOMPARE(page->status_lbl->text(), QStringLiteral("Failed to get Quorvane service status"));
    QCOMPARE(LabelColour(), QColor(Qt::black));
    QCOMPARE(VisiblePicture(), page->StatusUnknown);
    CheckLinks({false, false, false, false});
    QVERIFY(!page->StartService_lbl->isEnabled());
    QTest::mouseClick(page->StartService_lbl, Qt::LeftButton);  // a disabled link does not react
    QVERIFY(fx->Messages.isEmpty());
    // Installed later: the tab keeps showing Unknown, since nothing is opened again.
    RegisterFakeService();
    page->RefreshServiceState();
    QCOMPARE(page->status_lbl->text(), QStringLiteral("Failed to get Quorvane service status"));
  }

  // Without access to the control folder every control fails with its message.
  void NoAccessToTheManager() {
    fx->Write("not-a-folder", "x");
    qputenv("QUORVANE_SCM_DIR", (fx->File("not-a-folder") + "/scm").toLocal8Bit());
    page->OpenServiceControl("QuorvaneServer");
    QVERIFY(!page->Control().ScmOpen());
    QCOMPARE(page->status_lbl->text(), QStringLiteral("Failed to get Quorvane service status"));
    CheckLinks({false, false, false, false});
    page->StartService_lblClick();
    QCOMPARE(fx->Messages.size(), 2);
    QCOMPARE(fx->Messages[0].Caption, QStringLiteral("Confirmation"));
    QCOMPARE(fx->Messages[1].Caption, QStringLiteral("Error"));
    QCOMPARE(fx->Messages[1].Text, QStringLiteral("Failed to start service."));
    QCOMPARE(fx->Messages[1].Icon, QMessageBox::Critical);
    QCOMPARE(fx->Messages[1].Owner, nullptr);
  }

  // Each state of the service, as the record folder publishes it.
  void DisplayStates() {
    RegisterFakeService();
    page->OpenServiceControl("QuorvaneServer");
    QCOMPARE(page->status_lbl->text(), QStringLiteral("Quorvane Service is Stopped"));  // no record: stopped
    struct Row {
      State Published;
      const char* Text;
      QColor Colour;
      QLabel* TServicePage::*Picture;
      TLinks Links;
    };
    const Row rows[] = {
        {State::Running, "Quorvane Service is Running", QColor(0, 128, 0), &TServicePage::StatusRunning,
         {false, true, true, false}},
        // Paused and Stopping keep the colour of the state shown before them.
        {State::Paused, "Quorvane Service is Paused", QColor(0, 128, 0), &TServicePage::ServicePaused,
         {false, true, false, true}},
        {State::StartPending, "Quorvane Service is Starting", QColor(Qt::yellow), &TServicePage::ServicePaused,
         {false, false, false, false}},
        {State::StopPending, "Quorvane Service is Stoping", QColor(Qt::yellow), &TServicePage::ServicePaused,
         {false, false, false, false}},
        {State::Stopped, "Quorvane Service is Stopped", QColor(Qt::red), &TServicePage::StatusStoped,
         {true, false, false, false}},
    };
    for (const Row& row : rows) {
      qv::scm::PublishState(kName, row.Published);  // this test process stands for the service
      page->RefreshServiceState();
      QCOMPARE(page->status_lbl->text(), QString::fromLatin1(row.Text));
      QCOMPARE(LabelColour(), row.Colour);
      QCOMPARE(VisiblePicture(), (*page).*row.Picture);
      CheckLinks(row.Links);
    }
    // Pause and continue pending leave the display as it was.
    qv::scm::PublishState(kName, State::Running);
    page->RefreshServiceState();
    for (State pending : {State::PausePending, State::ContinuePending}) {
      qv::scm::PublishState(kName, pending);
      page->RefreshServiceState();
      QCOMPARE(page->status_lbl->text(), QStringLiteral("Quorvane Service is Running"));
      QCOMPARE(VisiblePicture(), page->StatusRunning);
      CheckLinks({false, true, true, false});
    }
    QVERIFY(fx->Messages.isEmpty());
  }

  void TimerTickShowsTheNewState() {
    RegisterFakeService();
    page->OpenServiceControl("QuorvaneServer");
    qv::scm::PublishState(kName, State::Running);
    QCOMPARE(page->status_lbl->text(), QStringLiteral("Quorvane Service is Stopped"));
    QTRY_COMPARE_WITH_TIMEOUT(page->status_lbl->text(), QStringLiteral("Quorvane Service is Running"), 7000);
  }

  // Start, pause, resume and stop a registered program through the links.
  void ControlLinksDriveTheService() {
    RegisterFakeService();
    page->OpenServiceControl("QuorvaneServer");
    struct Step {
      TLinkLabel* TServicePage::*Link;
      const char* Question;
      const char* Shown;
    };
    const Step steps[] = {
        {&TServicePage::StartService_lbl, "Are you sure you want to start Quorvane Service?",
         "Quorvane Service is Running"},
        {&TServicePage::PauseService_lbl, "Are you sure you want to pause Quorvane Service?",
         "Quorvane Service is Paused"},
        {&TServicePage::ResumeService_lbl, "Are you sure you want to resume Quorvane Service?",
         "Quorvane Service is Running"},
        {&TServicePage::StopService_lbl, "Are you sure you want to stop Quorvane Service?",
         "Quorvane Service is Stopped"},
    };
    for (const Step& step : steps) {
      fx->Messages.clear();
      TLinkLabel* link = (*page).*step.Link;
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
  }

  void AnsweringNoChangesNothing() {
    RegisterFakeService();
    page->OpenServiceControl("QuorvaneServer");
    fx->Answer = QMessageBox::No;
    page->StartService_lblClick();
    QCOMPARE(fx->Messages.size(), 1);
    QTest::qWait(300);
    page->RefreshServiceState();
    QCOMPARE(page->status_lbl->text(), QStringLiteral("Quorvane Service is Stopped"));
    QVERIFY(!qv::scm::QueryStatus(kName)->Pid);
  }

  void FailedControlsShowTheirMessage() {
    RegisterFakeService();
    page->OpenServiceControl("QuorvaneServer");
    // Nothing runs: stop, pause and resume fail.
    page->StopService_lblClick();
    page->PauseService_lblClick();
    page->ResumeService_lblClick();
    QCOMPARE(fx->Texts(), (QStringList{"Are you sure you want to stop Quorvane Service?", "Failed to stop service.",
                                       "Are you sure you want to pause Quorvane Service?", "Failed to pause service.",
                                       "Are you sure you want to resume Quorvane Service?",
                                       "Failed to resume service."}));
    for (int i = 1; i < fx->Messages.size(); i += 2) {
      QCOMPARE(fx->Messages[i].Caption, QStringLiteral("Error"));
      QCOMPARE(fx->Messages[i].Icon, QMessageBox::Critical);
      QCOMPARE(fx->Messages[i].Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
    // Starting what already runs fails too.
    page->StartService_lblClick();
    QVERIFY(WaitForDisplay("Quorvane Service is Running"));
    fx->Messages.clear();
    page->StartService_lblClick();
    QCOMPARE(fx->Texts(), (QStringList{"Are you sure you want to start Quorvane Service?", "Failed to start service."}));
  }

  void PausePendingKeepsTheDisplay() {
    qputenv("FAKE_SERVICE_HOLD", "pause");
    RegisterFakeService();
    page->OpenServiceControl("QuorvaneServer");
    page->StartService_lblClick();
    QVERIFY(WaitForDisplay("Quorvane Service is Running"));
    page->PauseService_lblClick();
    QTRY_COMPARE(qv::scm::QueryStatus(kName)->Current, State::PausePending);
    page->RefreshServiceState();
    QCOMPARE(page->status_lbl->text(), QStringLiteral("Quorvane Service is Running"));
    QCOMPARE(VisiblePicture(), page->StatusRunning);
  }
};

QTEST_MAIN(ServiceTabTest)
#include "ServiceTabTest.moc"
